// `kestu lsp`: the language server on standard input and output.
#include <iostream>

#include "cli.h"
#include "lsp/server.h"

namespace kestu::tools::cli {

Command lspCommand() {
  return {
      "lsp", "speak the language server protocol on standard input and output", "lsp", "", {}, 0,
      0,     [](const Args&) { return kestu::lsp::serve(std::cin, std::cout); }};
}

}  // namespace kestu::tools::cli
