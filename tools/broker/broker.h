// The broker side of one request: start `kestu-runner` with pipes on
// descriptors 3 (broker to runner) and 4 (runner to broker), write the request
// to its standard input, serve the tool call that arrives on descriptor 4 and
// collect the one response line from its standard output.
//
// The library is deliberately small and synchronous (one poll loop per
// request) so that the command line, the end-to-end tests and the request
// benchmarks share one way of talking to the runner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestu::tools {

// Bytes that the broker sends back on descriptor 3 for one tool-call frame.
struct ToolReply {
  std::string bytes;        // raw bytes, usually frame(body); may be empty
  bool closeAfter = false;  // close descriptor 3 once the bytes are written
};

// Called once per complete frame the runner writes on descriptor 4, with the
// frame body. A runner makes at most one call per request.
using ToolHandler = std::function<ToolReply(std::string_view body)>;

struct BrokerOptions {
  std::string runner;                  // path of the runner binary
  std::vector<std::string> args;       // extra arguments (the runner takes none)
  double timeoutMs = 60000;            // the runner is killed after this long
  bool closeToolChannelEarly = false;  // close descriptor 3 right after start
  bool closeStdout = false;            // close the read end of stdout at once
};

struct BrokerResult {
  std::string response;  // everything the runner wrote on standard output
  std::string stderrText;
  std::vector<std::string> calls;  // bodies of the frames received on descriptor 4
  std::string trailingCallBytes;   // bytes on descriptor 4 that did not form a frame
  int exitStatus = -1;             // exit status when the runner exited normally
  int termSignal = 0;              // signal number when it was killed by one
  bool timedOut = false;
  long peakRssKb = 0;  // the runner's peak resident set (ru_maxrss)
};

// Raised when the runner cannot be started or the pipes fail on our side.
class BrokerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A bridge frame: the 4-byte big-endian length followed by the body.
std::string frame(std::string_view body);

// Runs one request. `handler` may be empty: a tool call then gets no reply
// (the runner's own deadline decides).
BrokerResult runRequest(const BrokerOptions& options, std::string_view request,
                        const ToolHandler& handler);

// The runner binary next to the running program (bin/kestu-runner), or the
// value of `explicitPath` when it is not empty.
std::string locateRunner(const std::string& explicitPath, const char* argv0);

}  // namespace kestu::tools
