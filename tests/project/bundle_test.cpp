/*
 * Links small in-memory projects into one bundle and checks both the generated text and the way
 * back from a bundle offset to the authored file. The build helper parses the files, numbers them
 * in path order, resolves their exports and assembles the bundle, then fills the mapping state
 * from the result. The Bundle tests compare the rewritten source, where declared names become
 * numbered ones, or expect a refusal. The MappedPoint tests use the segments recorded during
 * assembly, which tie ranges of the bundle to ranges of the sources.
 */
#include "project/bundle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "project/diagnostic.h"
#include "project/module.h"

namespace kestu::project {
namespace {

using base::u16;

const std::u16string kSha(64, u'0');

// Parses, orders and assembles a project the way compileProject does.
struct Built {
  // Holds the records through pointers so their addresses stay the same while the vector grows and
  // when the whole struct is returned; build passes those raw addresses on to the export and
  // assembly steps.
  std::vector<std::unique_ptr<ModuleRecord>> owned;
  Exports exports;
  Bundle bundle;
  MappingState state;
};

Built build(const std::vector<std::pair<std::string, std::string>>& files,
            const std::string& entry) {
  Built b;
  std::map<std::u16string, std::size_t> ordinals;
  std::vector<const ModuleRecord*> modules;
  // The map orders files by path whatever order the test lists them in, and that order gives each
  // module its ordinal. With lib.kestu and main.kestu the library is 0 and the entry 1, so the
  // library's first function becomes __kestu_module_0_f0. The file names in these tests are chosen
  // so that libraries sort before the entry.
  std::map<std::string, std::string> sorted(files.begin(), files.end());
  for (const auto& [path, text] : sorted) {
    b.owned.push_back(
        std::make_unique<ModuleRecord>(parseFile(u16(path), u16(text), path == entry)));
    ordinals.emplace(u16(path), modules.size());
    modules.push_back(b.owned.back().get());
    // The mapping state needs the authored text under the same path that the segments carry, since
    // lines and columns refer to that text and not to the bundle.
    b.state.sources.emplace(u16(path), u16(text));
  }
  b.exports = buildExports(modules, ordinals);
  b.bundle = assembleBundle(modules, u16(entry), b.exports, kSha);
  b.state.entry = u16(entry);
  b.state.source = b.bundle.source;
  b.state.segments = b.bundle.segments;
  return b;
}

// The rewritten text of a one-file project (header and module line dropped).
std::string rewritten(const std::string& source) {
  const Built b = build({{"main.kestu", source}}, "main.kestu");
  const std::string text = base::toUtf8(b.bundle.source);
  const std::string head =
      "// kestu-project-v1 " + std::string(64, '0') + "\n// virtual module main.kestu\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // The last character dropped is the newline that assembly adds after the module. A lone file has
  // ordinal 0, so expected names in callers start with __kestu_module_0_.
  return text.substr(head.size(), text.size() - head.size() - 1);
}

TEST(Bundle, LinksLibrariesBeforeTheEntry) {
  const Built b = build({{"main.kestu",
                          "import { double } from \"./lib.kestu\";\nkestusky m {\n  derive d: Int "
                          "= double(2)\n  output d\n}"},
                         {"lib.kestu", "fn double(x: Int) -> Int { return x * 2 }"}},
                        "main.kestu");
  EXPECT_EQ(
      base::toUtf8(b.bundle.source),
      "// kestu-project-v1 " + std::string(64, '0') +
          "\n// virtual module lib.kestu\nfn __kestu_module_0_f0(x: Int) -> Int { return x * 2 }\n"
          "\n// virtual module main.kestu\n" +
          std::string(37, ' ') +
          "\nkestusky m {\n  derive d: Int = __kestu_module_0_f0(2)\n  output d\n}\n");
}

TEST(Bundle, RenamesCallsAndCallbacksOnly) {
  // One name is put in every position that matters. After a dot or directly after a pipe, foo is a
  // method or stage name and stays. As the callback of each, fold, match or sortBy it is renamed,
  // but each with a second argument is left alone. A call to the undeclared bar gets the
  // unresolved name, while the builtin len keeps its own.
  EXPECT_EQ(rewritten("fn foo(x: Int) -> Int { return x }\n"
                      "kestusky m {\n"
                      "a = x.foo(1) b = x |> foo(1) c = xs |> each(foo) d = xs |> fold(foo, 0)\n"
                      "e = xs |> each(foo, 1) f = bar(1) + len(xs) g = r |> match(foo, baz) h = xs "
                      "|> sortBy(foo)\n"
                      "}"),
            "fn __kestu_module_0_f0(x: Int) -> Int { return x }\n"
            "kestusky m {\n"
            "a = x.foo(1) b = x |> foo(1) c = xs |> each(__kestu_module_0_f0) d = xs |> "
            "fold(__kestu_module_0_f0, 0)\n"
            "e = xs |> each(foo, 1) f = __kestu_module_0_unresolved(1) + len(xs) g = r |> "
            "match(__kestu_module_0_f0, __kestu_module_0_unresolved) h = xs |> "
            "sortBy(__kestu_module_0_f0)\n"
            "}");
}

TEST(Bundle, TypePositionsAreLeftAloneWithoutSchemasOrResults) {
  const std::string source =
      "fn f(x: Foo) -> Int { let y: Bar = x; return 1 }\nkestusky m { input v: Baz output v }";
  // No file here declares a schema or result, so unknown type names pass through unchanged. Once a
  // project has them, as in the next test, an unknown type such as Ghost is replaced by an
  // unresolved name.
  EXPECT_EQ(rewritten(source),
            "fn __kestu_module_0_f0(x: Foo) -> Int { let y: Bar = x; return 1 }\n"
            "kestusky m { input v: Baz output v }");
}

TEST(Bundle, RenamesSchemasAndResultsAcrossFiles) {
  const Built b = build({{"main.kestu",
                          "import { Person, Hit, make } from \"./lib/types.kestu\";\n"
                          "fn pick(p: Person) -> Hit { return p |> ok(Hit) }\n"
                          "kestusky m {\n"
                          "  derive p: Person = make() |> asSchema(Person)\n"
                          "  derive q: Ghost = p |> asSchema(Ghost) |> err(Nope)\n"
                          "  output p\n"
                          "}"},
                         {"lib/types.kestu",
                          "schema Person { name: Text }\nresult Hit: Record\nfn make() -> Record { "
                          "return {name: \"x\"} }"}},
                        "main.kestu");
  const std::string text = base::toUtf8(b.bundle.source);
  // Schemas, results and functions are numbered separately, each kind from 0, so one module can
  // hold s0, r0 and f0 together.
  EXPECT_NE(
      text.find("schema __kestu_module_0_s0 { name: Text }\nresult __kestu_module_0_r0: Record\n"
                "fn __kestu_module_0_f0() -> Record"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(
          "fn __kestu_module_1_f0(p: __kestu_module_0_s0) -> __kestu_module_0_r0 { return p |> "
          "ok(__kestu_module_0_r0) }"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(
          "derive p: __kestu_module_0_s0 = __kestu_module_0_f0() |> asSchema(__kestu_module_0_s0)"),
      std::string::npos)
      << text;
  // A resolved name carries the ordinal of the module that declares it, here 0, while an
  // unresolved one carries that of the module using it, here 1. The suffix tells which kind was
  // expected: the annotation gives type, asSchema gives schema and err gives result.
  EXPECT_NE(text.find("derive q: __kestu_module_1_type_unresolved = p |> "
                      "asSchema(__kestu_module_1_schema_unresolved) "
                      "|> err(__kestu_module_1_result_unresolved)"),
            std::string::npos)
      << text;
}

TEST(Bundle, RefusesAnImportOfAnImport) {
  try {
    build({{"main.kestu",
            "import { twice } from \"./b.kestu\";\nkestusky m { input v: Int output v }"},
           {"b.kestu", "import { twice } from \"./c.kestu\";\n"},
           {"c.kestu", "fn twice(x: Int) -> Int { return x * 2 }"}},
          "main.kestu");
    FAIL() << "linked";
  } catch (const ProjectDiagnostic& e) {
    EXPECT_EQ(e.code(), "PROJECT_IMPORT");
    EXPECT_EQ(
        e.message(),
        "Requested binding is not declared by its target library; re-exports are unsupported");
    ASSERT_TRUE(e.place());
    EXPECT_EQ(e.place()->path, u"main.kestu");
    // The error is placed in the importing file, at the opening quote of the path: "import { twice
    // } from " is 22 characters long. The import inside b.kestu is fine by itself, because c.kestu
    // does declare twice.
    EXPECT_EQ(e.place()->offset, 22u);
  }
}

TEST(MappedPoint, MapsCopiesIdentifiersAndTheEnd) {
  const std::string lib = "fn double(x: Int) -> Int { return x * 2 }";
  const std::string main =
      "import { double } from \"./lib.kestu\";\nkestusky m {\n  derive d: Int = double(2)\n  "
      "output d\n}";
  const Built b = build({{"main.kestu", main}, {"lib.kestu", lib}}, "main.kestu");
  const std::u16string& bundle = b.bundle.source;
  // Searching with the argument included finds the call. The bare name would match the function's
  // declaration first, and in the authored text the import list.
  const std::size_t linked = bundle.find(u"__kestu_module_0_f0(2)");
  const std::size_t authored = u16(main).find(u"double(2)");

  struct Case {
    std::size_t offset;
    bool end;
    const char16_t* path;
    std::size_t expected;
  };
  // The linked name has 19 characters and the authored one 6, so offsets inside it have no exact
  // counterpart. They snap to the start of double, or to its end when the point closes a range. At
  // 19 the copied text resumes, so both modes give authored + 6.
  for (const Case& c : {
           Case{linked, false, u"main.kestu", authored},
           Case{linked + 5, false, u"main.kestu", authored},  // inside the longer name: its start
           Case{linked + 5, true, u"main.kestu", authored + 6},    // a range end inside it: its end
           Case{linked + 19, false, u"main.kestu", authored + 6},  // the copy after it
           Case{linked + 19, true, u"main.kestu", authored + 6},   // closes the identifier
           Case{bundle.find(u"x * 2"), false, u"lib.kestu", u16(lib).find(u"x * 2")},
           Case{bundle.size(), false, u"main.kestu", main.size()},
       }) {
    const Location at = mappedPoint(b.state, static_cast<double>(c.offset), c.end);
    EXPECT_EQ(at.path, c.path) << c.offset;
    EXPECT_EQ(at.offset, c.expected) << c.offset;
  }
  const Location d = mappedPoint(b.state, static_cast<double>(linked));
  // Lines and columns count from 1, unlike the offset: double follows 18 characters on the third
  // line, which makes column 19.
  EXPECT_EQ(d.line, 3u);
  EXPECT_EQ(d.column, 19u);

  const std::string generated = "Generated header/separator has no original source position";
  const std::string bad = "Expected a linked UTF-16 source offset";
  struct Refusal {
    double offset;
    std::string message;
  };
  // Two kinds of refusal are kept apart. The header, the module lines and the added newlines are
  // real bundle offsets without a source. Negative, fractional, too large or non-finite numbers
  // are no offsets at all. The final newline at size - 1 is refused, yet size itself maps to the
  // end of the entry.
  for (const Refusal& r : {
           Refusal{0, generated},
           Refusal{90, generated},  // in the first virtual module line
           Refusal{static_cast<double>(bundle.find(u"\n// virtual module main")), generated},
           Refusal{static_cast<double>(bundle.size() - 1), generated},
           Refusal{-1, bad},
           Refusal{1.5, bad},
           Refusal{static_cast<double>(bundle.size() + 1), bad},
           Refusal{std::numeric_limits<double>::quiet_NaN(), bad},
           Refusal{std::numeric_limits<double>::infinity(), bad},
       }) {
    try {
      mappedPoint(b.state, r.offset);
      ADD_FAILURE() << r.offset << " mapped";
    } catch (const ProjectDiagnostic& e) {
      EXPECT_EQ(e.code(), "PROJECT_LOCATION");
      EXPECT_EQ(e.message(), r.message) << r.offset;
    }
  }
}

TEST(MappedPoint, SegmentsCoverEveryAuthoredCodeUnitOnce) {
  const Built b = build(
      {{"main.kestu",
        "import { f } from \"./a/lib.kestu\";\r\nkestusky m { derive d: Int = f(1) output d }"},
       {"a/lib.kestu", "fn f(x: Int) -> Int { return x }\n"}},
      "main.kestu");
  // Tracks, per path, how far the source has been covered; a path seen for the first time starts
  // at 0. Each segment must begin exactly where the previous one for its file ended, so a gap or
  // an overlap in the source fails.
  std::map<std::u16string, std::size_t> covered;
  std::size_t last = 0;
  for (const Segment& s : b.bundle.segments) {
    // Gaps between segments are allowed on the bundle side, since generated lines belong to none;
    // only overlap and disorder are ruled out.
    EXPECT_GE(s.start, last);
    EXPECT_LT(s.start, s.end);
    // Equal lengths on both sides mark copied text. The renamed f grows from 1 to 19 characters,
    // so its segment is not a copy.
    EXPECT_EQ(s.copy, s.end - s.start == s.sourceEnd - s.sourceStart);
    EXPECT_EQ(covered[s.path], s.sourceStart) << base::toUtf8(s.path);
    covered[s.path] = s.sourceEnd;
    last = s.end;
  }
  // Reaching the full size shows that the blanked import and its two-character CRLF line break are
  // covered too.
  EXPECT_EQ(covered[u"main.kestu"], b.state.sources.at(u"main.kestu").size());
  EXPECT_EQ(covered[u"a/lib.kestu"], b.state.sources.at(u"a/lib.kestu").size());
}

}  // namespace
}  // namespace kestu::project
