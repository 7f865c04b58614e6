/*
 * Builds layout trees from the bottom up and prints them in one pass over an explicit stack. A box
 * gathers flags from its parts as they are added, so the printer sees from a group alone whether
 * it must break. Any other group is measured flat against the columns left on the line. Line
 * breaks are held back until the next text arrives, which settles how many line feeds and how much
 * indentation to write.
 */
#include "doc.h"

#include <utility>

namespace kestu::tools::format {

Doc Doc::txt(std::u16string_view s) {
  Doc d;
  d.kind = Kind::Text;
  d.text = std::u16string(s);
  d.printsNothing = s.empty();
  return d;
}

Doc Doc::lineEnd(std::u16string_view comment) {
  Doc d;
  d.kind = Kind::LineEnd;
  d.text = std::u16string(comment);
  d.endsInBreak = true;
  return d;
}

Doc Doc::leaf(Kind kind) {
  Doc d;
  d.kind = kind;
  d.hard = kind == Kind::Hard || kind == Kind::Blank;
  return d;
}

Doc Doc::box(Kind kind, std::vector<Doc> parts) {
  Doc d;
  d.kind = kind;
  // add() clears this for a part that prints, so a box of empty boxes still counts as nothing and
  // leaves its parent's flags alone.
  d.printsNothing = true;
  for (Doc& p : parts) d.add(std::move(p));
  return d;
}

Doc& Doc::add(Doc part) {
  if (!part.printsNothing) {
    // The flags are settled as the part goes in, so it must be complete by then. A LineEnd sets
    // only endsInBreak, and the next printing part turns that into hard: {x, LineEnd} may stay
    // flat, {x, LineEnd, soft} must break.
    hard = hard || part.hard || endsInBreak;
    endsInBreak = part.endsInBreak;
    printsNothing = false;
  }
  parts.push_back(std::move(part));
  return *this;
}

namespace {

enum class Mode : unsigned char { Flat, Break };

struct Item {
  std::size_t indent;
  Mode mode;
  const Doc* doc;
};

// Code points, so that a non-BMP character takes one column.
std::size_t columns(std::u16string_view s) {
  std::size_t n = 0;
  for (char16_t c : s) n += !(c >= 0xDC00 && c <= 0xDFFF);
  return n;
}

class Printer {
 public:
  explicit Printer(std::size_t width) : width_(width) {}

  std::u16string run(const Doc& root) {
    std::vector<Item> stack{{0, Mode::Break, &root}};
    while (!stack.empty()) {
      Item it = stack.back();
      stack.pop_back();
      const Doc& d = *it.doc;
      switch (d.kind) {
        case Doc::Kind::Text:
          write(d.text);
          break;
        case Doc::Kind::Concat:
        case Doc::Kind::Indent: {
          const std::size_t indent = it.indent + (d.kind == Doc::Kind::Indent ? 1 : 0);
          // Pushed in reverse, so that the first part is popped and printed first.
          for (auto p = d.parts.rbegin(); p != d.parts.rend(); ++p)
            stack.push_back({indent, it.mode, &*p});
          break;
        }
        case Doc::Kind::Group: {
          Mode mode = Mode::Flat;
          // Inside a flat group nothing is measured again, since the outer measurement counted it.
          // The room stops at 0 because the unsigned difference would wrap past the width.
          if (it.mode == Mode::Break &&
              (d.hard || !fits(d, stack, width_ > column_ ? width_ - column_ : 0)))
            mode = Mode::Break;
          for (auto p = d.parts.rbegin(); p != d.parts.rend(); ++p)
            stack.push_back({it.indent, mode, &*p});
          break;
        }
        case Doc::Kind::Line:
        case Doc::Kind::Soft:
          if (it.mode == Mode::Flat) {
            if (d.kind == Doc::Kind::Line) write(u" ");
          } else {
            breakLine(it.indent, 1);
          }
          break;
        case Doc::Kind::Hard:
          breakLine(it.indent, 1);
          break;
        case Doc::Kind::Blank:
          breakLine(it.indent, 2);
          break;
        case Doc::Kind::LineEnd:
          write(d.text);
          breakLine(it.indent, 1);
          break;
      }
    }
    trimLine();
    if (!out_.empty()) out_ += u'\n';
    return std::move(out_);
  }

 private:
  // Whether `group` flat, then what follows up to the next line break taken,
  // fits in `room` columns.
  bool fits(const Doc& group, const std::vector<Item>& rest, std::size_t room) const {
    std::vector<Item> local{{0, Mode::Flat, &group}};
    std::size_t restAt = rest.size();
    std::size_t used = 0;
    while (true) {
      if (local.empty()) {
        // Once the group is used up, the search reads on down the printer's stack, so a `)` or `;`
        // right behind the group counts too.
        if (restAt == 0) return true;
        local.push_back(rest[--restAt]);
      }
      Item it = local.back();
      local.pop_back();
      const Doc& d = *it.doc;
      switch (d.kind) {
        case Doc::Kind::Text:
          used += columns(d.text);
          if (used > room) return false;
          break;
        case Doc::Kind::Concat:
        case Doc::Kind::Indent:
        case Doc::Kind::Group: {
          Mode mode = d.kind == Doc::Kind::Group ? (d.hard ? Mode::Break : it.mode) : it.mode;
          for (auto p = d.parts.rbegin(); p != d.parts.rend(); ++p)
            local.push_back({it.indent, mode, &*p});
          break;
        }
        case Doc::Kind::Line:
        case Doc::Kind::Soft:
          if (it.mode == Mode::Break) return true;
          used += d.kind == Doc::Kind::Line ? 1 : 0;
          if (used > room) return false;
          break;
        case Doc::Kind::Hard:
        case Doc::Kind::Blank:
        case Doc::Kind::LineEnd:
          return true;
      }
    }
  }

  void write(std::u16string_view s) {
    if (s.empty()) return;
    // Spaces that would start a line are dropped, so a separator after a comment's line break does
    // not shift the text.
    if (pending_ > 0 && s.find_first_not_of(u' ') == std::u16string_view::npos) return;
    if (pending_ > 0) {
      if (!out_.empty()) out_.append(pending_, u'\n');
      out_.append(pendingIndent_ * INDENT_WIDTH, u' ');
      pending_ = 0;
    }
    out_ += s;
    const std::size_t nl = s.rfind(u'\n');
    column_ = nl == std::u16string_view::npos ? column_ + columns(s) : columns(s.substr(nl + 1));
  }

  // Line breaks are written lazily, with the indentation of the text that
  // follows them, so that no line ends in spaces and breaks never pile up.
  void breakLine(std::size_t indent, std::size_t count) {
    trimLine();
    if (pending_ == 0 && out_.empty()) {
      pending_ = 1;  // the start of the file: no empty line before the first text
      count = 1;
    }
    // The larger count wins, not the sum: Hard (1) then Blank (2) gives two line feeds, one empty
    // line.
    pending_ = pending_ > count ? pending_ : count;
    pendingIndent_ = indent;
    // Set while the break is still pending, because a group may be measured before any text is
    // written.
    column_ = indent * INDENT_WIDTH;
  }

  void trimLine() {
    if (pending_ > 0) return;
    while (!out_.empty() && out_.back() == u' ') out_.pop_back();
  }

  std::size_t width_;
  std::u16string out_;
  std::size_t column_ = 0;
  std::size_t pending_ = 0;
  std::size_t pendingIndent_ = 0;
};

}  // namespace

std::u16string print(const Doc& doc, std::size_t width) { return Printer(width).run(doc); }

}  // namespace kestu::tools::format
