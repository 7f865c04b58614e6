/*
 * Converts the text to UTF-8 and has utf8proc compose it, falling back to the unnormalised UTF-8
 * on an error.
 */
#include "compiler/nfc.h"

#include <utf8proc.h>

#include <cstdlib>

#include "base/text.h"

namespace kestu::compiler {

std::string nfcUtf8(std::u16string_view text) {
  std::string utf8 = base::toUtf8(text);
  utf8proc_uint8_t* composed = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()),
                   static_cast<utf8proc_ssize_t>(utf8.size()), &composed,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // On an error `composed` holds no buffer, so there is nothing to free here.
  if (n < 0) return utf8;
  std::string out(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(n));
  std::free(composed);
  return out;
}

}  // namespace kestu::compiler
