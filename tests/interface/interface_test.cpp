// The reply contract found from compiled programs: which fields of the reply,
// at which place and of which type, a program needs, followed through
// functions, stages, literals and Results; and where it cannot see. The
// inputs and outputs schemas are checked against real values with a JSON
// Schema validator in the Node tests.
#include "interface/interface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "diagnostics/diagnostics.h"

namespace kestu::tools {
namespace {

using base::Value;

// Kestu declarations that compile() puts in front of each program under test. ask makes the tool
// call whose reply is followed; score, flagged, name and next receive records from the reply as
// callbacks or through direct calls; wrap puts a record into the Result R, which opened and zero
// handle in a match. The cases use these names in their text and expect the field names read here
// ("score", "flag", "next", "n"), so a change here changes the expected places too.
const char* PRELUDE = R"(
effect fn ask(q: Record) -> Record { return tools.call(q) }
fn score(e: Record) -> Float { return readFloat(e, "score") }
fn flagged(e: Record) -> Truth { return hasField(e, "flag") }
fn next(s: Record, i: Int) -> Record { return readRecord(s, "next") }
fn name(e: Record) -> Text { return readText(e, "name") }
schema S { id: Text, tags: Text[] }
result R: Record
fn wrap(x: Record) -> R { return x |> ok(R) }
fn opened(x: Record) -> Int { return readInt(x, "n") }
fn zero(t: Text) -> Int { return 0 }
)";

// Builds one program around `derives`, which start from r, the tool's reply, and may use the input
// key as a field name known only at run time. Only done is output and it depends on none of them,
// so the cases also show that the contract covers reads no output needs.
compiler::ProgramPtr compile(const std::string& derives) {
  std::string source = std::string(PRELUDE) +
                       "kestusky t {\n use tools\n input key: Text = \"k\"\n"
                       " derive r: Record = ask({q: 1})\n" +
                       derives + " derive done: Int = 1\n output done\n}\n";
  CheckResult checked = checkProject({{"main.kestu", source}}, "main.kestu");
  // Adds a failure without stopping; the caller has to check the returned program for null before
  // using it.
  if (checked.diagnostic) ADD_FAILURE() << checked.diagnostic->message << "\n" << derives;
  return checked.program;
}

// The schema at a place written "items[].score" (empty: the reply itself);
// null when the contract has nothing there. `required`: whether the last
// field is required (an item always is).
const Value* schemaAt(const Value& schema, const std::string& place, bool* required = nullptr) {
  // For "items[].score" the walk takes the property items (pos 5), then the list's item schema
  // (pos 7), skips the dot and takes the property score (pos 13, the end). An empty place skips
  // the loop, returns the root and leaves `required` untouched.
  const Value* at = &schema;
  std::size_t pos = 0;
  while (pos < place.size()) {
    if (place.compare(pos, 2, "[]") == 0) {
      at = at->asMap().find(u"items");
      if (required) *required = true;  // every item of the list
      pos += 2;
    } else {
      // The dot has to be passed before the search below, which would otherwise stop at it and
      // give an empty key.
      if (place[pos] == '.') ++pos;
      std::size_t end = place.find_first_of(".[", pos);
      if (end == std::string::npos) end = place.size();
      std::u16string key = base::fromUtf8(place.substr(pos, end - pos));
      const Value* props = at->asMap().find(u"properties");
      if (required) {
        // Whether a field is required is stated by the object that holds it, so this is read
        // before `at` moves down to the field. Each step overwrites the flag, which leaves the
        // answer for the last one.
        const Value* req = at->asMap().find(u"required");
        *required = false;
        if (req)
          for (const auto& k : req->asList()) *required = *required || k.asText() == key;
      }
      at = props ? props->asMap().find(key) : nullptr;
      pos = end;
    }
    // Ends the walk before the next step would dereference a null `at`, whether items, properties
    // or the key itself was absent.
    if (!at) return nullptr;
  }
  return at;
}

// A plain type comes back as JSON text, so its quotes are part of the result: "\"integer\"", not
// "integer". The order matters: a schema with both a type and an allOf or anyOf reports the type.
std::string typeAt(const Value& s) {
  if (const Value* t = s.asMap().find(u"type")) return base::toJson(*t);
  if (s.asMap().find(u"allOf")) return "allOf";
  if (s.asMap().find(u"anyOf")) return "anyOf";
  return "";
}

struct Place {
  std::string place;
  std::string type;  // the schema's "type" as JSON, "allOf", "anyOf", or "" for any value
  bool required;
};

// One program and what its contract must show. The places need not be complete: the choose case
// also reads "a" in its condition and doesn't list it. The unseen list, in contrast, must match
// exactly.
struct Case {
  const char* what;
  std::string derives;
  std::vector<Place> places;
  std::vector<std::string> absent;  // places the contract must not claim
  std::vector<std::string> unseen;  // the contract's partial places, in order
};

TEST(ReplyContract, FollowsTheReplyThroughTheProgram) {
  const std::vector<Case> cases = {
      {"a read of the reply",
       " derive a: Int = readInt(r, \"a\")\n",
       {{"a", "\"integer\"", true}},
       {},
       {}},
      {"hasField and checkFields look, they do not require",
       " derive b: Truth = hasField(r, \"b\")\n"
       " derive c: Record = r |> checkFields({c: \"Text[]\"})\n",
       {{"b", "", false}, {"c", "\"array\"", false}, {"c[]", "\"string\"", true}},
       {},
       {}},
      {"items through filter and each callbacks",
       " derive xs: Float[] = readRecords(r, \"items\") |> filter(flagged) |> each(score)\n",
       {{"items", "\"array\"", true},
        {"items[]", "\"object\"", true},
        {"items[].score", "\"number\"", true},
        {"items[].flag", "", false}},
       {},
       {}},
      {"a record literal carries the reply without making its key a field",
       " derive w: Record = {inner: r}\n"
       " derive x: Int = readInt(readRecord(w, \"inner\"), \"x\")\n",
       {{"x", "\"integer\"", true}},
       {"inner"},
       {}},
      {"choose, at and a function reached from two places",
       " derive first: Record = choose(readInt(r, \"a\") > 0, readRecords(r, \"xs\") |> at(0), "
       "readRecord(r, \"y\"), readRecord(r, \"y\"))\n"
       " derive n: Text = name(first)\n",
       {{"xs[].name", "\"string\"", true}, {"y.name", "\"string\"", true}},
       {"name"},
       {}},
      {"a schema requires all its fields",
       " derive id: Text = r |> asSchema(S) |> field(\"id\")\n",
       {{"id", "\"string\"", true}, {"tags", "\"array\"", true}, {"tags[]", "\"string\"", true}},
       {},
       {}},
      {"a Result's payload reaches its handler",
       " derive n: Int = wrap(readRecord(r, \"box\")) |> match(opened, zero)\n",
       {{"box.n", "\"integer\"", true}},
       {"n"},
       {}},
      {"two reads of one field at different types",
       " derive m: Int = readInt(r, \"m\")\n derive t: Text = readText(r, \"m\")\n",
       {{"m", "allOf", true}},
       {},
       {}},
      {"a Truth field", " derive v: Truth = readTruth(r, \"v\")\n", {{"v", "anyOf", true}}, {}, {}},
      {"a field read through a computed name",
       " derive t: Text = readText(r, key)\n",
       {},
       {},
       {"the reply: a field read through a computed name"}},
      {"a record changed with withField is no longer followed",
       " derive z: Record = r |> withField(\"a\", {b: 1})\n"
       " derive b: Int = readInt(z, \"b\")\n",
       {},
       {"b"},
       {"the reply: a record changed with withField"}},
      {"a walk ever deeper through repeat is cut short",
       " derive deep: Record = 3 |> repeat(next, r)\n",
       {{"next", "\"object\"", true}, {"next.next", "\"object\"", true}},
       {},
       {"next.next.next.next: a record carried through fold or repeat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    compiler::ProgramPtr program = compile(c.derives);
    // A null program ends the whole test here, so the cases after it do not run.
    ASSERT_TRUE(program);
    ReplyContract contract = replyContract(*program);
    const Value& schema = contract.schema;
    EXPECT_EQ(typeAt(schema), "\"object\"");
    for (const Place& p : c.places) {
      SCOPED_TRACE(p.place);
      bool required = false;
      const Value* at = schemaAt(schema, p.place, &required);
      ASSERT_NE(at, nullptr) << base::toJson(schema);
      EXPECT_EQ(typeAt(*at), p.type);
      EXPECT_EQ(required, p.required);
    }
    for (const std::string& place : c.absent)
      EXPECT_EQ(schemaAt(schema, place), nullptr) << place << " in " << base::toJson(schema);
    // An empty list in the case is a check as well: the contract must then report no place it lost
    // track of.
    EXPECT_EQ(contract.unseen, c.unseen);
    for (const std::string& u : c.unseen) {
      // The text before the colon is the place, and "the reply" stands for the root, which
      // schemaAt writes as an empty string. "next.next.next.next: a record carried..." thus walks
      // four properties down.
      const Value* at =
          schemaAt(schema, u.substr(0, u.find(':')) == "the reply" ? "" : u.substr(0, u.find(':')));
      ASSERT_NE(at, nullptr);
      EXPECT_NE(at->asMap().find(u"description"), nullptr) << "the partial place is marked";
    }
  }
}

// With no tool call there is no read to record: the schema is still an object, but has no
// properties key at all, rather than an empty one.
TEST(ReplyContract, NoToolCallNeedsNothingButARecord) {
  CheckResult checked = checkProject(
      {{"main.kestu", "kestusky t {\n input a: Int = 1\n derive b: Int = a + 1\n output b\n}\n"}},
      "main.kestu");
  ASSERT_TRUE(checked.program);
  ReplyContract contract = replyContract(*checked.program);
  EXPECT_EQ(typeAt(contract.schema), "\"object\"");
  EXPECT_EQ(contract.schema.asMap().find(u"properties"), nullptr);
  EXPECT_TRUE(contract.unseen.empty());
}

// The cases fix the edges: lines are trimmed and joined by one space, a blank comment line ends
// the paragraph unless nothing has come before it, and a comment after code doesn't count, which
// gives an empty string.
TEST(Interface, LeadingCommentIsTheFirstParagraph) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"// Release notes: fetch\n// and group.\nimport {}", "Release notes: fetch and group."},
      {"  //   indented  \r\n//second\n", "indented second"},
      {"// first\n//\n// second paragraph\n", "first"},
      {"//\n// after a blank comment line\nkestusky", "after a blank comment line"},
      {"kestusky t {}\n// not leading\n", ""},
      {"", ""},
  };
  for (const auto& [source, want] : cases) EXPECT_EQ(leadingComment(source), want) << source;
}

}  // namespace
}  // namespace kestu::tools
