// Cache rules that only show across steps: a hit committed after its entry
// changed, cost-aware ranking, the policies seen through real runs, the
// deadline of each session run, and which values get which versions.
#include <gtest/gtest.h>

#include "eval_harness.h"
#include "runtime/cache.h"
#include "runtime/plan.h"
#include "runtime/session.h"

namespace kestu::runtime::testing {
namespace {

// A text value whose entry under a one-letter key takes `bytes` bytes.
Value sized(std::size_t bytes) { return base::text(std::string(bytes - 3, 'x')); }

TEST(CacheCommit, HitOnAReplacedOrEvictedEntryOnlyCounts) {
  Value token;
  RuntimeCache& cache = cacheWith(token, R"({"policy":"lru","maxEntries":2})");
  cache.put(u"A", base::number(1), std::nullopt, 4.0);
  const CacheEntryPtr stale = cache.lookup(u"A");
  cache.put(u"A", base::number(2), std::nullopt, 1.0);  // replaced since the lookup
  cache.put(u"B", base::number(1), std::nullopt, 1.0);
  const std::uint64_t access = cache.lookup(u"A")->access;

  cache.hit(u"A", stale);
  EXPECT_EQ(cache.stats().hits, 1);
  EXPECT_EQ(cache.stats().estimatedAvoidedComputeMs, 4.0);         // the hit entry's cost
  EXPECT_EQ(keysIn(cache), (std::vector<std::string>{"A", "B"}));  // A not moved to the end
  EXPECT_EQ(cache.lookup(u"A")->access, access);

  const CacheEntryPtr b = cache.lookup(u"B");
  cache.put(u"C", base::number(1), std::nullopt, 1.0);
  cache.put(u"D", base::number(1), std::nullopt, 1.0);  // B evicted since its lookup
  cache.hit(u"B", b);
  EXPECT_EQ(cache.stats().hits, 2);
  EXPECT_EQ(keysIn(cache), (std::vector<std::string>{"C", "D"}));
}

TEST(CacheCommit, CostAwareRanksByCostPerByteWithinTheByteBound) {
  Value token;
  RuntimeCache& cache = cacheWith(token, R"({"policy":"cost-aware","maxBytes":30})");
  cache.put(u"A", sized(21), std::nullopt, 10.0);  // 0.48 ms per byte, the dearest in all
  cache.put(u"B", sized(3), std::nullopt, 2.0);    // 0.67
  cache.put(u"C", sized(9), std::nullopt, 5.0);    // 0.56; 33 bytes would not fit
  EXPECT_EQ(keysIn(cache), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(cache.bytes(), 12u);
  EXPECT_EQ(cache.stats().evictions, 1);
}

TEST(CacheCommit, CostAwareLeavesTheReplacedEntryOutOfTheRanking) {
  {
    // Re-admitting a key into a full cache needs no room: nothing is ranked.
    Value token;
    RuntimeCache& cache = cacheWith(token, R"({"policy":"cost-aware","maxEntries":2})");
    cache.put(u"A", base::number(1), std::nullopt, 1.0);
    cache.put(u"B", base::number(1), std::nullopt, 10.0);
    cache.put(u"A", base::number(2), std::nullopt, 0.1);  // the cheapest of all, yet admitted
    EXPECT_EQ(keysIn(cache), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(cache.stats().rejections, 0);
    EXPECT_EQ(base::toJson(cache.lookup(u"A")->value), "2");
  }
  {
    // A larger new value for A must make room; the old A, the cheapest per
    // byte, is not a victim: B goes, and A's bytes are counted once.
    Value token;
    RuntimeCache& cache = cacheWith(token, R"({"policy":"cost-aware","maxBytes":30})");
    cache.put(u"A", sized(3), std::nullopt, 1.5);    // 0.5 per byte
    cache.put(u"B", sized(21), std::nullopt, 21.0);  // 1 per byte
    cache.put(u"A", sized(13), std::nullopt, 26.0);  // 2 per byte; 34 bytes projected
    EXPECT_EQ(keysIn(cache), (std::vector<std::string>{"A"}));
    EXPECT_EQ(cache.bytes(), 13u);
    EXPECT_EQ(cache.stats().evictions, 1);
  }
}

TEST(CacheCommit, CostAwareBreaksEqualDensitiesByAccess) {
  for (bool hitA : {false, true}) {
    Value token;
    RuntimeCache& cache = cacheWith(token, R"({"policy":"cost-aware","maxEntries":2})");
    cache.put(u"A", base::number(1), std::nullopt, 2.0);
    cache.put(u"B", base::number(1), std::nullopt, 2.0);
    if (hitA) cache.hit(u"A", cache.lookup(u"A"));  // A's access is now the newer
    cache.put(u"C", base::number(1), std::nullopt, 4.0);
    EXPECT_EQ(keysIn(cache),
              hitA ? (std::vector<std::string>{"A", "C"}) : (std::vector<std::string>{"B", "C"}))
        << "hit A: " << hitA;
  }
}

// Runs of a one-derive program share a cache of two entries: n=1, n=2, n=1
// (a hit), n=3 (an eviction), then n=1 once more.
TEST(CacheCommit, PoliciesAsRunsSeeThem) {
  const compiler::ProgramPtr program =
      compile("kestusky t { input n: Int derive y: Int = n * 2 output y }");
  for (const char* policy : {"fifo", "lru"}) {
    Value cache =
        createRuntimeCache(parse(std::string(R"({"maxEntries":2,"policy":")") + policy + "\"}"));
    base::MapBuilder o;
    o.set("cache", cache);
    const Value options(o.build());
    const auto hits = [&](int n) {
      const Value receipt = runOk(program, parse("{\"n\":" + std::to_string(n) + "}"), options);
      return json(member(member(receipt, "metrics"), "cacheHits"));
    };
    EXPECT_EQ(hits(1), "0");
    EXPECT_EQ(hits(2), "0");
    EXPECT_EQ(hits(1), "1");
    EXPECT_EQ(hits(3), "0");
    // fifo evicted n=1 (admitted first, hits never reorder); lru evicted n=2.
    const bool lru = std::string(policy) == "lru";
    EXPECT_EQ(hits(1), lru ? "1" : "0") << policy;
  }
}

// An adapter that answers `delayMs` after it is called.
std::shared_ptr<ScriptedAdapter> answeringAfter(double delayMs) {
  return std::make_shared<ScriptedAdapter>([delayMs](const base::ListPtr&,
                                                     const AdapterCallContext&) {
    base::Promise<AdapterReply> promise;
    base::loop().setTimeout(
        [promise]() mutable { promise.resolve(AdapterReply(parse(R"({"ok":true})"))); }, delayMs);
    return promise.future();
  });
}

TEST(SessionDeadline, AppliesToEachRunSeparately) {
  const compiler::ProgramPtr program = compile(
      "effect fn ask(r: Record) -> Record { return tools.call(r) } "
      "kestusky t { use tools input n: Int derive answer: Record = ask({q: n}) output answer }");
  auto slow = answeringAfter(150);
  ReactiveSession session(
      program, optionsWith({{"tools.call", slow}}, {"tool.call"},
                           {{"budget", parse(R"({"deadlineMs":400,"maxAdapterCalls":4})")}}));
  // Three runs of 150 ms each: together past 400 ms, each well within it.
  std::vector<base::Future<Value>> runs;
  for (int n = 1; n <= 3; ++n)
    runs.push_back(session.update(parse("{\"n\":" + std::to_string(n) + "}")));
  base::loop().runUntil([&] { return runs.back().settled(); });
  for (const auto& run : runs) EXPECT_NO_THROW(run.get());
  EXPECT_EQ(slow->calls, 3);

  auto tooSlow = answeringAfter(800);
  ReactiveSession late(
      program, optionsWith({{"tools.call", tooSlow}}, {"tool.call"},
                           {{"budget", parse(R"({"deadlineMs":400,"maxAdapterCalls":4})")}}));
  auto third = late.update(parse(R"({"n":3})"));
  base::loop().runUntil([&] { return third.settled(); });
  try {
    third.get();
    ADD_FAILURE() << "an 800 ms call met a 400 ms deadline";
  } catch (const RuntimeDiagnostic& d) {
    EXPECT_EQ(d.code(), "DEADLINE");
  }
}

TEST(Versions, TruthIsHashedAndSchemaTypedDerivesAreNotCacheable) {
  const compiler::ProgramPtr program = compile(
      "schema P { a: Int } "
      "kestusky t { input n: Int derive big: Truth = n > 1 "
      "derive pick: Int = choose(big, 1, 2, 3) derive m: Int = n + 1 "
      "derive p: P = {a: m} |> asSchema(P) output pick }");
  const Plan& plan = planFor(program);
  ASSERT_EQ(plan.derives.size(), 4u);
  EXPECT_FALSE(plan.derives[3].cacheable);
  // p depends on m, but only cacheable derives bring their dependencies in.
  EXPECT_EQ(plan.neededVersions, (std::unordered_set<std::u16string>{u"n", u"big"}));

  Value cache = createRuntimeCache();
  base::MapBuilder o;
  o.set("cache", cache);
  const Value receipt = runOk(program, parse(R"({"n":2})"), Value(o.build()));
  EXPECT_EQ(json(member(member(receipt, "metrics"), "dependencyHashes")), "1");  // big only
  bool sawPick = false;
  for (const std::u16string& key : cacheOf(cache)->keys()) {
    const std::size_t at = key.find(u":pick:");
    if (at == std::u16string::npos) continue;
    sawPick = true;
    const std::u16string version = key.substr(at + 6);
    EXPECT_EQ(version.substr(0, 2), u"h:");
    EXPECT_EQ(version.size(), 66u);  // "h:" and 64 hex digits
  }
  EXPECT_TRUE(sawPick);
}

}  // namespace
}  // namespace kestu::runtime::testing
