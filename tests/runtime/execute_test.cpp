// Runs end to end: admission, receipts and metrics, adapters through the
// pool, cancellation, the deadline, the output budget and the runtime cache
// across runs.
#include <gtest/gtest.h>

#include "cost_programs.h"
#include "eval_harness.h"
#include "runtime/cache.h"
#include "runtime/options.h"
#include "runtime/plan.h"
#include "runtime/values.h"

namespace kestu::runtime::testing {
namespace {

// A pure derive feeds a derive that reaches the tool through an effect function. Many tests rely
// on that shape: the trace comes out as `doubled`, then the adapter call, then `answer`, and one
// derive can be cached while the other cannot. With the default n = 2 the tool is asked with {q:
// 4}.
const char* ASK =
    "effect fn ask(r: Record) -> Record { return tools.call(r) } "
    "kestusky t { use tools input n: Int = 2 derive doubled: Int = n * 2 "
    "derive answer: Record = ask({q: doubled}) output doubled output answer }";

// Names come out in the map's own iteration order, so comparing the result with a vector pins the
// order of the members as well as the set of names.
std::vector<std::string> keysOf(const Value& map) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : map.asMap()) keys.push_back(base::toUtf8(k));
  return keys;
}

// Follows one run through the whole receipt. With n = 3, `doubled` is 6, the tool is called once
// with {q: 6}, and its envelope supplies both the answer and the token figures checked below.
TEST(Execute, ReceiptRecordsValuesMetricsAndTrace) {
  compiler::ProgramPtr program = compile(ASK);
  auto adapter = replying(
      AdapterEnvelope{parse(R"({"ok":1})"), parse(R"({"inputTokens":5,"outputTokens":7})")});
  Value receipt =
      runOk(program, parse(R"({"n":3})"), optionsWith({{"tools.call", adapter}}, {"tool.call"}));

  // The order of the members is part of what is checked, so a new receipt member needs its place
  // in this list.
  EXPECT_EQ(keysOf(receipt), (std::vector<std::string>{
                                 "kind", "version", "status", "program", "programSource", "values",
                                 "outputs", "metrics", "trace", "versions", "validation"}));
  EXPECT_EQ(json(member(receipt, "kind")), "\"kestu-run-receipt\"");
  // `values` holds the input as well as the derives; `outputs` holds just what the program
  // declares as output, which is why n is missing there.
  EXPECT_EQ(json(member(receipt, "values")), R"({"n":3,"doubled":6,"answer":{"ok":1}})");
  EXPECT_EQ(json(member(receipt, "outputs")), R"({"doubled":6,"answer":{"ok":1}})");
  EXPECT_EQ(
      json(member(receipt, "validation")),
      R"({"scope":"types-and-execution","types":true,"checks":[],"externalTruthVerified":false})");

  // The reference points into `receipt`, which therefore has to stay alive and unchanged while the
  // metrics are read.
  const Value& metrics = member(receipt, "metrics");
  EXPECT_EQ(keysOf(metrics),
            (std::vector<std::string>{
                "steps",           "adapterCalls",     "inputTokens",      "outputTokens",
                "reasoningTokens", "usageComplete",    "runSteps",         "runAdapterCalls",
                "cacheHits",       "computedDerives",  "poolHighWater",    "reusedInputs",
                "inputHashes",     "sourceHashReused", "dependencyHashes", "adapterHashes",
                "cacheKeysBuilt",  "cacheKeysReused",  "outputBytes",      "runOutputBytes"}));
  EXPECT_EQ(json(member(metrics, "inputTokens")), "5");
  EXPECT_EQ(json(member(metrics, "outputTokens")), "7");
  EXPECT_EQ(json(member(metrics, "reasoningTokens")), "null");  // no reasoning figure reported
  // The envelope gave two of the three token figures. The missing one stays null rather than 0,
  // and its absence is enough to make the usage incomplete.
  EXPECT_EQ(json(member(metrics, "usageComplete")), "false");
  EXPECT_EQ(json(member(metrics, "runAdapterCalls")), "1");
  EXPECT_EQ(json(member(metrics, "steps")), json(member(metrics, "runSteps")));
  EXPECT_EQ(json(member(metrics, "adapterHashes")), "1");
  EXPECT_EQ(json(member(metrics, "cacheKeysBuilt")), "1");  // only `doubled` is cacheable
  EXPECT_EQ(json(member(metrics, "poolHighWater")), "1");
  // The figure is a member of the very receipt it measures, so it has to count its own digits:
  // going from 999 to 1000 makes the receipt one byte longer. Measuring the finished receipt again
  // must give the same number.
  EXPECT_EQ(member(metrics, "runOutputBytes").asNumber(),
            static_cast<double>(base::jsonByteSize(receipt)));
  EXPECT_EQ(json(member(metrics, "outputBytes")), json(member(metrics, "runOutputBytes")));

  // Entries stand in order of completion: the adapter call is recorded before `answer`, the derive
  // that waited for it. The size is asserted first because the entries are then read by index.
  const base::List& trace = member(receipt, "trace").asList();
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(
      json(trace[0]),
      R"({"derive":"doubled","status":"computed","dependencies":["n"],"cacheable":true,"unknown":false})");
  // The version "v1" is the one optionsWith gives to the adapters it registers, and the usage
  // counts as reported because the reply came as an envelope that carried it.
  EXPECT_EQ(
      json(trace[1]),
      R"({"adapter":"tools.call","version":"v1","status":"type-checked","usageReported":true})");
  EXPECT_EQ(
      json(trace[2]),
      R"({"derive":"answer","status":"computed","dependencies":["doubled"],"cacheable":false,"unknown":false})");

  // The adapter saw the normalized argument and the call context.
  EXPECT_EQ(json(Value(adapter->lastArgs)), R"([{"q":6}])");
  EXPECT_EQ(json(Value(adapter->lastContext.capabilities)), R"(["tool.call"])");
  EXPECT_EQ(adapter->lastContext.adapterCallsUsed, 1);
  EXPECT_EQ(adapter->lastContext.maxSteps, 100000);
  EXPECT_EQ(adapter->lastContext.programSourceHash.size(), 64u);
  // json() puts the digest in quotes, so the 64 characters after the opening quote are what the
  // adapter must have been shown.
  EXPECT_EQ(base::toUtf8(adapter->lastContext.programSourceHash),
            json(member(member(receipt, "program"), "sourceHash")).substr(1, 64));

  EXPECT_TRUE(isRunReceipt(receipt));
  EXPECT_TRUE(isRunReceipt(receipt, program));
  EXPECT_FALSE(isRunReceipt(receipt, compile(ASK)));  // an equal program is another program
  // The copy has the same members with the same values and is still refused: a receipt is
  // recognised by its identity as the object a run issued, not by its content.
  base::MapBuilder copy(receipt.asMap());
  EXPECT_FALSE(isRunReceipt(Value(copy.build())));
}

// With nothing to derive, the run still yields a full receipt: the input's default appears among
// the values, the trace is empty and no step is counted.
TEST(Execute, ProgramWithoutDerives) {
  compiler::ProgramPtr program = compile("kestusky t { input value: Int = 0 output value }");
  Value receipt = runOk(program);
  EXPECT_EQ(json(member(receipt, "values")), R"({"value":0})");
  EXPECT_EQ(json(member(receipt, "trace")), "[]");
  EXPECT_EQ(json(member(member(receipt, "metrics"), "runSteps")), "0");
  EXPECT_EQ(json(member(member(receipt, "metrics"), "sourceHashReused")), "false");
  // The second run of the same program object reuses the source digest.
  Value again = runOk(program);
  EXPECT_EQ(json(member(member(again, "metrics"), "sourceHashReused")), "true");
  EXPECT_EQ(json(member(again, "program")), json(member(receipt, "program")));
}

// The reply is a plain Value, not an AdapterEnvelope, though its members look like one. What
// decides is the C++ type of the reply, so the record reaches the output whole, its token figures
// are not added to the metrics, and the trace says that no usage was reported.
TEST(Execute, PlainRecordWithValueAndUsageIsNotUnwrapped) {
  compiler::ProgramPtr program = compile(ASK);
  auto adapter = replying(parse(R"({"value":1,"usage":{"inputTokens":1,"outputTokens":1}})"));
  Value receipt =
      runOk(program, parse("{}"), optionsWith({{"tools.call", adapter}}, {"tool.call"}));
  EXPECT_EQ(json(member(member(receipt, "outputs"), "answer")),
            R"({"value":1,"usage":{"inputTokens":1,"outputTokens":1}})");
  EXPECT_EQ(json(member(member(receipt, "metrics"), "inputTokens")), "0");
  EXPECT_EQ(json(member(member(receipt, "trace").asList()[1], "usageReported")), "false");
}

// One refusal: what the caller supplies, and the code and message the run must fail with.
// `withAdapter` says whether the adapter is registered, and `budget` is JSON text for the budget
// option.
struct AdapterRefusal {
  const char* name;
  bool withAdapter;
  std::vector<std::string> capabilities;
  const char* budget;
  const char* code;
  const char* message;
};

class AdapterRefusals : public ::testing::TestWithParam<AdapterRefusal> {};

TEST_P(AdapterRefusals, RefusedBeforeTheAdapterIsInvoked) {
  const AdapterRefusal& c = GetParam();
  // The adapter is made even for the row that does not register it, so that the check of its call
  // count at the end holds for each row.
  auto adapter = replying(parse("{}"));
  std::vector<std::pair<std::string, std::shared_ptr<AdapterFunction>>> adapters;
  if (c.withAdapter) adapters.push_back({"tools.call", adapter});
  Failure f = runFails(compile(ASK), parse("{}"),
                       optionsWith(adapters, c.capabilities, {{"budget", parse(c.budget)}}));
  EXPECT_EQ(f.code, c.code);
  EXPECT_EQ(f.message, c.message);
  EXPECT_EQ(adapter->calls, 0);
}

// The three rows share a budget of zero calls, and this pins the order of the checks: a missing
// capability and a missing adapter are both reported ahead of the exhausted budget. Only the last
// row, which lacks nothing else, gets ADAPTER_BUDGET.
INSTANTIATE_TEST_SUITE_P(
    Checks, AdapterRefusals,
    ::testing::Values(AdapterRefusal{"NoCapability",
                                     true,
                                     {},
                                     R"({"maxAdapterCalls":0})",
                                     "CAPABILITY_REQUIRED",
                                     "Для tools.call требуется capability tool.call."},
                      AdapterRefusal{"NoAdapter",
                                     false,
                                     {"tool.call"},
                                     R"({"maxAdapterCalls":0})",
                                     "MISSING_ADAPTER",
                                     "Не подключён адаптер tools.call."},
                      AdapterRefusal{"NoCallsLeft",
                                     true,
                                     {"tool.call"},
                                     R"({"maxAdapterCalls":0})",
                                     "ADAPTER_BUDGET",
                                     "Исчерпан общий бюджет вызовов адаптеров."}),
    [](const ::testing::TestParamInfo<AdapterRefusal>& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter's name and requires
      // the names to be unique, so `name` in each row has to keep to that.
      return std::string(info.param.name);
    });

// Covers two ways for an adapter to fail: a future rejected with a foreign exception, and a
// diagnostic raised inside invoke before there is a future. The foreign one gets the general code
// but keeps its own text; the diagnostic keeps its code.
TEST(Execute, ForeignAdapterFailureBecomesExecutionFailure) {
  auto adapter =
      std::make_shared<ScriptedAdapter>([](const base::ListPtr&, const AdapterCallContext&) {
        return base::Future<AdapterReply>::rejectedWith(
            std::make_exception_ptr(std::runtime_error("bridge down")));
      });
  Failure f =
      runFails(compile(ASK), parse("{}"), optionsWith({{"tools.call", adapter}}, {"tool.call"}));
  EXPECT_EQ(f.code, "EXECUTION_FAILURE");
  EXPECT_EQ(f.message, "bridge down");

  auto diagnostic = std::make_shared<ScriptedAdapter>(
      [](const base::ListPtr&, const AdapterCallContext&) -> base::Future<AdapterReply> {
        // The call leaves the lambda by an exception, so there is no return statement to deduce a
        // type from; the explicit return type above is what makes the lambda fit Script.
        fail("NATIVE_TOOL_ERROR", "NATIVE_TOOL_ERROR");
      });
  f = runFails(compile(ASK), parse("{}"), optionsWith({{"tools.call", diagnostic}}, {"tool.call"}));
  EXPECT_EQ(f.code, "NATIVE_TOOL_ERROR");
}

// The unknown condition selects the last argument, so `c` is 3 and the call nested in the first
// branch must not happen. `no and ...` is "no" whatever the right side gives, yet that side is
// still evaluated. The single call therefore comes from `d`: calling from the unchosen branch too
// would make it 2, and skipping the right operand would make it 0.
TEST(Execute, OnlyTheChosenBranchCallsAndBothLogicOperandsDo) {
  const char* source =
      "effect fn hit(r: Record) -> Truth { return readTruth(tools.call(r), \"t\") } "
      "kestusky t { use tools "
      "derive c: Int = choose(unknown, choose(hit({}), 1, 1, 1), 2, 3) "
      "derive d: Truth = no and hit({}) output c output d }";
  auto adapter = replying(parse(R"({"t":"yes"})"));
  Value receipt =
      runOk(compile(source), parse("{}"), optionsWith({{"tools.call", adapter}}, {"tool.call"}));
  EXPECT_EQ(json(member(receipt, "outputs")), R"({"c":3,"d":"no"})");
  EXPECT_EQ(adapter->calls, 1);
}

// An adapter that answers only when its own signal is aborted, as a
// well-behaved adapter does.
std::shared_ptr<ScriptedAdapter> hanging(std::shared_ptr<base::AbortSignal>* seen = nullptr) {
  return std::make_shared<ScriptedAdapter>(
      [seen](const base::ListPtr&, const AdapterCallContext& context) {
        // Hands the call's signal out to the test. `seen` is a bare pointer, so the variable it
        // points to must still exist when the adapter is invoked.
        if (seen) *seen = context.signal;
        base::Promise<AdapterReply> promise;
        // The listener holds its own copy of the promise, because the local one is gone once the
        // script returns. That copy is what can still settle the future handed back below, and it
        // does so with the signal's own reason.
        context.signal->addListener(
            [promise](base::AbortSignal& s) mutable { promise.reject(s.reason()); }, true);
        return promise.future();
      });
}

// Runs the same cancellation with two kinds of reason. A diagnostic passes through with its own
// code and message; a foreign exception is replaced by CANCELLED and its standard text, so "no
// reason" must not show up in the failure.
TEST(Execute, CallerSignalCancelsAnOutstandingAdapterCall) {
  for (bool diagnosticReason : {true, false}) {
    std::shared_ptr<base::AbortSignal> jobSignal;
    auto adapter = hanging(&jobSignal);
    base::AbortController caller;
    Value options = optionsWith(
        {{"tools.call", adapter}}, {"tool.call"},
        {{"signal", Value(std::static_pointer_cast<base::HostObject>(caller.signal()))}});
    base::Future<Value> run = execute(compile(ASK), parse("{}"), options);
    // The loop is driven just until the adapter has been called. Aborting sooner would test a run
    // that has not reached its call, and waiting for the run to settle would hang, since this
    // adapter answers only to an abort.
    base::loop().runUntil([&] { return adapter->calls == 1; });
    ASSERT_FALSE(run.settled());
    caller.abort(diagnosticReason
                     ? std::make_exception_ptr(RuntimeDiagnostic("STOPPED", "stopped by caller"))
                     : std::make_exception_ptr(std::runtime_error("no reason")));
    base::loop().runUntil([&] { return run.settled(); });
    try {
      run.get();
      ADD_FAILURE() << "run succeeded";
    } catch (const RuntimeDiagnostic& d) {
      EXPECT_EQ(d.code(), diagnosticReason ? "STOPPED" : "CANCELLED");
      EXPECT_EQ(d.message(), diagnosticReason ? "stopped by caller" : "Выполнение отменено.");
    }
    // An assertion that stops the test, because the next line dereferences the pointer; it is null
    // if the adapter did not get as far as storing its signal.
    ASSERT_TRUE(jobSignal);
    EXPECT_TRUE(jobSignal->aborted());  // the adapter's own signal saw the cancellation
  }
}

// The abort comes before execute, and the program needs neither adapter nor input, so the signal
// is the one thing that can make this run fail.
TEST(Execute, AlreadyAbortedSignalFailsBeforeAnyWork) {
  base::AbortController caller;
  caller.abort(std::make_exception_ptr(RuntimeDiagnostic("STOPPED", "early")));
  compiler::ProgramPtr program = compile("kestusky t { derive x: Int = 1 output x }");
  Failure f = runFails(
      program, parse("{}"),
      optionsWith(
          {}, {},
          {{"signal", Value(std::static_pointer_cast<base::HostObject>(caller.signal()))}}));
  EXPECT_EQ(f.code, "STOPPED");
  // planFor returns the one plan kept for a program, so looking at it after the run shows what the
  // run left there. An empty digest means the signal was checked before the source was hashed.
  EXPECT_FALSE(planFor(program).sourceHash);  // no digest was started
}

// The adapter does not answer by itself, so no further evaluation takes place that could notice
// the time. The run has to be woken by the deadline while it waits, and the code must be DEADLINE
// rather than that of a general cancellation.
TEST(Execute, DeadlineAbortsAWaitingRun) {
  auto adapter = hanging();
  Failure f = runFails(compile(ASK), parse("{}"),
                       optionsWith({{"tools.call", adapter}}, {"tool.call"},
                                   {{"budget", parse(R"({"deadlineMs":20})")}}));
  EXPECT_EQ(f.code, "DEADLINE");
  EXPECT_EQ(f.message, "Истёк срок выполнения.");
}

// The runner's form of a run: the receipt counted, not built. Its outputs
// and metrics are the receipt's, for programs whose texts need escapes and
// astral characters, with sizes across the figures' digit counts, and for
// seeded generated programs, with and without the tool call.
TEST(Execute, SizedRunGivesTheReceiptsOutputsAndMetrics) {
  struct Case {
    std::string source;
    Value reply;
  };
  const Value record = parse(R"({"ok":1})");
  // The written cases each aim at something: a tool call, plain arithmetic, text with escapes and
  // characters outside ASCII, and a 9,000-character input that makes the byte figures longer.
  // `record` is the tool's reply, which the programs without a call ignore.
  std::vector<Case> cases = {
      {ASK, record},
      {"kestusky t { input n: Int = 1 derive x: Int = n + 1 output x }", record},
      {"kestusky t { input s: Text = \"tab\\t quote\\\" \u00e9 \U0001F600\" "
       "derive y: Text = s + s output y }",
       record},
      {"kestusky p { input a: Text = \"" + std::string(9000, 'x') +
           "\" derive b: Int = len(a) output b }",
       record},
  };
  // The seeds are fixed, so a failing case comes back on the next run. The source is drawn in a
  // statement of its own before the reply, which keeps the order of draws from the generator the
  // same each time.
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    testing::Generator g(seed);
    const std::string source = g.program(seed % 2 == 0);
    cases.push_back({source, g.reply()});
  }
  int succeeded = 0;
  for (const Case& c : cases) {
    auto adapter =
        replying(AdapterEnvelope{c.reply, parse(R"({"inputTokens":5,"outputTokens":7})")});
    const Value options = optionsWith({{"tools.call", adapter}}, {"tool.call"});
    // Each run gets its own program, so that neither reuses the other's source digest.
    base::Future<Value> full = execute(compile(c.source), parse("{}"), options);
    // The program is kept in a variable because the receipt check below needs this same object;
    // compiling the source again would give a different program.
    compiler::ProgramPtr program = compile(c.source);
    base::Future<Value> counted = executeSized(program, parse("{}"), options);
    // Both runs are started before the loop is driven, so they share it, and the wait ends when
    // the slower of them has settled.
    base::loop().runUntil([&] { return full.settled() && counted.settled(); });
    // Stops the test on a mismatch, as get() below would otherwise throw for whichever run had
    // failed.
    ASSERT_EQ(full.fulfilled(), counted.fulfilled()) << c.source;
    if (!full.fulfilled()) continue;  // a generated program may fail: both fail alike
    const Value& receipt = full.get();
    const Value& sized = counted.get();
    // The short form has just two members, but it is issued by a run all the same and is
    // recognised as belonging to its program.
    EXPECT_TRUE(isRunReceipt(sized, program));
    EXPECT_EQ(keysOf(sized), (std::vector<std::string>{"outputs", "metrics"}));
    EXPECT_EQ(json(member(sized, "outputs")), json(member(receipt, "outputs"))) << c.source;
    EXPECT_EQ(json(member(sized, "metrics")), json(member(receipt, "metrics"))) << c.source;
    EXPECT_EQ(member(member(receipt, "metrics"), "runOutputBytes").asNumber(),
              static_cast<double>(base::jsonByteSize(receipt)))
        << c.source;
    ++succeeded;
  }
  // Failed programs are skipped above, so this keeps the test from passing on skipped cases alone:
  // of the 204 cases more than 100 must have been compared.
  EXPECT_GT(succeeded, 100);
}

// Takes the size of a receipt from a first run and uses it as the limit. A budget of exactly that
// many bytes is enough, and one byte less fails, so the limit is inclusive and covers the whole
// receipt, not just the outputs.
TEST(Execute, OutputBudgetCountsTheReceiptItself) {
  const char* source = "kestusky t { input n: Int = 1 derive x: Int = n + 1 output x }";
  Value receipt = runOk(compile(source));
  const double size = member(member(receipt, "metrics"), "runOutputBytes").asNumber();
  // Fresh programs, so that sourceHashReused (and so the size) stays the same.
  auto budget = [](double bytes) {
    base::MapBuilder b;
    b.set("maxOutputBytes", base::number(bytes));
    base::MapBuilder o;
    o.set("budget", Value(b.build()));
    return Value(o.build());
  };
  runOk(compile(source), parse("{}"), budget(size));
  // Made without options, so the statistics compared below also pin the defaults: fifo, 4,194,304
  // bytes and 1,024 entries. The run gets past its derive before the budget stops it, and still
  // neither a miss nor an admission may be counted.
  auto cache = createRuntimeCache();
  base::MapBuilder o;
  // member returns a reference into the temporary map that budget() builds. It lives until the end
  // of this statement, so the value must be handed to set here and not kept as a reference for
  // later.
  o.set("budget", member(budget(size - 1), "budget"));
  o.set("cache", cache);
  Failure f = runFails(compile(source), parse("{}"), Value(o.build()));
  EXPECT_EQ(f.code, "OUTPUT_BUDGET");
  EXPECT_EQ(f.message, "Полный результат превышает общий бюджет выходных байтов.");
  // The failed run did not touch the cache.
  EXPECT_EQ(
      json(runtimeCacheStats(cache)),
      R"({"policy":"fifo","maxBytes":4194304,"maxEntries":1024,"accounting":"v03-utf8-key-json-value-version-estimate",)"
      R"("accountedBytes":0,"entries":0,"hits":0,"misses":0,"admissions":0,"evictions":0,"rejections":0,)"
      R"("oversizedEntries":0,"computedEntries":0,"computeMs":0,"estimatedAvoidedComputeMs":0,"invalidTimings":0,)"
      R"("countersSaturated":false})");
}

// Four runs share one cache, and its counters add up across them: 2 misses for n = 1, 2 hits when
// that is repeated, 2 more misses for n = 5, and nothing from the run that fails.
TEST(Execute, CacheHitsAndMissesAcrossRunsSharingAToken) {
  const char* source =
      "kestusky t { input n: Int derive y: Int = n * 2 derive z: Int = y + 1 output z }";
  Value cache = createRuntimeCache();
  base::MapBuilder o;
  // The token goes into options that are reused as they are, so the runs below meet in the same
  // cache.
  o.set("cache", cache);
  Value options(o.build());

  Value first = runOk(compile(source), parse(R"({"n":1})"), options);
  EXPECT_EQ(json(member(member(first, "metrics"), "cacheHits")), "0");
  Value stats = runtimeCacheStats(cache);
  EXPECT_EQ(json(member(stats, "misses")), "2");
  EXPECT_EQ(json(member(stats, "admissions")), "2");
  EXPECT_EQ(json(member(stats, "entries")), "2");

  // A separately compiled program with the same source shares the keys.
  Value second = runOk(compile(source), parse(R"({"n":1})"), options);
  const Value& metrics = member(second, "metrics");
  EXPECT_EQ(json(member(metrics, "cacheHits")), "2");
  EXPECT_EQ(json(member(metrics, "computedDerives")), "0");
  EXPECT_EQ(json(member(metrics, "runSteps")), "2");  // one step per derive, served or not
  EXPECT_EQ(json(member(member(second, "outputs"), "z")), "3");
  EXPECT_EQ(json(member(member(second, "trace").asList()[0], "status")), "\"cache-hit\"");
  EXPECT_EQ(json(member(runtimeCacheStats(cache), "hits")), "2");

  // Another input value misses again.
  Value third = runOk(compile(source), parse(R"({"n":5})"), options);
  EXPECT_EQ(json(member(member(third, "metrics"), "cacheHits")), "0");
  // The total is 2 from the first run, 0 from the second and 2 from the third.
  EXPECT_EQ(json(member(runtimeCacheStats(cache), "misses")), "4");

  // A run that fails after its misses commits nothing.
  const char* failing =
      "kestusky t { input n: Int derive y: Int = n * 2 derive z: Int = y |> quotient(0) output z }";
  // `y` can be computed, and the division by zero in `z` then fails the run. The counts below
  // staying at 4 shows that misses and new entries are written to the cache together at a
  // successful end, not as each derive finishes.
  runFails(compile(failing), parse(R"({"n":1})"), options);
  EXPECT_EQ(json(member(runtimeCacheStats(cache), "misses")), "4");
  EXPECT_EQ(json(member(runtimeCacheStats(cache), "entries")), "4");
}

// Looks at how a dependency enters a cache key. `z` depends on a number and `w` on a text, and
// only the text needs a digest, hence a single dependency hash for four derives.
TEST(Execute, DerivesWithoutDependenciesAndVersionForms) {
  // y is a number: its version is written out, not hashed; t is text: hashed.
  const char* source =
      "kestusky t { derive y: Int = 5 derive t: Text = \"a\" derive z: Int = y + 1 derive w: Text "
      "= t + \"b\" output z "
      "output w }";
  Value cache = createRuntimeCache();
  base::MapBuilder o;
  o.set("cache", cache);
  Value receipt = runOk(compile(source), parse("{}"), Value(o.build()));
  EXPECT_EQ(json(member(member(receipt, "metrics"), "dependencyHashes")), "1");
  // Keys come in eviction order, which under the default fifo policy is the order of admission.
  // That matches the order of the derives y, t, z, w, so index 0 is y and index 2 is z.
  std::vector<std::u16string> keys = cacheOf(cache)->keys();
  ASSERT_EQ(keys.size(), 4u);
  const std::u16string& yKey = keys[0];
  EXPECT_EQ(yKey.substr(yKey.size() - 3), u":y:");  // no dependencies: the key ends after the name
  // The expected tail has 29 characters: 5 for ":z:p:" and 24 for the JSON. It carries the type
  // and value of `y` in full, so a change in how the key is written must change this number too.
  const std::u16string& zKey = keys[2];
  EXPECT_EQ(zKey.substr(zKey.size() - 29), u":z:p:{\"type\":\"Int\",\"value\":5}");
}

// With n = 4, `r` is ok(4), okAge turns it into 5, and `y` is cached under a key that depends on
// `r`. Since `r` itself is not cacheable, the second run computes it again, and `y` can be a hit
// only if the new Result gets the same version as the old one.
TEST(Execute, ResultTypedDependenciesAreVersionedByTheirEvidence) {
  const char* source =
      "result Lookup: Int fn okAge(v: Int) -> Int { return v + 1 } fn errLen(e: Text) -> Int { "
      "return len(e) } "
      "kestusky t { input n: Int derive r: Lookup = n |> ok(Lookup) derive y: Int = r |> "
      "match(okAge, errLen) "
      "output y }";
  Value cache = createRuntimeCache();
  base::MapBuilder o;
  o.set("cache", cache);
  Value options(o.build());
  Value first = runOk(compile(source), parse(R"({"n":4})"), options);
  EXPECT_EQ(json(member(member(first, "outputs"), "y")), "5");
  EXPECT_EQ(json(member(member(first, "metrics"), "dependencyHashes")), "1");
  // The Result is made afresh in the next run, yet its version is the same.
  Value second = runOk(compile(source), parse(R"({"n":4})"), options);
  EXPECT_EQ(json(member(member(second, "metrics"), "cacheHits")), "1");
  EXPECT_EQ(json(member(member(second, "trace").asList()[0], "cacheable")), "false");
}

// One refused start: `inputs` and `options` are JSON texts, and the run must fail with exactly
// this code and message.
struct AdmissionCase {
  const char* name;
  const char* inputs;
  const char* options;
  const char* code;
  const char* message;
};

class Admission : public ::testing::TestWithParam<AdmissionCase> {};

// runFails calls execute outside its try block, so these refusals must arrive through the returned
// future; an exception thrown straight out of execute would break the test.
TEST_P(Admission, RefusesBeforeRunning) {
  const AdmissionCase& c = GetParam();
  Failure f = runFails(
      compile("kestusky t { input n: Int input m: Int = 1 derive x: Int = n + m output x }"),
      parse(c.inputs), parse(c.options));
  EXPECT_EQ(f.code, c.code);
  EXPECT_EQ(f.message, c.message);
}

// Some rows hold two mistakes to pin which is reported first: {"q":1} also lacks n, yet the
// undeclared input wins, and the unknown option `extra` wins over the malformed budget. Others
// show that null does not count as absent, and that an object merely shaped like a cache is
// refused. The rows about options supply a valid n, so that the inputs cannot be the cause.
INSTANTIATE_TEST_SUITE_P(
    Checks, Admission,
    ::testing::Values(
        AdmissionCase{"UndeclaredInputBeforeMissing", R"({"q":1})", "{}", "INPUT_SCHEMA",
                      "Передан необъявленный вход."},
        AdmissionCase{"MissingInput", R"({"m":2})", "{}", "MISSING_INPUT", "Отсутствует вход n."},
        AdmissionCase{"InputType", R"({"n":1.5})", "{}", "VALUE_TYPE",
                      "Int требует безопасное целое число."},
        AdmissionCase{"UnknownOptionFirst", R"({"n":1})", R"({"budget":7,"extra":1})",
                      "OPTIONS_SCHEMA", "Неизвестная настройка исполнителя."},
        AdmissionCase{"CacheNotAToken", R"({"n":1})", R"({"cache":{"kind":"kestu-runtime-cache"}})",
                      "CACHE_SCHEMA", "Кеш должен быть создан createRuntimeCache()."},
        AdmissionCase{"NullSignal", R"({"n":1})", R"({"signal":null})", "SIGNAL_SCHEMA",
                      "Ожидается AbortSignal."},
        AdmissionCase{"NullAdapters", R"({"n":1})", R"({"adapters":null})", "ADAPTER_SCHEMA",
                      "Ожидается объект данных."},
        AdmissionCase{"ProviderWithoutInvoke", R"({"n":1})",
                      R"({"adapters":{"tools.call":{"version":"1"}}})", "ADAPTER_SCHEMA",
                      "Адаптер tools.call требует version и invoke."},
        AdmissionCase{
            "LongCapability", R"({"n":1})",
            R"({"capabilities":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"]})",
            "TEXT_LIMIT", "Строка имеет неверный тип или превышает лимит UTF-8."},
        AdmissionCase{"CapabilitiesNotAList", R"({"n":1})", R"({"capabilities":"x"})",
                      "ARRAY_SCHEMA", "Ожидается плотный массив в пределах лимита."},
        AdmissionCase{"BudgetField", R"({"n":1})", R"({"budget":{"maxSteps":-1}})", "BUDGET_SCHEMA",
                      "Неверная граница maxSteps."}),
    [](const ::testing::TestParamInfo<AdmissionCase>& info) {
      return std::string(info.param.name);
    });

TEST(Execute, InputsUpToTheirSizeLimit) {
  // {"xs":[...]}: 2 braces + "xs": 5 + brackets 2, 16 quoted texts (2 quotes
  // each) and 15 commas: 1,048,576 bytes when the texts hold 1,048,520.
  compiler::ProgramPtr program = compile("kestusky t { input xs: Text[] output xs }");
  // Fifteen texts of 65,536 characters make 983,040, so `last` tunes the total byte by byte:
  // 65,480 brings the texts to 1,048,520 and the JSON to the limit of 1,048,576.
  auto inputs = [](std::size_t last) {
    base::List texts(15, base::text(std::string(65536, 'a')));
    texts.push_back(base::text(std::string(last, 'b')));
    base::MapBuilder m;
    m.set("xs", Value(std::move(texts)));
    return Value(m.build());
  };
  // Exactly at the limit is accepted. The receipt repeats the texts under both values and outputs,
  // so it exceeds 2,097,000 bytes, and the output budget is raised to leave room for that.
  runOk(program, inputs(65480), parse(R"({"budget":{"maxOutputBytes":4194304}})"));
  // One character more gives 1,048,577 bytes and is refused on admission, before an output exists,
  // so this run needs no raised budget.
  Failure f = runFails(program, inputs(65481));
  EXPECT_EQ(f.code, "INPUT_LIMIT");
  EXPECT_EQ(f.message, "Превышен размер входных данных.");
}

TEST(Execute, UncompiledProgramIsRefused) {
  Failure f = runFails(nullptr);
  EXPECT_EQ(f.code, "UNCOMPILED_PROGRAM");
  EXPECT_EQ(f.message, "Исполняется только программа, выданная compiler.");
}

TEST(Execute, AdapterVersionsAreCheckedAndKeptUntrimmed) {
  auto adapter = replying(parse("{}"));
  // Builds the options by hand because optionsWith gives its adapters the fixed version "v1".
  auto optionsWithVersion = [&](std::u16string version) {
    base::MapBuilder providers;
    providers.set("tools.call", adapterProvider(std::move(version), adapter));
    base::MapBuilder options;
    options.set("adapters", Value(providers.build()));
    options.set("capabilities", parse(R"(["tool.call"])"));
    return Value(options.build());
  };
  // The version consists of ordinary spaces around an ideographic one (U+3000). It has to count as
  // blank, so a test for ASCII spaces alone would let it through.
  Failure f = runFails(compile(ASK), parse("{}"), optionsWithVersion(u" \u3000 "));
  EXPECT_EQ(f.code, "ADAPTER_SCHEMA");
  EXPECT_EQ(f.message, "Адаптер tools.call требует version и invoke.");
  // Spaces around a real version are kept as they are: trimming serves the check for blankness and
  // must not alter what the receipt records.
  Value receipt = runOk(compile(ASK), parse("{}"), optionsWithVersion(u" v2 "));
  EXPECT_EQ(json(member(member(receipt, "versions"), "adapters")), R"({"tools.call":" v2 "})");
}

// ---------------------------------------------------------------------------
// Session admission: what is resupplied unchanged is reused, not admitted again.

TEST(SessionInputs, PatchAndPreparedInputsReuseIdenticalValues) {
  compiler::ProgramPtr program = compile(
      "kestusky t { input r: Record input n: Int input d: Int[] = [1] derive x: Int = n output x "
      "}");
  Value record = parse(R"({"a":1})");
  base::MapBuilder first;
  first.set("r", record);
  first.set("n", base::number(1));
  base::MapPtr patch = sessionPatchCopy(program, Value(first.build()), base::Map(), nullptr);
  EXPECT_FALSE(patch->find(u"r")->identical(record));  // admitted: a fresh copy
  // Nothing has been accepted yet, so nothing can be reused. The patch lacks `d`, which is filled
  // in from its default.
  PreparedInputs prepared = prepareSessionInputs(program, base::Map(), *patch, nullptr);
  EXPECT_EQ(prepared.reusedInputs, 0u);
  EXPECT_EQ(json(Value(prepared.inputs)), R"({"r":{"a":1},"n":1,"d":[1]})");
  // The size is that of the JSON text: {"a":1} is 7 bytes.
  EXPECT_EQ(prepared.inputMetadata.at(u"r").bytes, 7u);

  // Resupplying the accepted Record instance takes it over as it is.
  InputMetadata previous = prepared.inputMetadata;
  // The version is set by hand to a recognisable mark, so that finding it in the next metadata
  // proves it was carried over and not worked out again.
  previous.at(u"r").version = u"v-r";
  base::MapBuilder second;
  // This passes the accepted instance and not `record`: reuse is decided by identity, and `record`
  // was copied on admission, so it is a different object with equal content.
  second.set("r", *prepared.inputs->find(u"r"));
  base::MapPtr again =
      sessionPatchCopy(program, Value(second.build()), *prepared.inputs, &previous);
  EXPECT_TRUE(again->find(u"r")->identical(*prepared.inputs->find(u"r")));
  PreparedInputs next = prepareSessionInputs(program, *prepared.inputs, *again, &previous);
  EXPECT_EQ(next.reusedInputs, 3u);  // r from the patch, n and d from the accepted inputs
  EXPECT_EQ(next.inputMetadata.at(u"r").version, std::optional<std::u16string>(u"v-r"));
  EXPECT_FALSE(next.inputMetadata.at(u"d").version.has_value());  // carried over: never hashed

  try {
    sessionPatchCopy(program, parse(R"({"zz":1})"), *prepared.inputs, &previous);
    ADD_FAILURE();
  } catch (const RuntimeDiagnostic& d) {
    EXPECT_EQ(d.code(), "INPUT_SCHEMA");
    EXPECT_EQ(d.message(), "Передан необъявленный вход.");
  }
  try {
    // The patch itself is accepted although it lacks `r`, since a patch may name just some of the
    // inputs. The gap is found when it is merged with an empty set of accepted inputs, for `r` has
    // no default.
    prepareSessionInputs(program, base::Map(),
                         *sessionPatchCopy(program, parse(R"({"n":2})"), base::Map(), nullptr),
                         nullptr);
    ADD_FAILURE();
  } catch (const RuntimeDiagnostic& d) {
    EXPECT_EQ(d.code(), "MISSING_INPUT");
    EXPECT_EQ(d.message(), "Отсутствует вход r.");
  }
}

// ---------------------------------------------------------------------------
// The cache's own policies, offered entries directly.

TEST(RuntimeCacheTest, FifoEvictsInAdmissionOrderWhateverTheHits) {
  // Declared before the reference to the cache because it is what keeps the cache alive; the same
  // holds for the tokens in the tests below.
  Value token;
  RuntimeCache& cache = cacheWith(token, R"({"maxEntries":2})");
  cache.put(u"A", base::number(1), std::nullopt, 1.0);
  cache.put(u"B", base::number(1), std::nullopt, 1.0);
  // The hit on A comes just before the cache overflows and must change nothing: A was admitted
  // first, so A is the one to leave.
  cache.hit(u"A", cache.lookup(u"A"));
  cache.put(u"C", base::number(1), std::nullopt, 1.0);
  EXPECT_EQ(keysIn(cache), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(cache.stats().evictions, 1);
}

// The same calls as in the fifo test with the opposite outcome: the hit makes A the more recently
// used entry, so B goes when C arrives.
TEST(RuntimeCacheTest, LruEvictsTheLeastRecentlyUsed) {
  Value token;
  RuntimeCache& cache = cacheWith(token, R"({"policy":"lru","maxEntries":2})");
  cache.put(u"A", base::number(1), std::nullopt, 1.0);
  cache.put(u"B", base::number(1), std::nullopt, 1.0);
  cache.hit(u"A", cache.lookup(u"A"));
  cache.put(u"C", base::number(1), std::nullopt, 1.0);
  EXPECT_EQ(keysIn(cache), (std::vector<std::string>{"A", "C"}));
}

// Keys and values are of equal size, so the compute times alone decide. C at 0.5 ms costs less
// than A (10) and B (1) and is turned away, which counts as a rejection and not as an eviction. D
// at 5 ms is worth more than B and takes its place.
TEST(RuntimeCacheTest, CostAwareRefusesTheCheapestNewcomerAndEvictsCheapEntries) {
  Value token;
  RuntimeCache& cache = cacheWith(token, R"({"policy":"cost-aware","maxEntries":2})");
  cache.put(u"A", base::number(1), std::nullopt, 10.0);
  cache.put(u"B", base::number(1), std::nullopt, 1.0);
  cache.put(u"C", base::number(1), std::nullopt, 0.5);  // cheaper than both: refused
  EXPECT_EQ(keysIn(cache), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(cache.stats().rejections, 1);
  EXPECT_EQ(cache.stats().evictions, 0);
  cache.put(u"D", base::number(1), std::nullopt, 5.0);  // B is the cheapest now
  EXPECT_EQ(keysIn(cache), (std::vector<std::string>{"A", "D"}));
}

// Separates the reasons for refusing an entry. With no bytes allowed an entry is oversized and
// rejected; with no entries allowed it is rejected without being oversized. The computation is
// counted even though its result is not kept, and a missing time is counted as an invalid timing.
TEST(RuntimeCacheTest, ZeroCapacitiesOversizeAndInvalidTimings) {
  Value token;
  RuntimeCache& none = cacheWith(token, R"({"maxBytes":0})");
  none.put(u"A", base::number(1), std::nullopt, 1.0);
  EXPECT_EQ(none.stats().oversizedEntries, 1);
  EXPECT_EQ(none.stats().rejections, 1);
  EXPECT_EQ(none.stats().computedEntries, 1);
  EXPECT_EQ(none.stats().computeMs, 1.0);

  Value token2;
  RuntimeCache& noEntries = cacheWith(token2, R"({"maxEntries":0})");
  noEntries.put(u"A", base::number(1), std::nullopt, 1.0);
  EXPECT_EQ(noEntries.stats().oversizedEntries, 0);
  EXPECT_EQ(noEntries.stats().rejections, 1);
  noEntries.put(u"B", base::number(1), std::nullopt, std::nullopt);
  EXPECT_EQ(noEntries.stats().invalidTimings, 1);
  EXPECT_EQ(noEntries.entryCount(), 0u);

  Value token3;
  RuntimeCache& small = cacheWith(token3, R"({"maxBytes":10})");
  // The ten characters take 12 bytes as JSON with their quotes, and the key adds 1, so the entry
  // needs 13 bytes where the cache holds 10.
  small.put(u"K", base::text("0123456789"), std::nullopt, 1.0);  // 1 + 12 bytes
  EXPECT_EQ(small.stats().oversizedEntries, 1);
  // An entry's size is the sum of the key (1), the value as JSON with quotes (4) and the version
  // (3), 8 bytes in total.
  EXPECT_EQ(cacheEntryBytes(u"K", base::text("ab"), std::u16string(u"h:x")), 1u + 4u + 3u);
}

TEST(RuntimeCacheTest, CountersSaturate) {
  Value token;
  RuntimeCache& cache = cacheWith(token, "{}");
  // Starts one below 2^53 - 1, the largest integer up to which a double counts exactly. Adding 5
  // must stop at that bound and set the flag, as sums beyond it would no longer be exact.
  cache.count(&CacheStats::misses, 9007199254740990.0);
  cache.count(&CacheStats::misses, 5);
  EXPECT_EQ(cache.stats().misses, 9007199254740991.0);
  EXPECT_TRUE(cache.stats().countersSaturated);
}

TEST(RuntimeCacheTest, OptionsAreChecked) {
  struct Case {
    const char* options;
    const char* message;
  };
  // 4097 is one more than the largest number of entries allowed. The null row shows that an
  // explicit null is an error and does not select the default.
  for (const Case& c : {Case{R"({"size":1})", "Неизвестная настройка кеша."},
                        Case{R"({"maxBytes":null})", "Неверная политика или границы кеша."},
                        Case{R"({"policy":"random"})", "Неверная политика или границы кеша."},
                        Case{R"({"maxEntries":4097})", "Неверная политика или границы кеша."},
                        Case{"[]", "Ожидается объект данных."}}) {
    try {
      createRuntimeCache(parse(c.options));
      ADD_FAILURE() << c.options;
    } catch (const RuntimeDiagnostic& d) {
      EXPECT_EQ(d.code(), "CACHE_SCHEMA");
      EXPECT_EQ(d.message(), c.message) << c.options;
    }
  }
  // The largest permitted values are accepted. There is no expectation to write: a refusal would
  // throw and fail the test.
  createRuntimeCache(parse(R"({"maxBytes":67108864,"maxEntries":4096,"policy":"lru"})"));
  try {
    runtimeCacheStats(parse(R"({"kind":"kestu-runtime-cache"})"));
    ADD_FAILURE();
  } catch (const RuntimeDiagnostic& d) {
    EXPECT_EQ(d.message(), "Кеш должен быть создан createRuntimeCache().");
  }
}

// ---------------------------------------------------------------------------
// Plans.

TEST(Plans, BuiltOnceAndCacheDecisionsFollowTheVersion) {
  // `b` and `e` reach the adapter through `ask`, while `a` and `c` form a pure chain from `n`.
  // That gives both kinds of derive in one plan, in alternating order.
  compiler::ProgramPtr program = compile(
      "effect fn ask(r: Record) -> Record { return tools.call(r) } "
      "kestusky t { use tools input n: Int = 1 derive a: Int = n + 1 derive b: Record = ask({q: "
      "1}) "
      "derive c: Int = a + 1 derive e: Record = ask({q: 2}) output c output b output e }");
  const Plan& plan = planFor(program);
  // Compares addresses: the second request must return the same plan object, not an equal one
  // built again.
  EXPECT_EQ(&plan, &planFor(program));
  ASSERT_EQ(plan.derives.size(), 4u);
  EXPECT_TRUE(plan.derives[0].cacheable);
  EXPECT_FALSE(plan.derives[1].cacheable);  // reaches an adapter through the function it calls
  EXPECT_TRUE(plan.derives[2].cacheable);
  // Versions are needed just for what cacheable derives depend on: `a` reads n and `c` reads a.
  // Nothing reads `c`, and `b` and `e` are not cached, so none of these appear.
  EXPECT_EQ(plan.neededVersions, (std::unordered_set<std::u16string>{u"n", u"a"}));
  EXPECT_TRUE(plan.functions.at(u"ask").reachesAdapter);

  // Calls happen one at a time, in derive order.
  int seq = 0;
  // The reply returns the argument together with a running number, so each output shows which call
  // produced it. `seq` is captured by reference and has to outlive the run.
  auto adapter = std::make_shared<ScriptedAdapter>(
      [&seq](const base::ListPtr& args, const AdapterCallContext&) {
        base::MapBuilder reply;
        reply.set("seen", (*args)[0]);
        reply.set("seq", base::number(++seq));
        return base::Future<AdapterReply>::resolved(Value(reply.build()));
      });
  Value receipt =
      runOk(program, parse("{}"), optionsWith({{"tools.call", adapter}}, {"tool.call"}));
  EXPECT_EQ(json(member(member(receipt, "outputs"), "b")), R"({"seen":{"q":1},"seq":1})");
  EXPECT_EQ(json(member(member(receipt, "outputs"), "e")), R"({"seen":{"q":2},"seq":2})");
  // Two calls were made, but a high-water mark of 1 shows they were not outstanding together: the
  // call for `e` began after the one for `b` had finished.
  EXPECT_EQ(json(member(member(receipt, "metrics"), "poolHighWater")), "1");
}

}  // namespace
}  // namespace kestu::runtime::testing
