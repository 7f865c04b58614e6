// `kestu schema`: the program's interface as JSON Schema documents (inputs,
// outputs, the reply contract), for tool platforms and type generators.
#include <iostream>

#include "base/json.h"
#include "cli.h"
#include "interface/interface.h"

namespace kestu::tools::cli {

base::Value programInterface(const Project& p) {
  std::string description;
  for (const auto& f : p.loaded.files)
    if (f.path == p.loaded.entry) description = leadingComment(f.source);
  return interfaceDocument(*p.checked.program, description);
}

namespace {

int schema(const Args& a) {
  Project p;
  if (auto failed = compileOrShow(a, p)) return *failed;
  std::cout << base::toJson(programInterface(p)) << "\n";
  return EXIT_OK;
}

}  // namespace

Command schemaCommand() {
  return {"schema",
          "print the program's inputs, outputs and reply contract as JSON Schema",
          "schema DIR [--entry FILE]",
          "  --entry FILE       the entry file\n",
          {{"--entry", true}},
          1,
          1,
          schema};
}

}  // namespace kestu::tools::cli
