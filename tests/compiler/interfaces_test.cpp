// The adapter interface table: what is accepted, the copy's order, and every
// refusal with its text, all at offset 0 of the module.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/text.h"
#include "compiler/compiler.h"

namespace kestu::compiler {
namespace {

// One well-formed source for the table cases and the limit tests. Its input has a default and its
// output is that same input, so the source gives no cause for refusal and each outcome depends on
// the table alone.
constexpr std::u16string_view MODULE = u"kestusky m { input v: Int = 0 output v }";

// The table text is spliced in unquoted as the value of "interfaces", so "null", "[]" or a quoted
// string reach the compiler as that JSON value. It must itself be valid JSON, or parsing would
// fail before the compiler is called.
base::Value withInterfaces(const std::string& tableJson) {
  return base::parseJson("{\"interfaces\":" + tableJson + "}");
}

// Here params and effects are raw JSON while result is wrapped in quotes. A caller can therefore
// pass a malformed list such as [1], but the result is a JSON string in each entry built here.
// Cases that need a missing, extra or misnamed field, or a list field that is no list, spell out
// the whole object instead.
std::string entry(const std::string& params, const std::string& result,
                  const std::string& effects) {
  return "{\"params\":" + params + ",\"result\":\"" + result + "\",\"effects\":" + effects + "}";
}

// The label becomes the test's name, so it must be unique and made of letters, digits or
// underscores. An accepted case leaves both code and message null.
struct TableCase {
  const char* label;
  std::string table;  // JSON; empty for a table built in code
  const char* code;   // null when accepted
  // Holds the text without its position; the test appends the suffix.
  const char* message;
};

class InterfaceTableTest : public ::testing::TestWithParam<TableCase> {};

// A null code selects the accepting branch, which returns early. Otherwise compilation has to
// throw, and FAIL is reached only if it returns normally.
TEST_P(InterfaceTableTest, ValidatesTheTable) {
  const TableCase& c = GetParam();
  const base::Value options = withInterfaces(c.table);
  if (!c.code) {
    EXPECT_NO_THROW(compileModule(MODULE, options));
    return;
  }
  try {
    compileModule(MODULE, options);
    FAIL() << "accepted";
  } catch (const CompileDiagnostic& d) {
    EXPECT_EQ(d.code(), c.code);
    EXPECT_EQ(d.message(), std::string(c.message) + " (line 1, column 1)");
    EXPECT_EQ(d.offset(), 0u);
  }
}

// Expands to {"params":["Record"],"result":"Record","effects":["tool.call"]}. The copy test below
// reads these three fields back, so a change here must be made there too.
const std::string RECORD_CALL = entry("[\"Record\"]", "Record", "[\"tool.call\"]");
// A valid entry with nothing to refuse. In the cases about names it leaves the key as the only
// possible fault.
const std::string NO_EFFECTS = entry("[]", "Int", "[]");
// These two strings stand on either side of the length bound for one part of a name. The bound
// applies to each part and not to the whole key: M64 + "." + M64 has 129 characters and is
// accepted, while M65 + ".b" has only 67 and is refused.
const std::string M65(65, 'm');
const std::string M64(64, 'm');

// The accepted tables come first, then faults of the whole table, of a key, of an entry's shape,
// and of its types or effects. "wrongField" has three fields, so a check that only counted them
// would let it through. "Record[]?" is accepted but "Int?[]" is not: the optional mark may follow
// the list mark, not precede it. In "smallestKeyFirst" both entries are faulty, so the name in the
// message shows which one was checked first: "B" is 0x42 and "a" is 0x61.
INSTANTIATE_TEST_SUITE_P(
    Tables, InterfaceTableTest,
    ::testing::Values(
        TableCase{"empty", "{}", nullptr, nullptr},
        TableCase{"toolsCall", "{\"tools.call\":" + RECORD_CALL + "}", nullptr, nullptr},
        TableCase{"underscoreNames", "{\"_a.b9\":" + NO_EFFECTS + "}", nullptr, nullptr},
        TableCase{"longestParts", "{\"" + M64 + "." + M64 + "\":" + NO_EFFECTS + "}", nullptr,
                  nullptr},
        TableCase{"optionalListParam", "{\"a.b\":" + entry("[\"Record[]?\"]", "Text?", "[]") + "}",
                  nullptr, nullptr},
        TableCase{"twoEffects",
                  "{\"a.b\":" + entry("[]", "Int", "[\"tool.call\",\"model.call\"]") + "}", nullptr,
                  nullptr},
        TableCase{"labelCharacters", "{\"a.b\":" + entry("[]", "Int", "[\"a-b:c_d.e9\"]") + "}",
                  nullptr, nullptr},
        TableCase{"null", "null", "INTERFACES", "interfaces must be a plain object"},
        TableCase{"list", "[]", "INTERFACES", "interfaces must be a plain object"},
        TableCase{"text", "\"tools.call\"", "INTERFACES", "interfaces must be a plain object"},
        TableCase{"noDot", "{\"tools\":" + NO_EFFECTS + "}", "INTERFACES",
                  "Interface names must be module.function identifiers"},
        TableCase{"twoDots", "{\"a.b.c\":" + NO_EFFECTS + "}", "INTERFACES",
                  "Interface names must be module.function identifiers"},
        TableCase{"digitFirst", "{\"9a.b\":" + NO_EFFECTS + "}", "INTERFACES",
                  "Interface names must be module.function identifiers"},
        TableCase{"moduleTooLong", "{\"" + M65 + ".b\":" + NO_EFFECTS + "}", "INTERFACES",
                  "Interface names must be module.function identifiers"},
        TableCase{"emptyFunction", "{\"a.\":" + NO_EFFECTS + "}", "INTERFACES",
                  "Interface names must be module.function identifiers"},
        TableCase{"entryNotRecord", "{\"a.b\":[]}", "INTERFACES", "Invalid interface a.b"},
        TableCase{"entryNull", "{\"a.b\":null}", "INTERFACES", "Invalid interface a.b"},
        TableCase{"fourthField",
                  "{\"a.b\":{\"params\":[],\"result\":\"Int\",\"effects\":[],\"x\":1}}",
                  "INTERFACES", "Interface a.b requires exactly params, result, effects"},
        TableCase{"effectsMissing", "{\"a.b\":{\"params\":[],\"result\":\"Int\"}}", "INTERFACES",
                  "Interface a.b requires exactly params, result, effects"},
        TableCase{"wrongField", "{\"a.b\":{\"params\":[],\"result\":\"Int\",\"effect\":[]}}",
                  "INTERFACES", "Interface a.b requires exactly params, result, effects"},
        TableCase{"optionalBeforeList", "{\"a.b\":" + entry("[\"Int?[]\"]", "Int", "[]") + "}",
                  "INTERFACES", "Invalid types or effects for interface a.b"},
        TableCase{"paramsNotList",
                  "{\"a.b\":{\"params\":\"Int\",\"result\":\"Int\",\"effects\":[]}}", "INTERFACES",
                  "Invalid types or effects for interface a.b"},
        TableCase{"paramNotText", "{\"a.b\":" + entry("[1]", "Int", "[]") + "}", "INTERFACES",
                  "Invalid types or effects for interface a.b"},
        TableCase{"seventeenParams",
                  "{\"a.b\":" +
                      entry("[\"Int\",\"Int\",\"Int\",\"Int\",\"Int\",\"Int\",\"Int\",\"Int\","
                            "\"Int\",\"Int\","
                            "\"Int\",\"Int\",\"Int\",\"Int\",\"Int\",\"Int\",\"Int\"]",
                            "Int", "[]") +
                      "}",
                  "INTERFACES", "Invalid types or effects for interface a.b"},
        TableCase{"resultUnknown", "{\"a.b\":" + entry("[]", "Unknown", "[]") + "}", "INTERFACES",
                  "Invalid types or effects for interface a.b"},
        TableCase{"resultNamed", "{\"a.b\":" + entry("[]", "Person", "[]") + "}", "INTERFACES",
                  "Invalid types or effects for interface a.b"},
        TableCase{"duplicateEffect", "{\"a.b\":" + entry("[]", "Int", "[\"x\",\"x\"]") + "}",
                  "INTERFACES", "Invalid types or effects for interface a.b"},
        TableCase{"effectDigitFirst", "{\"a.b\":" + entry("[]", "Int", "[\"1x\"]") + "}",
                  "INTERFACES", "Invalid types or effects for interface a.b"},
        TableCase{"effectSpace", "{\"a.b\":" + entry("[]", "Int", "[\"a b\"]") + "}", "INTERFACES",
                  "Invalid types or effects for interface a.b"},
        TableCase{"effectsNotList",
                  "{\"a.b\":{\"params\":[],\"result\":\"Int\",\"effects\":\"x\"}}", "INTERFACES",
                  "Invalid types or effects for interface a.b"},
        // Keys are checked in ascending order: "B.x" sorts before "a.b".
        TableCase{"smallestKeyFirst", "{\"a.b\":[],\"B.x\":{}}", "INTERFACES",
                  "Interface B.x requires exactly params, result, effects"},
        // Keys are compared by their NFC forms: the KELVIN SIGN is "K" in NFC,
        // so its key is checked before "L.x", and its own fault comes first.
        TableCase{"nfcOrder", "{\"L.x\":[],\"K.x\":{}}", "INTERFACES",
                  "Interface names must be module.function identifiers"}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return info.param.label; });

// Builds n valid entries named m.f0 to m.f(n-1). The names have to differ for the table to hold n
// keys. For n = 2 the keys are "m.f0" and "m.f1"; for n = 0 the result is "{}".
std::string tableOf(std::size_t n) {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += "\"m.f" + std::to_string(i) + "\":" + NO_EFFECTS;
  }
  return out + "}";
}

// Each entry is valid on its own, so only the count can be refused. That refusal has its own code,
// INTERFACE_LIMIT, apart from the INTERFACES code of the other table faults.
TEST(InterfaceLimits, TwoHundredFiftySixEntriesPassAndOneMoreFails) {
  // The size is read from the compiled program, which shows that the copy keeps all 256 entries.
  EXPECT_EQ(compileModule(MODULE, withInterfaces(tableOf(256)))->interfaces.size(), 256u);
  try {
    compileModule(MODULE, withInterfaces(tableOf(257)));
    FAIL() << "accepted";
  } catch (const CompileDiagnostic& d) {
    EXPECT_EQ(d.code(), "INTERFACE_LIMIT");
    EXPECT_EQ(d.message(), "Interface limit is 256 (line 1, column 1)");
  }
}

TEST(InterfaceLimits, SixteenEffectsPassAndSeventeenFail) {
  // labels(3) gives ["e0","e1","e2"]. The labels are numbered because a repeated effect is refused
  // for that reason alone, which would hide the limit under test.
  auto labels = [](int n) {
    std::string out = "[";
    // The parentheses make the conditional pick the opening piece first, with a comma for all but
    // the first label; the number and closing quote are then appended.
    for (int i = 0; i < n; ++i) out += (i ? ",\"e" : "\"e") + std::to_string(i) + "\"";
    return out + "]";
  };
  EXPECT_NO_THROW(
      compileModule(MODULE, withInterfaces("{\"a.b\":" + entry("[]", "Int", labels(16)) + "}")));
  EXPECT_THROW(
      compileModule(MODULE, withInterfaces("{\"a.b\":" + entry("[]", "Int", labels(17)) + "}")),
      CompileDiagnostic);
}

// The expected order follows from the code points: "Z" is 0x5A, "_" is 0x5F and "a" is 0x61. "a.b"
// precedes "a_b.c" because "." is 0x2E, below "_".
TEST(InterfaceCopy, KeysAscendInCodePointOrderWhateverTheInputOrder) {
  const base::Value options = withInterfaces(
      "{\"tools.call\":" + RECORD_CALL + ",\"a_b.c\":" + NO_EFFECTS + ",\"Zed.x\":" + NO_EFFECTS +
      ",\"_x.y\":" + NO_EFFECTS + ",\"a.b\":" + NO_EFFECTS + "}");
  const ProgramPtr program = compileModule(MODULE, options);
  std::vector<std::string> names;
  for (const auto& [name, _] : program->interfaces) names.push_back(base::toUtf8(name));
  EXPECT_EQ(names, (std::vector<std::string>{"Zed.x", "_x.y", "a.b", "a_b.c", "tools.call"}));
  const Interface* call = program->findInterface(u"tools.call");
  // Must be an ASSERT, since the lines after it dereference the pointer.
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->params, std::vector<std::u16string>{u"Record"});
  EXPECT_EQ(call->result, u"Record");
  EXPECT_EQ(call->effects, std::vector<std::u16string>{u"tool.call"});
}

// Keys are checked in the order of their NFC forms: "e" with a combining
// acute accent is "\u00e9", which comes after "f.x", so the fault of "f.x"
// is the one reported; spelled precomposed or decomposed, the same.
TEST(InterfaceCopy, KeysAreCheckedInTheOrderOfTheirNfcForms) {
  // Both spellings have the NFC form U+00E9, which is above "f" at 0x66. Compared as written, the
  // decomposed one would start with "e" at 0x65, come before "f.x" and be reported for its name
  // instead.
  for (const char* first : {"e\u0301", "\u00e9"}) {
    const std::string table = std::string("{\"") + first + "\":{},\"f.x\":5}";
    try {
      compileModule(u"kestusky t { input a: Int output a }", withInterfaces(table));
      FAIL() << table << " accepted";
    } catch (const CompileDiagnostic& d) {
      EXPECT_EQ(d.code(), "INTERFACES") << table;
      EXPECT_EQ(d.message(), "Invalid interface f.x (line 1, column 1)") << table;
    }
  }
  // Without the accent, "e" comes first, and its name is the fault.
  try {
    compileModule(u"kestusky t { input a: Int output a }", withInterfaces("{\"e\":{},\"f.x\":5}"));
    FAIL();
  } catch (const CompileDiagnostic& d) {
    EXPECT_EQ(d.message(),
              "Interface names must be module.function identifiers (line 1, column 1)");
  }
}

// The "$" alone would raise UNSUPPORTED_TOKEN, so getting INTERFACES shows that the table's fault
// takes precedence over the source's.
TEST(InterfaceCopy, TableFaultWinsOverALexicalError) {
  try {
    compileModule(u"kestusky m { $ }", withInterfaces("{\"bad\":{}}"));
    FAIL() << "accepted";
  } catch (const CompileDiagnostic& d) {
    EXPECT_EQ(d.code(), "INTERFACES");
    EXPECT_EQ(d.message(),
              "Interface names must be module.function identifiers (line 1, column 1)");
  }
}

// Leaving out the options and passing options without the key mean the same. An explicit null is
// different: the "null" case above is refused.
TEST(InterfaceCopy, AbsentOptionIsAnEmptyTable) {
  EXPECT_TRUE(compileModule(MODULE)->interfaces.empty());
  EXPECT_TRUE(compileModule(MODULE, base::parseJson("{}"))->interfaces.empty());
}

// A source that is not text gives std::invalid_argument, whose message has no line or column
// because there is no source to point into.
TEST(InterfaceCopy, NonTextSourceIsAMisuse) {
  try {
    compileModule(base::Value(1.0), base::Value());
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "source must be a string");
  }
}

}  // namespace
}  // namespace kestu::compiler
