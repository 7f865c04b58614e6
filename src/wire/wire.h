// The wire codec: the rules of every JSON text that crosses the runner's
// boundary (request, tool-call frames, response), the tagged value trees that
// carry typed values, and the budget and metrics gatekeepers of a run.
//
// Everything here is a pure function of its arguments: it returns a value or
// throws a NativeToolsDiagnostic. Value trees are records whose first key is
// `tag`:
//   {"tag":"number","bits":<16 lowercase hex digits of the binary64>}
//   {"tag":"text","value":...}   {"tag":"truth","value":"yes"|"no"|"unknown"}
//   {"tag":"boolean","value":...}   {"tag":"null"}
//   {"tag":"array","items":[trees]}   {"tag":"record","entries":[[key,tree],...]}
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/limits.h"
#include "base/value.h"

namespace kestu::wire {

using base::Value;

inline constexpr std::string_view NATIVE_TOOLS_FORMAT = "kestu-native-project-tools-json-v1";
inline constexpr std::string_view NATIVE_TOOLS_IPC = "kestu-native-project-tools-ipc-v1";
inline constexpr std::string_view NATIVE_TOOLS_PROFILE = "closed-native-project-tools-macos-v1";
inline constexpr std::string_view NATIVE_TOOLS_VERSION = "0.5.57";

// The published limits. The runner's own checks read these constants; the
// two transport limits are the host's too, so they live in base/limits.h.
inline constexpr std::size_t TRANSPORT_LIMIT = base::TRANSPORT_LIMIT;
inline constexpr std::size_t FRAME_LIMIT = base::FRAME_LIMIT;

inline constexpr std::size_t STDERR_LIMIT = 4096;    // bytes of a broker's stderr kept
inline constexpr std::size_t STEPS_LIMIT = 100000;   // the budget's largest maxSteps
inline constexpr std::size_t OUTPUT_LIMIT = 131072;  // the budget's largest maxOutputBytes
inline constexpr std::size_t DEADLINE_MS = 15000;    // the budget's largest deadlineMs
inline constexpr std::size_t HOST_TIMEOUT_MS = 5000;

// The same limits as an immutable record, in this key order: transport,
// frame, stderr, steps, output, deadline, hostTimeout. Exported for callers;
// the runner never reads the record.
const Value& nativeToolsLimits();
inline const Value& NATIVE_TOOLS_LIMITS = nativeToolsLimits();

// The error of the wire and of the run driver. Its message is its code.
class NativeToolsDiagnostic : public std::exception {
 public:
  explicit NativeToolsDiagnostic(std::string code = "NATIVE_BRIDGE_FRAME",
                                 std::string phase = "broker")
      : code_(std::move(code)), phase_(std::move(phase)) {}

  static constexpr std::string_view name = "NativeToolsDiagnostic";
  const std::string& code() const { return code_; }
  const std::string& phase() const { return phase_; }
  const std::string& message() const { return code_; }
  const char* what() const noexcept override { return code_.c_str(); }

 private:
  std::string code_;
  std::string phase_;
};

[[noreturn]] void refuse(std::string_view code = "NATIVE_BRIDGE_FRAME",
                         std::string_view phase = "broker");

// The codes a broker may report for a failed tool call, in this order. A
// code from this list is passed through as the run's error code; any other
// code is a malformed frame.
inline constexpr std::array<std::string_view, 10> HOST_ERROR_CODES{
    "MCP_ARGUMENT",        "MCP_RESULT",           "MCP_IDENTITY",         "AGENT_TIMEOUT",
    "CANCELLED",           "AGENT_INTENT_PENDING", "AGENT_REPLAY_MISSING", "AGENT_INTENT_CONFLICT",
    "AGENT_JOURNAL_LIMIT", "NATIVE_BRIDGE_HOST",
};
bool isHostErrorCode(std::u16string_view code);

// Refuses `code` in `phase` unless `value` is a plain record (a map; not a
// list, not a host object). Returns the record.
const base::Map& requireObject(const Value& value, std::string_view code = "NATIVE_BRIDGE_FRAME",
                               std::string_view phase = "broker");

// Refuses `code` unless `value` is a record whose keys are exactly `keys`, in
// exactly that order. Returns the record.
const base::Map& requireClosedObject(const Value& value,
                                     std::initializer_list<std::u16string_view> keys,
                                     std::string_view code = "NATIVE_BRIDGE_FRAME");

// Refuses unless `value` is well-formed text (no unpaired surrogate).
const std::u16string& requireWellFormedText(const Value& value);

// Order-independent text (sorted keys, negative zero "-0"), UTF-8; used to
// compare interface tables.
std::string canonical(const Value& value);

// Parses a frame (UTF-8) and refuses unless it is byte-identical to the JSON
// text form of its own value: no whitespace, shortest numbers, mandatory
// escapes only, keys in record key order, no duplicate keys.
Value parseFrame(std::string_view raw);

// A tool reply frame, decoded: the record a tool returned (with the usage
// report of its envelope, when it came in one), or the code of a failure the
// broker reported.
struct ToolReply {
  enum class Kind { Plain, Envelope, HostError };
  Kind kind = Kind::Plain;
  Value value;            // Plain and Envelope: the decoded record
  Value usage;            // Envelope: {inputTokens, outputTokens, reasoningTokens}, all 0
  std::string errorCode;  // HostError: one of HOST_ERROR_CODES
};

// Decodes the reply frame `text` to exchange number `sequence`, checked in
// this order: a record carrying the IPC format and that sequence number
// (else "NATIVE_BRIDGE_SEQUENCE"), then either a reported broker error
// ({code} with a code a broker may report) or a result whose value is a
// record tree, plain or in an envelope with zero usage. Everything else
// refuses "NATIVE_BRIDGE_FRAME"; the tree decodes as decode() does, with
// `unknown` for unknown truths.
ToolReply decodeReply(std::string_view text, int sequence, const Value& unknown);

// {"tag":"number","bits":...}; refuses unless `value` is a finite number.
Value encodeNumber(const Value& value);
Value encodeNumber(double value);

// Tree of plain JSON-like data; refuses "NATIVE_BRIDGE_LIMIT" deeper than 64.
Value encodeJSON(const Value& value, int depth = 0);

// Runtime value of a tree; "unknown" truth trees become `unknown`. Truth
// trees are refused inside records. Refuses "NATIVE_BRIDGE_LIMIT" deeper
// than 64.
Value decode(const Value& tree, const Value& unknown, int depth = 0, bool inRecord = false);

using UnknownTest = std::function<bool(const Value&)>;

// Checks a decoded input against its declared type text (base, optional
// "[]", optional final "?"). Record members are not checked here.
void checkType(const Value& tree, const Value& value, std::u16string_view type,
               const UnknownTest& isUnknown);

// Tree of an output value at its declared type text.
Value encode(const Value& value, std::u16string_view type, const UnknownTest& isUnknown);

// The budget record of a run: {maxSteps, maxAdapterCalls, maxOutputBytes,
// deadlineMs} from the defaults STEPS_LIMIT, 1, OUTPUT_LIMIT, DEADLINE_MS
// overlaid with the given members. A request may only lower the limits; maxAdapterCalls must be
// 1. Refuses "NATIVE_TARGET_BINDING" / "binding".
Value selectBudget(const Value& value);
Value selectBudget();

// Checks {inputTokens, outputTokens, reasoningTokens, usageComplete,
// runAdapterCalls} exactly, in this order. Returns the record.
const Value& validateMetrics(const Value& value);

// A number for which base::isSafeInteger holds.
bool safeInteger(const Value& value);

}  // namespace kestu::wire
