// The NFC form of a text, as UTF-8 (whose byte order is code-point order).
// A text that is not Unicode (a lone surrogate) comes back as it is.
// Natively utf8proc computes it; the WebAssembly build asks the JavaScript
// engine's String.prototype.normalize (nfc_js.cpp), so the module carries
// no Unicode tables of its own.
#pragma once

#include <string>
#include <string_view>

namespace kestu::compiler {

std::string nfcUtf8(std::u16string_view text);

}  // namespace kestu::compiler
