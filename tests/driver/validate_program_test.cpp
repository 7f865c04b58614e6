/*
 * Compiles small kestu programs and checks whether validateProgram() accepts them, and if not,
 * with which code and phase. An interface table enters twice: once through compile(), as what the
 * program is built against, and once through refusal(), as the standard it is held to. Both
 * default to AGENT_INTERFACES, and the table tests change one side to show that the two must
 * agree. The sources have to get through the compiler first, so that a refusal comes from the
 * validator.
 */
#include "wire/validate_program.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/text.h"
#include "compiler/compiler.h"
#include "wire/agent_interfaces.h"
#include "wire/wire.h"

namespace kestu::wire {
namespace {

compiler::ProgramPtr compile(std::string_view source,
                             const base::Value& interfaces = AGENT_INTERFACES) {
  base::MapBuilder options;
  options.set("interfaces", interfaces);
  return compiler::compileModule(base::u16(source), base::Value(options.build()));
}

// Folds the outcome into one string, so that acceptance and refusal can be compared alike.
// Exceptions of other types are not caught and fail the test.
std::string refusal(const compiler::Program& program,
                    const base::Value& standard = AGENT_INTERFACES) {
  try {
    validateProgram(program, standard);
  } catch (const NativeToolsDiagnostic& e) {
    return e.code() + " / " + e.phase();
  }
  return "accepted";
}

// The accepted programs in these tests all reach tools.call through this effect function; calling
// it straight from a derive is refused.
constexpr std::string_view ASK = "effect fn ask(r: Record) -> Record { return tools.call(r) }\n";
constexpr std::string_view RECALL =
    "effect fn recall(k: Text) -> Record { return memory.get(k) }\n";

TEST(ValidateProgram, ReturnsInputThenDeriveTypes) {
  auto program = compile(
      std::string(ASK) +
      "kestusky m { use tools input q: Text = \"x\" input n: Int? = unknown "
      "derive a: Record = ask({q: q}) derive c: Int = len(a |> keys()) output c output n }");
  ASSERT_EQ(program->version, 26);
  // Inputs come first and derives after them, each in the order of declaration. Outputs add no
  // entries: c and n appear once although both are also output.
  EXPECT_EQ(base::toJson(validateProgram(*program, AGENT_INTERFACES)),
            R"({"q":"Text","n":"Int?","a":"Record","c":"Int"})");
  // The comparison is by canonical text, so the table's own order does not matter.
  base::MapBuilder reversed;
  const auto& entries = AGENT_INTERFACES.asMap().entries();
  // Inserts the same entries back to front, so only the order differs from the standard table.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) reversed.set(it->first, it->second);
  EXPECT_EQ(refusal(*program, base::Value(reversed.build())), "accepted");
}

TEST(ValidateProgram, RefusesProgramsOutsideTheProfile) {
  struct Case {
    const char* name;
    std::string source;
    std::string expected;
  };
  // Two refusals are told apart here. Using memory.get gives NATIVE_PROFILE_UNSUPPORTED, with or
  // without tools.call beside it, while a program at feature level 1 or one that calls tools.call
  // outside an effect function gives NATIVE_TARGET_BINDING.
  const Case cases[] = {
      {"feature level 1", "kestusky m { input v: Int = 0 output v }",
       "NATIVE_TARGET_BINDING / binding"},
      {"only memory.get",
       std::string(RECALL) + "kestusky m { use memory derive n: Record = recall(\"k\") output n }",
       "NATIVE_PROFILE_UNSUPPORTED / compile"},
      {"tools.call and memory.get",
       std::string(ASK) + std::string(RECALL) +
           "kestusky m { use tools use memory derive a: Record = ask({}) derive n: Record = "
           "recall(\"k\") output a }",
       "NATIVE_PROFILE_UNSUPPORTED / compile"},
      // An effect function counts even when no derive calls it.
      {"unused memory function",
       std::string(ASK) + std::string(RECALL) +
           "kestusky m { use tools use memory derive a: Record = ask({}) output a }",
       "NATIVE_PROFILE_UNSUPPORTED / compile"},
      {"tools.call in a derive",
       "kestusky m { use tools derive a: Record = tools.call({}) output a }",
       "NATIVE_TARGET_BINDING / binding"},
  };
  for (const Case& c : cases) {
    auto program = compile(c.source);
    EXPECT_EQ(refusal(*program), c.expected) << c.name;
  }
}

TEST(ValidateProgram, RefusesAnotherInterfaceTable) {
  base::MapBuilder extended(AGENT_INTERFACES.asMap());
  extended.set("tools.search", signature({u"Text"}, u"Record[]"));
  base::Value table(extended.build());
  auto program = compile(
      std::string(ASK) + "kestusky m { use tools derive a: Record = ask({}) output a }", table);
  // The program never calls tools.search, yet the extra entry in its table is enough for a
  // refusal. Held to the same extended table, it passes.
  EXPECT_EQ(refusal(*program), "NATIVE_TARGET_BINDING / binding");
  EXPECT_EQ(refusal(*program, table), "accepted");
}

TEST(ValidateProgram, RefusesATableThatDiffersInOneSignature) {
  auto program =
      compile(std::string(ASK) + "kestusky m { use tools derive a: Record = ask({}) output a }");
  // Establishes that the unchanged table is accepted, so the refusals below can only come from the
  // changed signature.
  ASSERT_EQ(refusal(*program), "accepted");
  for (const auto& [name, entry] : AGENT_INTERFACES.asMap()) {
    // The changed entry must be one the program does not use, to show that the whole table is
    // compared and not just the signatures it calls.
    if (name == u"tools.call") continue;
    const base::Map& sig = entry.asMap();
    base::MapBuilder changedResult(AGENT_INTERFACES.asMap());
    base::MapBuilder other(sig);
    // Picks a type that differs from the present one: Text becomes Int, anything else becomes
    // Text. A fixed choice could leave the entry unchanged and make the test meaningless.
    other.set("result", base::Value(sig.find(u"result")->asText() == u"Text" ? u"Int" : u"Text"));
    changedResult.set(name, base::Value(other.build()));
    EXPECT_EQ(refusal(*program, base::Value(changedResult.build())),
              "NATIVE_TARGET_BINDING / binding");

    base::MapBuilder changedEffects(AGENT_INTERFACES.asMap());
    base::MapBuilder noEffects(sig);
    // Changes only the effects and keeps the result type, so each of the two parts is shown to
    // count by itself.
    noEffects.set("effects", base::Value(base::List{base::text("elsewhere")}));
    changedEffects.set(name, base::Value(noEffects.build()));
    EXPECT_EQ(refusal(*program, base::Value(changedEffects.build())),
              "NATIVE_TARGET_BINDING / binding");
    // One entry other than tools.call is enough, so the loop ends after the first it finds.
    break;
  }
}

}  // namespace
}  // namespace kestu::wire
