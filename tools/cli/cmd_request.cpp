// `kestu request`: the request line `kestu run` would send, printed instead
// of sent.
#include <iostream>

#include "cli.h"

namespace kestu::tools::cli {

namespace {

int request(const Args& a) {
  Project p;
  if (auto failed = compileOrShow(a, p)) return *failed;
  double deadlineMs = 15000;
  std::cout << requestFor(a, p, deadlineMs) << "\n";
  return EXIT_OK;
}

}  // namespace

Command requestCommand() {
  return {"request",
          "print the request line kestu run would send",
          "request DIR [--entry FILE] [--input NAME=JSON]... [--budget KEY=N]...",
          "  --entry FILE, --input NAME=JSON, --budget KEY=N   as for kestu run\n",
          {{"--entry", true}, {"--input", true}, {"--budget", true}},
          1,
          1,
          request};
}

}  // namespace kestu::tools::cli
