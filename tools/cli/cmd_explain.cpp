// `kestu explain CODE`: the error catalogue's entry for a diagnostic code.
#include <cctype>
#include <iostream>

#include "base/text.h"
#include "cli.h"
#include "diagnostics/explain.h"

namespace kestu::tools::cli {

using base::Value;

namespace {

int explain(const Args& a) {
  std::string code = a.positional.at(0);
  // Codes are upper case; `kestu explain type_mismatch` means the same.
  for (char& ch : code) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (auto entry = explainCode(code)) {
    std::cout << *entry;
    return EXIT_OK;
  }
  std::vector<std::u16string> codes;
  for (const auto& c : explainedCodes()) codes.push_back(base::fromUtf8(c));
  auto near = closestName(base::fromUtf8(code), codes);
  throw usageError("no entry for " + code + " in the error catalogue",
                   near                       ? "did you mean " + base::toUtf8(*near) + "?"
                   : errorCatalogue().empty() ? "this kestu was built without docs/errors.md"
                                              : "");
}

}  // namespace

Command explainCommand() {
  return {"explain",
          "print the error catalogue's entry for a diagnostic code",
          "explain CODE",
          "",
          {},
          1,
          1,
          explain};
}

}  // namespace kestu::tools::cli
