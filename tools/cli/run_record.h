// Run records for `kestu run --record` and `kestu replay`: the request, the
// tool call frame, the reply frame and the response line of one run, and the
// first place two of them differ.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "broker/broker.h"

namespace kestu::tools {

inline constexpr std::u16string_view RECORD_FORMAT = u"kestu-run-record-v1";

// The record {"format","request","call","reply","response"} as one JSON line:
// the request text, the call frame's body (or null), the reply frame's body
// (or null) and the response line.
std::string recordText(const std::string& request, const BrokerResult& result,
                       const std::string& reply);

// A record as `kestu replay` reads it.
struct RunRecord {
  std::string request;
  std::optional<std::string> call, reply;  // absent for a run without a tool call
  std::string response;
};

// The record in `text`, or nullopt with `why` set when it is not one: not
// JSON (`why` then holds the syntax error), or not of the record's format.
std::optional<RunRecord> parseRunRecord(std::string_view text, std::string& why);

// The record in the file, read within a run's limits; a CliError
// (KESTU_REPLAY, naming `file`) when it is not one. In options.cpp, beside
// the command line's other file reading.
RunRecord readRunRecord(const std::string& file);

// The first place two JSON texts differ, as a member path of the plain data
// their value trees carry ("request.arguments.query", "outputs.count") with
// both values, or the byte offset when either is not JSON.
std::string firstDifference(std::string_view recorded, std::string_view replayed);

}  // namespace kestu::tools
