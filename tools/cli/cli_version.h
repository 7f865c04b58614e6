// What `kestu --version` prints.
#pragma once

#include <string_view>

namespace kestu::tools {

inline constexpr std::string_view KESTU_VERSION = "0.1.0";

// The commit the binary was built from (git describe), or "unknown".
std::string_view cliCommit();

// Printed after the profile the runner names in its responses
// (wire::NATIVE_TOOLS_PROFILE): what that profile accepts.
inline constexpr std::string_view RUNNER_PROFILE_RULES =
    "programs of feature level 26 or 27 that call "
    "tools.call and no other interface, with plain output types; at most 100000 steps, 131072 "
    "output bytes, a 15000 ms deadline and exactly one tool call per run";

inline constexpr std::string_view RUNNER_CONFINEMENT =
    "confinement: the runner confines itself with a seccomp filter from request intake to exit";

}  // namespace kestu::tools
