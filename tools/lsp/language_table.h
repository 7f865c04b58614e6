// The language's fixed vocabulary as the editor shows it: every pipe stage
// and builtin with its signature and one line of explanation, and the
// keywords. The compiler owns the meaning; this table only describes it.
#pragma once

#include <span>
#include <string_view>

namespace kestu::lsp {

struct WordInfo {
  std::u16string_view name;
  std::string_view signature;
  std::string_view summary;
};

std::span<const WordInfo> stages();
std::span<const WordInfo> builtins();
std::span<const WordInfo> keywords();

const WordInfo* findStage(std::u16string_view name);
const WordInfo* findBuiltin(std::u16string_view name);
const WordInfo* findKeyword(std::u16string_view name);

}  // namespace kestu::lsp
