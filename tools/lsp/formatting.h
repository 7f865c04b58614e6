// Document formatting for the editor: the formatter's layout as the one
// text edit that turns the document into it.
#pragma once

#include <string_view>

#include "base/value.h"

namespace kestu::lsp {

// The TextEdit list of textDocument/formatting: empty when the text is
// already formatted or does not parse (its diagnostic is published anyway),
// else one edit over the stretch between the unchanged start and end, so
// that the editor keeps the cursor and the marks outside it.
base::Value formattingEdits(std::u16string_view text);

}  // namespace kestu::lsp
