// Mistakes authors bring from JavaScript, TypeScript, Python and Rust, made
// in copies of the examples, through the real `kestu`: each case checks the
// help line `kestu check --json` gives, and for a definite fix that `kestu
// fix` turns the broken project into one that compiles and answers exactly
// the outputs of the original (a suggested fix: that `kestu fix --suggested`
// makes it compile). The coverage of help lines and fixes over every
// one-word deletion of the examples is reported by bench/fix_coverage.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/value.h"
#include "broker/broker.h"
#include "kestu_process.h"

namespace kestu::tools {
namespace {

namespace fs = std::filesystem;
using base::Value;

// The examples are read from the source tree, so these tests need the checkout they were built
// from.
const std::string SOURCE = KESTU_SOURCE_DIR;

// Sets how far a case is followed. Definite needs a plain `kestu fix` to restore the outputs,
// Suggested needs a fix that is offered but not marked definite, and HelpOnly asks just that no
// fix is marked definite, so a suggested one may still be present.
enum class Fixed { Definite, Suggested, HelpOnly };

// One mistake: in a copy of `example`, the first occurrence of `from` in `file` becomes `to`. The
// rows of HABITS fill the members by position.
struct Habit {
  std::string name;
  std::string example;
  std::string file;
  // When the same words occur earlier in the file, `from` has to carry enough context to reach the
  // right place, as `derive count: Int = len` does.
  std::string from;  // text of the example, replaced once
  std::string to;
  // Matched as a substring, so a row can pin the telling words and leave the rest of the sentence
  // free to change.
  std::string help;  // a part of the help line
  Fixed fixed;
};

// Found by GoogleTest through argument-dependent lookup; without it a failing case would be
// printed as raw bytes.
void PrintTo(const Habit& h, std::ostream* os) { *os << h.name; }

using testing::kestu;

// A file that cannot be opened reads as an empty string. In HabitCase that shows up as the search
// for `from` failing.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mistake and its repair are written into this copy, so the example in the source tree stays
// as it is. The name carries the process id and the case, which keeps parallel runs apart.
fs::path copyExample(const std::string& example, const std::string& name) {
  fs::path dir =
      fs::temp_directory_path() / ("kestu-habit-" + std::to_string(getpid()) + "-" + name);
  // fs::copy without an overwrite option reports an error for files that already exist, so remains
  // of an earlier run have to go first.
  fs::remove_all(dir);
  fs::copy(fs::path(SOURCE) / "examples" / example, dir, fs::copy_options::recursive);
  return dir;
}

// Null stands for both a value that is not a map and a key that is absent, so callers can test one
// pointer. The result points into `v`, which must outlive it; that is why callers keep the parsed
// document in a variable.
const Value* member(const Value& v, const char16_t* key) {
  return v.isMap() ? v.asMap().find(key) : nullptr;
}

// The outputs of a run with the example's recorded reply, as JSON.
std::string outputs(const fs::path& dir) {
  // The reply file is taken from the same folder as the program. The copy and the original
  // therefore run on the same reply, and a difference in outputs comes from the source.
  BrokerResult r =
      kestu({"run", dir.string(), "--json", "--tool-reply", (dir / "tool-reply.json").string()});
  Value doc = base::parseJson(r.response);
  const Value* out = member(doc, u"outputs");
  // A run without outputs yields a text holding the whole response, so the comparison in HabitCase
  // fails with the reason in view instead of following a null pointer.
  return out ? base::toJson(*out) : "no outputs: " + r.response;
}

// Many cases share the same three examples, so each original is run once per process and its
// outputs are kept. It runs straight from the source tree, since `run` is only asked for its
// outputs here.
std::string originalOutputs(const std::string& example) {
  static std::map<std::string, std::string> cache;
  auto it = cache.find(example);
  if (it != cache.end()) return it->second;
  return cache[example] = outputs(fs::path(SOURCE) / "examples" / example);
}

class HabitCase : public ::testing::TestWithParam<Habit> {};

TEST_P(HabitCase, GetsItsHelpAndFix) {
  const Habit& h = GetParam();
  fs::path dir = copyExample(h.example, h.name);
  fs::path file = dir / h.file;
  std::string text = readAll(file);
  std::size_t at = text.find(h.from);
  // If an example is reworded, the row no longer breaks anything. Stopping here says so, where
  // going on would check a project without the mistake.
  ASSERT_NE(at, std::string::npos) << "the example no longer holds: " << h.from;
  text.replace(at, h.from.size(), h.to);
  // The temporary stream closes at the end of the statement, so the whole text is on disk before
  // `kestu check` starts.
  std::ofstream(file, std::ios::binary) << text;

  BrokerResult checked = kestu({"check", dir.string(), "--json"});
  Value doc = base::parseJson(checked.response);
  const Value* diagnostics = member(doc, u"diagnostics");
  // The order of the tests matters: the pointer is checked before it is followed, and the list
  // must hold an element before the first one is taken below. The ASSERT returns from the test at
  // once, so a failure leaves the folder behind.
  ASSERT_TRUE(diagnostics && diagnostics->isList() && !diagnostics->asList().empty())
      << checked.response;
  // Only the first diagnostic is looked at, so a row's mistake has to be the first thing the check
  // reports.
  const Value& d = diagnostics->asList()[0];
  std::string help = base::toUtf8(member(d, u"help")->asText());
  EXPECT_NE(help.find(h.help), std::string::npos) << "help: " << help;

  const Value* fixes = member(d, u"fixes");
  ASSERT_TRUE(fixes && fixes->isList());
  bool definite = false, any = !fixes->asList().empty();
  // One definite fix among several is enough. With an empty list `definite` and `any` both stay
  // false, which is what a HelpOnly case may have.
  for (const Value& fix : fixes->asList())
    definite = definite || member(fix, u"applicability")->asText() == u"definite";
  switch (h.fixed) {
    case Fixed::Definite: {
      ASSERT_TRUE(definite) << checked.response;
      // Run without --dry-run, so it rewrites the copy in place and the outputs below come from
      // the repaired files.
      BrokerResult fixed = kestu({"fix", dir.string()});
      EXPECT_EQ(fixed.exitStatus, 0) << fixed.stderrText;
      // The diff header must name the file the mistake was made in, which shows that the repair
      // changed that file.
      EXPECT_NE(fixed.response.find("--- a/" + h.file), std::string::npos) << fixed.response;
      // The outputs are compared and not the source, because a right repair need not restore the
      // original text. In true_input_default the extra input `verbose` stays in the program, and
      // the outputs must still be the same.
      EXPECT_EQ(outputs(dir), originalOutputs(h.example));
      break;
    }
    case Fixed::Suggested: {
      EXPECT_FALSE(definite) << checked.response;
      ASSERT_TRUE(any) << checked.response;
      // Without --suggested nothing this diagnostic carries is applied.
      BrokerResult plain = kestu({"fix", dir.string(), "--dry-run"});
      // Status 1 tells that a mistake would be left. As a dry run it also leaves the folder
      // broken, so the next command starts from the same text.
      EXPECT_EQ(plain.exitStatus, 1);
      // Only the exit status is checked, not the outputs: a suggested fix is a guess at the
      // intent, such as the fallback `|> orElse(0.0)` in optional_where_plain, and may give other
      // values than the original.
      BrokerResult fixed = kestu({"fix", dir.string(), "--suggested"});
      EXPECT_EQ(fixed.exitStatus, 0) << fixed.stderrText;
      break;
    }
    case Fixed::HelpOnly:
      // No `kestu fix` is run here; the case ends with the help line and the absence of a definite
      // fix.
      EXPECT_FALSE(definite) << checked.response;
      break;
  }
  fs::remove_all(dir);
}

// What `kestu fix` promises about the folder: a project that compiles is
// left alone, --dry-run writes nothing, only the changed file is replaced
// (a new file renamed over it, nothing left beside it), and the JSON form
// holds the new texts and what is left.
TEST(KestuFix, WritesOnlyWhatItChangesAndNeverAHalfFile) {
  // This project is built by hand and not copied from an example, so the exact text after the
  // repair can be written down below.
  fs::path dir = fs::temp_directory_path() / ("kestu-fix-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "lib");
  const std::string lib = "fn shout(w: Text) -> Text {\n  return w + \"!\"\n}\n";
  const std::string good =
      "import { shout } from \"./lib/words.kestu\";\n\neffect fn ask(request: Record) -> Record {\n"
      "  return tools.call(request)\n}\n\nkestusky p {\n  use tools\n  input w: Text = \"hi\"\n"
      "  derive reply: Record = ask({q: w})\n  derive loud: Text = shout(w)\n  output loud\n}\n";
  std::string broken = good;
  // The search includes the line end but only the 8 characters of `shout(w)` are replaced, so the
  // newline stays. The line becomes `derive loud: Text = w.length > 1 ? shout(w) : w`, which holds
  // two foreign habits, the property and the ternary.
  broken.replace(broken.find("shout(w)\n"), 8, "w.length > 1 ? shout(w) : w");
  std::ofstream(dir / "lib/words.kestu", std::ios::binary) << lib;
  std::ofstream(dir / "main.kestu", std::ios::binary) << good;
  // A file replaced by renaming another over it gets a different inode, even when the text is the
  // same. Equal inodes therefore show that a file was not replaced, which comparing contents could
  // not.
  auto inode = [](const fs::path& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  // Taken once both files exist, because the helper gives 0 for a missing file and two zeros would
  // compare equal.
  const auto libInode = inode(dir / "lib/words.kestu"), goodInode = inode(dir / "main.kestu");

  BrokerResult same = kestu({"fix", dir.string()});
  EXPECT_EQ(same.exitStatus, 0);
  // For a project that compiles there is no diff to print, so standard output stays empty.
  EXPECT_EQ(same.response, "");
  EXPECT_EQ(inode(dir / "main.kestu"), goodInode);

  std::ofstream(dir / "main.kestu", std::ios::binary | std::ios::trunc) << broken;
  BrokerResult dry = kestu({"fix", dir.string(), "--dry-run"});
  // Status 0 although nothing was written: the status tells whether the repair would leave a
  // mistake, not whether files changed. In the Suggested cases the same option gives 1.
  EXPECT_EQ(dry.exitStatus, 0) << dry.stderrText;
  // The leading plus marks an added diff line. The ternary's else value `w` appears twice, as the
  // third and the fourth argument of choose, and `w.length` has become `len(w)`.
  EXPECT_NE(dry.response.find("+  derive loud: Text = choose(len(w) > 1, shout(w), w, w)"),
            std::string::npos)
      << dry.response;
  EXPECT_EQ(readAll(dir / "main.kestu"), broken);

  BrokerResult json = kestu({"fix", dir.string(), "--json", "--dry-run"});
  Value doc = base::parseJson(json.response);
  EXPECT_TRUE(member(doc, u"ok")->asBoolean());
  const Value* changed = member(doc, u"changed");
  ASSERT_TRUE(changed && changed->isMap());
  // `changed` maps a path to the file's full new text, and lib/words.kestu must not be listed
  // because nothing in it was altered.
  EXPECT_EQ(changed->asMap().size(), 1u);
  // The expected text is the good program with one expression exchanged: all before `shout(w)`,
  // the new call with its newline, then the rest from 9 characters on, which skips the 8 of
  // `shout(w)` and the old newline.
  EXPECT_EQ(base::toUtf8(member(*changed, u"main.kestu")->asText()),
            good.substr(0, good.find("shout(w)\n")) + "choose(len(w) > 1, shout(w), w, w)\n" +
                good.substr(good.find("shout(w)\n") + 9));
  // Both habits sit in one expression and are repaired by a single fix, so one entry is expected
  // and not two.
  EXPECT_EQ(member(doc, u"applied")->asList().size(), 1u);
  EXPECT_TRUE(member(doc, u"diagnostics")->asList().empty());
  EXPECT_EQ(readAll(dir / "main.kestu"), broken);

  BrokerResult fixed = kestu({"fix", dir.string()});
  EXPECT_EQ(fixed.exitStatus, 0) << fixed.stderrText;
  // The written file must equal the text the JSON dry run announced, so the preview and the real
  // run agree. `changed` still points into `doc`, which is alive until the end of the test.
  EXPECT_EQ(readAll(dir / "main.kestu"), base::toUtf8(member(*changed, u"main.kestu")->asText()));
  // The imported file was read for the check but must not be rewritten, not even with the same
  // text.
  EXPECT_EQ(inode(dir / "lib/words.kestu"), libInode);
  std::size_t entries = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 2u);  // no temporary file left beside them

  // A mistake without a definite fix: nothing is written, and it is left.
  std::ofstream(dir / "main.kestu", std::ios::binary | std::ios::trunc)
      << good.substr(0, good.find("  output loud")) + "  output nothingLikeIt\n}\n";
  // The program is cut before its output line and given an output whose name resembles nothing
  // declared, so no definite fix can be found for it.
  BrokerResult left = kestu({"fix", dir.string(), "--json"});
  EXPECT_EQ(left.exitStatus, 1);
  Value rest = base::parseJson(left.response);
  EXPECT_FALSE(member(rest, u"ok")->asBoolean());
  // An ASSERT on the count, since the checks that follow make sense only if exactly this one
  // mistake is left over.
  ASSERT_EQ(member(rest, u"diagnostics")->asList().size(), 1u);
  EXPECT_TRUE(member(rest, u"changed")->asMap().empty());
  EXPECT_NE(readAll(dir / "main.kestu").find("output nothingLikeIt"), std::string::npos);
  fs::remove_all(dir);
}

// These constants stand before HABITS because globals of one source file are initialised in order
// and the rows copy them.
const std::string RB = "research-brief", ST = "support-triage", RN = "release-notes";
const std::string MAIN = "main.kestu";
// This must match the expression in the research-brief example letter for letter, as it is the
// `from` of the conditional cases and of none_for_unknown. If the example is reworded, they all
// stop at the search in HabitCase.
const std::string MEAN = "choose(count > 0, total / (count + 0.0), unknown, unknown)";

// Take length_property: the first `len(sources)` in the copied main.kestu becomes
// `sources.length`, the help must contain `len(sources)` in backquotes, and after `kestu fix` the
// outputs must equal the original's. lambda_capturing_an_input is HelpOnly because its function
// would need `limit`, which is not one of its parameters. use_left_out puts a newline in place of
// the removed words, so the lines below keep their numbers.
const Habit HABITS[] = {
    // Conditional expressions in every spelling, with the author's operands.
    {"ternary", RB, MAIN, MEAN, "count > 0 ? total / (count + 0.0) : unknown",
     "`choose(count > 0, total / (count + 0.0), unknown, unknown)`", Fixed::Definite},
    {"if_then_else", RB, MAIN, MEAN, "if count > 0 then total / (count + 0.0) else unknown",
     "`choose(count > 0, total / (count + 0.0), unknown, unknown)`", Fixed::Definite},
    {"if_braces_else", RB, MAIN, MEAN, "if (count > 0) { total / (count + 0.0) } else { unknown }",
     "`choose(count > 0, total / (count + 0.0), unknown, unknown)`", Fixed::Definite},
    {"python_conditional", RB, MAIN, MEAN, "total / (count + 0.0) if count > 0 else unknown",
     "`choose(count > 0, total / (count + 0.0), unknown, unknown)`", Fixed::Definite},
    {"else_if_returns", ST, "lib/scoring.kestu",
     "return choose(plan == \"enterprise\", 40, choose(plan == \"team\", 20, 5, 5), 5)",
     "if (plan == \"enterprise\") {\n    return 40\n  } else if (plan == \"team\") {\n    return "
     "20\n"
     "  } else {\n    return 5\n  }",
     "`return choose(plan == \"enterprise\", 40, choose(plan == \"team\", 20, 5, 5),",
     Fixed::Definite},
    {"if_then_return", RN, "lib/changes.kestu", "return readInt(change, \"additions\")",
     "if (hasField(change, \"additions\")) {\n    return readInt(change, \"additions\")\n  }\n"
     "  return readInt(change, \"additions\")",
     "`return choose(hasField(change, \"additions\"), readInt(change, \"additions\")",
     Fixed::Definite},

    // Methods of lists and texts.
    {"length_property", RB, MAIN, "len(sources)", "sources.length", "`len(sources)`",
     Fixed::Definite},
    {"index_brackets", RB, MAIN, "sources |> at(0)", "sources[0]", "`sources |> at(0)`",
     Fixed::Definite},
    {"method_chain", RN, MAIN, "len(pulls |> filter(isBreaking)) > 0",
     "pulls.filter(isBreaking).len() > 0", "`len(pulls |> filter(isBreaking)) > 0`",
     Fixed::Definite},
    {"map_and_take_methods", RB, MAIN, "sources |> take(3) |> each(title)",
     "sources.take(3).map(title)", "`sources |> take(3) |> each(title)`", Fixed::Definite},
    {"to_string_method", RB, MAIN, "(count |> toText())", "count.toString()", "(count |> toText())",
     Fixed::Definite},
    {"python_str", RB, MAIN, "(count |> toText())", "str(count)", "`|> toText()`", Fixed::Definite},
    {"sort_method", RB, MAIN, "|> sortBy(rank)", ".sort(rank)", "|> sortBy(rank)",
     Fixed::Suggested},
    {"sort_with_a_comparator", RB, MAIN, "|> sortBy(rank)",
     ".sort((a, b) => readFloat(b, \"score\") - readFloat(a, \"score\"))",
     "`fn sourcesKey(a: Record) -> Float { return 0 - readFloat(a, \"score\") }`", Fixed::Definite},
    {"text_method_without_a_stage", RB, "lib/request.kestu", "query: topic",
     "query: topic.toLowerCase()", "`topic` is a Text, and values have no methods",
     Fixed::HelpOnly},

    // Anonymous functions become named ones with the stage's signature.
    {"arrow_in_map", RN, MAIN, "pulls |> each(additions) |> sum()",
     "pulls.map(p => readInt(p, \"additions\")) |> sum()",
     "declare `fn churnItem(p: Record) -> Int { return readInt(p, \"additions\") }`",
     Fixed::Definite},
    {"arrow_in_filter", RB, MAIN, "|> filter(relevant)",
     "|> filter((e) => readFloat(e, \"score\") >= 0.5)",
     "`fn sourcesTest(e: Record) -> Truth { return readFloat(e, \"score\") >= 0.5 }`",
     Fixed::Definite},
    {"python_lambda", RN, MAIN, "|> filter(isFix)",
     "|> filter(lambda c: readTexts(c, \"labels\") |> join(\",\") |> contains(\"bug\"))",
     "fn fixesTest(c: Record) -> Truth", Fixed::Definite},
    {"lambda_capturing_an_input", RB, MAIN, "|> filter(relevant)",
     "|> filter(e => readFloat(e, \"score\") >= limit)", "a function sees only its parameters",
     Fixed::HelpOnly},

    // Interpolation and joining.
    {"template_literal", RB, MAIN,
     "topic\n    + \": \"\n    + (count |> toText())\n    + \" relevant sources, \"",
     "`${topic}: ${count} relevant sources, `",
     "`topic + \": \" + (count |> toText()) + \" relevant sources, \"", Fixed::Definite},
    {"f_string", RN, "lib/changes.kestu",
     "\"- \" + readText(change, \"title\") + \" (#\" + (readInt(change, \"number\") |> toText()) + "
     "\")\"",
     "f'- {readText(change, \"title\")} (#{readInt(change, \"number\")})'",
     "(readInt(change, \"number\") |> toText())", Fixed::Definite},
    {"plus_a_number", RB, MAIN, "(count |> toText())", "count", "`(count |> toText())`",
     Fixed::Definite},

    // Commas and semicolons.
    {"missing_comma_in_a_record", RB, "lib/request.kestu", "limit: limit, freshnessDays",
     "limit: limit freshnessDays", "a comma is missing between `limit` and `freshnessDays`",
     Fixed::Definite},
    {"missing_comma_in_a_call", RB, MAIN, "searchRequest(topic, limit)",
     "searchRequest(topic limit)", "a comma is missing between `topic` and `limit`",
     Fixed::Definite},
    {"trailing_comma_in_a_list", ST, MAIN, "choose(sentiment < 0.0, 15, 0, 0)\n  ]",
     "choose(sentiment < 0.0, 15, 0, 0),\n  ]", "remove the trailing comma", Fixed::Definite},
    {"trailing_comma_in_a_call", RB, MAIN, "searchRequest(topic, limit)",
     "searchRequest(topic, limit,)", "remove the trailing comma", Fixed::Definite},
    {"semicolon_twice", RB, MAIN, "len(sources)\n", "len(sources);;\n", "one `;` at most",
     Fixed::Definite},
    {"let_without_semicolon", RN, "lib/version.kestu", "current |> split(\".\");",
     "current |> split(\".\")", "end the `let` with `;`", Fixed::Definite},
    {"schema_with_semicolons", RB, "lib/sources.kestu", "title: Text, url: Text, score: Float",
     "title: Text; url: Text; score: Float", "schema fields are separated by commas",
     Fixed::Definite},

    // Optional values where plain ones are needed.
    {"optional_where_plain", RB, MAIN,
     "derive meanScore: Float? =", "derive meanScore: Float =", "|> orElse(0.0)", Fixed::Suggested},

    // take with a computed count, a Result used as a plain value.
    {"computed_take", RB, MAIN, "sources |> take(3)", "sources |> take(limit - 2)",
     "`take(sources, limit - 2)`", Fixed::Definite},
    {"null_input_default", ST, MAIN, "input slaHours: Int? = unknown",
     "input slaHours: Int? = null", "write `unknown` for `null`", Fixed::Definite},
    {"true_input_default", RB, MAIN, "input limit: Int = 5",
     "input limit: Int = 5\n  input verbose: Truth = true", "write `yes` for `true`",
     Fixed::Definite},
    {"power_operator", RB, MAIN, "(count + 0.0)", "(count ** 2 + 0.0)",
     "there is no power operator", Fixed::HelpOnly},
    {"result_as_a_value", RB, MAIN, "(level |> match(describe, missing))", "level",
     "`level |> match(describe, missing)`", Fixed::HelpOnly},

    // A library function reading the entry's names.
    {"library_reads_an_input", RB, "lib/sources.kestu", "readFloat(entry, \"score\") >= 0.5",
     "readFloat(entry, \"score\") >= limit",
     "`limit` belongs to the kestusky block of main.kestu; a function sees only its parameters",
     Fixed::HelpOnly},

    // Declarations written as elsewhere.
    {"let_mut", RB, MAIN,
     "derive count: Int =", "let mut count: Int =", "`derive count: Int =", Fixed::Definite},
    {"const", RB, MAIN,
     "derive count: Int =", "const count: Int =", "`derive count: Int =", Fixed::Definite},
    {"return_in_a_derive", RB, MAIN, "derive count: Int = len", "derive count: Int = return len",
     "without `return`", Fixed::Definite},
    {"function_keyword", RB, "lib/sources.kestu", "fn relevant(", "function relevant(",
     "a function is written `fn relevant(", Fixed::Definite},
    {"def_keyword", RB, "lib/sources.kestu", "fn rank(", "def rank(", "`fn rank(", Fixed::Definite},
    {"export_fn", RB, "lib/sources.kestu", "fn rank(", "export fn rank(", "have no `export`",
     Fixed::Definite},
    {"colon_return_type", RB, MAIN, "fn describe(level: Text) -> Text {",
     "fn describe(level: Text): Text {", "the result type follows `->`", Fixed::Definite},
    {"body_without_return", RB, MAIN, "return \"coverage is \" + level", "\"coverage is \" + level",
     "a function ends with `return expression`", Fixed::Definite},
    {"parameter_type_first", RB, "lib/sources.kestu", "fn rank(entry: Record)",
     "fn rank(Record entry)", "a parameter is written `name: Type`: `entry: Record`",
     Fixed::HelpOnly},
    {"import_without_dot_slash", RB, MAIN, "\"./lib/request.kestu\"", "\"lib/request.kestu\"",
     "\"./lib/request.kestu\"", Fixed::Definite},
    {"import_without_extension", RB, MAIN, "\"./lib/request.kestu\"", "\"./lib/request\"",
     "\"./lib/request.kestu\"", Fixed::Definite},
    {"name_left_out_of_an_import", RB, MAIN, "import { title, relevant", "import { relevant",
     "`title` is declared in lib/sources.kestu", Fixed::Definite},
    {"for_loop", RB, MAIN, "derive count: Int = len(sources)",
     "derive count: Int = len(sources)\n  for (const s of sources) { }", "there are no loops",
     Fixed::HelpOnly},
    {"rust_match", ST, MAIN, "route(points) |> match(queueName, fallbackQueue)",
     "match route(points) { Ok(n) => queueName(n), Err(e) => fallbackQueue(e) }",
     "`value |> match(onOk, onErr)`", Fixed::HelpOnly},
    {"compound_assignment", ST, "lib/scoring.kestu", "return total + points",
     "total += points\n  return total", "values are never changed in place", Fixed::HelpOnly},
    {"print", RB, MAIN, "derive count: Int = len(sources)",
     "derive count: Int = len(sources)\n  derive shown: Text = print(topic)",
     "a program does not print", Fixed::HelpOnly},
    {"record_equality", ST, MAIN, "derive escalate: Truth = points >= 60 and outage",
     "derive escalate: Truth = points >= 60 and outage and ticket == customer",
     "compare records by a field", Fixed::HelpOnly},

    // Values and operators of other languages.
    {"null_check", ST, MAIN, "slaHours |> present()", "slaHours != null", "`slaHours |> present()`",
     Fixed::Definite},
    {"none_for_unknown", RB, MAIN, MEAN, "choose(count > 0, total / (count + 0.0), None, None)",
     "there is no `null`", Fixed::Definite},
    {"nullish_coalescing", ST, MAIN, "slaHours |> orElse(48)", "slaHours ?? 48",
     "`|> orElse(fallback)`", Fixed::Definite},
    {"or_for_a_fallback", ST, MAIN, "slaHours |> orElse(48)", "slaHours || 48",
     "the fallback of an optional value", Fixed::Suggested},
    {"slice_for_take", RB, MAIN, "sources |> take(3) |> each(title)",
     "sources.slice(0, 3).map(title)", "`sources |> take(3) |> each(title)`", Fixed::Definite},
    {"outputs_on_one_line", ST, MAIN, "output queue\n  output escalate", "output queue, escalate",
     "each output has a line of its own", Fixed::Definite},
    {"true_literal", ST, MAIN, "points >= 60 and outage", "points >= 60 and outage and True",
     "the Truth values are `yes`, `no` and `unknown`", Fixed::Definite},
    {"double_ampersand", ST, MAIN, "points >= 60 and outage", "points >= 60 && outage",
     "write `and`", Fixed::Definite},
    {"bang_for_not", ST, MAIN, "choose(sentiment < 0.0, 15, 0, 0)",
     "choose(!(sentiment >= 0.0), 15, 0, 0)", "`not x`", Fixed::Definite},
    {"triple_equals", ST, "lib/scoring.kestu", "readText(entry, \"state\") == \"open\"",
     "readText(entry, \"state\") === \"open\"", "`==` compares", Fixed::Definite},
    {"single_quotes", ST, "lib/scoring.kestu", "\"open\"", "'open'", "double quotes",
     Fixed::Definite},
    {"type_of_another_language", RB, MAIN, "derive summary: Text", "derive summary: string",
     "did you mean `Text`?", Fixed::Definite},
    {"generic_list_type", RB, MAIN, "derive titles: Text[]", "derive titles: List<String>",
     "`Text[]`", Fixed::Definite},
    {"generic_optional_type", RB, MAIN, "derive meanScore: Float?",
     "derive meanScore: Option<Float>", "`Float?`", Fixed::Definite},

    // Words left out: the keyword, sign or bracket the line's shape asks for.
    {"derive_left_out", RB, MAIN,
     "derive count: Int =", "count: Int =", "`derive count: Int =", Fixed::Definite},
    {"output_left_out", RB, MAIN, "output titles", "titles", "`output titles`", Fixed::Definite},
    {"use_left_out", RB, MAIN, "use tools\n", "\n", "add `use tools`", Fixed::Definite},
    {"equals_left_out", RB, MAIN, "derive count: Int = len", "derive count: Int len",
     "gives its value after `=`", Fixed::Definite},
    {"arrow_left_out", RB, MAIN, "fn describe(level: Text) -> Text",
     "fn describe(level: Text) Text", "the result type follows `->`", Fixed::Definite},
    {"closing_brace_left_out", RB, "lib/sources.kestu",
     "  return 0.0 - readFloat(entry, \"score\")\n}", "  return 0.0 - readFloat(entry, \"score\")",
     "is not closed: add `}`", Fixed::Definite},
    {"misspelt_name", RB, MAIN, "len(sources)", "len(sourcess)", "did you mean `sources`?",
     Fixed::Definite},
};

// Each row becomes a test of its own, such as Habits/HabitCase.GetsItsHelpAndFix/ternary, which
// can be picked with a filter. The name also goes into the folder's path, and GoogleTest accepts
// only unique names of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Habits, HabitCase, ::testing::ValuesIn(HABITS),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestu::tools
