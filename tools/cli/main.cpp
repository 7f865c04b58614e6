#include "cli.h"

int main(int argc, char** argv) { return kestu::tools::cli::dispatch(argc, argv); }
