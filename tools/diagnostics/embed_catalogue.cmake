# Writes OUTPUT, a C++ source defining kestu::tools::errorCatalogueText() with
# the bytes of INPUT (empty when INPUT does not exist). The file is rewritten
# only when its text changes, so an unchanged catalogue rebuilds nothing.
if(EXISTS "${INPUT}")
  file(READ "${INPUT}" hex HEX)
else()
  set(hex "")
endif()
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" bytes "${bytes}")
set(text "// Generated from docs/errors.md by tools/diagnostics/embed_catalogue.cmake.
#include <string_view>
namespace kestu::tools {
namespace {
const char CATALOGUE[] = {${bytes} '\\0'};
}  // namespace
std::string_view errorCatalogueText() { return std::string_view(CATALOGUE, ${size}); }
}  // namespace kestu::tools
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
