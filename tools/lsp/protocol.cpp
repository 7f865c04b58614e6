/*
 * Frames JSON-RPC bodies on a byte stream and converts the protocol's forms: line and character
 * pairs to flat UTF-16 offsets, file URIs to paths, parsed JSON to typed optionals. Malformed
 * input is reported through the result, as an empty string, an empty path or nullopt, and the
 * caller decides what to answer. A LineMap keeps the line starts and the size but not the text, so
 * it must be built again when the text changes.
 */
#include "lsp/protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/text.h"

namespace kestu::lsp {

using base::MapBuilder;
using base::Value;

namespace {

// Where a Content-Length header starts in `line`, case-insensitively; npos
// without one. It may stand after other bytes on the line: the body of a
// message whose header was broken, which has no line end of its own.
std::size_t lengthHeader(std::string_view line) {
  constexpr std::string_view NAME = "content-length:";
  for (std::size_t i = 0; i + NAME.size() <= line.size(); ++i) {
    // Only the line is lowered, since NAME is lower case already. For `}Content-Length: 5` the
    // match is at 1, past the brace a broken message left.
    std::size_t k = 0;
    while (k < NAME.size() && std::tolower(static_cast<unsigned char>(line[i + k])) == NAME[k]) ++k;
    if (k == NAME.size()) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> readMessage(std::istream& in) {
  std::size_t length = 0;
  bool haveLength = false;
  bool sawHeader = false;
  std::string line;
  while (true) {
    if (!std::getline(in, line)) {
      if (!sawHeader) return std::nullopt;
      return std::string();
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (sawHeader) break;
      continue;  // stray blank lines between messages
    }
    sawHeader = true;
    std::size_t at = lengthHeader(line);
    if (at == std::string::npos) continue;  // another header, or what a broken one left
    std::string_view v = std::string_view(line).substr(at + 15);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    // The whole value must be digits: `12x` stops early, `-5` and a number too large for size_t
    // give an error, and each leaves haveLength false. If the header is repeated, the last one
    // decides.
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
    haveLength = ec == std::errc() && ptr == v.data() + v.size() && !v.empty();
  }
  // Without a usable length the body cannot be found: the caller answers a
  // parse error, and the next read skips to the next Content-Length header.
  if (!haveLength) return std::string();
  if (length > MESSAGE_LIMIT) {
    // Skip the body unread so the next header is found where it starts.
    in.ignore(static_cast<std::streamsize>(length));
    return in ? std::optional<std::string>(std::string()) : std::nullopt;
  }
  std::string body(length, '\0');
  in.read(body.data(), static_cast<std::streamsize>(length));
  // Fewer bytes than announced means the stream ended inside the body, so there is nothing left to
  // read on from.
  if (static_cast<std::size_t>(in.gcount()) != length) return std::nullopt;
  return body;
}

void writeMessage(std::ostream& out, std::string_view body) {
  out << "Content-Length: " << body.size() << "\r\n\r\n" << body;
  out.flush();
}

LineMap::LineMap(std::u16string_view text) : size_(static_cast<std::uint32_t>(text.size())) {
  starts_.push_back(0);
  for (std::uint32_t i = 0; i < size_; ++i)
    if (text[i] == u'\n') starts_.push_back(i + 1);
}

Position LineMap::position(std::uint32_t offset) const {
  offset = std::min(offset, size_);
  auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  auto line = static_cast<std::uint32_t>(it - starts_.begin() - 1);
  return {line, offset - starts_[line]};
}

std::uint32_t LineMap::offset(Position p) const {
  if (p.line >= starts_.size()) return size_;
  std::uint32_t start = starts_[p.line];
  // A line ends at its line feed, not after it, so a character past the end stays on its line
  // instead of running into the next.
  std::uint32_t end = p.line + 1 < starts_.size() ? starts_[p.line + 1] - 1 : size_;
  return std::min(start + p.character, end);
}

Value positionValue(Position p) {
  MapBuilder m;
  m.set("line", base::number(p.line));
  m.set("character", base::number(p.character));
  return Value(m.build());
}

Value rangeValue(const LineMap& lines, std::uint32_t start, std::uint32_t end) {
  MapBuilder m;
  m.set("start", positionValue(lines.position(start)));
  m.set("end", positionValue(lines.position(end)));
  return Value(m.build());
}

namespace {
std::optional<std::uint32_t> count(const Value* v) {
  if (!v || !v->isNumber()) return std::nullopt;
  double d = v->asNumber();
  // Written as !(d >= 0) so that NaN fails too. The range is checked before the cast, which is
  // undefined for values that do not fit.
  if (!(d >= 0) || d > 4294967295.0 || std::floor(d) != d) return std::nullopt;
  return static_cast<std::uint32_t>(d);
}
}  // namespace

std::optional<Position> readPosition(const Value* value) {
  auto line = count(member(value, u"line"));
  auto character = count(member(value, u"character"));
  if (!line || !character) return std::nullopt;
  return Position{*line, *character};
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::filesystem::path uriToPath(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (uri.size() < scheme.size()) return {};
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) return {};
  uri.remove_prefix(scheme.size());
  // An authority other than empty or localhost names another machine.
  auto slash = uri.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view authority = uri.substr(0, slash);
  if (!authority.empty() && authority != "localhost") return {};
  uri.remove_prefix(slash);
  std::string path;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    char c = uri[i];
    if (c == '?' || c == '#') break;
    if (c == '%') {
      // An escape needs two hex digits after the percent sign; a cut-off one, a non-hex one or an
      // escaped NUL makes the whole URI malformed.
      if (i + 2 >= uri.size()) return {};
      int hi = hexValue(uri[i + 1]), lo = hexValue(uri[i + 2]);
      if (hi < 0 || lo < 0) return {};
      char decoded = static_cast<char>(hi * 16 + lo);
      if (decoded == '\0') return {};
      path += decoded;
      i += 2;
    } else {
      path += c;
    }
  }
  // Normalised because the server compares paths and looks files up by them: `/p/./a.kestu` and
  // `/p/a.kestu` must be one file.
  return std::filesystem::path(path).lexically_normal();
}

std::string pathToUri(const std::filesystem::path& path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Read as unsigned char so that bytes above 127 still give HEX indexes from 0 to 15. A space,
  // 0x20, becomes `%20`.
  for (unsigned char c : path.generic_string()) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

const Value* member(const Value* value, std::u16string_view key) {
  if (!value || !value->isMap()) return nullptr;
  return value->asMap().find(key);
}

std::optional<std::string> textMember(const Value* value, std::u16string_view key) {
  const Value* v = member(value, key);
  if (!v || !v->isText()) return std::nullopt;
  return base::toUtf8(v->asText());
}

}  // namespace kestu::lsp
