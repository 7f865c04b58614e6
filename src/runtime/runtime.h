// The runtime's public face: one run of a compiled program (`execute`), the
// receipts it issues, the runtime cache, and the interface through which
// programs reach external adapters.
//
// Callers hand over host values (`base::Value`): inputs and options are plain
// data maps, adapters are providers (a map with `version` and `invoke`), the
// signal and the cache token are host objects. Every admission check keeps
// its meaning on these values.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "base/loop.h"
#include "base/value.h"
#include "compiler/program.h"
#include "runtime/diagnostic.h"
// Re-exported public names: UNKNOWN, isUnknown, the limit tables,
// DEFAULT_BUDGET, RuntimeDiagnostic, TaskPool, ReactiveSession.
#include "runtime/limits.h"
#include "runtime/session.h"
#include "runtime/task_pool.h"
#include "runtime/values.h"

namespace kestu::runtime {

// ---------------------------------------------------------------------------
// Adapters

// What an adapter's invoke answers. A plain value is the payload and reports
// no usage; an envelope carries the payload and a usage report. The two are
// told apart by type, so a plain record that happens to have exactly the
// members `value` and `usage` is never taken apart.
struct AdapterEnvelope {
  base::Value value;
  base::Value usage;  // the usage report: {inputTokens, outputTokens, reasoningTokens?}
};
using AdapterReply = std::variant<base::Value, AdapterEnvelope>;

// The call context an adapter receives with its arguments.
struct AdapterCallContext {
  std::shared_ptr<base::AbortSignal> signal;  // the pool job's own signal
  std::u16string programSourceHash;           // 64 lowercase hex digits
  base::ListPtr capabilities;  // the run's capability names, first-given order, no duplicates
  double maxSteps = 0;
  double stepsUsed = 0;  // the ledger's step total when the call starts
  double maxAdapterCalls = 0;
  double adapterCallsUsed = 0;  // includes this call

  // The frozen record form: {signal, programSourceHash, capabilities,
  // budget: {maxSteps, stepsUsed, maxAdapterCalls, adapterCallsUsed}}.
  base::Value record() const;
};

// The callable `invoke` entry of a provider. The run driver's tool-call
// adapter implements it. It may fail by throwing or by a rejected future;
// a failure that is not a RuntimeDiagnostic ends the run as
// EXECUTION_FAILURE.
class AdapterFunction : public base::HostObject {
 public:
  virtual base::Future<AdapterReply> invoke(const base::ListPtr& args,
                                            const AdapterCallContext& context) = 0;
};

// A provider map {version, invoke} for the `adapters` option.
base::Value adapterProvider(std::u16string version, std::shared_ptr<AdapterFunction> invoke);

// ---------------------------------------------------------------------------
// Runs

// Runs `program` once. `inputs` and `options` default to empty maps. Every
// failure, argument checks included, arrives through the future as a
// RuntimeDiagnostic. The receipt is a frozen map:
//   kind, version, status, program {name, version, sourceHash}, programSource,
//   values, outputs, metrics, trace, versions, validation
// where `metrics` holds, in this order: steps, adapterCalls, inputTokens,
// outputTokens, reasoningTokens, usageComplete, runSteps, runAdapterCalls,
// cacheHits, computedDerives, poolHighWater, reusedInputs, inputHashes,
// sourceHashReused, dependencyHashes, adapterHashes, cacheKeysBuilt,
// cacheKeysReused, outputBytes, runOutputBytes.
base::Future<base::Value> execute(const compiler::ProgramPtr& program);
base::Future<base::Value> execute(const compiler::ProgramPtr& program, const base::Value& inputs);
base::Future<base::Value> execute(const compiler::ProgramPtr& program, const base::Value& inputs,
                                  const base::Value& options);
// The same run for a caller that needs only the outputs and the metrics (the
// runner's driver): it settles with the issued record {outputs, metrics},
// the metrics as in the receipt (its byte size counted without building it).
base::Future<base::Value> executeSized(const compiler::ProgramPtr& program,
                                       const base::Value& inputs, const base::Value& options);

// True when `receipt` is a receipt this runtime issued (the very map, not a
// copy); the second form also requires it to be issued for `program`.
bool isRunReceipt(const base::Value& receipt);
bool isRunReceipt(const base::Value& receipt, const compiler::ProgramPtr& program);

// ---------------------------------------------------------------------------
// Runtime cache

// Creates a cache and returns its token (an opaque host object). `options`
// defaults to an empty map: {policy: "fifo" | "lru" | "cost-aware",
// maxBytes: 0..67108864 (4194304), maxEntries: 0..4096 (1024)}.
base::Value createRuntimeCache();
base::Value createRuntimeCache(const base::Value& options);

// {policy, maxBytes, maxEntries, accounting, accountedBytes, entries, hits,
// misses, admissions, evictions, rejections, oversizedEntries,
// computedEntries, computeMs, estimatedAvoidedComputeMs, invalidTimings,
// countersSaturated}.
base::Value runtimeCacheStats(const base::Value& token);

}  // namespace kestu::runtime
