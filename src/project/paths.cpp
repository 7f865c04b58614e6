/*
 * Decides whether a text is a usable virtual path and turns an import's relative text into such a
 * path. Both work on the segments between slashes. Resolution applies them to the importing file's
 * directory and passes the joined result through the same check as a path given directly.
 */
#include "project/paths.h"

#include <vector>

#include "project/diagnostic.h"

namespace kestu::project {
namespace {

constexpr std::u16string_view EXTENSION = u".kestu";

bool isSegmentStart(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
         c == u'_';
}

[[noreturn]] void failPath(std::string_view message) { failProject("PROJECT_PATH", message); }

// A leading, trailing or doubled slash yields an empty segment: `a//b` gives a, an empty one and
// b. isPathSegment() refuses the empty one, so pathCheck() needs no slash test of its own.
std::vector<std::u16string_view> splitSegments(std::u16string_view text) {
  std::vector<std::u16string_view> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t slash = text.find(u'/', from);
    if (slash == std::u16string_view::npos) {
      out.push_back(text.substr(from));
      return out;
    }
    out.push_back(text.substr(from, slash - from));
    from = slash + 1;
  }
}

}  // namespace

bool isPathSegment(std::u16string_view segment) {
  if (segment.empty() || segment.size() > 64 || !isSegmentStart(segment[0])) return false;
  for (char16_t c : segment.substr(1))
    if (!isSegmentStart(c) && c != u'.' && c != u'-') return false;
  return true;
}

std::u16string pathCheck(std::u16string_view path) {
  const char* message = "Use a canonical relative ASCII .kestu virtual path";
  if (path.size() > MODULE_LIMITS.path || !path.ends_with(EXTENSION)) failPath(message);
  for (std::u16string_view segment : splitSegments(path))
    if (!isPathSegment(segment)) failPath(message);
  return std::u16string(path);
}

std::u16string pathCheck(const base::Value& path) {
  if (!path.isText()) failPath("Use a canonical relative ASCII .kestu virtual path");
  return pathCheck(std::u16string_view(path.asText()));
}

std::u16string resolve(std::u16string_view from, std::u16string_view specifier) {
  const bool dotted = specifier.starts_with(u"./") || specifier.starts_with(u"../");
  if (specifier.size() > MODULE_LIMITS.path || !dotted ||
      specifier.find_first_of(u"%\\:?#") != std::u16string_view::npos ||
      specifier.find(u"//") != std::u16string_view::npos)
    failPath("Imports require a relative dot path within the virtual root");

  // From `lib/a.kestu`, dropping the file name leaves lib; `../b.kestu` then removes lib and adds
  // b.kestu. The first pop needs no test, since a split yields at least one segment.
  std::vector<std::u16string_view> segments = splitSegments(from);
  segments.pop_back();
  for (std::u16string_view segment : splitSegments(specifier)) {
    if (segment == u".") continue;
    if (segment == u"..") {
      if (segments.empty()) failPath("Import escapes the virtual root");
      segments.pop_back();
      continue;
    }
    if (!isPathSegment(segment)) failPath("Invalid virtual path segment");
    segments.push_back(segment);
  }
  std::u16string joined;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) joined += u'/';
    joined += segments[i];
  }
  // The length and ending of the joined path are known only now, so the full check runs on it.
  return pathCheck(joined);
}

}  // namespace kestu::project
