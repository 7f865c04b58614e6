// `kestu new DIR`: a small working project with a recorded tool reply.
#include <filesystem>
#include <iostream>

#include "cli.h"
#include "new_project.h"

namespace kestu::tools::cli {

using base::Value;

namespace {

int newProject(const Args& a) {
  namespace fs = std::filesystem;
  fs::path dir = a.positional.at(0);
  std::error_code ec;
  if (fs::exists(dir / "main.kestu", ec))
    throw usageError(dir.string() +
                     " already holds a main.kestu; kestu new writes only into a "
                     "new or empty folder");
  fs::create_directories(dir / "lib", ec);
  if (ec) throw usageError("cannot create " + (dir / "lib").string() + ": " + ec.message());
  for (const auto& [path, text] : newProjectFiles()) writeFile((dir / path).string(), text);
  std::cout << "created " << dir.string()
            << ": main.kestu, lib/request.kestu, lib/results.kestu, tool-reply.json\n"
            << "run it: kestu run " << dir.string() << " --tool-reply "
            << (dir / "tool-reply.json").string() << "\n";
  return EXIT_OK;
}

}  // namespace

Command newCommand() {
  return {"new",     "write a small working project with a recorded tool reply",
          "new DIR", "",
          {},        1,
          1,         newProject};
}

}  // namespace kestu::tools::cli
