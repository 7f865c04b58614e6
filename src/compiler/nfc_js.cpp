// nfcUtf8 in the WebAssembly build: the engine's own normalisation.
#include <emscripten.h>

#include <cstdlib>

#include "base/text.h"
#include "compiler/nfc.h"

namespace {

// UTF-16 code units in, a malloc'd NUL-terminated UTF-8 text out.
EM_JS(char*, kestuNormalizeNfc, (const char16_t* units, int count), {
  const text = UTF16ToString(units, count * 2).normalize("NFC");
  const size = lengthBytesUTF8(text) + 1;
  const out = _malloc(size);
  stringToUTF8(text, out, size);
  return out;
});

bool loneSurrogate(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace kestu::compiler {

std::string nfcUtf8(std::u16string_view text) {
  if (loneSurrogate(text) || text.find(u'\0') != std::u16string_view::npos)
    return base::toUtf8(text);
  char* composed = kestuNormalizeNfc(text.data(), static_cast<int>(text.size()));
  std::string out(composed);
  std::free(composed);
  return out;
}

}  // namespace kestu::compiler
