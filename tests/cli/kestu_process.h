// The real `kestu` run as a user runs it, for the command line's tests: its
// standard output, standard error and exit status.
#pragma once

#include <string>
#include <vector>

#include "broker/broker.h"

namespace kestu::tools::testing {

inline BrokerResult kestu(const std::vector<std::string>& args) {
  BrokerOptions options;
  options.runner = std::string(KESTU_BIN_DIR) + "/kestu";
  options.args = args;
  options.timeoutMs = 60000;
  return runRequest(options, "", nullptr);
}

}  // namespace kestu::tools::testing
