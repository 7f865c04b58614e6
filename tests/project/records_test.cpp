// The project records as exact texts: the path order that drives ordinals,
// linked names, files, edit targets and the bundle; the manifest and bundle
// texts; and UTF-16 positions in files with astral characters and CRLF.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/text.h"
#include "compiler/diagnostic.h"
#include "project/project.h"
#include "support.h"

namespace kestu::project {
namespace {

using base::Value;
using namespace kestu::project::testing;

// Four paths whose UTF-16 order ('-' < '.' < '/' < '_') differs from an
// order by path segments, which would put a/b.kestu before a.kestu or after
// a_b.kestu. The entry imports them in yet another order.
const Files ORDERED{
    {"a-b.kestu", "fn one(x: Int) -> Int { return x + 1 }\n"},
    {"a.kestu", "fn two(x: Int) -> Int { return x + 2 }"},  // no final line feed
    {"a/b.kestu", "fn three(x: Int) -> Int { return x + 3 }\n"},
    {"a_b.kestu", "fn four(x: Int) -> Int { return x + 4 }\n"},
    {"main.kestu",
     "import { four } from \"./a_b.kestu\";\n"
     "import { three } from \"./a/b.kestu\";\n"
     "import { one } from \"./a-b.kestu\";\n"
     "import { two } from \"./a.kestu\";\n"
     "kestusky m { derive d: Int = one(1) + two(2) + three(3) + four(4) output d }\n"},
    {"zz.kestu", "// nothing imports this file\n"},
};

TEST(ProjectRecords, PathsAreOrderedByUtf16CodeUnits) {
  const compiler::ProgramPtr program = compile("main.kestu", ORDERED);

  std::vector<std::string> targets;
  for (const Value& t : getProjectEditTargets(program).asList())
    targets.push_back(utf8(at(t, "path")) + ":" + utf8(at(t, "target")) + "=" +
                      utf8(at(t, "linkedName")));
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "a-b.kestu:one=__kestu_module_0_f0",
                         "a.kestu:two=__kestu_module_1_f0",
                         "a/b.kestu:three=__kestu_module_2_f0",
                         "a_b.kestu:four=__kestu_module_3_f0",
                         "main.kestu:d=d",
                     }));

  std::vector<std::string> files;
  for (const Value& f : at(getProjectInfo(program), "files").asList())
    files.push_back(utf8(at(f, "path")));
  EXPECT_EQ(files, (std::vector<std::string>{"a-b.kestu", "a.kestu", "a/b.kestu", "a_b.kestu",
                                             "main.kestu"}));
}

TEST(ProjectRecords, ManifestTextListsEverySourceInPathOrder) {
  // Entries supplied with sha256 before source, and in no particular order.
  base::MapBuilder sources;
  for (auto it = ORDERED.rbegin(); it != ORDERED.rend(); ++it) {
    base::MapBuilder entry;
    entry.set("sha256", base::text(sha256Hex(it->second)));
    entry.set("source", base::text(it->second));
    sources.set(base::u16(it->first), Value(entry.build()));
  }
  base::MapBuilder options;
  options.set("sources", Value(sources.build()));
  const compiler::ProgramPtr program = compile("main.kestu", Value(options.build()));

  std::string expected =
      R"({"schema":"kestu-project-manifest-v1","entry":"main.kestu","sources":{)";
  for (std::size_t i = 0; i < ORDERED.size(); ++i) {
    const auto& [path, text] = ORDERED[i];
    expected += (i ? "," : "") + base::toJson(base::text(path)) + R"(:{"source":)" +
                base::toJson(base::text(text)) + R"(,"sha256":")" + sha256Hex(text) + "\"}";
  }
  expected += "}}";
  EXPECT_EQ(base::toJson(getProjectManifest(program)), expected);
}

std::string blank(std::string_view line) { return std::string(line.size(), ' '); }

TEST(ProjectRecords, BundleTextIsExact) {
  const compiler::ProgramPtr program = compile("main.kestu", ORDERED);
  const std::string digest = utf8(at(getProjectInfo(program), "bundleSha256"));
  // Import statements become spaces of the same length; every file is
  // followed by a line feed and every file but the first preceded by one.
  const std::string expected =
      "// kestu-project-v1 " + digest +
      "\n"
      "// virtual module a-b.kestu\n"
      "fn __kestu_module_0_f0(x: Int) -> Int { return x + 1 }\n"
      "\n"
      "\n// virtual module a.kestu\n"
      "fn __kestu_module_1_f0(x: Int) -> Int { return x + 2 }"
      "\n"
      "\n// virtual module a/b.kestu\n"
      "fn __kestu_module_2_f0(x: Int) -> Int { return x + 3 }\n"
      "\n"
      "\n// virtual module a_b.kestu\n"
      "fn __kestu_module_3_f0(x: Int) -> Int { return x + 4 }\n"
      "\n"
      "\n// virtual module main.kestu\n" +
      blank("import { four } from \"./a_b.kestu\";") + "\n" +
      blank("import { three } from \"./a/b.kestu\";") + "\n" +
      blank("import { one } from \"./a-b.kestu\";") + "\n" +
      blank("import { two } from \"./a.kestu\";") +
      "\n"
      "kestusky m { derive d: Int = __kestu_module_0_f0(1) + __kestu_module_1_f0(2) + "
      "__kestu_module_2_f0(3) + __kestu_module_3_f0(4) output d }\n"
      "\n";
  EXPECT_EQ(base::toUtf8(program->source), expected);
}

// Offsets and columns count UTF-16 code units: "😀" is two of them (four
// UTF-8 bytes), and a CRLF ends a line at its line feed.
TEST(ProjectRecords, PositionsCountUtf16CodeUnitsPastAstralCharactersAndCrlf) {
  const std::string lib =
      "// 😀😀 notes\r\n"
      "fn shout(t: Text) -> Text { return \"😀\" + t }\r\n"
      "fn broken(t: Text) -> Text { return \"😀\" + missing }\r\n";
  const std::string main =
      "import { shout } from \"./lib.kestu\";\r\n"
      "kestusky m { derive s: Text = \"😀\" + shout(\"a\") output s }\r\n";
  const std::u16string lib16 = base::fromUtf8(lib);
  const std::u16string main16 = base::fromUtf8(main);

  const Failure f = failureOf("main.kestu", Files{{"lib.kestu", lib}, {"main.kestu", main}});
  EXPECT_EQ(f.code, "UNKNOWN_REFERENCE") << f.message;
  EXPECT_EQ(f.path, "lib.kestu");
  const long at16 = static_cast<long>(lib16.find(u"missing"));
  EXPECT_EQ(f.offset, at16);
  EXPECT_EQ(f.line, 3);
  EXPECT_EQ(f.column, at16 - static_cast<long>(lib16.rfind(u'\n', at16)));

  const std::string fixed = lib.substr(0, lib.find("fn broken"));
  const compiler::ProgramPtr program =
      compile("main.kestu", Files{{"lib.kestu", fixed}, {"main.kestu", main}});
  const auto& targets = getProjectEditTargets(program).asList();
  ASSERT_EQ(targets.size(), 2u);
  const auto rangeIn = [](const Value& target, const std::u16string& text) {
    const auto start = static_cast<std::size_t>(at(at(target, "range"), "start").asNumber());
    const auto end = static_cast<std::size_t>(at(at(target, "range"), "end").asNumber());
    return base::toUtf8(text.substr(start, end - start));
  };
  EXPECT_EQ(rangeIn(targets[0], lib16), "\"😀\" + t");
  EXPECT_EQ(rangeIn(targets[1], main16), "\"😀\" + shout(\"a\")");

  // A bundle offset inside the library maps to its UTF-16 place there.
  const std::u16string bundle = program->source;
  const std::size_t linked = bundle.find(u"+ t }");
  ASSERT_NE(linked, std::u16string::npos);
  const Value place = mapProjectLocation(program, static_cast<double>(linked));
  const long expectedOffset = static_cast<long>(lib16.find(u"+ t }"));
  EXPECT_EQ(utf8(at(place, "path")), "lib.kestu");
  EXPECT_EQ(at(place, "offset").asNumber(), expectedOffset);
  EXPECT_EQ(at(place, "line").asNumber(), 2);
  EXPECT_EQ(at(place, "column").asNumber(),
            expectedOffset - static_cast<long>(lib16.rfind(u'\n', expectedOffset)));
}

}  // namespace
}  // namespace kestu::project
