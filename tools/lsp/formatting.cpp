/*
 * Turns a document into its formatted layout with at most one edit. The formatter runs over the
 * whole text, the common start and end of both texts are measured, and only the stretch between
 * them is replaced.
 */
#include "lsp/formatting.h"

#include <string>

#include "compiler/diagnostic.h"
#include "format/format.h"
#include "lsp/protocol.h"

namespace kestu::lsp {

base::Value formattingEdits(std::u16string_view text) {
  std::u16string formatted;
  try {
    formatted = tools::format::format(text);
  } catch (const compiler::CompileDiagnostic&) {
    return base::Value(base::List{});
  } catch (const tools::format::FormatterFault&) {
    return base::Value(base::List{});
  }
  if (formatted == text) return base::Value(base::List{});
  std::size_t start = 0;
  while (start < text.size() && start < formatted.size() && text[start] == formatted[start])
    ++start;
  // The suffix stops where the prefix began, or the two could overlap. From "a  b" to "a b", start
  // is 2 and end is 1, so the edit deletes [2, 3).
  std::size_t end = 0;
  while (end < text.size() - start && end < formatted.size() - start &&
         text[text.size() - 1 - end] == formatted[formatted.size() - 1 - end])
    ++end;
  // Never split a surrogate pair at either end of the edit.
  if (start > 0 && (text[start - 1] & 0xFC00) == 0xD800) --start;
  if (end > 0 && (text[text.size() - end] & 0xFC00) == 0xDC00) --end;
  base::MapBuilder edit;
  edit.set("range", rangeValue(LineMap(text), static_cast<std::uint32_t>(start),
                               static_cast<std::uint32_t>(text.size() - end)));
  edit.set("newText", base::Value(formatted.substr(start, formatted.size() - start - end)));
  return base::Value(base::List{base::Value(edit.build())});
}

}  // namespace kestu::lsp
