// `kestu --version`: the version, the commit and the runner's profile.
#include <iostream>

#include "cli.h"
#include "cli_version.h"
#include "diagnostics/diagnostics.h"
#include "wire/wire.h"

namespace kestu::tools::cli {

using base::Value;

int versionCommand() {
  std::cout << "kestu " << KESTU_VERSION << " (commit " << cliCommit() << ")\n"
            << "runner profile: " << wire::NATIVE_TOOLS_PROFILE << "; " << RUNNER_PROFILE_RULES
            << "\n"
            << RUNNER_CONFINEMENT << "\n";
  return EXIT_OK;
}

}  // namespace kestu::tools::cli
