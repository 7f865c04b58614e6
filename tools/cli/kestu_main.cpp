// The `kestu` command line: run a project folder through `kestu-runner`,
// check it in process, print the request it would send, explain a diagnostic
// code, record and replay runs, start a new project. `kestu help` lists the
// commands; tools/README.md describes them, their JSON and their exit codes.
//
// This file holds the command table and the dispatch. Each command is a file
// of its own (cmd_NAME.cpp) that defines its row; to add one, write the file
// and add its row below.
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cli.h"
#include "tool_command.h"

namespace kestu::tools::cli {

// The rows, each defined in its command's file.
Command runCommand();
Command checkCommand();
Command fixCommand();
Command requestCommand();
Command schemaCommand();
Command typesCommand();
Command explainCommand();
Command replayCommand();
Command diagnoseCommand();
Command newCommand();
Command fmtCommand();
Command testCommand();
Command graphCommand();
Command lspCommand();
Command helpCommand();

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      runCommand(),       // cmd_run.cpp
      checkCommand(),     // cmd_check.cpp
      fixCommand(),       // cmd_fix.cpp
      requestCommand(),   // cmd_request.cpp
      schemaCommand(),    // cmd_schema.cpp
      typesCommand(),     // cmd_types.cpp
      explainCommand(),   // cmd_explain.cpp
      replayCommand(),    // cmd_replay.cpp
      diagnoseCommand(),  // cmd_diagnose.cpp
      newCommand(),       // cmd_new.cpp
      testCommand(),      // cmd_test.cpp
      fmtCommand(),       // cmd_fmt.cpp
      graphCommand(),     // cmd_graph.cpp
      lspCommand(),       // cmd_lsp.cpp
      helpCommand(),      // cmd_help.cpp
  };
  return table;
}

const Command* findCommand(std::string_view name) {
  for (const auto& c : commands())
    if (c.name == name) return &c;
  return nullptr;
}

int dispatch(int argc, char** argv) {
  endToolCommandsOnSignals();
  bool json = false;
  for (int i = 1; i < argc; ++i) json = json || std::string_view(argv[i]) == "--json";
  try {
    if (argc < 2) {
      printOverview(std::cerr);
      return EXIT_USAGE;
    }
    std::string first = argv[1];
    if (first == "--help" || first == "-h") {
      printOverview(std::cout);
      return EXIT_OK;
    }
    if (first == "--version" || first == "version") return versionCommand();
    const Command* c = findCommand(first);
    if (!c) {
      std::vector<std::u16string> names;
      for (const auto& cmd : commands()) names.push_back(base::fromUtf8(cmd.name));
      auto near = closestName(base::fromUtf8(first), names);
      throw usageError(
          (first.rfind("-", 0) == 0 ? "unknown option " : "unknown command ") + first,
          near ? "did you mean kestu " + base::toUtf8(*near) + "?" : "see kestu --help");
    }
    for (int i = 2; i < argc; ++i)
      if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
        printCommandHelp(std::cout, *c);
        return EXIT_OK;
      }
    Args a = parseArgs(*c, argc, argv, 2);
    return c->run(a);
  } catch (const CliError& e) {
    return report(e, json);
  } catch (const std::exception& e) {
    return report(CliError("KESTU_RUNNER", e.what(), EXIT_NO_RESPONSE), json);
  }
}

}  // namespace kestu::tools::cli
