/*
 * Runs whole virtual projects through compileProject and checks the linked program, its metadata
 * and its failures. A test gathers sources with their SHA-256 digests under virtual paths and
 * compiles them from an entry path. It then queries the Program or compares the diagnostic of the
 * rejected future. The failure tests cover the supplied data, the import graph and errors the
 * compiler finds in the linked bundle. The query tests at the end follow offsets from that bundle
 * back to the author's files and show which Programs are refused.
 */
#include "project/project.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/text.h"
#include "compiler/compiler.h"
#include "compiler/diagnostic.h"
#include "support.h"

namespace kestu::project {
namespace {

using base::u16;
using base::Value;
using namespace kestu::project::testing;

const std::string kMain = "main.kestu";

std::string linkedBundleText(const compiler::ProgramPtr& program) {
  return base::toUtf8(program->source);
}

TEST(CompileProject, LinksFunctionsSchemasAndResultsAcrossFiles) {
  const Files files = loadFixture("linked");
  const compiler::ProgramPtr program = compile(kMain, projectOptions(files, toolsInterfaces()));
  // Ordinals follow the sorted paths: lib/other 0, lib/util 1, main 2. Both
  // files declare double; each keeps its own.
  const compiler::Function* otherDouble = program->findFunction(u"__kestu_module_0_f0");
  const compiler::Function* utilDouble = program->findFunction(u"__kestu_module_1_f0");
  ASSERT_TRUE(otherDouble && utilDouble);
  ASSERT_TRUE(program->findFunction(u"__kestu_module_2_f0"));  // quad
  ASSERT_TRUE(program->findFunction(u"__kestu_module_2_f1"));  // ask
  // Function numbers count within one file, effect functions included, so quad is f0 and ask is
  // f1. Schemas and Results have counters of their own, hence s0 and r0.
  EXPECT_TRUE(program->findFunction(u"__kestu_module_2_f1")->effectAdapter.has_value());
  EXPECT_TRUE(program->findSchema(u"__kestu_module_1_s0"));
  EXPECT_TRUE(program->findResult(u"__kestu_module_1_r0"));
  const std::string bundle = linkedBundleText(program);
  // The same written call links differently by file: main.kestu imports double from lib/util.kestu
  // and gets module 1, while lib/other.kestu uses its own declaration and gets module 0.
  EXPECT_NE(bundle.find("return __kestu_module_1_f0(__kestu_module_1_f0(x));"), std::string::npos)
      << bundle;
  EXPECT_NE(bundle.find("return __kestu_module_0_f0(x) + x"), std::string::npos) << bundle;
  // Libraries first, the entry last.
  EXPECT_LT(bundle.find("// virtual module lib/other.kestu"),
            bundle.find("// virtual module lib/util.kestu"));
  EXPECT_LT(bundle.find("// virtual module lib/util.kestu"),
            bundle.find("// virtual module main.kestu"));

  const Value info = getProjectInfo(program);
  EXPECT_EQ(utf8(at(info, "schema")), "kestu-project-info-v1");
  EXPECT_EQ(utf8(at(info, "entry")), kMain);
  const auto& fileList = at(info, "files").asList();
  ASSERT_EQ(fileList.size(), 3u);
  EXPECT_EQ(utf8(at(fileList[0], "path")), "lib/other.kestu");
  EXPECT_EQ(utf8(at(fileList[2], "path")), kMain);
  EXPECT_EQ(
      base::toJson(at(fileList[2], "imports")),
      R"([{"path":"lib/util.kestu","names":["double","Person","Found","wrap","onFound","onMissing"]},)"
      R"({"path":"lib/other.kestu","names":["triple"]}])");
  // sourceSha256 covers the full bundle, header included. The header itself holds bundleSha256, so
  // that one can't be a digest of the bundle; it is made from the project record, as the next test
  // recomputes.
  EXPECT_EQ(utf8(at(info, "sourceSha256")), sha256Hex(bundle));
  // The first line has 20 characters of prefix, 64 hex digits and a line break, 85 in all.
  EXPECT_EQ(bundle.substr(0, 85), "// kestu-project-v1 " + utf8(at(info, "bundleSha256")) + "\n");

  // Every plain function of every reached file, then every derive.
  const auto& targets = getProjectEditTargets(program).asList();
  std::vector<std::string> names;
  for (const Value& t : targets)
    names.push_back(utf8(at(t, "path")) + ":" + utf8(at(t, "kind")) + ":" + utf8(at(t, "target")) +
                    "=" + utf8(at(t, "linkedName")));
  // The function ask, linked as __kestu_module_2_f1, is an effect function and not among the
  // targets. A function is listed with its linked name, while a derive keeps the written one.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "lib/other.kestu:function:double=__kestu_module_0_f0",
                       "lib/other.kestu:function:triple=__kestu_module_0_f1",
                       "lib/util.kestu:function:double=__kestu_module_1_f0",
                       "lib/util.kestu:function:wrap=__kestu_module_1_f1",
                       "lib/util.kestu:function:onFound=__kestu_module_1_f2",
                       "lib/util.kestu:function:onMissing=__kestu_module_1_f3",
                       "main.kestu:function:quad=__kestu_module_2_f0",
                       "main.kestu:derive:total=total",
                       "main.kestu:derive:tripled=tripled",
                       "main.kestu:derive:person=person",
                       "main.kestu:derive:found=found",
                       "main.kestu:derive:matched=matched",
                       "main.kestu:derive:answer=answer",
                   }));
  // Ranges are offsets in the author's file.
  const auto text = [&](const std::string& path) {
    for (const auto& [p, t] : files)
      if (p == path) return t;
    return std::string();
  };
  // The end is exclusive. The offsets are applied to a std::string, which counts bytes, so they
  // fit as long as the text up to the end of the range is ASCII.
  const auto rangeText = [&](const Value& target) {
    const std::string source = text(utf8(at(target, "path")));
    const auto start = static_cast<std::size_t>(at(at(target, "range"), "start").asNumber());
    const auto end = static_cast<std::size_t>(at(at(target, "range"), "end").asNumber());
    return source.substr(start, end - start);
  };
  EXPECT_EQ(rangeText(targets[1]), "double(x) + x");
  // A target's type is given in linked form, while the text of its range, as for person below,
  // still shows the names the author wrote.
  EXPECT_EQ(utf8(at(targets[3], "type")), "__kestu_module_1_r0");
  EXPECT_EQ(rangeText(targets[6]), "double(double(x))");
  EXPECT_EQ(rangeText(targets[9]), "{name: \"x\", age: count} |> asSchema(Person)");
  EXPECT_EQ(utf8(at(targets[9], "type")), "__kestu_module_1_s0");

  const Value manifest = getProjectManifest(program);
  EXPECT_EQ(utf8(at(manifest, "schema")), "kestu-project-manifest-v1");
  EXPECT_EQ(at(manifest, "sources").asMap().size(), 3u);
}

TEST(CompileProject, IdentityCoversReachedFilesOnly) {
  const Files base{
      {"lib.kestu",
       "fn double(x: Int) -> Int { return x * 2 }\nfn unused(x: Int) -> Int { return x + 1 }\n"},
      {"main.kestu",
       "import { double } from \"./lib.kestu\";\nkestusky m { derive d: Int = double(2) output d "
       "}"}};
  Files more = base;
  more.emplace_back("unused.kestu", "this is not even a kestu module");
  // The extra text is no valid module, so the second compile can succeed just because a file that
  // nothing imports is not parsed.
  const compiler::ProgramPtr a = compile(kMain, base);
  const compiler::ProgramPtr b = compile(kMain, more);

  // The identity digest, recomputed from its definition.
  const std::string canonical =
      R"({"entry":"main.kestu","files":[{"imports":[],"path":"lib.kestu","sha256":")" +
      sha256Hex(base[0].second) +
      R"("},{"imports":[{"names":["double"],"path":"lib.kestu"}],"path":"main.kestu","sha256":")" +
      sha256Hex(base[1].second) + R"("}],"schema":"kestu-project-info-v1"})";
  // The digest input is a label, a NUL byte and the record as JSON with sorted keys and no spaces.
  // A change to any of these gives existing projects a new identity. The NUL is added as a char,
  // since inside the literal it would end the string early.
  const std::string expected =
      sha256Hex(std::string("KESTUCODE/project-bundle/v1") + '\0' + canonical);
  const auto keys = [](const Value& record) {
    std::string out;
    for (const auto& [key, value] : record.asMap()) out += base::toUtf8(key) + " ";
    return out;
  };
  EXPECT_EQ(keys(getProjectInfo(a)), "schema entry files bundleSha256 sourceSha256 ");
  EXPECT_EQ(keys(getProjectManifest(a)), "schema entry sources ");
  EXPECT_EQ(utf8(at(getProjectInfo(a), "bundleSha256")), expected);
  EXPECT_EQ(utf8(at(getProjectInfo(b), "bundleSha256")), expected);
  EXPECT_EQ(a->source, b->source);
  // A library function nobody calls is still an edit target of its file.
  const Value& unused = getProjectEditTargets(a).asList().at(1);
  EXPECT_EQ(
      base::toJson(unused),
      R"({"path":"lib.kestu","kind":"function","target":"unused","type":"Int","range":{"start":76,"end":81},)"
      R"("linkedName":"__kestu_module_0_f1"})");
  // The manifest lists the supplied files, reached or not: two for the first program, and
  // unused.kestu among those of the second. The info record and the identity leave that file out.
  EXPECT_EQ(at(getProjectManifest(a), "sources").asMap().size(), 2u);
  EXPECT_EQ(
      base::toJson(at(getProjectManifest(b), "sources")).find("unused.kestu") != std::string::npos,
      true);

  // A wrong digest counts even for a file that nothing imports.
  base::MapBuilder sources(at(projectOptions(more), "sources").asMap());
  base::MapBuilder wrong;
  wrong.set("source", base::text("this is not even a kestu module"));
  wrong.set("sha256", base::text(std::string(64, 'a')));
  sources.set(u"unused.kestu", Value(wrong.build()));
  base::MapBuilder options;
  options.set("sources", Value(sources.build()));
  const Failure f = failureOf(kMain, Value(options.build()));
  EXPECT_EQ(f.code, "PROJECT_HASH");
  EXPECT_EQ(f.message, "Source SHA-256 does not match the supplied Text");
  EXPECT_EQ(f.offset, -1);
}

TEST(CompileProject, MapsCompileErrorsBackToTheAuthorsFile) {
  {
    const Files files = loadFixture("lib_error");
    const Failure f = failureOf(kMain, files);
    EXPECT_EQ(f.kind, "CompileDiagnostic");
    EXPECT_EQ(f.code, "TYPE_MISMATCH");
    EXPECT_EQ(f.message, "Function bad returns Int, declared Text (line 6, column 10)");
    EXPECT_EQ(f.path, "lib.kestu");
    EXPECT_EQ(f.line, 6);
    EXPECT_EQ(f.column, 10);
    // The offending x is the returned one just before the closing brace, so it is searched from
    // the end. The offset counts in lib.kestu, not in the bundle.
    EXPECT_EQ(f.offset, static_cast<long>(files[0].second.rfind("x\n}")));
  }
  {
    // A use that resolves to nothing shows the written name again.
    const std::string main = "kestusky m {\n  derive d: Int = foo(1)\n  output d\n}";
    const Failure f = failureOf(kMain, Files{{kMain, main}});
    EXPECT_EQ(f.code, "UNKNOWN_CALL");
    EXPECT_EQ(f.message, "Unknown function foo (line 2, column 19)");
    EXPECT_EQ(f.path, kMain);
    EXPECT_EQ(f.offset, static_cast<long>(main.find("foo")));
  }
  {
    // The bundle's linked location is kept beside the author's one.
    const std::string main = "kestusky m {\n  derive d: Int = \"x\"\n  output d\n}";
    auto future = settle(
        compileProject(base::text(kMain), projectOptions(Files{{kMain, main}}), testDigest()));
    ASSERT_TRUE(future.rejected());
    try {
      std::rethrow_exception(future.error());
    } catch (const compiler::CompileDiagnostic& e) {
      EXPECT_EQ(e.message(), "Derive d is Text, declared Int (line 2, column 19)");
      ASSERT_TRUE(e.linkedLocation());
      EXPECT_EQ(e.linkedLocation()->line, 4u);  // header and module line above it
      // No name on this line was changed by linking, so the column is 19 in both texts, while the
      // line moves from 2 to 4.
      EXPECT_EQ(e.linkedLocation()->column, 19u);
    }
  }
}

TEST(CompileProject, ReportsAnOversizedBundleWithoutAPath) {
  // Linked names, the header and the module lines make the bundle longer
  // than the sources it came from.
  const std::string main =
      "import { f0 } from \"./lib.kestu\";\nkestusky m { derive d: Int = f0(1) output d }";
  // The filler sits in a line comment, so it adds size but no code. It takes exactly the bytes
  // that main leaves free, 65536 in all. The check on the supplied total therefore passes, and the
  // compiler's own limit on the longer bundle is what fails.
  std::string lib = "fn f0(x: Int) -> Int { return x }\n// ";
  lib += std::string(65536 - lib.size() - main.size(), 'x');
  const Failure f = failureOf(kMain, Files{{"lib.kestu", lib}, {kMain, main}});
  EXPECT_EQ(f.kind, "CompileDiagnostic");
  EXPECT_EQ(f.code, "SOURCE_LIMIT");
  EXPECT_EQ(f.message, "Source limit is 65536 UTF-8 bytes (line 1, column 1)");
  EXPECT_EQ(f.path, "");
  EXPECT_EQ(f.offset, 0);
}

// Builds files f0 to f(length - 1), each importing and calling the next. With length 3, f0 derives
// d from f1(1), f1 returns f2(x) and f2 returns x. The length must be at least 2 for a valid
// project, because f0 calls f1 in any case but imports it just when a next file exists.
Files chain(int length) {
  Files files;
  for (int i = 0; i < length; ++i) {
    const std::string self = "f" + std::to_string(i) + ".kestu";
    const std::string next = "f" + std::to_string(i + 1);
    std::string text;
    if (i + 1 < length) text += "import { " + next + " } from \"./" + next + ".kestu\";\n";
    if (i == 0) {
      text += "kestusky m { derive d: Int = f1(1) output d }";
    } else {
      text += "fn f" + std::to_string(i) + "(x: Int) -> Int { return " +
              (i + 1 < length ? next + "(x)" : "x") + " }";
    }
    files.emplace_back(self, text);
  }
  return files;
}

TEST(CompileProject, ImportGraphFailures) {
  // The depth counts files with the entry included: a chain of eight compiles, a ninth file
  // exceeds the limit.
  EXPECT_NE(compile("f0.kestu", chain(8)), nullptr);
  const Failure deep = failureOf("f0.kestu", chain(9));
  EXPECT_EQ(deep.code, "PROJECT_LIMIT");
  EXPECT_EQ(deep.message, "Source import depth exceeds 8");
  EXPECT_EQ(deep.offset, -1);

  struct Case {
    const char* name;
    Files files;
    const char* code;
    const char* message;
    const char* path;
    long offset;
  };
  // The quote of the import path is at offset 18. The other import lines below use one-letter
  // names as well, so each case expects 18.
  const std::string a =
      "import { g } from \"./b.kestu\";\nkestusky m { derive d: Int = g(1) output d }";
  // A cycle is reported at the import that closes it, so in b.kestu, c.kestu or the entry that
  // imports itself. The name requested there, d or g, is no function of its target, yet the cycle
  // is what gets reported. A missing file or binding is reported in the importing file. The braced
  // list lives until the loop ends, so the reference c stays valid.
  for (const Case& c : {
           Case{"two-file cycle",
                {{"a.kestu", a},
                 {"b.kestu", "import { d } from \"./a.kestu\";\nfn g(x: Int) -> Int { return x }"}},
                "PROJECT_CYCLE",
                "Source import graph contains a cycle",
                "b.kestu",
                18},
           Case{"cycle back to the entry",
                {{"a.kestu", a},
                 {"b.kestu", "import { h } from \"./c.kestu\";\nfn g(x: Int) -> Int { return x }"},
                 {"c.kestu", "import { d } from \"./a.kestu\";\nfn h(x: Int) -> Int { return x }"}},
                "PROJECT_CYCLE",
                "Source import graph contains a cycle",
                "c.kestu",
                18},
           Case{"self import",
                {{"a.kestu",
                  "import { g } from \"./a.kestu\";\nkestusky m { derive d: Int = 1 output d }"}},
                "PROJECT_CYCLE",
                "Source import graph contains a cycle",
                "a.kestu",
                18},
           Case{"missing file",
                {{"a.kestu", a}},
                "PROJECT_IMPORT",
                "Imported source is missing",
                "a.kestu",
                18},
           Case{"binding not declared",
                {{"a.kestu", a}, {"b.kestu", "fn other(x: Int) -> Int { return x }"}},
                "PROJECT_IMPORT",
                "Requested binding is not declared by its target library; re-exports are "
                "unsupported",
                "a.kestu",
                18},
       }) {
    const Failure f = failureOf("a.kestu", c.files);
    EXPECT_EQ(f.code, c.code) << c.name;
    EXPECT_EQ(f.message, c.message) << c.name;
    EXPECT_EQ(f.path, c.path) << c.name;
    EXPECT_EQ(f.offset, c.offset) << c.name;
  }
}

Value withSource(const std::string& path, const Value& entry) {
  base::MapBuilder sources;
  sources.set(u16(path), entry);
  base::MapBuilder options;
  options.set("sources", Value(sources.build()));
  return Value(options.build());
}

// The digest isn't compared with the source here, which lets a row pair a text with a wrong or
// malformed one.
Value sourceEntry(const Value& source, const Value& sha) {
  base::MapBuilder e;
  e.set("source", source);
  e.set("sha256", sha);
  return Value(e.build());
}

TEST(CompileProject, InputChecksInOrder) {
  const std::string tiny = "kestusky m { input v: Int = 0 output v }";
  const Value good = sourceEntry(base::text(tiny), base::text(sha256Hex(tiny)));
  const auto options = [](std::vector<std::pair<std::string, Value>> members) {
    base::MapBuilder b;
    for (auto& [k, v] : members) b.set(u16(k), v);
    return Value(b.build());
  };
  // The files are named f0.kestu, f1.kestu and so on, so main.kestu is not among them. With n = 0
  // the map is empty, which fails the count check.
  const auto manySources = [&](int n) {
    base::MapBuilder b;
    for (int i = 0; i < n; ++i) b.set(u16("f" + std::to_string(i) + ".kestu"), good);
    return Value(b.build());
  };
  std::u16string surrogate = u"kestusky m { input v: Int = 0 output v }";
  surrogate += static_cast<char16_t>(0xD800);
  // Each text stays below the limit by itself, with 40000 and 40002 bytes, and has its right
  // digest, so the sum of 80002 is what fails.
  const std::string big(40000, ' ');
  base::MapBuilder twoBig;
  twoBig.set(u"a.kestu", sourceEntry(base::text(big), base::text(sha256Hex(big))));
  twoBig.set(u"main.kestu", sourceEntry(base::text(big + "  "), base::text(sha256Hex(big + "  "))));
  const Value twoBigSources = Value(twoBig.build());

  struct Case {
    const char* name;
    Value entry;
    Value options;
    const char* code;
    const char* message;
  };
  const char* schemaCode = "PROJECT_SCHEMA";
  const char* plain = "Expected a plain project data object";
  // Some rows break two rules, and the expected answer fixes which check wins. The rows with too
  // many code units and with the surrogate also carry a wrong digest, yet size and Unicode are
  // reported before PROJECT_HASH. The seventeen sources lack main.kestu, yet their count is
  // reported before the missing entry. Reordering the checks in compileProject can therefore break
  // rows here.
  for (const Case& c : {
           Case{"entry path", base::text("main.js"), options({{"sources", manySources(1)}}),
                "PROJECT_PATH", "Use a canonical relative ASCII .kestu virtual path"},
           Case{"options not a map", base::text(kMain), base::list({}), schemaCode, plain},
           Case{"three members", base::text(kMain),
                options({{"sources", manySources(1)}, {"interfaces", Value()}, {"x", Value()}}),
                schemaCode, "Project data field count exceeds its bound"},
           Case{"no sources", base::text(kMain), options({{"interfaces", Value()}}), schemaCode,
                "Expected sources and optional interfaces"},
           Case{"other member", base::text(kMain),
                options({{"sources", manySources(1)}, {"extra", Value()}}), schemaCode,
                "Expected sources and optional interfaces"},
           Case{"sources not a map", base::text(kMain), options({{"sources", base::text("x")}}),
                schemaCode, plain},
           Case{"seventeen sources", base::text(kMain), options({{"sources", manySources(17)}}),
                "PROJECT_LIMIT", "Project data field count exceeds its bound"},
           Case{"no source", base::text(kMain), options({{"sources", manySources(0)}}),
                "PROJECT_LIMIT", "Project source file count exceeds its bound"},
           Case{"bad path", base::text(kMain), options({{"sources", options({{"x.txt", good}})}}),
                "PROJECT_PATH", "Use a canonical relative ASCII .kestu virtual path"},
           Case{"entry not a map", base::text(kMain), withSource(kMain, base::text(tiny)),
                schemaCode, plain},
           Case{"extra field", base::text(kMain),
                withSource(kMain, options({{"source", base::text(tiny)},
                                           {"sha256", base::text(sha256Hex(tiny))},
                                           {"x", Value()}})),
                schemaCode, "Unexpected project fields"},
           Case{"upper-case digest", base::text(kMain),
                withSource(kMain, sourceEntry(base::text(tiny), base::text(std::string(64, 'A')))),
                schemaCode, "Each source requires well-formed Text and a lowercase SHA-256 digest"},
           Case{"source not text", base::text(kMain),
                withSource(kMain, sourceEntry(base::number(1), base::text(std::string(64, 'a')))),
                schemaCode, "Each source requires well-formed Text and a lowercase SHA-256 digest"},
           Case{"too many code units", base::text(kMain),
                withSource(kMain, sourceEntry(base::text(std::string(65537, ' ')),
                                              base::text(std::string(64, 'a')))),
                "PROJECT_LIMIT", "Source code units exceed 65536"},
           Case{"unpaired surrogate", base::text(kMain),
                withSource(kMain, sourceEntry(Value(surrogate), base::text(std::string(64, 'a')))),
                schemaCode, "Source Text must be well-formed Unicode"},
           Case{"total bytes", base::text(kMain), options({{"sources", twoBigSources}}),
                "PROJECT_LIMIT", "Total supplied source UTF-8 bytes exceed 65536"},
           Case{"entry missing", base::text("other.kestu"), options({{"sources", manySources(1)}}),
                "PROJECT_IMPORT", "Entry source is missing"},
           Case{"wrong digest", base::text(kMain),
                withSource(kMain, sourceEntry(base::text(tiny), base::text(std::string(64, 'a')))),
                "PROJECT_HASH", "Source SHA-256 does not match the supplied Text"},
       }) {
    // Bad input is expected as a rejected future, not as an exception from the call. The fatal
    // check ends the loop at the first row that is accepted, while a wrong field is noted under
    // the row's name and the loop goes on.
    const auto future = settle(compileProject(c.entry, c.options, testDigest()));
    ASSERT_TRUE(future.rejected()) << c.name;
    const Failure f = failureOf(future.error());
    EXPECT_EQ(f.kind, "ProjectDiagnostic") << c.name;
    EXPECT_EQ(f.code, c.code) << c.name;
    EXPECT_EQ(f.message, c.message) << c.name;
    EXPECT_EQ(f.offset, -1) << c.name;
  }
}

TEST(CompileProject, SizeLimitsAtTheBoundary) {
  // 65,536 bytes in all is admitted (the compile then decides); one more is not.
  const std::string head = "kestusky m { input v: Int = 0 output v }\n";
  // Room is left for head and for the three bytes added to it below: 65536 - 41 - 3 = 65492
  // blanks. Nothing imports a.kestu, so it counts towards the supplied total but stays out of the
  // bundle, and the compile succeeds at the limit.
  const std::string lib(65536 - head.size() - 3, ' ');
  const Failure ok = failureOf(kMain, Files{{"a.kestu", lib}, {kMain, head + "// "}});
  EXPECT_EQ(ok.kind, "none") << ok.message;
  const Failure over = failureOf(kMain, Files{{"a.kestu", lib + " "}, {kMain, head + "// "}});
  EXPECT_EQ(over.message, "Total supplied source UTF-8 bytes exceed 65536");
  // A two-byte character counts twice.
  const Failure wide =
      failureOf(kMain, Files{{"a.kestu", lib.substr(1) + "\xc3\xa9"}, {kMain, head + "// "}});
  // One blank gave way to a character of one UTF-16 unit and two UTF-8 bytes. The units still add
  // up to 65536 while the bytes reach 65537, so the limit is on bytes.
  EXPECT_EQ(wide.message, "Total supplied source UTF-8 bytes exceed 65536");
}

TEST(CompileProject, InterfaceTableFailures) {
  const Files files{{kMain, "kestusky m { input v: Int = 0 output v }"}};
  // This entry has params and result but no effects, so its shape is refused. The complete entry
  // further down has all three fields, which leaves its name as the one thing wrong: tools has no
  // dot and no function part.
  base::MapBuilder entry;
  entry.set("params", base::list({}));
  entry.set("result", base::text("Record"));
  base::MapBuilder table;
  table.set("tools.call", Value(entry.build()));
  const Failure shape = failureOf(kMain, projectOptions(files, Value(table.build())));
  EXPECT_EQ(shape.kind, "CompileDiagnostic");
  EXPECT_EQ(shape.code, "INTERFACES");
  EXPECT_EQ(shape.message,
            "Interfaces require bounded ordinary data and dense lists without accessors (line 1, "
            "column 1)");
  EXPECT_EQ(shape.path, "");

  // The compiler's own check of the copied table passes through.
  base::MapBuilder badName;
  base::MapBuilder good;
  good.set("params", base::list({}));
  good.set("result", base::text("Record"));
  good.set("effects", base::list({}));
  badName.set("tools", Value(good.build()));
  const Failure name = failureOf(kMain, projectOptions(files, Value(badName.build())));
  EXPECT_EQ(name.code, "INTERFACES");
  EXPECT_EQ(name.message, "Interface names must be module.function identifiers (line 1, column 1)");
}

TEST(CompileProject, WithoutADigestService) {
  const Files files{{kMain, "kestusky m { input v: Int = 0 output v }"}};
  // The service is default-constructed, so there is nothing to compute digests with. The compile
  // is then refused instead of going on without comparing them, and the error arrives through the
  // future.
  const auto future =
      settle(compileProject(base::text(kMain), projectOptions(files), DigestService()));
  ASSERT_TRUE(future.rejected());
  const Failure f = failureOf(future.error());
  EXPECT_EQ(f.code, "PROJECT_CRYPTO");
  EXPECT_EQ(f.message, "WebCrypto SHA-256 is required");
}

TEST(ProjectQueries, RefuseProgramsWithoutARecord) {
  const compiler::ProgramPtr direct =
      compiler::compileModule(u"kestusky m { input v: Int = 0 output v }");
  // A Program that the compiler issued without a project gives null info, while one built by hand
  // makes the same query throw. The manifest query refuses both with one message.
  EXPECT_TRUE(getProjectInfo(direct).isNull());
  const auto refused = [](auto query) {
    try {
      query();
      return std::string("answered");
    } catch (const ProjectDiagnostic& e) {
      return e.code() + ": " + e.message();
    }
  };
  const std::string use = "PROJECT_PROGRAM: Use a project-compiler-issued Program";
  EXPECT_EQ(refused([&] { getProjectManifest(direct); }), use);
  EXPECT_EQ(refused([&] { getProjectEditTargets(direct); }), use);
  EXPECT_EQ(refused([&] { getProjectSourceMap(direct); }), use);
  EXPECT_EQ(refused([&] { mapProjectLocation(direct, 0); }), use);
  // The copy has the same source text but is another object, so equal text is not enough to count
  // as issued by the compiler.
  auto copy = std::make_shared<compiler::Program>();
  copy->source = direct->source;
  EXPECT_EQ(refused([&] { getProjectInfo(copy); }),
            "PROJECT_PROGRAM: Project metadata requires a compiler-issued Program");
  EXPECT_EQ(refused([&] { getProjectManifest(copy); }), use);
}

TEST(ProjectQueries, SourceMapAndLocations) {
  const std::string lib = "fn double(x: Int) -> Int { return x * 2 }";
  const std::string main =
      "import { double } from \"./lib.kestu\";\nkestusky m {\n  derive d: Int = double(2)\n  "
      "output d\n}";
  const compiler::ProgramPtr program = compile(kMain, Files{{"lib.kestu", lib}, {kMain, main}});
  const Value map = getProjectSourceMap(program);
  EXPECT_EQ(utf8(at(map, "schema")), "kestu-project-source-map-v1");
  EXPECT_EQ(utf8(at(map, "offsetUnit")), "UTF-16");
  EXPECT_FALSE(getProjectSourceMap(program).identical(map));  // a new record each time
  // The header takes 85 units and the module line of lib.kestu 28 with its break, so the library
  // starts at 113. The first segment is fn with its space, copied unchanged from 0 to 3. The name
  // double follows as an identifier segment, because its linked form has another length.
  const Value& first = at(map, "segments").asList().front();
  EXPECT_EQ(
      base::toJson(first),
      R"({"start":113,"end":116,"path":"lib.kestu","sourceStart":0,"sourceEnd":3,"kind":"copy"})");
  EXPECT_EQ(utf8(at(at(map, "segments").asList()[1], "kind")), "identifier");

  const std::size_t linked = program->source.find(u"__kestu_module_0_f0(2)");
  EXPECT_EQ(base::toJson(mapProjectLocation(program, static_cast<double>(linked + 3))),
            R"({"path":"main.kestu","offset":69,"line":3,"column":19})");
  // The offset just past the last unit is accepted as well and maps to the end of main.kestu,
  // right behind the closing brace.
  EXPECT_EQ(base::toJson(mapProjectLocation(program, static_cast<double>(program->source.size()))),
            R"({"path":"main.kestu","offset":91,"line":5,"column":2})");
  try {
    // Offset 0 lies in the generated header, so there is no author's position to return and the
    // query throws.
    mapProjectLocation(program, 0);
    FAIL();
  } catch (const ProjectDiagnostic& e) {
    EXPECT_EQ(e.message(), "Generated header/separator has no original source position");
  }
}

}  // namespace
}  // namespace kestu::project
