// The runner process: invocation and descriptor checks, request intake, the
// toolchain's limits and the 20000 ms host deadline, the main loop that
// drives the run driver, the bridge and the timers, and the one output line.
#pragma once

#include <cstddef>
#include <string_view>

#include "driver/host_services.h"

namespace kestu::host {

inline constexpr double HOST_DEADLINE_MS = 20000.0;
inline constexpr int BROKER_TO_RUNNER_FD = 3;
inline constexpr int RUNNER_TO_BROKER_FD = 4;
inline constexpr std::size_t ERROR_LINE_BUFFER = 384;

// The host's own error line for `code` and `phase` into `buffer`; its length,
// or 0 when it would need ERROR_LINE_BUFFER bytes or more.
std::size_t formatErrorLine(std::string_view code, std::string_view phase,
                            char (&buffer)[ERROR_LINE_BUFFER]);

// The whole process from start to exit status (0: the one line was written
// and flushed; 1 otherwise). `driver` is started once as the top-level task.
int runHost(int argc, char** argv, const driver::DriverMain& driver);

}  // namespace kestu::host
