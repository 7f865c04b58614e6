/*
 * Checks the rules for virtual paths in three steps that build on each other: whether a path is
 * canonical, how an import specifier is joined to the importing file, and how an offset becomes a
 * line and column. Refusals are compared by their exact message, because the message tells which
 * check stopped the path.
 */
#include "project/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "project/diagnostic.h"

namespace kestu::project {
namespace {

using base::u16;

// Returns an empty string when the path is accepted, which can't equal an expected refusal. A bare
// path check knows no source file, so the error must not carry a place.
std::string pathFailure(const base::Value& path) {
  try {
    pathCheck(path);
    return "";
  } catch (const ProjectDiagnostic& e) {
    EXPECT_FALSE(e.hasPlace());
    return e.code() + ": " + e.message();
  }
}

TEST(PathCheck, AcceptsCanonicalPaths) {
  for (const char* path :
       {"main.kestu", "lib/text.kestu", "a/b-c/d_e.f.kestu", "_.kestu", "0/x.kestu"})
    EXPECT_EQ(pathCheck(base::text(path)), u16(path)) << path;
  // Three segments of 64 with their slashes make 195, and 55 + 6 for the last name bring the total
  // to exactly 256.
  const std::string longest = std::string(64, 'a') + "/" + std::string(64, 'b') + "/" +
                              std::string(64, 'c') + "/" + std::string(55, 'd') + ".kestu";
  ASSERT_EQ(longest.size(), 256u);
  EXPECT_EQ(pathCheck(base::text(longest)), u16(longest));
}

TEST(PathCheck, RefusesEverythingElse) {
  const std::string refused = "PROJECT_PATH: Use a canonical relative ASCII .kestu virtual path";
  // One d more gives 257. The last segment is still shorter than the 64 accepted above, so the
  // total length is what gets refused.
  const std::string tooLong = std::string(64, 'a') + "/" + std::string(64, 'b') + "/" +
                              std::string(64, 'c') + "/" + std::string(56, 'd') + ".kestu";
  for (const std::string& path : std::vector<std::string>{
           "", "main.txt", "/main.kestu", "a//b.kestu", "a/./b.kestu", "../b.kestu", ".kestu",
           "a/.hidden.kestu", "a b.kestu", "caf\xc3\xa9.kestu", "a\\b.kestu", "lib/",
           std::string(65, 'x') + ".kestu", tooLong})
    EXPECT_EQ(pathFailure(base::text(path)), refused) << path;
  // Values that are not text get the same refusal as a malformed path.
  EXPECT_EQ(pathFailure(base::number(1)), refused);
  EXPECT_EQ(pathFailure(base::Value()), refused);
}

TEST(Resolve, JoinsRelativeToTheImportingDirectory) {
  struct Case {
    const char* from;
    const char* specifier;
    const char* resolved;
  };
  // The importing file's name is dropped before joining. For a/b/c.kestu that leaves a/b, and
  // ../../d.kestu removes both parts, which is still within the root.
  for (const Case& c : {Case{"app/main.kestu", "../lib/util.kestu", "lib/util.kestu"},
                        Case{"app/main.kestu", "./x.kestu", "app/x.kestu"},
                        Case{"a/main.kestu", "../x.kestu", "x.kestu"},
                        Case{"main.kestu", "./lib/./deep/../util.kestu", "lib/util.kestu"},
                        Case{"a/b/c.kestu", "../../d.kestu", "d.kestu"}})
    EXPECT_EQ(resolve(u16(c.from), u16(c.specifier)), u16(c.resolved)) << c.specifier;
}

TEST(Resolve, RefusesWithTheStatedMessages) {
  const std::string dot = "Imports require a relative dot path within the virtual root";
  struct Case {
    const char* from;
    std::string specifier;
    std::string message;
  };
  // The messages show the order of checks. The specifier is judged as a whole first, then segment
  // by segment; ./lib.txt passes both and fails the final path check on its extension.
  for (const Case& c : {
           Case{"main.kestu", "lib.kestu", dot},
           Case{"main.kestu", ".//lib.kestu", dot},
           Case{"main.kestu", "./lib%20.kestu", dot},
           Case{"main.kestu", "./a:b.kestu", dot},
           Case{"main.kestu", "./a?.kestu", dot},
           Case{"main.kestu", "./a#.kestu", dot},
           Case{"main.kestu", "./a\\b.kestu", dot},
           Case{"main.kestu", "/lib.kestu", dot},
           Case{"main.kestu", "./" + std::string(255, 'a'), dot},
           Case{"main.kestu", "../x.kestu", "Import escapes the virtual root"},
           Case{"a/main.kestu", "../../x.kestu", "Import escapes the virtual root"},
           Case{"main.kestu", "./.x.kestu", "Invalid virtual path segment"},
           Case{"main.kestu", "./a/.../b.kestu", "Invalid virtual path segment"},
           Case{"main.kestu", "./lib/", "Invalid virtual path segment"},
           Case{"main.kestu", "./lib.txt", "Use a canonical relative ASCII .kestu virtual path"},
       }) {
    try {
      resolve(u16(c.from), u16(c.specifier));
      // Not fatal, so the remaining cases still run.
      ADD_FAILURE() << c.specifier << " resolved";
    } catch (const ProjectDiagnostic& e) {
      EXPECT_EQ(e.code(), "PROJECT_PATH") << c.specifier;
      EXPECT_EQ(e.message(), c.message) << c.specifier;
    }
  }
}

TEST(Location, CountsLinesAndUtf16Columns) {
  const std::u16string text = u"ab\r\ncd\n\U0001F600x";
  struct Case {
    std::size_t offset, line, column;
  };
  for (const Case& c :
       {Case{0, 1, 1}, Case{3, 1, 4}, Case{4, 2, 1}, Case{7, 3, 1}, Case{9, 3, 3}}) {
    const Location at = location(u"f.kestu", text, c.offset);
    EXPECT_EQ(at.path, u"f.kestu");
    EXPECT_EQ(at.offset, c.offset);
    EXPECT_EQ(at.line, c.line) << c.offset;
    EXPECT_EQ(at.column, c.column) << c.offset;
  }
}

}  // namespace
}  // namespace kestu::project
