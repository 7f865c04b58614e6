// The one layout of .kestu files (`kestu fmt`, the language server's
// formatting). Only whitespace and where comments sit change: the tokens are
// the same, in the same order, with the same spelling, and every comment is
// kept, so the program compiled from the result is the one compiled before.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestu::tools::format {

// Lines are broken so that they fit this many columns where a break can make
// them fit (long names and texts are never split).
inline constexpr std::size_t WIDTH = 100;

// The layout would change the file's tokens or lose a comment: a fault of the
// formatter, never of the file. Nothing formatted should be written then.
class FormatterFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Formats one file, an entry or a library (imports, declarations, the
// kestusky block). A source that does not lex or does not follow the file's
// grammar raises compiler::CompileDiagnostic (code and place as the compiler
// gives them for lexical errors, "SYNTAX" "Expected ..., received ..." for
// the rest); FormatterFault as above. Names, types and calls are not checked:
// a file that parses but does not compile is formatted.
std::u16string format(std::u16string_view source);
// The same on UTF-8 text (the caller checks that it is UTF-8).
std::string formatUtf8(std::string_view source);

// Whether two sources have the same tokens (kind and spelling, in order) and
// the same comments (line comments without trailing whitespace). Raises
// compiler::CompileDiagnostic when either does not lex.
bool sameTokensAndComments(std::u16string_view a, std::u16string_view b);

}  // namespace kestu::tools::format
