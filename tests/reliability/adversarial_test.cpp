// Hostile requests, programs and brokers against the real runner. Every case
// must get exactly its one line, exit 0, write nothing on standard error and
// stay within the toolchain's memory cap plus the request buffer; each case
// prints its peak resident set and wall time.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support.h"

namespace kestu::reliability {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const std::string& name, long rssKb, double ms) {
  std::printf("[ reliability ] %-34s peak RSS %7.1f MiB  wall %8.1f ms\n", name.c_str(),
              rssKb / 1024.0, ms);
  ::testing::Test::RecordProperty(name + "_rss_kb", std::to_string(rssKb));
  ::testing::Test::RecordProperty(name + "_wall_ms", std::to_string(static_cast<long>(ms)));
}

// Runs the request and checks the one line, the exit, stderr and the cap.
// Returns the wall time in milliseconds.
double expectLine(const std::string& name, const std::string& request,
                  const tools::ToolHandler& handler, const std::string& expected,
                  const std::string& runner = RUNNER) {
  auto start = Clock::now();
  tools::BrokerResult r = run(request, handler, runner);
  double ms = msSince(start);
  EXPECT_FALSE(r.timedOut) << name;
  EXPECT_EQ(r.termSignal, 0) << name;
  EXPECT_EQ(r.exitStatus, 0) << name;
  EXPECT_TRUE(r.stderrText.empty()) << name << ": " << r.stderrText.substr(0, 2000);
  // Lines can be large: show only their starts when they differ.
  EXPECT_TRUE(r.response == expected) << name << "\n  got:      " << r.response.substr(0, 400)
                                      << "\n  expected: " << expected.substr(0, 400);
  EXPECT_LE(r.calls.size(), 1u) << name;
#ifndef KESTU_SANITIZED
  // Sanitizer runtimes add shadow memory and quarantine of their own.
  EXPECT_LT(r.peakRssKb, RSS_CAP_KB) << name;
#endif
  report(name, r.peakRssKb, ms);
  return ms;
}

// The smallest program of the profile around `body`: one effect function
// calling the tool, its answer in `answer`, then the given lines.
std::string program(const std::string& declarations, const std::string& body) {
  return declarations +
         "effect fn ask(request: Record) -> Record {\n  return tools.call(request)\n}\n\n"
         "kestusky hostile {\n  use tools\n  derive answer: Record = ask({})\n" +
         body + "}\n";
}

const std::string EMPTY_ANSWER = "{}";

// ---------------------------------------------------------------------------
// Project and compiler limits, at the limit and one past it

std::string padTo(std::string source, std::size_t bytes) {
  // A comment line fills the text to exactly `bytes`.
  return "// " + std::string(bytes - source.size() - 4, 'p') + "\n" + source;
}

TEST(Adversarial, SourceBytes) {
  // The project accepts 65536 bytes of sources; the bundle adds linked names
  // and its header, so a file at the project limit fails the compiler's own
  // source limit, reported in the header without a path.
  std::string base = program("", "  output answer\n");
  expectLine("source_60000_bytes", request({{"main.kestu", padTo(base, 60000)}}),
             answer(EMPTY_ANSWER), okLine(R"([["answer",{"tag":"record","entries":[]}]])"));
  expectLine(
      "source_65536_bytes", request({{"main.kestu", padTo(base, 65536)}}), answer(EMPTY_ANSWER),
      R"({"format":"kestu-native-project-tools-json-v1","status":"error","profile":"closed-native-project-tools-macos-v1","error":{"code":"SOURCE_LIMIT","phase":"compile","location":{"path":null,"offset":0,"line":1,"column":1}}})"
      "\n");
  expectLine("source_65537_bytes", request({{"main.kestu", padTo(base, 65537)}}),
             answer(EMPTY_ANSWER), hostLine("PROJECT_LIMIT", "compile"));
  // Sixteen files, the most a project may supply, near the total limit.
  Files files;
  std::string imports, uses;
  for (int i = 1; i < 16; ++i) {
    std::string name = "f" + std::to_string(i);
    files.push_back({"lib/" + name + ".kestu",
                     padTo("fn " + name + "(x: Int) -> Int {\n  return x\n}\n", 4000)});
    imports += "import { " + name + " } from \"./lib/" + name + ".kestu\";\n";
    uses += "  derive d" + std::to_string(i) + ": Int = " + name + "(" + std::to_string(i) + ")\n";
  }
  std::string entry = imports + program("", uses + "  output d15\n");
  files.insert(files.begin(), {"main.kestu", padTo(entry, 4000)});
  expectLine("files_16_of_4000_bytes", request(files), answer(EMPTY_ANSWER),
             okLine(R"([["d15",{"tag":"number","bits":"402e000000000000"}]])"));
  files.push_back({"lib/extra.kestu", "fn extra() -> Int {\n  return 1\n}\n"});
  expectLine("files_17", request(files), answer(EMPTY_ANSWER),
             hostLine("PROJECT_LIMIT", "compile"));
}

TEST(Adversarial, ImportDepth) {
  // main -> l1 -> ... -> l(n-1): a chain of n files.
  auto chain = [](int n) {
    Files files;
    for (int i = 1; i < n; ++i) {
      std::string body =
          i + 1 < n ? "import { g" + std::to_string(i + 1) + " } from \"./l" +
                          std::to_string(i + 1) + ".kestu\";\nfn g" + std::to_string(i) +
                          "(x: Int) -> Int {\n  return g" + std::to_string(i + 1) + "(x)\n}\n"
                    : "fn g" + std::to_string(i) + "(x: Int) -> Int {\n  return x + 1\n}\n";
      files.push_back({"l" + std::to_string(i) + ".kestu", body});
    }
    files.push_back({"main.kestu", "import { g1 } from \"./l1.kestu\";\n" +
                                       program("", "  derive n: Int = g1(41)\n  output n\n")});
    return files;
  };
  expectLine("import_depth_8", request(chain(8)), answer(EMPTY_ANSWER),
             okLine(R"([["n",{"tag":"number","bits":"4045000000000000"}]])"));
  expectLine("import_depth_9", request(chain(9)), answer(EMPTY_ANSWER),
             hostLine("PROJECT_LIMIT", "compile"));
}

// A source of exactly `total` tokens, every token written apart so that
// they can be counted: the skeleton, then a list literal of parenthesised
// literals, which adds tokens but few nodes and little depth. `offsets`
// gets the start of every token.
std::string tokens(std::size_t total, std::vector<std::size_t>& offsets) {
  std::vector<std::string> t = {
      "effect", "fn",       "ask",     "(",     "request", ":",     "Record", ")",       "->",
      "Record", "{",        "return",  "tools", ".",       "call",  "(",      "request", ")",
      "}",      "kestusky", "hostile", "{",     "use",     "tools", "derive", "answer",  ":",
      "Record", "=",        "ask",     "(",     "{",       "}",     ")",      "derive",  "pad",
      ":",      "Int",      "[",       "]",     "=",       "["};
  const std::vector<std::string> tail = {"]", "output", "answer", "}"};
  std::size_t room = total - t.size() - tail.size();
  // Items "( ( ... 1 ) ) )" joined by ","; each pair of parentheses is two
  // tokens, so a last item of "- 1" evens out an odd count.
  bool first = true;
  while (room > 0) {
    std::size_t item = std::min<std::size_t>(room - (first ? 0 : 1), 61);
    if (!first) t.push_back(",");
    first = false;
    std::size_t pairs = (item - 1) / 2;
    for (std::size_t i = 0; i < pairs; ++i) t.push_back("(");
    if ((item - 1) % 2) t.push_back("-");
    t.push_back("1");
    for (std::size_t i = 0; i < pairs; ++i) t.push_back(")");
    room = total - t.size() - tail.size();
    if (room == 1) {
      // A lone token cannot follow: widen this item by one instead.
      t.insert(t.end() - static_cast<long>(pairs) - 1, "-");
      room = 0;
    }
  }
  t.insert(t.end(), tail.begin(), tail.end());
  std::string source;
  for (const auto& tok : t) {
    offsets.push_back(source.size());
    source += tok;
    source += tok == "{" || tok == "}" ? "\n" : " ";
  }
  return source;
}

TEST(Adversarial, TokenCount) {
  std::vector<std::size_t> at;
  std::string exact = tokens(20000, at);
  ASSERT_EQ(at.size(), 20000u);
  expectLine("tokens_20000", request({{"main.kestu", exact}}), answer(EMPTY_ANSWER),
             okLine(R"([["answer",{"tag":"record","entries":[]}]])"));
  std::vector<std::size_t> over;
  std::string more = tokens(20001, over);
  ASSERT_EQ(over.size(), 20001u);
  expectLine("tokens_20001", request({{"main.kestu", more}}), answer(EMPTY_ANSWER),
             compileLine("TOKEN_LIMIT", "main.kestu", more, over[20000]));
}

// `[1, 1, ..., 1]` with `items` literals, the last derive of the program.
std::string nodes(std::size_t items, std::size_t& listOffset) {
  std::string s = program("", "  derive pad: Int[] = [");
  s.erase(s.size() - 2);  // reopen the block: the closing brace comes after
  listOffset = s.size() - 1;
  for (std::size_t i = 0; i < items; ++i) s += i ? ", 1" : "1";
  return s + "]\n  output answer\n}\n";
}

TEST(Adversarial, NodeCount) {
  // The skeleton has four nodes (the tool call and its argument in `ask`,
  // the call of `ask` and its record); the list is created after its items.
  std::size_t list = 0;
  expectLine("nodes_2000", request({{"main.kestu", nodes(1995, list)}}), answer(EMPTY_ANSWER),
             okLine(R"([["answer",{"tag":"record","entries":[]}]])"));
  std::string over = nodes(1996, list);
  expectLine("nodes_2001", request({{"main.kestu", over}}), answer(EMPTY_ANSWER),
             compileLine("NODE_LIMIT", "main.kestu", over, list));
}

std::string parens(int levels) {
  return program("", "  derive deep: Int = " + std::string(static_cast<std::size_t>(levels), '(') +
                         "1" + std::string(static_cast<std::size_t>(levels), ')') +
                         "\n  output deep\n");
}

TEST(Adversarial, ExpressionDepth) {
  // A derive's expression starts at depth 1 and each parenthesis nests one
  // more: 63 are accepted, 64 put the literal at depth 65.
  expectLine("depth_64", request({{"main.kestu", parens(63)}}), answer(EMPTY_ANSWER),
             okLine(R"([["deep",{"tag":"number","bits":"3ff0000000000000"}]])"));
  std::string over = parens(64);
  expectLine("depth_65", request({{"main.kestu", over}}), answer(EMPTY_ANSWER),
             compileLine("DEPTH_LIMIT", "main.kestu", over, over.find("((") + 64));
}

// ---------------------------------------------------------------------------
// Value limits of the inputs

Value nested(int depth) {
  // A map at `depth` holding an empty map, down from the root at 0.
  Value v = Value(base::MapBuilder().build());
  for (int i = 0; i < depth; ++i) {
    base::MapBuilder m;
    m.set("a", v);
    v = Value(m.build());
  }
  return v;
}

TEST(Adversarial, RecordInputLimits) {
  const std::string source = program("", "  input rec: Record = {}\n  output rec\n");
  const std::string quiet = program("", "  input rec: Record = {}\n  output answer\n");
  const std::string emptyAnswer = R"([["answer",{"tag":"record","entries":[]}]])";

  // An empty map may sit at depth 24; a non-empty one may not.
  Value ok = nested(24);
  expectLine("record_depth_24", request({{"main.kestu", source}}, {{"rec", tools::jsonTree(ok)}}),
             answer(EMPTY_ANSWER), okLine("[[\"rec\"," + base::toJson(tools::jsonTree(ok)) + "]]"));
  expectLine("record_depth_25",
             request({{"main.kestu", source}}, {{"rec", tools::jsonTree(nested(25))}}),
             answer(EMPTY_ANSWER), hostLine("RECORD_LIMIT", "runtime"));

  auto members = [](int n) {
    base::MapBuilder m;
    for (int i = 0; i < n; ++i) m.set("k" + std::to_string(i), Value());
    return tools::jsonTree(Value(m.build()));
  };
  expectLine("record_4096_members", request({{"main.kestu", quiet}}, {{"rec", members(4096)}}),
             answer(EMPTY_ANSWER), okLine(emptyAnswer));
  expectLine("record_4097_members", request({{"main.kestu", quiet}}, {{"rec", members(4097)}}),
             answer(EMPTY_ANSWER), hostLine("RECORD_LIMIT", "runtime"));

  // The inputs record {"rec":{"k00":"...",...}} written out at exactly
  // 1048576 bytes: 153 bytes of punctuation, keys and name, the rest texts.
  auto sized = [](std::size_t total) {
    base::MapBuilder m;
    std::size_t texts = total - 153;
    for (int i = 0; i < 16; ++i) {
      std::size_t len = texts / 16 + (i == 0 ? texts % 16 : 0);
      char key[4];
      std::snprintf(key, sizeof key, "k%02d", i);
      m.set(key, Value(std::u16string(len, u'x')));
    }
    return tools::jsonTree(Value(m.build()));
  };
  // Admitted; the receipt then holds the inputs, so the run's output budget
  // (131072 bytes) is what ends it.
  expectLine("inputs_1MiB", request({{"main.kestu", quiet}}, {{"rec", sized(1048576)}}),
             answer(EMPTY_ANSWER), hostLine("OUTPUT_BUDGET", "runtime"));
  expectLine("inputs_1MiB_plus_1", request({{"main.kestu", quiet}}, {{"rec", sized(1048577)}}),
             answer(EMPTY_ANSWER), hostLine("INPUT_LIMIT", "runtime"));
}

// ---------------------------------------------------------------------------
// The step budget and the per-operation limits

Value stepBudget(double steps) {
  base::MapBuilder b;
  b.set("maxSteps", Value(steps));
  return Value(b.build());
}

TEST(Adversarial, ProgramSpendingExactlyTheStepBudget) {
  const std::string source =
      program("fn inc(state: Int, i: Int) -> Int {\n  return state + i\n}\n\n",
              "  derive n: Int = 4096 |> repeat(inc, 0)\n  output n\n");
  const std::string ok = okLine(R"([["n",{"tag":"number","bits":"415ffe0000000000"}]])");
  // The least budget that completes, found by bisection; it must fit the
  // default budget, pass exactly and fail one step short.
  auto passes = [&](double steps) {
    return run(request({{"main.kestu", source}}, {}, stepBudget(steps)), answer(EMPTY_ANSWER))
               .response == ok;
  };
  double low = 1, high = 100000;
  ASSERT_TRUE(passes(high));
  while (high - low > 1) {
    double mid = std::floor((low + high) / 2);
    (passes(mid) ? high : low) = mid;
  }
  std::printf("[ reliability ] repeat of 4096 spends %.0f steps\n", high);
  expectLine("steps_exact", request({{"main.kestu", source}}, {}, stepBudget(high)),
             answer(EMPTY_ANSWER), ok);
  expectLine("steps_one_short", request({{"main.kestu", source}}, {}, stepBudget(high - 1)),
             answer(EMPTY_ANSWER), hostLine("STEP_BUDGET", "runtime"));
}

TEST(Adversarial, MemoryBlowUpsStopAtTheirLimits) {
  const std::string twice = "fn twice(s: Text, i: Int) -> Text {\n  return s + s\n}\n\n";
  // Concatenation stops at 65536 bytes: a seed of half that doubles once to
  // exactly the limit; one byte more is refused before the text is built.
  const std::string doubler =
      program(twice,
              "  input seed: Text = \"\"\n  derive big: Text = 1 |> repeat(twice, seed)\n"
              "  derive n: Int = len(big)\n  output n\n");
  expectLine("concat_65536",
             request({{"main.kestu", doubler}}, {{"seed", textTree(std::string(32768, 'x'))}}),
             answer(EMPTY_ANSWER), okLine(R"([["n",{"tag":"number","bits":"40f0000000000000"}]])"));
  expectLine("concat_65538",
             request({{"main.kestu", doubler}}, {{"seed", textTree(std::string(32769, 'x'))}}),
             answer(EMPTY_ANSWER), hostLine("TEXT_CONCAT_BYTES", "runtime"));
  // Doubling from one byte spends the step budget first: concatenation is
  // charged by size.
  expectLine(
      "concat_doubling",
      request(
          {{"main.kestu",
            program(twice, "  derive big: Text = 17 |> repeat(twice, \"x\")\n  output big\n")}}),
      answer(EMPTY_ANSWER), hostLine("STEP_BUDGET", "runtime"));

  // split: 4096 items at most.
  const std::string splitter =
      program("",
              "  input commas: Text = \"\"\n  derive parts: Text[] = commas |> split(\",\")\n"
              "  derive n: Int = len(parts)\n  output n\n");
  expectLine("split_4096_items",
             request({{"main.kestu", splitter}}, {{"commas", textTree(std::string(4095, ','))}}),
             answer(EMPTY_ANSWER), okLine(R"([["n",{"tag":"number","bits":"40b0000000000000"}]])"));
  expectLine("split_4097_items",
             request({{"main.kestu", splitter}}, {{"commas", textTree(std::string(4096, ','))}}),
             answer(EMPTY_ANSWER), hostLine("TEXT_SPLIT_ITEMS", "runtime"));

  // each: 4096 texts of 64 KiB each would be 256 MiB. Text is charged by
  // size, so the step budget ends it after the first few elements, long
  // before the 1 MiB result limit or the memory cap.
  const std::string fatten =
      twice +
      "fn fatten(s: Text) -> Text {\n  return 16 |> repeat(twice, s + \"x\")\n}\n\n"
      "fn same(s: Text) -> Text {\n  return s\n}\n\n";
  const std::string eacher = program(
      fatten,
      "  input commas: Text = \"\"\n  derive parts: Text[] = commas |> split(\",\")\n"
      "  derive fat: Text[] = parts |> each(fatten)\n  derive n: Int = len(fat)\n  output n\n");
  expectLine("each_4096_of_64KiB",
             request({{"main.kestu", eacher}}, {{"commas", textTree(std::string(4095, ','))}}),
             answer(EMPTY_ANSWER), hostLine("STEP_BUDGET", "runtime"));
  const std::string plain = program(
      fatten,
      "  input commas: Text = \"\"\n  derive parts: Text[] = commas |> split(\",\")\n"
      "  derive all: Text[] = parts |> each(same)\n  derive n: Int = len(all)\n  output n\n");
  expectLine("each_4096_items",
             request({{"main.kestu", plain}}, {{"commas", textTree(std::string(4095, ','))}}),
             answer(EMPTY_ANSWER), okLine(R"([["n",{"tag":"number","bits":"40b0000000000000"}]])"));

  // repeat: 4096 iterations at most.
  const std::string inc = "fn inc(state: Int, i: Int) -> Int {\n  return state + 1\n}\n\n";
  expectLine("repeat_4096",
             request({{"main.kestu",
                       program(inc, "  derive n: Int = 4096 |> repeat(inc, 0)\n  output n\n")}}),
             answer(EMPTY_ANSWER), okLine(R"([["n",{"tag":"number","bits":"40b0000000000000"}]])"));
  expectLine("repeat_4097",
             request({{"main.kestu",
                       program(inc, "  derive n: Int = 4097 |> repeat(inc, 0)\n  output n\n")}}),
             answer(EMPTY_ANSWER), hostLine("REPEAT_COUNT", "runtime"));
}

// ---------------------------------------------------------------------------
// Brokers and drivers that never finish

// The run's own deadline ends the execution; the exchange is still
// outstanding, so the host writes its own line, well before its 20000 ms.
// The task waiting on the abandoned exchange is still suspended when the
// loop ends; the sanitizer build's teardown destroys it, so its leak check
// runs here like everywhere else.
double neverAnswered(const std::string& name, const Value& budget) {
  return expectLine(name, request({{"main.kestu", program("", "  output answer\n")}}, {}, budget),
                    silent(), hostLine("NATIVE_HOST_FAILURE", "host"));
}

TEST(Adversarial, BrokerThatNeverAnswers) {
  base::MapBuilder b;
  b.set("deadlineMs", Value(1000.0));
  double ms = neverAnswered("broker_never_answers_1000ms", Value(b.build()));
  EXPECT_GE(ms, 1000);
  EXPECT_LT(ms, 5000);
}

TEST(Adversarial, BrokerThatNeverAnswersAtTheDefaultDeadline) {
  double ms = neverAnswered("broker_never_answers_default", Value());
  EXPECT_GE(ms, 15000);
  EXPECT_LT(ms, 19000);
}

TEST(Adversarial, DriverThatNeverReturnsMeetsTheHostDeadline) {
  // The scripted driver spins in toolchain code; only the host deadline ends
  // it, 20000 ms after intake.
  double ms =
      expectLine("driver_spins", "spin", nullptr, hostLine("NATIVE_TIMEOUT", "host"), TEST_RUNNER);
  EXPECT_GE(ms, 20000);
  EXPECT_LT(ms, 20500);
}

TEST(Adversarial, FewLargeDerivesMeetTheRunDeadline) {
  // 24 derives, each copying the 16 texts of 65,000 characters of an input:
  // few nodes for the evaluator's checks to count, much to measure. The run
  // must end at its 5 ms deadline with DEADLINE, before the tool call.
  std::string source =
      "fn copy(s: Text) -> Text {\n  return s\n}\n"
      "effect fn ask(request: Record) -> Record {\n  return tools.call(request)\n}\n"
      "kestusky hostile {\n  use tools\n  input ts: Text[] = []\n";
  for (int d = 0; d < 24; ++d)
    source += "  derive d" + std::to_string(d) + ": Int = len(ts |> each(copy))\n";
  source += "  derive answer: Record = ask({n: d23})\n  output answer\n}\n";
  base::List ts;
  for (int i = 0; i < 16; ++i) ts.push_back(base::text(std::string(65000, 'a' + i)));
  std::string req =
      request({{"main.kestu", source}}, {{"ts", tools::jsonTree(base::list(std::move(ts)))}},
              base::parseJson(R"({"deadlineMs":5})"));
  expectLine("few_large_derives_deadline", req, answer(EMPTY_ANSWER),
             hostLine("DEADLINE", "runtime"));
}

TEST(Adversarial, BrokerAnsweringByteByByte) {
  const std::string source =
      program("", "  derive greeting: Text = readText(answer, \"greeting\")\n  output greeting\n");
  const std::string reply =
      tools::frame(tools::plainResultReply(1, base::parseJson(R"({"greeting":"hello"})")));
  auto start = Clock::now();
  PacedResult r = runPaced(request({{"main.kestu", source}}), reply);
  double ms = msSince(start);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.response, okLine(R"([["greeting",{"tag":"text","value":"hello"}]])"));
#ifndef KESTU_SANITIZED
  EXPECT_LT(r.peakRssKb, RSS_CAP_KB);
#endif
  EXPECT_GE(ms, static_cast<double>(reply.size()));  // a millisecond per byte
  report("broker_byte_by_byte", r.peakRssKb, ms);
}

// ---------------------------------------------------------------------------
// Transport (last: the test process holds these large texts, and a
// child's peak resident set counts what its parent held when it started)

TEST(Adversarial, LargestRequestIsParsedWhole) {
  // Exactly 16777216 bytes in the exact JSON text form: the padding sits in
  // the adapter version, so the whole text is parsed before the version is
  // refused.
  std::string head =
      R"({"format":"kestu-native-project-tools-json-v1","operation":"run","entry":"main.kestu","sources":{},"inputs":[],"host":{"adapterVersion":")";
  std::string tail = R"("},"budget":{}})";
  std::string request = head + std::string(16777216 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(request.size(), 16777216u);
  expectLine("request_16MiB", request, nullptr, hostLine("NATIVE_REQUEST", "request"));
}

TEST(Adversarial, LargestRequestOfSmallValuesStaysUnderTheCap) {
  // Close to 16 MiB of tiny value trees (over a million of them) in one
  // input: `tags` is declared Text[], so the list of null trees is parsed,
  // decoded and then refused by its type check.
  std::string source = program("", "  input tags: Text[] = []\n  output tags\n");
  std::string prefix =
      request({{"main.kestu", source}}, {{"tags", tools::jsonTree(base::list({}))}});
  const std::string empty = R"({"tag":"array","items":[]})";
  auto at = prefix.find(empty);
  ASSERT_NE(at, std::string::npos);
  std::string before = prefix.substr(0, at) + R"({"tag":"array","items":[)";
  std::string after = "]}" + prefix.substr(at + empty.size());
  const std::string item = R"({"tag":"null"},)";
  std::size_t room = 16777216 - before.size() - after.size();
  std::string items;
  items.reserve(room);
  while (items.size() + item.size() + 14 <= room) items += item;
  items += R"({"tag":"null"})";
  std::string req = before + items + after;
  ASSERT_LE(req.size(), 16777216u);
  ASSERT_GT(req.size(), 16777216u - item.size() - 14);
  expectLine("request_16MiB_of_trees", req, nullptr, hostLine("VALUE_TYPE", "compile"));
}

TEST(Adversarial, LargestRequestOfBareNumbers) {
  // Eight million one-digit numbers in one list: the most values a request
  // can make the parser hold. Their list outgrows the 256 MiB cap while it
  // grows, which is an ordinary failure on the driver's error path: the
  // answer is that one line, and the process stays well under the cap.
  std::string head =
      R"({"format":"kestu-native-project-tools-json-v1","operation":"run","entry":"main.kestu","sources":{},"inputs":[)";
  std::string tail = R"(0],"host":{"adapterVersion":"x"},"budget":{}})";
  std::string body;
  body.reserve(16777216);
  while (head.size() + body.size() + 2 + tail.size() <= 16777216) body += "0,";
  std::string req = head + body + tail;
  ASSERT_LE(req.size(), 16777216u);
  expectLine("request_16MiB_of_numbers", req, nullptr, hostLine("NATIVE_HOST_FAILURE", "host"));
}

TEST(Adversarial, LargestRequestOfSmallNestedListsStaysUnderTheCap) {
  // Two million `[[[0]]]` in one list: three small blocks per item, so the
  // allocator's own per-block overhead is a large share of what the values
  // hold. The cap must bound what the allocator really holds, not only the
  // usable sizes handed out.
  std::string head =
      R"({"format":"kestu-native-project-tools-json-v1","operation":"run","entry":"main.kestu","sources":{},"inputs":[)";
  std::string tail = R"(0],"host":{"adapterVersion":"x"},"budget":{}})";
  std::string body;
  body.reserve(16777216);
  while (head.size() + body.size() + 8 + tail.size() <= 16777216) body += "[[[0]]],";
  std::string req = head + body + tail;
  ASSERT_LE(req.size(), 16777216u);
  ASSERT_GT(body.size() / 8, 2000000u);
  expectLine("request_16MiB_of_nested_lists", req, nullptr,
             hostLine("NATIVE_HOST_FAILURE", "host"));
}

TEST(Adversarial, DeepNestingNeverReachesTheStack) {
  // 16 MiB of opening brackets, and nesting at the parser's own depth: one
  // malformed-frame line each, no crash.
  expectLine("request_16MiB_of_brackets", std::string(16777216, '['), nullptr,
             hostLine("NATIVE_BRIDGE_FRAME", "broker"));
  expectLine("request_nested_2048", std::string(2048, '[') + std::string(2048, ']'), nullptr,
             hostLine("NATIVE_BRIDGE_FRAME", "broker"));
  // A value tree nested 600 levels (1200 JSON levels) in an input: parsed,
  // then refused by the tree depth limit of 64.
  std::string source = program("", "  input tags: Text[] = []\n  output tags\n");
  std::string tree = R"({"tag":"text","value":"x"})";
  for (int i = 0; i < 600; ++i) tree = R"({"tag":"array","items":[)" + tree + "]}";
  std::string req = request({{"main.kestu", source}}, {{"tags", tools::jsonTree(base::list({}))}});
  const std::string empty = R"({"tag":"array","items":[]})";
  req.replace(req.find(empty), empty.size(), tree);
  expectLine("input_tree_600_deep", req, answer(EMPTY_ANSWER),
             hostLine("NATIVE_BRIDGE_LIMIT", "broker"));
}

}  // namespace
}  // namespace kestu::reliability
