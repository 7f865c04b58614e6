// The cost bound against real runs: over every end-to-end case, every
// example and seeded random programs, a run never uses more steps or receipt
// bytes than the bound (nor more steps after the tool call than the bound
// after it); where nothing depends on a value, the bound is the very count.
#include "runtime/cost.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "broker/request.h"
#include "compiler/compiler.h"
#include "cost/cost_command.h"
#include "cost_programs.h"
#include "runtime/cost_domain.h"
#include "runtime/diagnostic.h"
#include "runtime/options.h"
#include "wire/agent_interfaces.h"
#include "wire/wire.h"

namespace kestu::runtime {
namespace {

namespace fs = std::filesystem;
using base::Value;

// Root of the paths to cases, projects and examples below; the macro has to be defined by the
// build as a path string.
const fs::path SOURCE_DIR = KESTU_SOURCE_DIR;

// Sources written in this test say `use tools`, so the agent interfaces have to be in the options.
// A source that does not compile throws, which the random-program test relies on to report the
// seed.
compiler::ProgramPtr compile(const std::string& source) {
  base::MapBuilder options;
  options.set("interfaces", wire::AGENT_INTERFACES);
  return compiler::compileModule(base::fromUtf8(source), Value(options.build()));
}

Value json(const std::string& text) { return base::parseJson(text); }

// The value the runner makes of a plain JSON record sent as the tool result.
runtime::AdapterReply plainReply(const Value& record) {
  return wire::decode(tools::jsonTree(record), UNKNOWN);
}

// Whether a reply reaches the runner at all: its frame fits the limit (the
// bound takes the frame's room for value trees into account).
bool fitsFrame(const Value& reply) {
  return tools::plainResultReply(1, reply).size() <= wire::FRAME_LIMIT;
}

std::string readFile(const fs::path& p) {
  // Binary mode keeps the bytes as stored. A file that cannot be opened yields an empty string
  // rather than an error, so a wrong path shows up only where the text is used.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The bound and the run it was checked against, returned together so that a test can go on to ask
// for equality, or for single flags, after within() has checked the inequalities.
struct Checked {
  CostBound bound;
  tools::MeasuredRun run;
};

// Runs the program and checks the run against its bound; `what` names the
// program (its source, or the case and seed) in a failure.
Checked within(const compiler::ProgramPtr& program, const Value& inputs,
               const std::optional<AdapterReply>& reply, const CostOptions& options,
               const std::string& what) {
  Checked c;
  c.bound = costBound(program, inputs, options);
  c.run = tools::measureRun(program, inputs, reply, options.budget);
  const std::string context = what + "\nrun: " + (c.run.ok ? "ok" : c.run.code) +
                              "\nbound: " + base::toJson(costBoundValue(c.bound));
  EXPECT_LE(c.run.steps, c.bound.total.steps) << context;
  EXPECT_LE(c.run.outputBytes, c.bound.total.outputBytes) << context;
  if (c.run.stepsAtCall >= 0) {
    EXPECT_TRUE(c.bound.callPossible) << context;
    EXPECT_LE(c.run.steps - c.run.stepsAtCall, c.bound.afterCall.steps) << context;
  }
  if (c.bound.surelyFails) {
    EXPECT_FALSE(c.run.ok) << context;
  }
  // The receipt's size is counted from the run's state, never measured on
  // the record (the runner does not build one): the count is the record's size.
  if (c.run.ok) {
    const Value& metrics = *c.run.receipt.asMap().find(u"metrics");
    EXPECT_EQ(metrics.asMap().find(u"runOutputBytes")->asNumber(),
              static_cast<double>(base::jsonByteSize(c.run.receipt)))
        << context;
  }
  return c;
}

// ---------------------------------------------------------------------------
// Exactness: where no charge follows a value the run does not know in
// advance, the bound is the count.

struct ExactCase {
  const char* name;
  const char* body;   // the block's inputs, derives and outputs
  // Passed to the run even where the body never calls ask; those rows use an empty record.
  const char* reply;  // JSON record the tool answers with
};

// Two rows by hand: arithmetic gives 7 * 3 + 4 - 7 = 18, and text builds "abcabc" and slices "bca"
// out of it. The last two rows do call ask, yet no step charge in them follows what the reply
// holds, so equality is still demanded.
const ExactCase EXACT[] = {
    {"arithmetic", "input n: Int = 7\n derive a: Int = n * 3 + 4 - n\n output a", "{}"},
    {"each over a known list",
     "input xs: Int[] = [1, 2, 3, 4]\n derive ys: Int[] = xs |> each(inc) |> each(sq)\n output ys",
     "{}"},
    {"fold and filter",
     "input xs: Int[] = [5, 1, 4]\n derive s: Int = xs |> filter(big) |> fold(add, 0)\n output s",
     "{}"},
    {"text", "input t: Text = \"abc\"\n derive u: Text = (t + t) |> slice(1, 3)\n output u", "{}"},
    {"repeat", "input n: Int = 5\n derive r: Text = n |> repeat(grow, \"x\")\n output r", "{}"},
    {"sortBy and take",
     "input xs: Int[] = [3, 1, 2]\n derive ys: Int[] = xs |> sortBy(inc) |> take(2)\n output ys",
     "{}"},
    {"records and JSON",
     "input n: Int = 2\n derive r: Record = {a: n, b: \"x\", c: [1, 2]}\n derive j: Text = r |> "
     "toJson()\n output j",
     "{}"},
    {"a reply that nothing reads",
     "input n: Int = 2\n derive r: Record = ask({q: n})\n derive m: Int = [n, n + 1] |> each(sq) "
     "|> sum()\n output m",
     "{\"a\":1}"},
    {"tests of the reply that cost the same whatever it holds",
     "derive r: Record = ask({q: 1})\n derive h: Truth = "
     "hasField(r, \"a\")\n derive c: Int = choose(h, 1, 2, 3)\n output c",
     "{\"a\":1}"},
};

TEST(CostBound, ExactWhereNothingDependsOnAValue) {
  for (const ExactCase& ec : EXACT) {
    // The bodies use functions such as sq and inc without declaring them, so HEADER has to come
    // before the block.
    const std::string source =
        std::string(testing::HEADER) + "kestusky exact {\n use tools\n " + ec.body + "\n}\n";
    compiler::ProgramPtr program = compile(source);
    CostOptions options;
    // An allowance for reported tokens would loosen the byte count, and this test demands
    // equality, so none is left.
    options.maxReportedTokens = 0;
    // The reply itself lands in the receipt: its size is the one hint the
    // byte count needs.
    options.maxReplyBytes = static_cast<std::int64_t>(base::toJson(json(ec.reply)).size());
    // within() checks the upper bounds first; the comparisons below then close the gap from the
    // other side.
    Checked c = within(program, json("{}"), plainReply(json(ec.reply)), options, source);
    // Equality makes sense only for a run that reached its end. As an ASSERT this leaves the whole
    // test, so rows after a failing one are not tried.
    ASSERT_TRUE(c.run.ok) << ec.name << ": " << c.run.code;
    EXPECT_EQ(c.bound.total.steps, c.run.steps) << ec.name;
    EXPECT_EQ(c.bound.total.outputBytes, c.run.outputBytes)
        << ec.name << "\n"
        << base::toJson(c.run.receipt) << "\n"
        << base::toJson(costBoundValue(c.bound));
    // Rows without a call have no steps after it to compare.
    if (c.run.stepsAtCall >= 0) {
      EXPECT_EQ(c.bound.afterCall.steps, c.run.steps - c.run.stepsAtCall) << ec.name;
    }
    // Separates the two flags: the reply is never read, so steps do not depend on it, but the
    // receipt's bytes do. The row is picked by a phrase in its name, so renaming it would silently
    // drop these checks.
    if (std::string(ec.name).find("nothing reads") != std::string::npos) {
      EXPECT_FALSE(c.bound.stepsDependOnReply) << ec.name;
      EXPECT_TRUE(c.bound.dependsOnReply) << ec.name;
    }
  }
}

TEST(CostBound, ReportsTheDominantDeriveAndStageAndTheBudget) {
  const std::string source = std::string(testing::HEADER) +
                             "fn grade2(x: Int) -> Int { return sq(x) + inc(x) * 2 }\n"
                             "kestusky dom {\n use tools\n input xs: Int[] = [1, 2, 3]\n"
                             " derive small: Int = 1 + 2\n"
                             " derive heavy: Int[] = xs |> each(grade2) |> take(2)\n"
                             " output heavy\n}\n";
  compiler::ProgramPtr program = compile(source);
  CostBound b = costBound(program, json("{}"));
  // Both dominant fields can be empty, so each is asserted before it is dereferenced.
  // dominantDerive is an index into derives, while dominantStage carries its own names.
  ASSERT_TRUE(b.dominantDerive);
  EXPECT_EQ(b.derives[*b.dominantDerive].name, u"heavy");
  ASSERT_TRUE(b.dominantStage);
  EXPECT_EQ(b.dominantStage->kind, "each");
  EXPECT_EQ(b.dominantStage->derive, u"heavy");
  // `use tools` alone does not make a call possible; no derive here calls ask, so neither the call
  // nor the reply enters the bound.
  EXPECT_FALSE(b.callPossible);
  EXPECT_FALSE(b.dependsOnReply);
  EXPECT_FALSE(b.canExceedBudget);
  // The stage doing the work is named, not the cheap one wrapping it; its
  // place is its callback's name.
  EXPECT_EQ(b.dominantStage->name, u"grade2");
  // The offset counts UTF-16 units of the module's source, and 6 is the length of "grade2".
  const std::u16string& src = program->source;
  EXPECT_EQ(src.substr(b.dominantStage->place.offset, 6), u"grade2");

  CostOptions tight;
  // Surely too little: a call of grade2 has two operators, one literal and two reads of x, at one
  // step each, so three elements need at least 15 steps.
  tight.budget.maxSteps = 10;
  EXPECT_TRUE(costBound(program, json("{}"), tight).canExceedBudget);

  // Inside an expression known as a whole the stages are told apart too; a
  // branch the run does not take is not counted.
  compiler::ProgramPtr inner =
      compile(std::string(testing::HEADER) +
              "kestusky inner {\n use tools\n input xs: Int[] = [1, 2, 3]\n"
              " derive total: Int = 2 + (xs |> each(sq) |> sum()) + choose(len(xs) > 9, "
              "xs |> each(inc) |> each(inc) |> each(inc) |> sum(), 0, 0)\n"
              " output total\n}\n");
  // len(xs) is 3, so `len(xs) > 9` is no and choose takes its second value, 0. If the untaken
  // branch were counted, its three each(inc) stages would compete with the single each(sq) that
  // has to win here.
  CostBound ib = costBound(inner, json("{}"));
  ASSERT_TRUE(ib.dominantStage);
  EXPECT_EQ(ib.dominantStage->kind, "each");
  EXPECT_EQ(ib.dominantStage->name, u"sq");
  EXPECT_EQ(ib.dominantStage->derive, u"total");
}

TEST(CostBound, FollowsTheReplyAndItsSizeHint) {
  const std::string source = std::string(testing::HEADER) +
                             "kestusky follows {\n use tools\n"
                             " derive r: Record = ask({q: 1})\n"
                             " derive ts: Text[] = readTexts(r, \"t\") |> each(shout)\n"
                             " output ts\n}\n";
  compiler::ProgramPtr program = compile(source);
  CostBound loose = costBound(program, json("{}"));
  EXPECT_TRUE(loose.callPossible);
  EXPECT_TRUE(loose.dependsOnReply);
  EXPECT_EQ(loose.replyBytes, DEFAULT_REPLY_BYTES);
  CostOptions hinted;
  hinted.maxReplyBytes = 200;
  CostBound tight = costBound(program, json("{}"), hinted);
  EXPECT_LT(tight.total.steps, loose.total.steps);
  EXPECT_LT(tight.afterCall.steps, tight.total.steps + 1);
  // Sound at the hint: a reply of at most 200 bytes.
  Value reply = json(R"({"t":["a","bb","ccc","dddd","eeeee","ffffff","ggggggg"]})");
  ASSERT_LE(base::toJson(reply).size(), 200u);
  within(program, json("{}"), plainReply(reply), hinted, source);
}

TEST(CostBound, AFailureBeforeTheEndStopsTheBound) {
  const std::string source = std::string(testing::HEADER) +
                             "kestusky fails {\n use tools\n input n: Int = 9007199254740991\n"
                             " derive a: Int = n + 1\n"
                             " derive b: Int[] = [1, 2, 3] |> each(sq)\n"
                             " output b\n}\n";
  compiler::ProgramPtr program = compile(source);
  // No reply is needed, since the program never calls ask. Its first derive adds 1 to the largest
  // Int and overflows.
  Checked c = within(program, json("{}"), std::nullopt, CostOptions{}, source);
  EXPECT_TRUE(c.bound.surelyFails);
  // Equality, not just a bound: everything up to the failing addition is known in advance. A
  // failed run leaves no receipt to count, and derives[1], which is b, is never reached.
  EXPECT_EQ(c.bound.total.steps, c.run.steps);
  EXPECT_EQ(c.bound.total.outputBytes, 0);
  EXPECT_FALSE(c.bound.derives[1].reached);
}

TEST(CostBound, ListsMayHoldMoreMembersThanARecord) {
  // 3000 records of three members each: more members than one Record may
  // hold, fine for a list. The reply's list is built the same way.
  std::string many = "[";
  // Record i is {"k":[i,1]}. Two Ints pass `wide`, which wants more than one, so all 3000 go
  // through the filter.
  for (int i = 0; i < 3000; ++i)
    many += std::string(i ? "," : "") + "{\"k\":[" + std::to_string(i) + ",1]}";
  many += "]";
  const std::string source = std::string(testing::HEADER) +
                             "fn wide(r: Record) -> Truth { return len(readInts(r, \"k\")) > 1 }\n"
                             "fn keep(r: Record) -> Record { return r }\n"
                             "kestusky many {\n use tools\n input rs: Record[]\n"
                             " derive q: Record = ask({q: 1})\n"
                             " derive all: Record[] = rs |> filter(wide) |> each(keep)\n"
                             " derive mixed: Record[] = [q, q] |> concat(all) |> filter(wide)\n"
                             " output mixed\n}\n";
  compiler::ProgramPtr program = compile(source);
  Value inputs = json("{\"rs\":" + many + "}");
  CostOptions options;
  // Raised to the largest Int so that the step budget does not end this long run.
  options.budget.maxSteps = 9007199254740991;
  // The reply's k has three Ints, so both copies of q pass `wide` too and `mixed` ends with 3002
  // records.
  Checked c = within(program, inputs, plainReply(json(R"({"k":[1,2,3]})")), options, source);
  EXPECT_TRUE(c.run.ok) << c.run.code;
  // derives[1] is `all`, which reads only the inputs; the reply first matters in `mixed`.
  EXPECT_TRUE(c.bound.derives[1].exact);
}

// The default N is what the largest reply frame decodes to; frames of other
// values filled to the limit decode to less.
TEST(CostBound, TheDefaultReplySizeIsTheLargestAFrameCarries) {
  const std::string head =
      R"({"format":"kestu-native-project-tools-ipc-v1","sequence":1,"kind":"tool.result",)"
      R"("returnForm":"plain-value","value":)";
  auto frameOf = [&](const std::string& open, const std::string& item, const std::string& sep,
                     const std::string& close) {
    std::string body = open;
    for (bool first = true;
         head.size() + body.size() + item.size() + sep.size() + close.size() + 1 <=
         wire::FRAME_LIMIT;
         first = false)
      body += (first ? "" : sep) + item;
    return head + body + close + "}";
  };
  const std::string textOpen = R"({"tag":"record","entries":[["",{"tag":"text","value":")";
  std::string text = head + textOpen;
  text += std::string(wire::FRAME_LIMIT - text.size() - 6, 'x') + R"("}]]}})";
  ASSERT_EQ(text.size(), wire::FRAME_LIMIT);
  std::optional<AdapterReply> largest = tools::replyFromFrame(text);
  ASSERT_TRUE(largest);
  EXPECT_EQ(replyBytes(std::get<Value>(*largest)), DEFAULT_REPLY_BYTES);
  // The room the bound gives value trees, and the least tree of each kind,
  // against the broker's frames.
  EXPECT_EQ(tools::plainResultReply(1, json("{}")).size(),
            static_cast<std::size_t>(wire::FRAME_LIMIT - cost::FRAME_TREE_BYTES) +
                base::toJson(tools::jsonTree(json("{}"))).size());
  const std::pair<const char*, const char16_t*> LEAST[] = {
      {"0", u"Int"},      {"0", u"Float"},   {"\"\"", u"Text"},  {"[]", u"Int[]"},
      {"null", u"Truth"}, {"null", u"Int?"}, {"null", u"Record"}};
  for (const auto& [least, type] : LEAST)
    EXPECT_EQ(base::toJson(tools::jsonTree(json(least))).size(),
              static_cast<std::size_t>(cost::leastTreeBytes(type)))
        << least;
  const std::string others[][4] = {
      {R"({"tag":"record","entries":[["",{"tag":"array","items":[)",
       R"({"tag":"number","bits":"c3d2b4d5c4b3a2f1"})", ",", "]}]]}"},
      {R"({"tag":"record","entries":[["",{"tag":"array","items":[)", R"({"tag":"null"})", ",",
       "]}]]}"},
      {R"({"tag":"record","entries":[)", R"(["",{"tag":"null"}])", ",", "]}"},
      {R"({"tag":"record","entries":[["",{"tag":"array","items":[)",
       "{\"tag\":\"text\",\"value\":\"\\u0001\\u0001\\u0001\"}", ",", "]}]]}"},
  };
  for (const auto& [open, item, sep, close] : others) {
    std::string frame = frameOf(open, item, sep, close);
    // Duplicate keys are refused: number the record's entries instead.
    if (item.front() == '[') {
      std::string numbered = head + open;
      for (int i = 0; head.size() + numbered.size() + 40 < wire::FRAME_LIMIT; ++i)
        numbered +=
            (i ? "," : "") + std::string(R"([")") + std::to_string(i) + R"(",{"tag":"null"}])";
      frame = numbered + close + "}";
    }
    ASSERT_LE(frame.size(), wire::FRAME_LIMIT);
    std::optional<AdapterReply> reply = tools::replyFromFrame(frame);
    ASSERT_TRUE(reply) << item;
    EXPECT_LT(replyBytes(std::get<Value>(*reply)), DEFAULT_REPLY_BYTES) << item;
  }
}

// ---------------------------------------------------------------------------
// Replies and inputs that make values larger than their sources: number texts
// of the longest form, texts written with six-byte escapes, keys taken from
// the source, null or "unknown" turned into the unknown marker, numbers the
// tool writes shorter than the runner does. The reply's size is the hint.

struct GrowthCase {
  std::string name;
  std::string decls;   // declarations before the block
  std::string body;    // the block's inputs, derives and outputs
  std::string inputs;  // JSON record of inputs
  std::string reply;   // JSON record the tool answers with
};

std::string repeated(const std::string& piece, int n, const std::string& sep = "") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? sep : "") + piece;
  return out;
}

TEST(CostBound, HoldsWhereAValueGrowsBeyondItsSource) {
  const std::string tiny = "-0.0000012345678901234567";
  const std::string floats = repeated("(readFloat(r, \"x\") * 1.0)", 20, ", ");
  const std::string texts = repeated("(readFloat(r, \"x\") |> toText())", 20, ", ");
  const std::string longKey = std::string(2501, 'k');
  const GrowthCase CASES[] = {
      {"the longest number text, from arithmetic", "",
       "derive r: Record = ask({q: 1})\n derive fs: Float[] = [" + floats + "]\n output fs", "{}",
       "{\"x\":" + tiny + "}"},
      {"the longest number text, as text", "",
       "derive r: Record = ask({q: 1})\n derive ts: Text[] = [" + texts +
           "] |> each(shout)\n output ts",
       "{}", "{\"x\":" + tiny + "}"},
      {"join of control characters", "",
       "input s: Text\n derive r: Record = ask({q: 1})\n derive j: Text = choose(readInt(r, \"k\") "
       "> "
       "2, [s, s, s, s], [s], [s]) |> join(\"\")\n output j",
       "{\"s\":\"" + repeated("\\u0001", 60) + "\"}", "{\"k\":4}"},
      {"join of lone surrogates", "",
       "input s: Text\n derive r: Record = ask({q: 1})\n derive j: Text = choose(readInt(r, \"k\") "
       "> "
       "2, [s, s, s, s], [s], [s]) |> join(\"\")\n output j",
       "{\"s\":\"" + repeated("\\ud800", 60) + "\"}", "{\"k\":4}"},
      {"a checkFields report naming a key from the source", "",
       "derive r: Record = ask({q: 1})\n derive c: Record = r |> checkFields({\"" + longKey +
           "\": \"Int\"})\n derive j: Text = c |> toJson()\n derive n: Int = [j, j] |> "
           "each(keyOf) |> sum()\n output c\n output n",
       "{}", "{}"},
      {"readTruths of nulls", "",
       "derive r: Record = ask({q: 1})\n derive ts: Truth[] = readTruths(r, \"t\")\n output ts",
       "{}", "{\"t\":[" + repeated("null", 300, ",") + "]}"},
      {"readTruths of \"unknown\"", "",
       "derive r: Record = ask({q: 1})\n derive ts: Truth[] = readTruths(r, \"t\")\n output ts",
       "{}", "{\"t\":[" + repeated("\"unknown\"", 300, ",") + "]}"},
      {"a Truth[] field of a schema", "schema Flags { t: Truth[] }\n",
       "derive r: Record = ask({q: 1})\n derive ts: Truth[] = r |> asSchema(Flags) |> "
       "field(\"t\")\n output ts",
       "{}", "{\"t\":[" + repeated("null", 300, ",") + "]}"},
      {"numbers the tool writes short", "",
       "derive r: Record = ask({q: 1})\n derive fs: Float[] = readFloats(r, \"xs\") |> map(* "
       "1.0)\n output fs",
       "{}", "{\"xs\":[" + repeated("1e20", 100, ",") + "]}"},
  };
  for (const GrowthCase& gc : CASES) {
    const std::string source = std::string(testing::HEADER) +
                               "fn keyOf(t: Text) -> Int { return len(t) }\n" + gc.decls +
                               "kestusky grows {\n use tools\n " + gc.body + "\n}\n";
    compiler::ProgramPtr program;
    try {
      program = compile(source);
    } catch (const std::exception& e) {
      ADD_FAILURE() << gc.name << ": " << e.what();
      continue;
    }
    const AdapterReply reply = plainReply(json(gc.reply));
    CostOptions options;
    options.budget = tools::runnerBudget();
    options.maxReportedTokens = 0;  // as the runner's tool replies report
    options.maxReplyBytes = replyBytes(std::get<Value>(reply));
    // N is the reply's size as the runner holds it, not as the tool wrote it.
    EXPECT_GE(*options.maxReplyBytes, static_cast<std::int64_t>(gc.reply.size())) << gc.name;
    Checked c = within(program, json(gc.inputs), reply, options, gc.name + "\n" + source);
    EXPECT_TRUE(c.run.ok) << gc.name << ": " << c.run.code;
  }
}

// The bound as a curve of the reply's size names how the steps grow with the
// reply and which derive makes them grow.
TEST(CostBound, TheCurveNamesTheGrowthAndItsDerive) {
  struct GrowthOf {
    const char* body;
    const char* growth;
    const char16_t* derive;
  };
  const GrowthOf CASES[] = {
      {"derive r: Record = ask({q: 1})\n derive n: Int = 2 + 3\n output n", "constant", u""},
      {"derive r: Record = ask({q: 1})\n derive s: Int = readInts(r, \"xs\") |> sum()\n output s",
       "linear", u"s"},
      {"derive r: Record = ask({q: 1})\n derive xs: Int[] = readInts(r, \"xs\") |> sortBy(sq)\n"
       " output xs",
       "n log n", u"xs"},
      // Text keys from the reply: every comparison may scan a key as long as
      // the reply.
      {"derive r: Record = ask({q: 1})\n derive n: Int = 1\n derive ts: Text[] = readTexts(r, "
       "\"t\") |> sortBy(shout)\n output ts",
       "quadratic", u"ts"},
  };
  for (const GrowthOf& gc : CASES) {
    const std::string source =
        std::string(testing::HEADER) + "kestusky curve {\n use tools\n " + gc.body + "\n}\n";
    CostOptions options;
    options.budget = tools::runnerBudget();
    const CostCurve curve = costCurve(compile(source), json("{}"), options);
    ASSERT_EQ(curve.points.size(), std::size(CURVE_SIZES));
    EXPECT_EQ(curve.growth, gc.growth) << gc.body;
    EXPECT_EQ(curve.growthDerive, gc.derive) << gc.body;
    for (std::size_t i = 1; i < curve.points.size(); ++i) {
      EXPECT_GT(curve.points[i].replyBytes, curve.points[i - 1].replyBytes);
      EXPECT_GE(curve.points[i].total.steps, curve.points[i - 1].total.steps) << gc.body;
    }
    EXPECT_EQ(curve.points.back().replyBytes, DEFAULT_REPLY_BYTES);
  }
}

// ---------------------------------------------------------------------------
// Every end-to-end case and every example.

std::map<std::string, std::string> readCase(const fs::path& file) {
  std::map<std::string, std::string> fields;
  std::istringstream in(readFile(file));
  std::string line;
  // Each line is "key: value", split at the first colon followed by a space, so a JSON value may
  // contain more of them. Blank lines, # lines and lines without a separator are skipped; a
  // repeated key keeps its last value.
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    fields[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return fields;
}

fs::path projectDir(const std::string& name) {
  // rfind from position 0 tests for a prefix. Other names are looked up among the test projects
  // first, so a project there hides an example of the same name.
  if (name.rfind("examples/", 0) == 0) return SOURCE_DIR / name;
  if (fs::exists(SOURCE_DIR / "tests/e2e/projects" / name))
    return SOURCE_DIR / "tests/e2e/projects" / name;
  return SOURCE_DIR / "examples" / name;
}

TEST(CostBound, HoldsOnEveryEndToEndCase) {
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(SOURCE_DIR / "tests/e2e/cases")) {
    auto fields = readCase(entry.path());
    // Cases with no project, or with one of these fields, describe something this loop does not
    // rebuild, so they are passed over.
    if (!fields.count("project") || fields.count("request") || fields.count("bad-digest") ||
        fields.count("append-hex") || fields.count("reply-hex"))
      continue;
    compiler::ProgramPtr program;
    Value inputs;
    Budget budget;
    try {
      program = tools::compileProjectDir(projectDir(fields["project"]),
                                         fields.count("entry") ? fields["entry"] : "main.kestu");
      inputs = tools::inputsFromTrees(json(fields.count("inputs") ? fields["inputs"] : "[]"));
      budget = tools::runnerBudget(fields.count("budget") ? json(fields["budget"]) : Value());
      // Called for its exception only; the copy is dropped. Inputs the program refuses land in the
      // catch and the case is skipped.
      inputCopy(program, inputs);
    } catch (...) {
      continue;  // refused before the run: nothing runs, nothing to bound
    }
    // Stays empty when the case gives no reply. If both fields are present, reply-record wins
    // because it is read last.
    std::optional<AdapterReply> reply;
    if (fields.count("reply")) reply = tools::replyFromFrame(fields["reply"]);
    if (fields.count("reply-record"))
      reply = plainReply(json(readFile(SOURCE_DIR / fields["reply-record"])));
    CostOptions options;
    options.budget = budget;
    within(program, inputs, reply, options, "case " + entry.path().filename().string());
    ++checked;
  }
  // Guards against an empty loop: if the skips or the catch above swallowed nearly all cases, the
  // test would otherwise pass with nothing checked.
  EXPECT_GT(checked, 10);
}

TEST(CostBound, HoldsOnEveryExampleWithItsReplyAndOthers) {
  for (const auto& entry : fs::directory_iterator(SOURCE_DIR / "examples")) {
    if (!entry.is_directory()) continue;
    compiler::ProgramPtr program = tools::compileProjectDir(entry.path());
    const std::string what = "example " + entry.path().filename().string();
    // Every example directory needs a tool-reply.json, and its program has to run with no inputs
    // given.
    Value recorded = json(readFile(entry.path() / "tool-reply.json"));
    CostOptions options;
    options.budget = tools::runnerBudget();
    // Three replies against one set of options: the recorded one, an empty record and none at all.
    // The bound must cover each, as it is not told which will come.
    within(program, json("{}"), plainReply(recorded), options, what);
    within(program, json("{}"), plainReply(json("{}")), options, what + " (empty reply)");
    within(program, json("{}"), std::nullopt, options, what + " (failed call)");
    // With the reply's own size as the hint the bound still holds.
    options.maxReplyBytes = static_cast<std::int64_t>(base::toJson(recorded).size());
    Checked hinted = within(program, json("{}"), plainReply(recorded), options, what + " (hint)");
    // Requires every example to call the tool; one that never does would fail here.
    EXPECT_TRUE(hinted.bound.dependsOnReply) << what;
  }
}

// ---------------------------------------------------------------------------
// Seeded random programs (cost_programs.h).

constexpr std::uint32_t SEEDS = 2000;

TEST(CostBound, HoldsOnSeededRandomPrograms) {
  int compiled = 0;
  for (std::uint32_t seed = 1; seed <= SEEDS; ++seed) {
    testing::Generator g(seed);
    const bool withCall = seed % 3 != 0;
    const std::string source = g.program(withCall);
    compiler::ProgramPtr program;
    try {
      program = compile(source);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "seed " << seed << " made a program that does not compile: " << e.what()
                    << "\n"
                    << source;
      continue;
    }
    ++compiled;
    Value reply = g.reply();
    if (!fitsFrame(reply)) continue;
    const std::string what = "seed " + std::to_string(seed) + "\n" + source;
    CostOptions options;
    options.budget = tools::runnerBudget();
    within(program, json("{}"), plainReply(reply), options, what);
    options.maxReplyBytes = static_cast<std::int64_t>(base::toJson(reply).size());
    within(program, json("{}"), plainReply(reply), options, what + "\n(reply size as hint)");
  }
  EXPECT_EQ(compiled, static_cast<int>(SEEDS));
}

// The programs of the wide generator against replies they can receive but
// their own reply never shows (Generator::variedReply), the reply failing or
// of another type, each with its size as the hint and with none; and budgets
// at and just below the bound. A counterexample names the seed, the program,
// the reply and both figures.
constexpr std::uint32_t VARIED_SEEDS = 150;

TEST(CostBound, HoldsForRepliesTheProgramDidNotShow) {
  for (std::uint32_t seed = 1; seed <= VARIED_SEEDS; ++seed) {
    testing::Generator g(seed, true);
    const std::string source = g.program(true);
    compiler::ProgramPtr program;
    try {
      program = compile(source);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "seed " << seed << " does not compile: " << e.what() << "\n" << source;
      continue;
    }
    std::vector<std::optional<AdapterReply>> replies;
    replies.push_back(plainReply(g.reply()));
    for (int kind = 0; kind < testing::Generator::VARIED_REPLIES; ++kind) {
      const Value varied = g.variedReply(kind);
      if (fitsFrame(varied)) replies.push_back(plainReply(varied));
    }
    replies.push_back(std::nullopt);                   // the call fails
    replies.push_back(plainReply(json("[1, 2, 3]")));  // not a record
    for (const std::optional<AdapterReply>& reply : replies) {
      const Value* value = reply ? std::get_if<Value>(&*reply) : nullptr;
      const std::string what = "seed " + std::to_string(seed) + "\n" + source + "\nreply: " +
                               (value ? base::toJson(*value).substr(0, 2000) : "(failed)");
      CostOptions options;
      options.budget = tools::runnerBudget();
      Checked loose = within(program, json("{}"), reply, options, what);
      if (value) {
        options.maxReplyBytes = replyBytes(*value);
        within(program, json("{}"), reply, options, what + "\n(reply size as hint)");
      }
      // At the bound the run cannot run out; just below it the bound for
      // that budget still holds.
      const CostBound& b = loose.bound;
      if (b.total.steps < 2 || b.total.steps > options.budget.maxSteps) continue;
      CostOptions at = options;
      at.budget.maxSteps = b.total.steps;
      at.budget.maxOutputBytes = std::max<std::int64_t>(b.total.outputBytes, 1);
      Checked c = within(program, json("{}"), reply, at, what + "\n(budget at the bound)");
      EXPECT_NE(c.run.code, "STEP_BUDGET") << what;
      EXPECT_NE(c.run.code, "OUTPUT_BUDGET") << what;
      at.budget.maxSteps = b.total.steps - 1;
      within(program, json("{}"), reply, at, what + "\n(budget below the bound)");
    }
  }
}

// A reply that no frame carries (from an adapter in process) is bounded by
// N alone: its lists may hold more items than a frame has room for.
TEST(CostBound, WithoutTheFrameOnlyTheSizeBoundsTheReply) {
  const std::string source =
      std::string(testing::HEADER) +
      "kestusky unframed {\n use tools\n derive r: Record = ask({q: 1})\n"
      " derive s: Int = readInts(r, \"xs\") |> each(inc) |> sum()\n output s\n}\n";
  compiler::ProgramPtr program = compile(source);
  const Value reply = json("{\"xs\":[" + repeated("1", 3000, ",") + "]}");
  ASSERT_FALSE(fitsFrame(reply));
  CostOptions options;
  options.budget = tools::runnerBudget();
  options.maxReplyBytes = replyBytes(reply);
  const CostBound framed = costBound(program, json("{}"), options);
  options.replyThroughFrame = false;
  Checked c = within(program, json("{}"), plainReply(reply), options, source);
  EXPECT_TRUE(c.run.ok) << c.run.code;
  // Through a frame, 3000 numbers do not fit: the framed bound is lower.
  EXPECT_LT(framed.total.steps, c.run.steps);
}

// With a reply example, the bound holds for every reply of its shape (lists
// and texts up to the scale, numbers any value): the example itself and
// others drawn like it, at the scales 1 and 4.
TEST(CostBound, HoldsForEveryReplyOfTheExamplesShape) {
  for (std::uint32_t seed = 1; seed <= VARIED_SEEDS; ++seed) {
    testing::Generator g(seed, true);
    const std::string source = g.program(true);
    compiler::ProgramPtr program = compile(source);
    const Value example = g.reply();
    for (double scale : {1.0, 4.0}) {
      CostOptions options;
      options.budget = tools::runnerBudget();
      options.replyExample = example;
      options.replyScale = scale;
      const std::string what = "seed " + std::to_string(seed) + " scale " + std::to_string(scale) +
                               "\n" + source + "\nexample: " + base::toJson(example);
      within(program, json("{}"), plainReply(example), options, what);
      for (int i = 0; i < 4; ++i) {
        const Value reply = g.sameShape(example, scale);
        if (!fitsFrame(reply)) continue;  // no frame carries it
        within(program, json("{}"), plainReply(reply), options,
               what + "\nreply: " + base::toJson(reply).substr(0, 2000));
      }
    }
  }
}

// `kestu check DIR --cost` itself is tested with the command line, in
// tests/cli/cli_cases_test.cpp.

}  // namespace
}  // namespace kestu::runtime
