// Running the user's tool command for `kestu run --tool-command`: /bin/sh -c
// CMD with the user's rights, working folder and environment, the call's
// argument on its standard input, under a time limit, in a process group of
// its own that is ended with everything in it.
#pragma once

#include <optional>
#include <string>

namespace kestu::tools {

struct ToolOutcome {
  std::optional<std::string> output;  // standard output of a command that exited 0
  std::string failure;                // why there is no output
};

// Runs `command` with `input` on its standard input; it has `timeoutMs` in
// all, and its output may be at most a reply frame's limit: past that it is
// ended without being read on. A command that does not finish is killed with its whole group, and
// whatever a finished command left running in its group is ended too.
ToolOutcome runToolCommand(const std::string& command, const std::string& input, double timeoutMs);

// Installs handlers for SIGINT, SIGTERM and SIGHUP that end a running tool
// command's group (it is not in the terminal's foreground group) before the
// signal takes its default course.
void endToolCommandsOnSignals();

}  // namespace kestu::tools
