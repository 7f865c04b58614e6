// Calling kestu-runner through the broker, and telling a broken answer from
// a response.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/json.h"
#include "broker/request.h"
#include "cli.h"

namespace kestu::tools::cli {

using base::Value;

BrokerResult callRunner(const Args& a, const std::string& request, double deadlineMs,
                        const ToolHandler& handler) {
  BrokerOptions bo;
  // A runner named on the command line that cannot run is the command
  // line's fault, not a failure of the runner.
  std::string named = a.get("--runner");
  struct stat st {};
  if (!named.empty() && (::stat(named.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                         ::access(named.c_str(), X_OK) != 0))
    throw usageError("--runner " + named + " is not an executable file");
  bo.runner = locateRunner(named, a.argv0);
  // The host answers within its own 20 s deadline; the margin covers start-up.
  bo.timeoutMs = std::max(30000.0, deadlineMs + 25000.0);
  try {
    return runRequest(bo, request, handler);
  } catch (const BrokerError& e) {
    throw CliError("KESTU_RUNNER", e.what(), EXIT_NO_RESPONSE);
  }
}

// Why a runner result is no response at all; empty when it is one.
std::string brokenResponse(const BrokerResult& result) {
  if (result.timedOut) return "the runner did not answer in time and was ended";
  if (result.exitStatus != 0 || result.response.empty() || result.response.back() != '\n' ||
      result.response.find('\n') + 1 != result.response.size()) {
    std::string why = "the runner ended without a response (";
    why += result.termSignal ? "signal " + std::to_string(result.termSignal)
                             : "status " + std::to_string(result.exitStatus);
    return why + ")";
  }
  try {
    Value v =
        base::parseJson(std::string_view(result.response).substr(0, result.response.size() - 1));
    if (!v.isMap() || !v.asMap().find(u"status")) return "the runner's line is not a response";
  } catch (const std::exception&) {
    return "the runner's line is not JSON";
  }
  return "";
}

}  // namespace kestu::tools::cli
