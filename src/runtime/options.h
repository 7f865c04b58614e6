// Admission before a run: the program must come from the compiler, the run
// options are copied and checked, and the inputs are admitted at their
// declared types within one size limit. A reactive session admits changed
// inputs piecewise and reuses what did not change.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/loop.h"
#include "base/value.h"
#include "compiler/program.h"
#include "runtime/budget.h"
#include "runtime/runtime.h"

namespace kestu::runtime {

// A checked adapter: its untrimmed version and its invoke entry.
struct Adapter {
  std::u16string name;
  std::u16string version;
  std::shared_ptr<AdapterFunction> invoke;
};

// Adapters in the record key order of the caller's map.
class AdapterTable {
 public:
  explicit AdapterTable(std::vector<Adapter> adapters) : adapters_(std::move(adapters)) {}
  const std::vector<Adapter>& adapters() const { return adapters_; }
  const Adapter* find(std::u16string_view name) const;

 private:
  std::vector<Adapter> adapters_;
};
using AdapterTablePtr = std::shared_ptr<const AdapterTable>;

// The checked copy of the run options.
struct RunSettings {
  AdapterTablePtr adapters;
  base::ListPtr capabilities;  // texts, duplicates kept, in the given order
  Budget budget;
  std::shared_ptr<base::AbortSignal> signal;  // null when none was given
  base::Value cache;                          // a token from createRuntimeCache
  // False: the run's result is only {outputs, metrics}, the receipt sized
  // but not built (the runner's driver, which needs no more of it).
  bool receiptRecord = true;
};

// Per-input facts a session carries from run to run.
struct InputMeta {
  base::Value value;
  std::size_t bytes = 0;
  std::optional<std::u16string> version;  // 64 hex digits once hashed
};
using InputMetadata = std::unordered_map<std::u16string, InputMeta>;

struct PreparedInputs {
  base::MapPtr inputs;
  InputMetadata inputMetadata;
  std::size_t reusedInputs = 0;
};

// UNCOMPILED_PROGRAM unless the compiler issued `program`; PROGRAM_VERSION
// unless its version is a feature level (compiler::level::BASE to HIGHEST).
void ensureProgram(const compiler::ProgramPtr& program);

// Absent options mean an empty map. Creates a private cache when none is named.
RunSettings optionsCopy(const std::optional<base::Value>& options);
AdapterTablePtr adaptersCopy(const std::optional<base::Value>& adapters);

// The inputs record: supplied values and defaults admitted at their types.
base::MapPtr inputCopy(const compiler::ProgramPtr& program, const base::Value& supplied);

// The admitted changed inputs of a session update. `accepted` is the inputs
// record of the last successful update (empty before the first), `previous`
// its input metadata (null before the first).
base::MapPtr sessionPatchCopy(const compiler::ProgramPtr& program, const base::Value& supplied,
                              const base::Map& accepted, const InputMetadata* previous);

PreparedInputs prepareSessionInputs(const compiler::ProgramPtr& program, const base::Map& accepted,
                                    const base::Map& patch, const InputMetadata* previous);

// The identity used for reuse: the same text, the same number (0 and -0 told
// apart), the same boolean or null, the very same list, map or object.
bool sameValue(const base::Value& a, const base::Value& b);

}  // namespace kestu::runtime
