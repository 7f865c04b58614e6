/*
 * Places an offset in a text and throws the result as an exception. failAt builds a
 * CompileDiagnostic, whose constructor has lineColumnAt find the line and column and then writes
 * them into the message.
 */
#include "compiler/diagnostic.h"

#include <algorithm>
#include <utility>

namespace kestu::compiler {

LineColumn lineColumnAt(std::u16string_view source, std::size_t offset) {
  const std::size_t limit = std::min(offset, source.size());
  LineColumn at;
  std::size_t lastFeed = 0;
  bool sawFeed = false;
  for (std::size_t i = 0; i < limit; ++i) {
    if (source[i] == u'\n') {
      ++at.line;
      lastFeed = i;
      sawFeed = true;
    }
  }
  // In "ab\ncd", offset 4 has lastFeed 2 and gets column 2.
  at.column = sawFeed ? offset - lastFeed : offset + 1;
  return at;
}

CompileDiagnostic::CompileDiagnostic(std::u16string_view source, std::size_t offset,
                                     std::string code, std::string message)
    : code_(std::move(code)), message_(std::move(message)), offset_(offset) {
  const LineColumn at = lineColumnAt(source, offset);
  line_ = at.line;
  column_ = at.column;
  // Taken before the suffix goes on, because bareMessage() cuts here.
  bareLength_ = message_.size();
  message_ += " (line " + std::to_string(line_) + ", column " + std::to_string(column_) + ")";
}

void failAt(std::u16string_view source, std::size_t offset, std::string_view code,
            std::string message) {
  throw CompileDiagnostic(source, offset, std::string(code), std::move(message));
}

}  // namespace kestu::compiler
