// The protocol's transport and its small vocabulary: base-protocol framing
// (Content-Length headers), positions in UTF-16 code units, file URIs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"

namespace kestu::lsp {

// Reads one message body. Returns nullopt at the end of the stream. A header
// block without a usable Content-Length (missing, negative, not a number),
// or a body longer than the limit, yields an empty body (the caller answers
// it as a parse error). Reading then goes on at the next Content-Length
// header, wherever on a line it starts, so the body left by a broken header
// does not swallow the well-formed message after it.
std::optional<std::string> readMessage(std::istream& in);
void writeMessage(std::ostream& out, std::string_view body);

// The most bytes one message may carry; larger ones are refused unread.
inline constexpr std::size_t MESSAGE_LIMIT = 64u << 20;

struct Position {
  std::uint32_t line = 0;
  std::uint32_t character = 0;  // UTF-16 code units from the line start
};

// Line starts of a text, for converting offsets and positions. Only line
// feeds end lines: a carriage return stays a column character, as the
// compiler counts it (so a CRLF file's positions agree up to the line end).
class LineMap {
 public:
  explicit LineMap(std::u16string_view text);
  Position position(std::uint32_t offset) const;
  // Clamps past-the-end lines and characters to the text.
  std::uint32_t offset(Position p) const;

 private:
  std::vector<std::uint32_t> starts_;
  std::uint32_t size_ = 0;
};

base::Value positionValue(Position p);
base::Value rangeValue(const LineMap& lines, std::uint32_t start, std::uint32_t end);
std::optional<Position> readPosition(const base::Value* value);

// file:// URIs. uriToPath is empty for any other scheme or a malformed URI.
std::filesystem::path uriToPath(std::string_view uri);
std::string pathToUri(const std::filesystem::path& path);

// Member access on parsed JSON, null-safe.
const base::Value* member(const base::Value* value, std::u16string_view key);
std::optional<std::string> textMember(const base::Value* value, std::u16string_view key);

}  // namespace kestu::lsp
