// The error catalogue (docs/errors.md, embedded at build time) as the command
// line and editors read it: one entry per diagnostic code, starting with a
// level-2 heading that is exactly the code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestu::tools {

// The whole entry of `code`: its heading line and everything up to the next
// level-2 heading, trailing blank lines removed.
std::optional<std::string> explainCode(std::string_view code);

// The entry's first paragraph: its meaning in a few sentences, joined into
// one line.
std::optional<std::string> shortExplanation(std::string_view code);

// Every code with an entry: the catalogue's in its order, then the command
// line's own codes it does not have.
std::vector<std::string> explainedCodes();

// The embedded catalogue text; empty when the build found no docs/errors.md.
std::string_view errorCatalogue();

}  // namespace kestu::tools
