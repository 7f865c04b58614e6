// kestu-runner: the one-shot runner process.
#include "base/loop.h"
#include "host/host.h"

namespace {

// Until the run driver is linked in, nothing is ever emitted, so every
// well-formed invocation ends with the host's own failure line.
kestu::base::Future<void> runDriver(kestu::driver::HostServices&) { return kestu::base::Future<void>::resolved(); }

}  // namespace

int main(int argc, char** argv) { return kestu::host::runHost(argc, argv, runDriver); }
