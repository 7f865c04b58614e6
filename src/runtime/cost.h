// The cost bound: before a run, from the program and its actual inputs, an
// upper bound on the steps and receipt bytes the run can use, for the whole
// run and for the part after the tool call.
//
// Everything that does not depend on the tool's reply is known exactly: it is
// evaluated with the evaluator itself on the actual inputs (pure work, no
// adapter is ever called), so its steps are the very steps the run charges.
// What depends on the reply is bounded by propagating sizes (list lengths,
// text lengths in code units, canonical bytes, record members, number ranges)
// through derives, functions and stages, charging each operation's step rule
// (charges.h and the operations' own size rules) at the largest size it can
// meet. The reply is any value of the interface's result type of at most N
// bytes (replyBytes below): `maxReplyBytes` when given, else
// DEFAULT_REPLY_BYTES, the most a reply frame can carry.
//
// The bound is sound for every run that completes or fails (on a budget or
// otherwise): its steps and its receipt bytes never exceed the bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/limits.h"
#include "base/value.h"
#include "compiler/program.h"
#include "runtime/budget.h"

namespace kestu::runtime {

struct CostOptions {
  // The budget the run will get; a run stops at its limits, so a bound above
  // them means the budget can be exceeded.
  Budget budget;
  // N, the largest size of the tool's reply value (replyBytes); absent:
  // DEFAULT_REPLY_BYTES, what a reply frame can carry.
  std::optional<std::int64_t> maxReplyBytes;
  // A reply like the tool's: the bound then holds for every reply of the
  // same shape (the same members, by key, of the same kinds) whose lists hold
  // at most `replyScale` times as many items and whose texts at most
  // `replyScale` times as many code units, numbers any value; N still caps
  // the reply's size.
  std::optional<base::Value> replyExample;
  double replyScale = 1;
  // The reply reaches the run through a reply frame, as the runner's does:
  // its lists then hold no more items than the frame has room for their
  // value trees. False for an adapter called in process, whose reply only N
  // bounds.
  bool replyThroughFrame = true;
  // The adapter version the run announces (it is part of the receipt); the
  // runner's form "agent-scope-v1:" + 64 hex digits when empty.
  std::u16string adapterVersion;
  // The adapters the run is offered, by interface name (the runner offers
  // the one tool interface).
  std::vector<std::u16string> adapters = {u"tools.call"};
  // Largest token count an adapter's usage report can carry (the runner's
  // tool replies report zeros).
  std::int64_t maxReportedTokens = 9007199254740991;
};

// A place in the program's source (UTF-16 offset, 1-based line and column in
// code units). For a project the offset is into the bundle; the project
// compiler maps it back to the author's file.
struct CostPlace {
  std::uint32_t offset = 0;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct CostFigures {
  std::int64_t steps = 0;
  std::int64_t outputBytes = 0;
};

struct DeriveCost {
  std::u16string name;
  CostPlace place;
  std::int64_t steps = 0;       // the derive's own step, its expression and what it calls
  std::int64_t valueBytes = 0;  // JSON size of its value
  bool exact = false;           // steps and value do not depend on the reply
  bool afterCall = false;       // evaluated when the tool call may have returned
  bool reached = true;          // false when an earlier derive surely fails
};

struct StageCost {
  std::string kind;     // the node kind ("each", "sortBy", "call", ...)
  std::u16string name;  // callback or called function, when there is one
  std::u16string derive;
  CostPlace place;
  // Its own steps and its callbacks', not those of the stages among its
  // operands (summed over every evaluation of the stage).
  std::int64_t steps = 0;
};

struct CostBound {
  CostFigures total;                // the whole run
  CostFigures afterCall;            // charged once the tool call may have returned
  bool callPossible = false;        // the run can reach the tool call
  bool dependsOnReply = false;      // some part of the bound follows the reply
  bool stepsDependOnReply = false;  // the steps do (else the reply changes only bytes)
  bool surelyFails = false;         // the run fails before its end whatever the reply
  // The budget the bound was computed for, and whether the run can pass it
  // (steps or receipt bytes above its limits).
  Budget budget;
  bool canExceedBudget = false;
  std::vector<DeriveCost> derives;  // in evaluation order
  std::optional<std::size_t> dominantDerive;
  std::optional<StageCost> dominantStage;
  std::int64_t replyBytes = 0;  // the reply size N the bound assumed
  bool replyShaped = false;     // and a reply example's shape, at
  double replyScale = 1;        // this scale
};

// Raises what `execute` raises for a program or inputs it would refuse
// (UNCOMPILED_PROGRAM, input admission failures).
CostBound costBound(const compiler::ProgramPtr& program, const base::Value& inputs,
                    const CostOptions& options = {});

// N, the size of a tool reply that `maxReplyBytes` bounds: the UTF-8 length
// of the reply value's canonical JSON text as the runner holds it (numbers in
// their shortest round-trip text, 1e20 as 100000000000000000000), whatever
// the form the tool wrote it in.
std::int64_t replyBytes(const base::Value& reply);

// The bound as a curve of the reply's size: the bound (without a reply
// example) at each of CURVE_SIZES (the last capped at DEFAULT_REPLY_BYTES),
// the order in which its steps grow with the reply, "constant", "linear",
// "n log n" or "quadratic" (or faster), told from replies of 512, 1024 and
// 2048 bytes, before lists and texts reach their limits, and the derive
// whose steps grow the most there.
struct CostCurvePoint {
  std::int64_t replyBytes = 0;
  CostFigures total;
  CostFigures afterCall;
};
struct CostCurve {
  std::vector<CostCurvePoint> points;
  std::string growth;
  std::u16string growthDerive;  // empty when no derive's steps grow
};
inline constexpr std::int64_t CURVE_SIZES[] = {1024, 4096, 16384, 65536};
CostCurve costCurve(const compiler::ProgramPtr& program, const base::Value& inputs,
                    CostOptions options);
base::Value costCurveValue(const CostCurve& curve);

// The bound as data: {total:{steps,outputBytes}, afterCall:{...}, ...}.
base::Value costBoundValue(const CostBound& bound);

// N when no size is given: the largest canonical JSON size of a reply value
// a reply frame can carry. A frame body holds at most 65,536 bytes; the
// least envelope of a "tool.result" takes 116 of them
// ({"format":"kestu-native-project-tools-ipc-v1","sequence":1,"kind":
// "tool.result","returnForm":"plain-value","value":...}), and every value tree
// is longer than the canonical text of its value: a number's tree takes 42
// bytes for at most 25, null 14 for 4, a text's tree wraps the same quoted
// text in 23, lists and records add 24 and 26 and each record entry 2. The
// largest value is thus a record of one text under the empty key, whose
// tree takes 53 + 4 bytes around the quoted text against the value's 5.
inline constexpr std::int64_t DEFAULT_REPLY_BYTES =
    static_cast<std::int64_t>(base::FRAME_LIMIT) - 116 - 57 + 5;

}  // namespace kestu::runtime
