// `kestu types`: the program's interface as TypeScript declarations or a
// Python module of TypedDicts, written from the schemas `kestu schema`
// prints.
#include <iostream>

#include "cli.h"
#include "interface/interface.h"

namespace kestu::tools::cli {

namespace {

int types(const Args& a) {
  std::string lang = a.get("--lang");
  // Checked before the project is compiled, so a wrong language costs no compile. Empty text gets
  // the "needs --lang" message; any other value is named back as unknown.
  if (lang != "ts" && lang != "py")
    throw usageError(lang.empty() ? "kestu types needs --lang" : "unknown language " + lang,
                     "--lang ts (a .d.ts file) or --lang py (a module of TypedDicts)");
  Project p;
  // On failure the status from compileOrShow becomes the command's own and nothing is written.
  // Only past this line may `p` be handed to programInterface.
  if (auto failed = compileOrShow(a, p)) return *failed;
  base::Value doc = programInterface(p);
  // The check above leaves only "ts" and "py", so the else branch means Python. A third language
  // needs both places changed.
  std::string text = lang == "ts" ? typescriptTypes(doc) : pythonTypes(doc);
  if (a.has("--out"))
    writeFile(a.get("--out"), text);
  else
    std::cout << text;
  return EXIT_OK;
}

}  // namespace

Command typesCommand() {
  return {"types",
          "write the program's inputs, outputs and reply as TypeScript or Python types",
          "types DIR --lang ts|py [--out FILE] [--entry FILE]",
          "  --lang ts|py       a .d.ts file or a Python module of TypedDicts\n"
          "  --out FILE         write it there instead of to standard output\n"
          "  --entry FILE       the entry file\n",
          {{"--lang", true}, {"--out", true}, {"--entry", true}},
          1,
          1,
          types};
}

}  // namespace kestu::tools::cli
