#include "compiler/program.h"
