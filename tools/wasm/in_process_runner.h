// What the last request run in process was given, for the module's measured
// run of the same program (kestu_wasm.cpp): the request line and the body of
// the tool's reply frame, when the call was answered.
#pragma once

#include <optional>
#include <string>

namespace kestu::tools {

struct InProcessExchange {
  std::string request;
  std::optional<std::string> reply;
};

InProcessExchange& lastInProcessExchange();

}  // namespace kestu::tools
