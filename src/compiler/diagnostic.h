// The one error of the compiler. Compilation stops at the first diagnostic, so
// there is never more than one; the project compiler also builds diagnostics
// for texts of its own through the public constructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestu::compiler {

struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 1;
};

// A diagnostic's position in the bundle it was raised for, kept when the
// project compiler maps it back to an author's file.
struct LinkedLocation {
  std::size_t offset = 0;
  std::size_t line = 1;
  std::size_t column = 1;
};

// Line: 1 plus the line feeds before `offset`. Column: `offset` minus the
// position of the last line feed before it (-1 when there is none), so a
// carriage return is an ordinary column character and a character outside the
// BMP takes two columns. An offset past the end counts the whole text.
LineColumn lineColumnAt(std::u16string_view source, std::size_t offset);

class CompileDiagnostic : public std::exception {
 public:
  // `message` is the bare text (UTF-8); message() adds " (line L, column C)".
  // The source is read only to place the offset and is not kept.
  CompileDiagnostic(std::u16string_view source, std::size_t offset, std::string code,
                    std::string message);

  static constexpr std::string_view name = "CompileDiagnostic";
  const std::string& code() const { return code_; }
  // The message with its location suffix, as reported.
  const std::string& message() const { return message_; }
  // The message without the suffix, for callers that re-place a diagnostic
  // in another text (the project compiler maps bundle offsets to files).
  std::string_view bareMessage() const { return std::string_view(message_).substr(0, bareLength_); }
  std::size_t offset() const { return offset_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // Set by the project compiler when it ties the diagnostic to a project
  // file (virtual path); absent for a module compiled on its own.
  const std::optional<std::u16string>& sourcePath() const { return sourcePath_; }
  void setSourcePath(std::u16string path) { sourcePath_ = std::move(path); }
  const std::optional<LinkedLocation>& linkedLocation() const { return linkedLocation_; }
  void setLinkedLocation(LinkedLocation at) { linkedLocation_ = at; }

 private:
  std::string code_;
  std::string message_;
  std::size_t bareLength_ = 0;
  std::size_t offset_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
  std::optional<std::u16string> sourcePath_;
  std::optional<LinkedLocation> linkedLocation_;
};

// Raises the diagnostic for `source`.
[[noreturn]] void failAt(std::u16string_view source, std::size_t offset, std::string_view code,
                         std::string message);

}  // namespace kestu::compiler
