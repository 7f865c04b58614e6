// Run orchestration and receipts.
//
// A run goes: set-up (own abort controller, caller-signal forwarding,
// deadline timer, context), its steps (source digest, adapter hash, commit
// inputs, evaluate derives from the cache or the evaluator, build the
// receipt, commit cache and session) and clean-up. Every failure of the
// steps first aborts the run's signal, so a pool job still waiting or running
// is cancelled, and then reaches the caller as a RuntimeDiagnostic; anything
// foreign becomes EXECUTION_FAILURE.
#include "runtime/execute.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "base/interrupt.h"
#include "base/json.h"
#include "base/text.h"
#include "runtime/budget.h"
#include "runtime/cache.h"
#include "runtime/charges.h"
#include "runtime/context.h"
#include "runtime/diagnostic.h"
#include "runtime/evaluator.h"
#include "runtime/named_records.h"
#include "runtime/plan.h"
#include "runtime/values.h"

namespace kestu::runtime {

namespace {

using base::Value;

// Carries one program run from its prepared inputs to a receipt. The public entry points copy and
// check what the caller gave, then meet in runPrepared, which moves everything into a Run owned by
// the runTask coroutine. The steps hand data on through that Run's fields, so each one relies on
// the fields filled before it. Cache writes, the ledger's output bytes and the session's next
// state wait until the receipt has been measured and the clock checked. Issued receipts are
// remembered by identity, for isRunReceipt to recognise later.
Value num(double x) { return base::number(x); }
Value num(std::int64_t x) { return base::number(static_cast<double>(x)); }
Value num(std::size_t x) { return base::number(static_cast<double>(x)); }

// Keyed by the receipt's map object. The table is allocated once and not destroyed, so it stays
// usable during static destruction, and its weak pointers do not keep programs alive.
IdentityTable<std::weak_ptr<const compiler::Program>>& issuedReceipts() {
  static auto* table = new IdentityTable<std::weak_ptr<const compiler::Program>>();
  return *table;
}

// {type, value}: the record whose hash or canonical text versions a value.
Value versionRecord(const std::u16string& type, const Value& value) {
  // The type is hashed along with the value, so the number 1 declared Int and the same 1 declared
  // Float get different versions.
  base::MapBuilder record;
  record.set("type", Value(type));
  record.set("value", value);
  return Value(record.build());
}

// One record per cacheable derive, kept from the cache lookup until the commit, so that a run that
// fails on the way stores nothing.
struct Lookup {
  std::u16string key;
  // Null on a miss. The three fields below are filled only in that case, once the derive has been
  // computed.
  CacheEntryPtr hit;
  Value value;
  std::optional<std::u16string> version;
  std::optional<double> costMs;
};

// Figures copied into the receipt's metrics. Each completed derive raises exactly one of
// computedDerives and cacheHits.
struct Counters {
  std::size_t computedDerives = 0;
  std::size_t cacheHits = 0;
  // Starts from the count the session's preparation reports; commitInputs adds the values it swaps
  // back itself.
  std::size_t reusedInputs = 0;
  std::size_t inputHashes = 0;
  bool sourceHashReused = false;
  std::size_t dependencyHashes = 0;
  std::size_t adapterHashes = 0;
  std::size_t cacheKeysBuilt = 0;
  std::size_t cacheKeysReused = 0;
};

// All state of one run. The context holds raw pointers to the program, ledger and pool, so the
// shared pointers here must last as long as the context does.
struct Run {
  compiler::ProgramPtr program;
  base::MapPtr inputs;
  RunSettings settings;
  std::shared_ptr<Ledger> ledger;
  std::shared_ptr<TaskPool> pool;
  // Not owned, and null outside a session. The caller must keep it alive until the run's future
  // settles.
  IncrementalRun* incremental = nullptr;

  base::AbortController controller;
  const Plan* plan = nullptr;
  std::unique_ptr<EvaluationContext> ctx;
  std::vector<Value> trace;
  Counters counters;
  // Ledger readings taken at the start. The ledger is passed in and may already hold earlier use,
  // so the per-run figures are differences from these.
  std::int64_t startSteps = 0;
  std::int64_t startCalls = 0;
  std::int64_t startOutputBytes = 0;
  RuntimeCache* cache = nullptr;
  std::vector<Lookup> lookups;

  // Filled by the steps of runSteps, in order.
  std::u16string sourceHash;
  base::MapPtr adapterVersions;
  std::u16string adapterHash;
  base::MapPtr committedInputs;
  base::MapPtr inputVersions;
  InputMetadata inputMetadata;  // sessions only
  // The version of every bound value a derive may depend on.
  std::unordered_map<std::u16string, std::u16string> valueVersions;
  // Holds pointers to names inside the program rather than copies, which is one more reason the
  // Run keeps the program.
  Environment env;
  std::unordered_map<std::u16string, DeriveMemo> memo;
  // The size of the full receipt, set by buildReceipt and read by commitCacheAndSession.
  std::int64_t receiptBytes = 0;
};

Value frozenList(const std::vector<std::u16string>& texts) {
  base::List out;
  out.reserve(texts.size());
  for (const std::u16string& t : texts) out.push_back(Value(t));
  return Value(std::move(out));
}

// Builds source:adapters:name: followed by the dependency versions, with a NUL between them.
// Versions v1 and v2 give S:A:total:v1 NUL v2. The order of the versions is part of the key, so
// callers must list dependencies the same way each time.
std::u16string joinKey(const std::u16string& sourceHash, const std::u16string& adapterHash,
                       const std::u16string& name, const std::vector<std::u16string>& versions) {
  std::u16string key;
  key.reserve(sourceHash.size() + adapterHash.size() + name.size() + 3 + versions.size() * 70);
  key.append(sourceHash).append(u":").append(adapterHash).append(u":").append(name).append(u":");
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (i > 0) key.push_back(u'\0');
    key.append(versions[i]);
  }
  return key;
}

base::Task<std::u16string> sourceDigest(Run& run) {
  const Plan& plan = *run.plan;
  // The digest is kept on the plan as a future. A run that finds one counts it as reused even if
  // the hash is still being computed.
  if (plan.sourceHash) {
    run.counters.sourceHashReused = true;
    // The local copy keeps the future alive while this coroutine waits, even if the run that
    // started the hash fails and resets the plan's pointer.
    std::shared_ptr<base::Future<std::u16string>> slot = plan.sourceHash;
    co_return co_await *slot;
  }
  base::MapBuilder identity;
  // Programs at the base level are hashed without a version member, so adding one for them would
  // change their source hash and every cache key built from it.
  if (run.program->version != compiler::level::BASE)
    identity.set("astVersion", num(static_cast<double>(run.program->version)));
  identity.set("source", Value(run.program->source));
  auto slot = std::make_shared<base::Future<std::u16string>>(hash(Value(identity.build())));
  // Stored before the first wait, so another run that starts meanwhile shares this hash instead of
  // starting its own.
  plan.sourceHash = slot;
  try {
    co_return co_await *slot;
  } catch (...) {
    base::detail::rethrowInterrupt();
    // A failed hash must not stay on the plan, or later runs would fail with it. The comparison
    // leaves alone a newer slot that another run has put there.
    if (plan.sourceHash == slot) plan.sourceHash.reset();
    throw;
  }
}

base::Task<std::optional<std::u16string>> deriveVersion(Run& run, const compiler::Derive& derive,
                                                        const Typed& typed) {
  // Values of a declared Result type take their version from a rule that may do several hashes;
  // the metrics tell how many to add.
  if (run.program->version >= compiler::level::RESULTS && run.plan->findResult(derive.type)) {
    DependencyMetrics metrics;
    std::u16string version =
        co_await resultDependencyVersion(typed, derive.type, *run.ctx, metrics);
    run.counters.dependencyHashes += static_cast<std::size_t>(metrics.dependencyHashes);
    co_return version;
  }
  const Value& v = typed->value;
  Value record = versionRecord(derive.type, v);
  // Unknown, numbers and booleans carry their canonical text as the version, which saves a hash.
  // The prefixes p: and h: keep plain and hashed versions from being mistaken for each other.
  if (isUnknown(v) || v.isNumber() || v.isBoolean()) co_return u"p:" + canonicalText(record);
  run.counters.dependencyHashes += 1;
  co_return u"h:" + co_await hash(record);
}

// The adapter versions of the run and their hash; a session reuses the
// previous run's hash while the versions are the same.
base::Task<void> hashAdapters(Run& run, const SessionState* previous) {
  base::MapBuilder versionsOfAdapters;
  for (const Adapter& adapter : run.settings.adapters->adapters())
    versionsOfAdapters.set(adapter.name, Value(adapter.version));
  run.adapterVersions = versionsOfAdapters.build();
  // The sizes must match because the loop looks up only the current names. With a and b before and
  // only a now, each current name would be found unchanged although an adapter has gone.
  if (previous && previous->adapterVersions &&
      previous->adapterVersions->size() == run.adapterVersions->size()) {
    bool same = true;
    for (const auto& [name, version] : *run.adapterVersions) {
      const Value* old = previous->adapterVersions->find(name);
      if (!old || !old->isText() || old->asText() != version.asText()) same = false;
    }
    if (same) {
      run.adapterHash = previous->adapterHash;
      co_return;
    }
  }
  run.counters.adapterHashes += 1;
  run.adapterHash = co_await hash(Value(run.adapterVersions));
}

// Every declared input, given or absent, with its version: prepared by the
// session when it has one, hashed otherwise. A session keeps the previous
// value of an input whose version did not change.
base::Task<void> commitInputs(Run& run, const SessionState* previous) {
  const compiler::Program& program = *run.program;
  base::MapBuilder committed;
  base::MapBuilder inputVersions;
  for (const compiler::Input& input : program.inputs) {
    // prepared is what the session worked out for this run, while old is what its previous run
    // committed. Either may be missing.
    const InputMeta* prepared = nullptr;
    const InputMeta* old = nullptr;
    if (run.incremental) {
      auto it = run.incremental->prepared.inputMetadata.find(input.name);
      if (it != run.incremental->prepared.inputMetadata.end()) prepared = &it->second;
    }
    if (previous) {
      auto it = previous->inputMetadata.find(input.name);
      if (it != previous->inputMetadata.end()) old = &it->second;
    }
    const Value* given = run.inputs->find(input.name);
    Value value = given ? *given : Value();
    std::u16string version;
    // Only a missing version costs a hash here, so inputHashes counts the hashes done in this
    // step.
    if (prepared && prepared->version) {
      version = *prepared->version;
    } else {
      run.counters.inputHashes += 1;
      version = co_await hash(versionRecord(input.type, value));
    }
    // An equal version lets the earlier value stand in for the new one. If sameValue already holds
    // there is nothing to swap, and the input is not counted again.
    if (old && old->version && *old->version == version && !sameValue(old->value, value)) {
      value = old->value;
      run.counters.reusedInputs += 1;
    }
    inputVersions.set(input.name, Value(version));
    committed.set(input.name, value);
    // The byte size is measured only when the session's preparation has not supplied it.
    if (run.incremental)
      run.inputMetadata[input.name] =
          InputMeta{value, prepared ? prepared->bytes : byteSize(value), version};
    // The prefixed form goes into cache keys, in line with deriveVersion, while the receipt's
    // inputVersions keep the bare hash.
    run.valueVersions[input.name] = u"h:" + version;
  }
  run.committedInputs = committed.build();
  run.inputVersions = inputVersions.build();
}

// Binds the inputs, then every derive in plan order: from the cache when its
// key hits, from the evaluator otherwise. Each derive leaves a trace entry.
base::Task<void> evaluateDerives(Run& run, const SessionState* previous) {
  EvaluationContext& ctx = *run.ctx;
  const compiler::Program& program = *run.program;
  const Plan& plan = *run.plan;
  Environment& env = run.env;
  // One place for each input and each derive, since both are bound below.
  env.reserve(program.inputs.size() + program.derives.size());
  for (const compiler::Input& input : program.inputs)
    env.bind(input.name, ev(*run.committedInputs->find(input.name), input.type));

  const base::List& capabilities = *run.settings.capabilities;
  Evaluator evaluator(ctx, plan, run.settings.adapters, capabilities, run.trace);

  for (const PlanDerive& planned : plan.derives) {
    const compiler::Derive& derive = *planned.derive;
    // The fixed charge for a derive is taken before the cache is consulted, so a hit pays it too.
    ctx.step(charges::DERIVE);
    ctx.checkClock();  // the previous derive's normalisation is checked by nothing else
    Lookup* lookup = nullptr;
    if (planned.cacheable) {
      // Versions, not values, go into the key. Plan order has to put a derive after those it
      // depends on, because their versions are recorded at the end of their own turns.
      std::vector<std::u16string> dependencies;
      dependencies.reserve(derive.dependencies.size());
      for (const std::u16string& name : derive.dependencies)
        dependencies.push_back(run.valueVersions[name]);
      std::u16string key;
      const DeriveMemo* oldMemo = nullptr;
      if (previous) {
        auto it = previous->memo.find(derive.name);
        if (it != previous->memo.end()) oldMemo = &it->second;
      }
      // The adapter hash is compared separately, since it is part of the key but not of the
      // dependency list. If either differs, the old key would point at a result computed under
      // other conditions.
      if (oldMemo && previous->adapterHash == run.adapterHash &&
          oldMemo->dependencies == dependencies) {
        key = oldMemo->key;
        run.counters.cacheKeysReused += 1;
      } else {
        key = joinKey(run.sourceHash, run.adapterHash, derive.name, dependencies);
        run.counters.cacheKeysBuilt += 1;
      }
      // Written whether the key was reused or built, so the session's next state covers this run's
      // cacheable derives and not just the changed ones.
      run.memo[derive.name] = DeriveMemo{key, dependencies};
      run.lookups.push_back(
          Lookup{key, run.cache->lookup(key), Value(), std::nullopt, std::nullopt});
      // This pointer holds only until the next push_back, which may move the vector's elements. It
      // is used within this turn of the loop alone.
      lookup = &run.lookups.back();
    }

    Typed typed;
    std::optional<std::u16string> version;
    // Only derives listed in neededVersions are versioned, which spares the hash for the others.
    const bool needed = plan.neededVersions.count(derive.name) != 0;
    if (lookup && lookup->hit) {
      typed = ev(lookup->hit->value, derive.type);
      version = lookup->hit->version;
      run.counters.cacheHits += 1;
      // An entry may have been stored without a version, for example when no derive needed it
      // then. In that case it is worked out from the cached value.
      if (needed && !version) version = co_await deriveVersion(run, derive, typed);
    } else {
      const double started = planned.cacheable ? now() : 0;
      Typed computed = co_await evaluator.evaluate(derive.expression, env);
      // Without schemas or Results, plain normalisation to the declared type is enough. Otherwise
      // the typed transition does the work and is given the context.
      typed = plan.schemas.empty() && plan.results.empty()
                  ? ev(normalize(computed->value, derive.type), derive.type)
                  : typedTransition(computed, derive.type, ctx);
      run.counters.computedDerives += 1;
      std::optional<double> cost;
      if (planned.cacheable) {
        const double finished = now();
        const double elapsed = finished - started;
        // The cost is recorded only if both clock readings make sense. A start of 500 and an end
        // of 480 leave it empty rather than storing -20.
        if (std::isfinite(started) && std::isfinite(finished) && started >= 0 &&
            finished >= started && std::isfinite(elapsed) && elapsed <= MAX_SAFE_INTEGER)
          cost = elapsed;
      }
      if (needed) version = co_await deriveVersion(run, derive, typed);
      // The results are only parked here; commitCacheAndSession moves them into the cache once the
      // run has succeeded.
      if (lookup) {
        lookup->value = typed->value;
        lookup->version = version;
        lookup->costMs = cost;
      }
    }
    // Bound after normalisation, so later derives and the receipt see the value in its declared
    // type.
    env.bind(derive.name, typed);
    if (needed && version) run.valueVersions[derive.name] = *version;

    base::MapBuilder entry;
    entry.set("derive", Value(derive.name));
    entry.set("status", base::text(lookup && lookup->hit ? "cache-hit" : "computed"));
    entry.set("dependencies", frozenList(derive.dependencies));
    entry.set("cacheable", base::boolean(planned.cacheable));
    entry.set("unknown", base::boolean(isUnknown(typed->value)));
    // Adapter calls append to the same trace during evaluation, so their entries come before the
    // entry of the derive that made them.
    run.trace.push_back(Value(entry.build()));
  }
}

// The bytes of a JSON record as the writer writes it, counted member by
// member: every key here is plain ASCII, so it is written as itself in quotes.
class RecordBytes {
 public:
  // The key's size is taken as its length plus two quotes, so it must contain nothing the JSON
  // writer would escape. Other keys go through the UTF-16 overload, which measures them.
  RecordBytes& member(std::string_view asciiKey, std::size_t valueBytes) {
    return add(asciiKey.size() + 2, valueBytes);
  }
  RecordBytes& member(std::u16string_view key, std::size_t valueBytes) {
    return add(base::quotedByteSize(key), valueBytes);
  }
  // Each member has paid for the brace or comma before it, so only the closing brace is added.
  // {"a":1} counts 1 + 3 + 1 + 1 and then 1, which is 7. An empty record is 2.
  std::int64_t bytes() const { return static_cast<std::int64_t>(members_ == 0 ? 2 : bytes_ + 1); }

 private:
  RecordBytes& add(std::size_t keyBytes, std::size_t valueBytes) {
    bytes_ += 1 + keyBytes + 1 + valueBytes;  // "{" or ",", the key, ":", the value
    ++members_;
    return *this;
  }
  std::size_t bytes_ = 0;
  std::size_t members_ = 0;
};

std::size_t textBytes(std::u16string_view text) { return base::quotedByteSize(text); }
std::size_t numberBytes(double n) { return base::jsonByteSize(num(n)); }
std::size_t asciiTextBytes(std::string_view text) { return text.size() + 2; }

// Used both for measuring and for building, so the counted size and the written text cannot drift
// apart.
constexpr std::string_view VALIDATION_SCOPE = "types-and-execution";

// The receipt's bytes but for its metrics record (as if it were written
// empty, "{}"), counted from the run's state without building the receipt.
// The values and the outputs, which can be large, are measured entry by
// entry with the clock read between entries, so that measuring them cannot
// run far past the deadline.
std::int64_t receiptBytesBesideMetrics(Run& run, const base::Map& outputs) {
  const compiler::Program& program = *run.program;
  const Environment& env = run.env;
  RecordBytes values;
  for (std::size_t i = 0; i < env.size(); ++i) {
    run.ctx->checkClock();
    values.member(std::u16string_view(*env.at(i).name), byteSize(env.at(i).value->value));
  }
  RecordBytes outputsBytes;
  for (const auto& [key, item] : outputs) {
    run.ctx->checkClock();
    outputsBytes.member(std::u16string_view(key), byteSize(item));
  }
  // Two brackets and a comma between neighbours: three entries of 10 bytes give 2 + 2 + 30 = 34.
  // The empty case is handled apart because size() - 1 would wrap around.
  std::size_t trace = 2 + (run.trace.empty() ? 0 : run.trace.size() - 1);
  for (const Value& entry : run.trace) trace += byteSize(entry);
  RecordBytes programRecord;
  programRecord.member("name", textBytes(program.name))
      .member("version", numberBytes(static_cast<double>(program.version)))
      .member("sourceHash", textBytes(run.sourceHash));
  RecordBytes versions;
  versions.member("programSourceHash", textBytes(run.sourceHash))
      .member("adapters", byteSize(Value(run.adapterVersions)))
      .member("inputs", byteSize(Value(run.inputVersions)));
  RecordBytes validation;
  validation.member("scope", asciiTextBytes(VALIDATION_SCOPE))
      .member("types", 4)                   // true
      .member("checks", 2)                  // []
      .member("externalTruthVerified", 5);  // false
  // These members mirror the record built at the end of buildReceipt. A member added, renamed or
  // dropped there must change here as well, or the reported output bytes will no longer match the
  // receipt.
  RecordBytes receipt;
  receipt.member("kind", asciiTextBytes("kestu-run-receipt"))
      .member("version", numberBytes(1.0))
      .member("status", asciiTextBytes("success"))
      .member("program", static_cast<std::size_t>(programRecord.bytes()))
      .member("programSource", textBytes(program.source))
      .member("values", static_cast<std::size_t>(values.bytes()))
      .member("outputs", static_cast<std::size_t>(outputsBytes.bytes()))
      .member("metrics", 2)
      .member("trace", trace)
      .member("versions", static_cast<std::size_t>(versions.bytes()))
      .member("validation", static_cast<std::size_t>(validation.bytes()));
  // Takes off the two bytes counted for the empty metrics record; the caller adds the real one.
  return receipt.bytes() - 2;
}

// The receipt of a successful run. Its metrics count the run's output bytes,
// the receipt itself included, so the size is found by a fixed point over the
// metrics alone (everything else is counted once); it is left in
// `run.receiptBytes`. The record is built only for a caller that asked for
// it (RunSettings::receiptRecord); the runner's driver gets the outputs and
// the metrics alone.
Value buildReceipt(Run& run) {
  const compiler::Program& program = *run.program;
  const Environment& env = run.env;
  base::MapBuilder outputs;
  for (const std::u16string& name : program.outputs) {
    // An output with no binding is written as a default Value instead of failing the run.
    const Typed* found = env.find(name);
    outputs.set(name, found ? (*found)->value : Value());
  }
  Value outputsValue(outputs.build());

  const Ledger& ledger = *run.ledger;
  // These entries are both measured and written, in this order. A new metric belongs in this list,
  // where it enters the size and the receipt together.
  std::vector<std::pair<std::string, Value>> metricsBase = {
      {"steps", num(ledger.steps())},
      {"adapterCalls", num(ledger.adapterCalls())},
      {"inputTokens", num(ledger.inputTokens())},
      {"outputTokens", num(ledger.outputTokens())},
      {"reasoningTokens", ledger.reasoningTokens() ? num(*ledger.reasoningTokens()) : Value()},
      {"usageComplete", base::boolean(ledger.usageComplete())},
      {"runSteps", num(ledger.steps() - run.startSteps)},
      {"runAdapterCalls", num(ledger.adapterCalls() - run.startCalls)},
      {"cacheHits", num(run.counters.cacheHits)},
      {"computedDerives", num(run.counters.computedDerives)},
      {"poolHighWater", num(run.pool->stats().highWater)},
      {"reusedInputs", num(run.counters.reusedInputs)},
      {"inputHashes", num(run.counters.inputHashes)},
      {"sourceHashReused", base::boolean(run.counters.sourceHashReused)},
      {"dependencyHashes", num(run.counters.dependencyHashes)},
      {"adapterHashes", num(run.counters.adapterHashes)},
      {"cacheKeysBuilt", num(run.counters.cacheKeysBuilt)},
      {"cacheKeysReused", num(run.counters.cacheKeysReused)},
  };
  // Everything but the two output-byte figures is fixed: counted once.
  RecordBytes fixedMetrics;
  for (const auto& [key, value] : metricsBase) fixedMetrics.member(key, byteSize(value));
  // The closing brace is left off because the two byte figures still follow; their count includes
  // it.
  const std::int64_t rest = receiptBytesBesideMetrics(run, outputsValue.asMap()) +
                            (fixedMetrics.bytes() - 1);  // the metrics but their closing "}"
  std::int64_t size = 0;
  // The size contains its own digits, so it is measured again until it repeats. With
  // startOutputBytes 0 and rest 960, the passes give 996, 1000 and 1002, and the fourth gives 1002
  // again and stops.
  for (int pass = 0; pass < 8; ++pass) {
    const std::size_t figures = 1 + asciiTextBytes("outputBytes") + 1 +
                                numberBytes(static_cast<double>(run.startOutputBytes + size)) + 1 +
                                asciiTextBytes("runOutputBytes") + 1 +
                                numberBytes(static_cast<double>(size)) + 1;  // ... ,"k":n}
    const std::int64_t measured = rest + static_cast<std::int64_t>(figures);
    if (measured == size) break;
    size = measured;
  }
  run.receiptBytes = size;

  base::MapBuilder metrics;
  for (const auto& [key, value] : metricsBase) metrics.set(key, value);
  // The two figures come last, as the count above assumes.
  metrics.set("outputBytes", num(run.startOutputBytes + size));
  metrics.set("runOutputBytes", num(size));
  Value metricsValue(metrics.build());

  base::MapBuilder receipt;
  // The short form reports the same byte figures as the full receipt, so leaving out the record
  // does not change what the run is charged.
  if (!run.settings.receiptRecord) {
    receipt.set("outputs", std::move(outputsValue));
    receipt.set("metrics", std::move(metricsValue));
    return Value(receipt.build());
  }
  base::MapBuilder values;
  values.reserve(env.size());
  for (std::size_t i = 0; i < env.size(); ++i) values.set(*env.at(i).name, env.at(i).value->value);
  base::MapBuilder programRecord;
  programRecord.set("name", Value(program.name));
  programRecord.set("version", num(static_cast<double>(program.version)));
  programRecord.set("sourceHash", Value(run.sourceHash));
  base::MapBuilder versions;
  versions.set("programSourceHash", Value(run.sourceHash));
  versions.set("adapters", Value(run.adapterVersions));
  versions.set("inputs", Value(run.inputVersions));
  base::MapBuilder validation;
  validation.set("scope", base::text(VALIDATION_SCOPE));
  validation.set("types", base::boolean(true));
  validation.set("checks", Value(base::List{}));
  validation.set("externalTruthVerified", base::boolean(false));
  receipt.set("kind", base::text("kestu-run-receipt"));
  receipt.set("version", num(1.0));
  receipt.set("status", base::text("success"));
  receipt.set("program", Value(programRecord.build()));
  receipt.set("programSource", Value(program.source));
  receipt.set("values", Value(values.build()));
  receipt.set("outputs", std::move(outputsValue));
  receipt.set("metrics", std::move(metricsValue));
  receipt.set("trace", Value(base::List(run.trace.begin(), run.trace.end())));
  receipt.set("versions", Value(versions.build()));
  receipt.set("validation", Value(validation.build()));
  return Value(receipt.build());
}

// The run succeeded: the output bytes go to the ledger, computed derives to
// the cache, and a session's next state is left for its next run.
void commitCacheAndSession(Run& run) {
  const std::int64_t total = run.startOutputBytes + run.receiptBytes;
  // Checked before anything is changed, so a run over the budget leaves the ledger's output bytes,
  // the cache and the session as they were. The total includes what the ledger held when the run
  // began.
  if (total > run.ledger->limits().maxOutputBytes || total > MAX_SAFE_INT64)
    fail("OUTPUT_BUDGET", "Полный результат превышает общий бюджет выходных байтов.");
  run.ledger->setOutputBytes(total);

  for (Lookup& lookup : run.lookups) {
    if (lookup.hit) {
      // Hits and misses are reported here and not at lookup time, so the lookups of a failed run
      // do not reach these calls.
      run.cache->hit(lookup.key, lookup.hit);
    } else {
      run.cache->count(&CacheStats::misses);
      // Moves the value and the version out of the lookup, which must not be read afterwards.
      run.cache->put(lookup.key, std::move(lookup.value), std::move(lookup.version), lookup.costMs);
    }
  }

  if (run.incremental) {
    // The next state is assembled in full before it is handed over. A run that fails earlier
    // leaves the session's next untouched.
    auto next = std::make_shared<SessionState>();
    next->inputs = run.committedInputs;
    next->inputMetadata = std::move(run.inputMetadata);
    next->memo = std::move(run.memo);
    next->adapterVersions = run.adapterVersions;
    next->adapterHash = run.adapterHash;
    run.incremental->next = std::move(next);
  }
}

// The body of a run, between its set-up and clean-up in runTask.
base::Task<Value> runSteps(Run& run) {
  EvaluationContext& ctx = *run.ctx;
  // Null outside a session and when the session has no earlier state; the steps then hash and
  // build everything afresh.
  const SessionState* previous = run.incremental ? run.incremental->previous.get() : nullptr;

  ctx.checkClock();
  run.sourceHash = co_await sourceDigest(run);
  // Must be set before the derives are evaluated, since the context is what evaluation is given.
  ctx.programSourceHash = run.sourceHash;
  co_await hashAdapters(run, previous);
  co_await commitInputs(run, previous);
  ctx.checkClock();
  co_await evaluateDerives(run, previous);
  Value receipt = buildReceipt(run);
  // The last look at the deadline. After it the commit runs without waiting on anything, so no
  // other task can come in between.
  ctx.checkClock();
  commitCacheAndSession(run);
  // Registered only after the commit, so a receipt refused for its size is not recognised as
  // issued.
  issuedReceipts().set(receipt.mapPtr(), std::weak_ptr<const compiler::Program>(run.program));
  co_return receipt;
}

// Rethrows the stored exception to find its type. A RuntimeDiagnostic comes back as the same
// pointer, with code and message unchanged, and other failures are wrapped.
std::exception_ptr asRuntimeFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RuntimeDiagnostic&) {
    return failure;
  } catch (const base::HostInterrupt&) {
    // A host interrupt leaves this function as an exception instead of being turned into a
    // diagnostic.
    throw;
  } catch (const std::exception& e) {
    std::string message = e.what() ? e.what() : "";
    if (message.empty()) message = "Исполнение завершилось ошибкой.";
    return std::make_exception_ptr(RuntimeDiagnostic("EXECUTION_FAILURE", message));
  } catch (...) {
    return std::make_exception_ptr(
        RuntimeDiagnostic("EXECUTION_FAILURE", "Исполнение завершилось ошибкой."));
  }
}

// Owns the Run in its coroutine frame, so the references the steps take stay valid across every
// wait.
base::Task<Value> runTask(std::unique_ptr<Run> owned) {
  Run& run = *owned;
  // Set-up.
  std::optional<base::AbortSignal::ListenerId> forwarding;
  if (run.settings.signal) {
    // The listener captures its own controller object by value and so holds no reference into the
    // Run.
    base::AbortController controller = run.controller;
    forwarding = run.settings.signal->addListener(
        [controller](base::AbortSignal& external) mutable {
          controller.abort(abortReason(external));
        },
        true);
    // A signal aborted before the listener was added is handled here; the run then starts already
    // aborted.
    if (run.settings.signal->aborted()) run.controller.abort(abortReason(*run.settings.signal));
  }
  // The deadline is used in two ways. The timer aborts the run while it waits on the loop, and the
  // time passed to the context lets checkClock notice it during synchronous work, when the timer
  // cannot fire.
  const double deadline = now() + static_cast<double>(run.settings.budget.deadlineMs);
  base::AbortController controller = run.controller;
  base::Loop::TimerId timer = base::loop().setTimeout(
      [controller]() mutable { controller.abort(std::make_exception_ptr(deadlineDiagnostic())); },
      static_cast<double>(run.settings.budget.deadlineMs));
  run.startSteps = run.ledger->steps();
  run.startCalls = run.ledger->adapterCalls();
  run.startOutputBytes = run.ledger->outputBytes();

  std::exception_ptr failure;
  Value receipt;
  // The plan, context and cache are set up inside the try, so a failure there still goes through
  // the abort and the clean-up below.
  try {
    run.plan = &planFor(run.program);
    if (run.incremental) run.counters.reusedInputs = run.incremental->prepared.reusedInputs;
    run.ctx = std::make_unique<EvaluationContext>(run.program.get(), run.ledger.get(),
                                                  run.controller.signal(), deadline);
    run.ctx->plan = run.plan;
    run.ctx->functions = &run.plan->functions;
    run.ctx->pool = run.pool.get();
    run.cache = cacheOf(run.settings.cache);
    receipt = co_await runSteps(run);
  } catch (...) {
    base::detail::rethrowInterrupt();
    failure = std::current_exception();
  }
  // The original exception is used as the abort reason; it is translated for the caller only after
  // the clean-up.
  if (failure) run.controller.abort(failure);
  // Clean-up.
  base::loop().clearTimeout(timer);
  // The caller's signal may outlive this run, and without removal it would keep the listener and
  // its controller.
  if (forwarding) run.settings.signal->removeListener(*forwarding);
  if (failure) std::rethrow_exception(asRuntimeFailure(failure));
  co_return receipt;
}

}  // namespace

// Takes inputs and settings that have already been copied and checked, and does no checking of its
// own. The ledger and pool come from the caller, so several runs can share one budget.
base::Future<Value> runPrepared(compiler::ProgramPtr program, base::MapPtr inputs,
                                RunSettings settings, std::shared_ptr<Ledger> ledger,
                                std::shared_ptr<TaskPool> pool, IncrementalRun* incremental) {
  auto run = std::make_unique<Run>();
  run->program = std::move(program);
  run->inputs = std::move(inputs);
  run->settings = std::move(settings);
  run->ledger = std::move(ledger);
  run->pool = std::move(pool);
  run->incremental = incremental;
  return runTask(std::move(run));
}

base::Future<Value> execute(const compiler::ProgramPtr& program) {
  return execute(program, emptyRecord(), emptyRecord());
}

base::Future<Value> execute(const compiler::ProgramPtr& program, const Value& inputs) {
  return execute(program, inputs, emptyRecord());
}

namespace {
// Copies the inputs and options before returning, and gives each call a new ledger and pool, so
// separate calls do not draw on each other's budget.
base::Future<Value> executeWith(const compiler::ProgramPtr& program, const Value& inputs,
                                const Value& options, bool receiptRecord) {
  try {
    ensureProgram(program);
    base::MapPtr copied = inputCopy(program, inputs);
    RunSettings settings = optionsCopy(options);
    settings.receiptRecord = receiptRecord;
    auto ledger = std::make_shared<Ledger>(settings.budget);
    auto pool =
        std::make_shared<TaskPool>(settings.budget.maxConcurrent, settings.budget.maxQueued);
    return runPrepared(program, std::move(copied), std::move(settings), std::move(ledger),
                       std::move(pool), nullptr);
  } catch (...) {
    base::detail::rethrowInterrupt();
    // Bad programs, inputs or options reach the caller as a rejected future, the same way as
    // failures during the run.
    return base::Future<Value>::rejectedWith(asRuntimeFailure(std::current_exception()));
  }
}
}  // namespace

base::Future<Value> execute(const compiler::ProgramPtr& program, const Value& inputs,
                            const Value& options) {
  return executeWith(program, inputs, options, true);
}

// Runs and measures exactly as execute does, but resolves to a record with just the outputs and
// the metrics.
base::Future<Value> executeSized(const compiler::ProgramPtr& program, const Value& inputs,
                                 const Value& options) {
  return executeWith(program, inputs, options, false);
}

// Recognises the receipt object itself, not its content: an equal record parsed back from JSON is
// not accepted.
bool isRunReceipt(const Value& receipt) {
  if (!receipt.isMap()) return false;
  return issuedReceipts().find(receipt.mapPtr()) != nullptr;
}

bool isRunReceipt(const Value& receipt, const compiler::ProgramPtr& program) {
  if (!receipt.isMap()) return false;
  const auto* issuedFor = issuedReceipts().find(receipt.mapPtr());
  if (!issuedFor || !program) return false;
  // Two weak pointers share an owner when neither orders before the other. The program is thus
  // matched by ownership, and a different program with identical source does not pass.
  std::weak_ptr<const compiler::Program> probe(program);
  return !issuedFor->expired() && !issuedFor->owner_before(probe) &&
         !probe.owner_before(*issuedFor);
}

}  // namespace kestu::runtime
