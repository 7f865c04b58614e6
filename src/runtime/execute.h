// Run orchestration: one run of a compiled program over checked inputs and
// settings, with a ledger and a task pool that the caller owns. `execute`
// makes both per run; a reactive session keeps one of each for all its runs
// and passes its previous state so that unchanged inputs, adapter versions
// and cache keys are not worked out again.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/loop.h"
#include "base/value.h"
#include "compiler/program.h"
#include "runtime/ledger.h"
#include "runtime/options.h"
#include "runtime/task_pool.h"

namespace kestu::runtime {

struct DeriveMemo {
  std::u16string key;                        // the cache key used
  std::vector<std::u16string> dependencies;  // the dependency versions it was built from
};

// What a successful session run leaves for the next one.
struct SessionState {
  base::MapPtr inputs;  // the committed input values
  InputMetadata inputMetadata;
  std::unordered_map<std::u16string, DeriveMemo> memo;
  base::MapPtr adapterVersions;
  std::u16string adapterHash;
};
using SessionStatePtr = std::shared_ptr<const SessionState>;

// The incremental-run record of a session run. `next` is set by a successful
// run.
struct IncrementalRun {
  SessionStatePtr previous;
  PreparedInputs prepared;
  SessionStatePtr next;
};

// One run. `inputs` is the checked inputs record; `incremental` is null for
// `execute` and must outlive the run otherwise. The ledger and the pool are
// kept alive by the run while it lasts.
base::Future<base::Value> runPrepared(compiler::ProgramPtr program, base::MapPtr inputs,
                                      RunSettings settings, std::shared_ptr<Ledger> ledger,
                                      std::shared_ptr<TaskPool> pool, IncrementalRun* incremental);

}  // namespace kestu::runtime
