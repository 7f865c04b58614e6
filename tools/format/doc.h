// The layout documents the formatter builds and the printer that lays them
// out at a fixed width: a group is printed on one line when it fits in what
// is left of the line, else each of its line breaks is taken. A group holding
// a hard break (a line comment, a block body) always breaks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestu::tools::format {

struct Doc {
  enum class Kind : unsigned char {
    Text,   // `text` as it is
    Line,   // a space when flat, else a line break
    Soft,   // nothing when flat, else a line break
    Hard,   // always a line break (none at the start of a line)
    Blank,  // one empty line (never at the start of the file)
    // `text` (a comment) ending its line: then always a line break. Its
    // width does not count for fitting, and it breaks its group only when
    // something follows it there.
    LineEnd,
    Concat,  // `parts` one after the other
    Group,   // `parts` flat when they fit, else broken
    Indent,  // `parts` with one more level of indentation after each break
  };
  Kind kind = Kind::Concat;
  std::u16string text;
  std::vector<Doc> parts;
  bool hard = false;         // holds a Hard or Blank, or a LineEnd something follows
  bool endsInBreak = false;  // its last printing part is a LineEnd
  bool printsNothing = false;

  static Doc txt(std::u16string_view s);
  static Doc line() { return leaf(Kind::Line); }
  static Doc soft() { return leaf(Kind::Soft); }
  static Doc hardLine() { return leaf(Kind::Hard); }
  static Doc blank() { return leaf(Kind::Blank); }
  static Doc lineEnd(std::u16string_view comment);
  static Doc concat(std::vector<Doc> parts) { return box(Kind::Concat, std::move(parts)); }
  static Doc group(std::vector<Doc> parts) { return box(Kind::Group, std::move(parts)); }
  static Doc indent(std::vector<Doc> parts) { return box(Kind::Indent, std::move(parts)); }

  // Appends to a Concat.
  Doc& add(Doc part);
  bool empty() const { return kind == Kind::Concat && parts.empty(); }

 private:
  static Doc leaf(Kind kind);
  static Doc box(Kind kind, std::vector<Doc> parts);
};

inline constexpr std::size_t INDENT_WIDTH = 2;

// The document laid out within `width` columns (columns count code points),
// with line feeds, no trailing spaces and one final line feed.
std::u16string print(const Doc& doc, std::size_t width);

}  // namespace kestu::tools::format
