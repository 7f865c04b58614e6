// Shared by the reliability tests: projects and requests built in memory, the
// lines the runner answers with, and a broker that paces its reply.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/value.h"
#include "broker/broker.h"
#include "broker/request.h"

namespace kestu::reliability {

using base::Value;

inline const std::string RUNNER = std::string(KESTU_BIN_DIR) + "/kestu-runner";
inline const std::string TEST_RUNNER = std::string(KESTU_BIN_DIR) + "/kestu-test-runner";
inline const std::string VERSION = "agent-scope-v1:" + std::string(64, 'c');

// The toolchain's memory cap plus the request buffer: the most a runner may
// hold resident, in KiB (ru_maxrss units).
inline constexpr long RSS_CAP_KB = (256 + 16) * 1024;

inline std::string hostLine(std::string_view code, std::string_view phase) {
  return std::string(
             R"({"format":"kestu-native-project-tools-json-v1","status":"error","profile":"closed-native-project-tools-macos-v1","error":{"code":")") +
         std::string(code) + R"(","phase":")" + std::string(phase) + R"(","location":null}})" +
         "\n";
}

// An error line with a compile location; line and column are counted from
// `source` as the system counts them (UTF-16 units, line feeds only).
inline std::string compileLine(std::string_view code, std::string_view path,
                               std::string_view source, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (source[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return std::string(
             R"({"format":"kestu-native-project-tools-json-v1","status":"error","profile":"closed-native-project-tools-macos-v1","error":{"code":")") +
         std::string(code) + R"(","phase":"compile","location":{"path":")" + std::string(path) +
         R"(","offset":)" + std::to_string(offset) + R"(,"line":)" + std::to_string(line) +
         R"(,"column":)" + std::to_string(column) + "}}}\n";
}

inline std::string okLine(
    std::string_view outputs,
    std::string_view metrics =
        R"({"inputTokens":0,"outputTokens":0,"reasoningTokens":null,"usageComplete":false,"runAdapterCalls":1})") {
  return std::string(
             R"({"format":"kestu-native-project-tools-json-v1","status":"ok","profile":"closed-native-project-tools-macos-v1","outputs":)") +
         std::string(outputs) + R"(,"metrics":)" + std::string(metrics) + "}\n";
}

using Files = std::vector<std::pair<std::string, std::string>>;  // path, source

inline std::string request(const Files& files,
                           const std::vector<std::pair<std::string, Value>>& inputs = {},
                           const Value& budget = Value(), const std::string& entry = "main.kestu") {
  std::vector<tools::ProjectFile> project;
  for (const auto& [path, source] : files) project.push_back({path, source});
  tools::RequestSpec request;
  request.entry = entry;
  request.sources = tools::sourcesRecord(project);
  request.inputs = inputs;
  request.adapterVersion = VERSION;
  request.budget = budget;
  return tools::buildRequest(request);
}

inline Value textTree(std::string_view text) {
  return tools::jsonTree(Value(base::fromUtf8(text)));
}

// The reply that answers any tool call with the record `json`.
inline tools::ToolHandler answer(std::string_view json) {
  std::string body = tools::plainResultReply(1, base::parseJson(json));
  return [body](std::string_view) { return tools::ToolReply{tools::frame(body), false}; };
}

// A broker that never answers: the exchange stays outstanding.
inline tools::ToolHandler silent() {
  return [](std::string_view) { return tools::ToolReply{}; };
}

inline tools::BrokerResult run(const std::string& request, const tools::ToolHandler& handler,
                               const std::string& runner = RUNNER) {
  tools::BrokerOptions options;
  options.runner = runner;
  options.timeoutMs = 40000;
  return tools::runRequest(options, request, handler);
}

// Like run(), but the reply goes out one byte per write, a millisecond
// apart, over a pipe; the peak resident set comes from wait4.
struct PacedResult {
  std::string response;
  int exitStatus = -1;
  long peakRssKb = 0;
};
PacedResult runPaced(const std::string& request, const std::string& replyFrame);

}  // namespace kestu::reliability
