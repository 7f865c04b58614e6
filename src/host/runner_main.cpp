// kestu-runner: the one-shot runner process.
#include "base/loop.h"
#include "driver/driver.h"
#include "host/host.h"

int main(int argc, char** argv) { return kestu::host::runHost(argc, argv, kestu::driver::start); }
