// Reactive sessions: the serialized chain of updates, refusals that leave the
// session unchanged, the queue bound, failure isolation, reuse from the
// previous state and budgets that are session totals.
#include "runtime/session.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "eval_harness.h"

namespace kestu::runtime::testing {
namespace {

// `part` fails INT_DIV_ZERO when d is 0; `sum`, `part` and `tag` are
// cacheable.
const char* SUMS =
    "kestusky t { input a: Int input b: Int = 10 input d: Int = 1 "
    "derive sum: Int = a + b derive part: Int = sum |> quotient(d) derive tag: Text = \"x\" "
    "output sum output part output tag }";

// Returns a reference reached through `receipt`, so the receipt must stay alive while it is used.
// Calls that pass a temporary, such as metricOf(ok(f), "runSteps"), read the number within the
// same full expression.
const Value& metricOf(const Value& receipt, const char* name) {
  return member(member(receipt, "metrics"), name);
}

// Compares as JSON text, so one helper serves numbers ("3") and flags ("true") alike.
std::string metric(const Value& receipt, const char* name) { return json(metricOf(receipt, name)); }

// Settles `f` on the loop and returns its failure; the test fails if it
// succeeded.
Failure failureOf(const base::Future<Value>& f) {
  // Updates run as jobs on the loop, so nothing settles until the loop is driven. A future that is
  // already settled, as a refusal is, passes straight through.
  base::loop().runUntil([&] { return f.settled(); });
  try {
    f.get();
  } catch (const RuntimeDiagnostic& d) {
    return {d.code(), d.message()};
  } catch (const std::exception& e) {
    // An exception of another type is turned into a code no test expects, so the comparison fails
    // and shows its text instead of ending the test early.
    return {"<foreign>", e.what()};
  }
  // Non-fatal: the caller goes on with an empty failure, and its own code and message checks then
  // fail as well.
  ADD_FAILURE() << "update succeeded";
  return {};
}

// The success counterpart of failureOf. A failed update marks the test as failed and yields a null
// value. The future is not used up, so a test may call this again on the same one to read its
// receipt later.
Value ok(const base::Future<Value>& f) {
  base::loop().runUntil([&] { return f.settled(); });
  try {
    return f.get();
  } catch (const RuntimeDiagnostic& d) {
    ADD_FAILURE() << "update failed: " << d.code() << " " << d.message();
    return Value();
  }
}

// Builds option and patch maps from ready values. Needed where JSON text cannot carry a member,
// such as a cache, an abort signal or a record whose identity matters.
Value withMembers(std::vector<std::pair<std::string, Value>> members) {
  base::MapBuilder o;
  for (auto& [k, v] : members) o.set(k, v);
  return Value(o.build());
}

// Wraps budget fields given as JSON: {"maxQueued":0} becomes the options map
// {"budget":{"maxQueued":0}}.
Value budget(const char* b) { return withMembers({{"budget", parse(b)}}); }

// Statuses come in trace order, which for SUMS is sum, part, tag; the expected lists below rely on
// it.
std::vector<std::string> traceStatuses(const Value& receipt) {
  std::vector<std::string> out;
  for (const Value& entry : member(receipt, "trace").asList())
    out.push_back(base::toUtf8(member(entry, "status").asText()));
  return out;
}

// {"notes":[16 texts]}: 59 bytes around the texts' own, which fill the
// input limit exactly when `extra` is 0.
Value notes(std::size_t extra) {
  // The 59 bytes are {"notes":[ and ]} (12), 16 pairs of quotes (32) and 15 commas. The last text
  // is then 65477 letters plus `extra`, one byte each, so with `extra` 1 every text is still no
  // longer than 65536 and only the total is exceeded.
  base::List texts(15, Value(std::u16string(65536, u'n')));
  texts.push_back(Value(std::u16string(1048576 - 59 - 15 * 65536 + extra, u'n')));
  return withMembers({{"notes", Value(std::move(texts))}});
}

// All three updates are queued before the loop runs, so each patch has to be merged into the
// inputs its predecessor leaves, not into those present when update() was called.
TEST(ReactiveSession, BackToBackUpdatesSeeBothChanges) {
  compiler::ProgramPtr program = compile(SUMS);
  ReactiveSession session(program);
  base::Future<Value> first = session.update(parse(R"({"a":1})"));
  base::Future<Value> second = session.update(parse(R"({"b":20})"));
  base::Future<Value> third = session.update(parse(R"({"a":2})"));
  EXPECT_FALSE(first.settled());  // a job never runs inside update()
  EXPECT_EQ(json(member(ok(first), "values")),
            R"({"a":1,"b":10,"d":1,"sum":11,"part":11,"tag":"x"})");
  EXPECT_EQ(json(member(ok(second), "values")),
            R"({"a":1,"b":20,"d":1,"sum":21,"part":21,"tag":"x"})");
  // 2 + 20 = 22: b comes from the second update. Merged into the inputs of the first update alone,
  // b would still be 10 and the sum 12.
  Value last = ok(third);
  EXPECT_EQ(json(member(last, "outputs")), R"({"sum":22,"part":22,"tag":"x"})");
  EXPECT_TRUE(isRunReceipt(last, program));
}

// The session is destroyed before the loop has run either job, and the test keeps no pointer to
// the program. The queued jobs must therefore keep alive what they use, including the inputs
// passed from one update to the next: a 1 from the first plus b 1 from the second gives 2.
TEST(ReactiveSession, QueuedUpdatesRunAfterTheSessionIsGone) {
  base::Future<Value> first, second;
  {
    ReactiveSession session(compile(SUMS));
    first = session.update(parse(R"({"a":1})"));
    second = session.update(parse(R"({"b":1})"));
  }
  ok(first);
  EXPECT_EQ(json(member(ok(second), "outputs")), R"({"sum":2,"part":2,"tag":"x"})");
}

// One patch that update() must refuse, with the exact diagnostic. `patch` is a function so that
// the value is built when its case runs, not when the cases are registered; one of them is over a
// megabyte.
struct Refusal {
  const char* name;
  std::function<Value()> patch;
  const char* code;
  const char* message;
};

class SessionRefusals : public ::testing::TestWithParam<Refusal> {};

// Refused at once and without a queue place: with maxQueued 0 the next valid
// update is still accepted, and it runs on the inputs from before.
TEST_P(SessionRefusals, RefusedAtOnceWithoutAQueuePlace) {
  const Refusal& c = GetParam();
  // maxQueued 0 leaves room for a single pending update, so a refusal that wrongly took a place
  // would make the next update fail with QUEUE_FULL.
  ReactiveSession session(
      compile("kestusky t { input a: Int input b: Int = 10 input notes: Text[] = [] "
              "derive sum: Int = a + b output sum }"),
      budget(R"({"maxQueued":0})"));
  ok(session.update(parse(R"({"a":1})")));

  base::Future<Value> refused = session.update(c.patch());
  // Checked before the loop is driven again: the refusal is settled by update() itself, not by a
  // job.
  ASSERT_TRUE(refused.settled());
  Failure f = failureOf(refused);
  EXPECT_EQ(f.code, c.code);
  EXPECT_EQ(f.message, c.message);

  base::Future<Value> next = session.update(parse(R"({"b":2})"));
  EXPECT_FALSE(next.settled());
  // a is still 1 even after the Undeclared case, whose patch pairs a valid a of 5 with the unknown
  // z. A patch is refused as a whole, and no valid part of it is kept.
  EXPECT_EQ(json(member(ok(next), "values")), R"({"a":1,"b":2,"notes":[],"sum":3})");
}

// The case name becomes part of the test name, so names must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Patches, SessionRefusals,
    ::testing::Values(Refusal{"Undeclared", [] { return parse(R"({"a":5,"z":1})"); },
                              "INPUT_SCHEMA", "Передан необъявленный вход."},
                      Refusal{"NotAMap", [] { return parse("[1]"); }, "INPUT_SCHEMA",
                              "Ожидается объект данных."},
                      Refusal{"WrongType", [] { return parse(R"({"a":"five"})"); }, "VALUE_TYPE",
                              "Int требует безопасное целое число."},
                      Refusal{"OverTheInputLimit", [] { return notes(1); }, "INPUT_LIMIT",
                              "Превышен размер входных данных."}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// Pairs with the OverTheInputLimit case, which is one byte larger. The output budget is raised to
// 2^53 - 1 because the receipt repeats the whole input and must not fail on its own size.
TEST(ReactiveSession, PatchAtTheInputLimitIsAccepted) {
  ReactiveSession session(compile("kestusky t { input notes: Text[] derive n: Int = 1 output n }"),
                          budget(R"({"maxOutputBytes":9007199254740991})"));
  Value receipt = ok(session.update(notes(0)));
  EXPECT_EQ(base::jsonByteSize(member(receipt, "values")), 1048576u + 6);  // and ,"n":1
}

// One update can be accepted beyond the queue bound: with maxQueued 2, the patches a 0, 1 and 2
// are taken and the fourth update is refused. The loop is not driven in between, so no place is
// freed early.
TEST(ReactiveSession, QueueHoldsMaxQueuedPlusOneUpdates) {
  for (int maxQueued : {0, 2}) {
    SCOPED_TRACE(maxQueued);
    ReactiveSession session(compile(SUMS),
                            budget(("{\"maxQueued\":" + std::to_string(maxQueued) + "}").c_str()));
    std::vector<base::Future<Value>> accepted;
    for (int i = 0; i <= maxQueued; ++i)
      accepted.push_back(session.update(withMembers({{"a", base::number(i)}})));
    base::Future<Value> refused = session.update(parse(R"({"a":100})"));
    ASSERT_TRUE(refused.settled());
    Failure f = failureOf(refused);
    EXPECT_EQ(f.code, "QUEUE_FULL");
    EXPECT_EQ(f.message, "Очередь обновлений заполнена.");
    for (const auto& update : accepted) ok(update);
    // The refused patch was never applied; once the queue has drained, a
    // new update is accepted.
    Value receipt = ok(session.update(parse(R"({"b":1})")));
    // The last accepted patch set a to maxQueued, and the closing patch changes only b. A value of
    // 100 here would mean the refused patch had leaked in.
    EXPECT_EQ(json(member(member(receipt, "values"), "a")), std::to_string(maxQueued));
  }
}

// With maxQueued 0 the finished update must give up its place before its settle callbacks run;
// otherwise the update queued from the callback would be refused with QUEUE_FULL.
TEST(ReactiveSession, CallerMayQueueTheNextUpdateAsSoonAsOneFinishes) {
  ReactiveSession session(compile(SUMS), budget(R"({"maxQueued":0})"));
  // Declared ahead of the callback, which captures it by reference and fills it in later.
  base::Future<Value> second;
  base::Future<Value> first = session.update(parse(R"({"a":1})"));
  first.onSettled([&] { second = session.update(parse(R"({"a":2})")); });
  ok(first);
  // `second` holds no future until the callback has run, so wait for that before asking whether it
  // has settled.
  base::loop().runUntil([&] { return second.valid(); });
  EXPECT_EQ(json(member(ok(second), "outputs")), R"({"sum":12,"part":12,"tag":"x"})");
}

TEST(ReactiveSession, FailedUpdateDoesNotStopTheNext) {
  ReactiveSession session(compile(SUMS));
  // The first update has no `a`: it fails in its job, after taking its place.
  base::Future<Value> missing = session.update();
  base::Future<Value> first = session.update(parse(R"({"a":1})"));
  // The patch fits the schema and is accepted; it fails only while running, when `part` divides by
  // d. That makes it a failed job rather than a refusal.
  base::Future<Value> failing = session.update(parse(R"({"a":7,"d":0})"));
  base::Future<Value> after = session.update(parse(R"({"b":5})"));

  Failure f = failureOf(missing);
  EXPECT_EQ(f.code, "MISSING_INPUT");
  EXPECT_EQ(f.message, "Отсутствует вход a.");
  ok(first);
  f = failureOf(failing);
  EXPECT_EQ(f.code, "INT_DIV_ZERO");
  EXPECT_EQ(f.message, "Делитель Int не может быть нулём.");
  // `after` runs on the inputs from before the failed update: a 1, d 1.
  Value receipt = ok(after);
  // 1 + 5 = 6. Had the failed patch been kept, a would be 7 and d 0, and `part` would fail again.
  EXPECT_EQ(json(member(receipt, "values")), R"({"a":1,"b":5,"d":1,"sum":6,"part":6,"tag":"x"})");
  // The failed run's steps stay charged to the session.
  EXPECT_GT(session.metrics().asMap().find(u"steps")->asNumber(),
            metricOf(ok(first), "runSteps").asNumber() + metricOf(receipt, "runSteps").asNumber());
}

// Three runs over one cache: a cold one, one with no change and one with a single changed input.
// The counters tell work that was redone from work taken over from the previous state.
TEST(ReactiveSession, EmptyPatchRerunsWithFullReuse) {
  Value cache = createRuntimeCache();
  // SUMS never calls this adapter; it is here so that adapterHashes has something to count, 1 in
  // the first run and 0 once the hash is reused.
  auto adapter = replying(parse("{}"));
  ReactiveSession session(compile(SUMS),
                          optionsWith({{"tools.call", adapter}}, {}, {{"cache", cache}}));
  Value first = ok(session.update(parse(R"({"a":1})")));
  // The patch sets only a, but the defaults of b and d are hashed too. Likewise one cache key is
  // built for each of the three derives.
  EXPECT_EQ(metric(first, "inputHashes"), "3");
  EXPECT_EQ(metric(first, "adapterHashes"), "1");
  EXPECT_EQ(metric(first, "cacheKeysBuilt"), "3");
  EXPECT_EQ(metric(first, "reusedInputs"), "0");
  EXPECT_EQ(traceStatuses(first), (std::vector<std::string>{"computed", "computed", "computed"}));

  Value again = ok(session.update());
  EXPECT_EQ(json(member(again, "values")), json(member(first, "values")));
  EXPECT_EQ(metric(again, "inputHashes"), "0");
  EXPECT_EQ(metric(again, "reusedInputs"), "3");
  EXPECT_EQ(metric(again, "adapterHashes"), "0");
  EXPECT_EQ(metric(again, "sourceHashReused"), "true");
  // Keys and entries are counted apart: the three keys are taken over without being rebuilt, and
  // each is still looked up in the cache, which gives the three hits.
  EXPECT_EQ(metric(again, "cacheKeysBuilt"), "0");
  EXPECT_EQ(metric(again, "cacheKeysReused"), "3");
  EXPECT_EQ(metric(again, "cacheHits"), "3");
  EXPECT_EQ(metric(again, "computedDerives"), "0");
  EXPECT_EQ(metric(again, "dependencyHashes"), "0");
  EXPECT_EQ(traceStatuses(again),
            (std::vector<std::string>{"cache-hit", "cache-hit", "cache-hit"}));
  EXPECT_EQ(json(member(member(again, "versions"), "inputs")),
            json(member(member(first, "versions"), "inputs")));
  // The cache keeps its own count across runs, so 3 also shows that the first run had no hits.
  EXPECT_EQ(json(member(runtimeCacheStats(cache), "hits")), "3");

  // Changing b: only the keys that depend on it are built again, and the
  // derive without dependencies still hits.
  Value changed = ok(session.update(parse(R"({"b":11})")));
  // Only b is hashed, while a and d are reused. `sum` reads b and `part` reads `sum`, so those two
  // keys are rebuilt and the key of `tag` is kept.
  EXPECT_EQ(metric(changed, "inputHashes"), "1");
  EXPECT_EQ(metric(changed, "reusedInputs"), "2");
  EXPECT_EQ(metric(changed, "cacheKeysBuilt"), "2");
  EXPECT_EQ(metric(changed, "cacheKeysReused"), "1");
  EXPECT_EQ(traceStatuses(changed),
            (std::vector<std::string>{"computed", "computed", "cache-hit"}));
}

TEST(ReactiveSession, ReusedKeysMissWhenTheirEntryWasEvicted) {
  // One entry fits: of the three admitted, only the last (tag) stays.
  Value cache = createRuntimeCache(parse(R"({"maxEntries":1})"));
  ReactiveSession session(compile(SUMS), withMembers({{"cache", cache}}));
  ok(session.update(parse(R"({"a":1})")));
  Value again = ok(session.update());
  // A reused key saves building the key but promises no entry: three keys are reused and one hits.
  // `tag` can hit only if it is looked up before the recomputed `sum` and `part` push it out of
  // the single slot.
  EXPECT_EQ(metric(again, "cacheKeysReused"), "3");
  EXPECT_EQ(metric(again, "cacheHits"), "1");
  EXPECT_EQ(traceStatuses(again), (std::vector<std::string>{"computed", "computed", "cache-hit"}));
}

TEST(ReactiveSession, ContentEqualInputTakesOverThePreviousValue) {
  ReactiveSession session(
      compile("kestusky t { input r: Record input n: Int = 1 "
              "derive x: Int = readInt(r, \"k\") + n output x }"));
  Value first = ok(session.update(parse(R"({"r":{"k":2}})")));
  // A reference into `first`, which must outlive the identity checks below.
  const Value& held = member(member(first, "values"), "r");

  // A new but equal record: hashed once, found equal, replaced by the held
  // value, and the derive's key is reused.
  Value equal = ok(session.update(parse(R"({"r":{"k":2}})")));
  // identical() asks for the very same value, not equal content, so it proves that the session
  // kept its old record and dropped the new one.
  EXPECT_TRUE(member(member(equal, "values"), "r").identical(held));
  EXPECT_EQ(metric(equal, "inputHashes"), "1");
  // Both inputs count as reused: r because its hash matched, n because its default did not change.
  EXPECT_EQ(metric(equal, "reusedInputs"), "2");
  EXPECT_EQ(metric(equal, "cacheKeysReused"), "1");
  EXPECT_EQ(metric(equal, "cacheHits"), "1");

  // The very same record again: not hashed at all.
  Value same = ok(session.update(withMembers({{"r", held}})));
  EXPECT_TRUE(member(member(same, "values"), "r").identical(held));
  EXPECT_EQ(metric(same, "inputHashes"), "0");
  EXPECT_EQ(metric(same, "reusedInputs"), "2");

  // A different record is a change.
  Value other = ok(session.update(parse(R"({"r":{"k":3}})")));
  // k 3 plus the default n 1 gives 4, so the old result was not served. Only n is reused this
  // time, and the key of `x` is built anew.
  EXPECT_EQ(json(member(other, "outputs")), R"({"x":4})");
  EXPECT_EQ(metric(other, "inputHashes"), "1");
  EXPECT_EQ(metric(other, "reusedInputs"), "1");
  EXPECT_EQ(metric(other, "cacheKeysBuilt"), "1");
}

// Compares per-run figures (runSteps, runOutputBytes, runAdapterCalls) with the session totals
// that each receipt and metrics() report.
TEST(ReactiveSession, StepTotalsAreSessionTotals) {
  const char* source =
      "effect fn ask(r: Record) -> Record { return tools.call(r) } "
      "kestusky t { use tools input n: Int derive doubled: Int = n * 2 "
      "derive answer: Record = ask({q: doubled}) output answer }";
  // Each call reports the same usage, so four calls must add up to 4 × 2 = 8 input tokens and 4 ×
  // 1 = 4 reasoning tokens.
  auto adapter = replying(AdapterEnvelope{
      parse("{}"), parse(R"({"inputTokens":2,"outputTokens":3,"reasoningTokens":1})")});
  ReactiveSession session(compile(source), optionsWith({{"tools.call", adapter}}, {"tool.call"}));
  EXPECT_EQ(
      json(session.metrics()),
      R"({"steps":0,"adapterCalls":0,"outputBytes":0,"pool":{"highWater":0,"queuedHighWater":0,)"
      R"("started":0,"settled":0,"cancelled":0,"active":0,"queued":0}})");

  double runSteps = 0, runBytes = 0;
  Value last;
  // The repeated 2 still makes an adapter call: this session has no cache, and an unchanged input
  // alone does not skip the effect.
  for (int n : {1, 2, 2, 3}) {
    last = ok(session.update(withMembers({{"n", base::number(n)}})));
    runSteps += metricOf(last, "runSteps").asNumber();
    runBytes += metricOf(last, "runOutputBytes").asNumber();
    EXPECT_EQ(metric(last, "runAdapterCalls"), "1");
  }
  EXPECT_GT(runSteps, 0);
  EXPECT_EQ(metricOf(last, "steps").asNumber(), runSteps);
  EXPECT_EQ(metricOf(last, "outputBytes").asNumber(), runBytes);
  EXPECT_EQ(metric(last, "adapterCalls"), "4");
  EXPECT_EQ(metric(last, "inputTokens"), "8");
  EXPECT_EQ(metric(last, "reasoningTokens"), "4");
  // Updates run one after another with one call each, so no two calls are ever in the pool
  // together.
  EXPECT_EQ(metric(last, "poolHighWater"), "1");

  Value metrics = session.metrics();
  EXPECT_EQ(member(metrics, "steps").asNumber(), runSteps);
  EXPECT_EQ(member(metrics, "outputBytes").asNumber(), runBytes);
  EXPECT_EQ(json(member(metrics, "adapterCalls")), "4");
  // One pool for all runs.
  EXPECT_EQ(
      json(member(metrics, "pool")),
      R"({"highWater":1,"queuedHighWater":0,"started":4,"settled":4,"cancelled":0,"active":0,"queued":0})");
}

// Measures both receipts first, then repeats the updates with a budget of exactly their sum and of
// one byte less. The probe must send the same patches in the same order, because a receipt also
// carries session totals and its size can depend on the runs before it.
TEST(ReactiveSession, OutputBudgetFailsTheUpdateThatCrossesIt) {
  // Receipt sizes of the same updates in an unbounded session.
  std::vector<double> sizes;
  {
    ReactiveSession probe(compile(SUMS));
    for (const char* patch : {R"({"a":1})", R"({"a":2})"})
      sizes.push_back(metricOf(ok(probe.update(parse(patch))), "runOutputBytes").asNumber());
  }
  for (double extra : {0.0, -1.0}) {
    SCOPED_TRACE(extra);
    const double limit = sizes[0] + sizes[1] + extra;
    ReactiveSession session(
        compile(SUMS),
        withMembers({{"budget", withMembers({{"maxOutputBytes", base::number(limit)}})}}));
    ok(session.update(parse(R"({"a":1})")));
    base::Future<Value> crossing = session.update(parse(R"({"a":2})"));
    if (extra == 0) {
      // The bound is inclusive: a total equal to the limit still succeeds.
      EXPECT_EQ(metricOf(ok(crossing), "outputBytes").asNumber(), limit);
      continue;
    }
    Failure f = failureOf(crossing);
    EXPECT_EQ(f.code, "OUTPUT_BUDGET");
    EXPECT_EQ(f.message, "Полный результат превышает общий бюджет выходных байтов.");
    // The refused receipt's bytes are not counted.
    EXPECT_EQ(member(session.metrics(), "outputBytes").asNumber(), sizes[0]);
  }
}

TEST(ReactiveSession, StepBudgetIsASessionTotal) {
  // Two steps more than the first run needs: the second run (at least one
  // step per derive) cannot finish, and after it none is left.
  ReactiveSession probe(compile(SUMS));
  // The probe has no cache and neither has the session under test, so the first run costs the same
  // in both, and the second must compute its derives again.
  const double steps = metricOf(ok(probe.update(parse(R"({"a":1})"))), "runSteps").asNumber();
  ReactiveSession session(
      compile(SUMS),
      withMembers({{"budget", withMembers({{"maxSteps", base::number(steps + 2)}})}}));
  ok(session.update(parse(R"({"a":1})")));
  Failure f = failureOf(session.update(parse(R"({"a":2})")));
  EXPECT_EQ(f.code, "STEP_BUDGET");
  EXPECT_EQ(f.message, "Исчерпан общий бюджет шагов.");
  // The charge stops exactly at the limit: the failed run uses up the two spare steps and the
  // total never goes beyond it.
  EXPECT_EQ(member(session.metrics(), "steps").asNumber(), steps + 2);
  // Even an empty patch needs steps to run, so the session stays exhausted from here on.
  f = failureOf(session.update());
  EXPECT_EQ(f.code, "STEP_BUDGET");
}

TEST(ReactiveSession, AbortedSignalFailsEveryLaterUpdateAtItsStart) {
  // A RuntimeDiagnostic given as the abort reason reaches the caller with its own code and
  // message; any other exception is reported as the general CANCELLED.
  for (bool diagnosticReason : {true, false}) {
    base::AbortController caller;
    ReactiveSession session(
        compile(SUMS),
        withMembers(
            {{"signal", Value(std::static_pointer_cast<base::HostObject>(caller.signal()))}}));
    ok(session.update(parse(R"({"a":1})")));
    caller.abort(diagnosticReason
                     ? std::make_exception_ptr(RuntimeDiagnostic("STOPPED", "stopped by caller"))
                     : std::make_exception_ptr(std::runtime_error("no reason")));
    // Twice, because the abort has to persist: the first failure must not clear it for the next
    // update.
    for (int i = 0; i < 2; ++i) {
      Failure f = failureOf(session.update(parse(R"({"a":2})")));
      EXPECT_EQ(f.code, diagnosticReason ? "STOPPED" : "CANCELLED");
      EXPECT_EQ(f.message, diagnosticReason ? "stopped by caller" : "Выполнение отменено.");
    }
  }
  // The signal is looked at before the inputs: a fresh session with nothing
  // to run on still fails with the abort reason.
  base::AbortController early;
  early.abort();
  ReactiveSession fresh(
      compile(SUMS),
      withMembers({{"signal", Value(std::static_pointer_cast<base::HostObject>(early.signal()))}}));
  // Without the abort this update would fail with MISSING_INPUT, since a has no default; the code
  // shows which check comes first.
  EXPECT_EQ(failureOf(fresh.update()).code, "CANCELLED");
}

// One set of constructor arguments that must be refused. `options` is JSON text, and `compiled`
// false stands for a null program.
struct ConstructorRefusal {
  const char* name;
  bool compiled;
  const char* options;
  const char* code;
  const char* message;
};

class SessionConstructor : public ::testing::TestWithParam<ConstructorRefusal> {};

// The constructor throws the diagnostic itself, unlike update(), which reports failures through
// its future.
TEST_P(SessionConstructor, RefusesAtOnce) {
  const ConstructorRefusal& c = GetParam();
  compiler::ProgramPtr program = c.compiled ? compile(SUMS) : nullptr;
  try {
    ReactiveSession session(program, parse(c.options));
    ADD_FAILURE() << "constructed";
  } catch (const RuntimeDiagnostic& d) {
    EXPECT_EQ(d.code(), c.code);
    EXPECT_EQ(d.message(), c.message);
  }
}

// Each case breaks one rule and keeps the rest valid: the null program comes with empty options,
// and the unknown `extra` sits beside a valid budget. The adapter case has a version but no
// invoke, and its message names the adapter at fault.
INSTANTIATE_TEST_SUITE_P(
    Arguments, SessionConstructor,
    ::testing::Values(
        ConstructorRefusal{"Uncompiled", false, "{}", "UNCOMPILED_PROGRAM",
                           "Исполняется только программа, выданная compiler."},
        ConstructorRefusal{"UnknownOption", true, R"({"budget":{},"extra":1})", "OPTIONS_SCHEMA",
                           "Неизвестная настройка исполнителя."},
        ConstructorRefusal{"OptionsNotAMap", true, "[]", "OPTIONS_SCHEMA",
                           "Ожидается объект данных."},
        ConstructorRefusal{"Budget", true, R"({"budget":{"maxQueued":10001}})", "BUDGET_SCHEMA",
                           "Превышена граница настройки исполнителя."},
        ConstructorRefusal{"Adapter", true, R"({"adapters":{"tools.call":{"version":"v1"}}})",
                           "ADAPTER_SCHEMA", "Адаптер tools.call требует version и invoke."}),
    [](const ::testing::TestParamInfo<ConstructorRefusal>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace kestu::runtime::testing
