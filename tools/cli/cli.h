// What the `kestu` commands share: exit codes, the failure the command line
// reports itself, parsed arguments, the command table's row, and the steps
// several commands take (load and compile the project, read inputs and
// budgets, call the runner, report a failure).
//
// A command is one file, cmd_NAME.cpp, defining `Command nameCommand()`: its
// row (name, help texts, options, the function that runs it); the table in
// kestu_main.cpp lists the rows in the order `kestu help` shows them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.h"
#include "broker/broker.h"
#include "compiler/program.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/project_files.h"

namespace kestu::tools::cli {

// Exit codes, the same for every command.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;       // the program failed: compile, profile, run, replay
constexpr int EXIT_USAGE = 2;        // the command line, an input, a budget, a file named
constexpr int EXIT_NO_RESPONSE = 3;  // the runner gave no response or a broken one
constexpr int EXIT_EXCEEDABLE = 4;   // kestu check --cost: the budget can be exceeded

// A failure found by the command line itself, before or around the runner:
// shown as `kestu: message` (and a help line), or as one diagnostic in JSON.
struct CliError : std::runtime_error {
  CliError(std::string code, std::string message, int exit, std::string help = "",
           std::string phase = "cli")
      : std::runtime_error(message),
        code(std::move(code)),
        exit(exit),
        help(std::move(help)),
        phase(std::move(phase)) {}
  std::string code;
  int exit;
  std::string help;
  std::string phase;
  std::string file;  // where the failure is in the project, when known
  std::size_t line = 0, column = 0;
  // A failure the runtime raised: its own message, kept beside the English.
  std::string runtimeMessage;
};

CliError usageError(const std::string& message, const std::string& help = "");

// ---------------------------------------------------------------------------
// Arguments and the command table (options.cpp, kestu_main.cpp)

struct OptionSpec {
  std::string_view name;  // "--entry"
  bool takesValue;
};

struct Args {
  std::string command;
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;  // in given order
  const char* argv0 = nullptr;
  bool json = false;

  bool has(std::string_view name) const {
    for (const auto& [k, v] : options)
      if (k == name) return true;
    return false;
  }
  std::string get(std::string_view name) const {
    std::string out;
    for (const auto& [k, v] : options)
      if (k == name) out = v;
    return out;
  }
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : options)
      if (k == name) out.push_back(v);
    return out;
  }
};

struct Command {
  std::string_view name;
  std::string_view summary;  // one line for `kestu --help`
  std::string_view usage;    // after "kestu "
  std::string_view details;  // the options, for `kestu help NAME`
  std::vector<OptionSpec> options;
  std::size_t minPositional;
  std::size_t maxPositional;
  std::function<int(const Args&)> run;
};

// The table, in the order `kestu help` lists it.
const std::vector<Command>& commands();
const Command* findCommand(std::string_view name);

// The whole command line, argv[0] being the program: the exit status, with
// the results on std::cout and the diagnostics on std::cerr. main.cpp calls
// it, and so does the WebAssembly module (tools/wasm).
int dispatch(int argc, char** argv);

// The arguments after the command's name, checked against its options and
// its number of positional arguments.
Args parseArgs(const Command& command, int argc, char** argv, int first);

std::string readFile(const std::string& path, const char* what);
// The same, refusing a file of more than `limit` bytes before reading it
// (by its size when it has one; otherwise after limit + 1 bytes).
std::string readFile(const std::string& path, const char* what, std::size_t limit);
void writeFile(const std::string& path, const std::string& text);
// The file a rewrite replaces: a symlink's final target, so that replacing
// it by a rename keeps the link; the path itself otherwise.
std::string replacedFile(const std::string& path);

// ---------------------------------------------------------------------------
// Reporting (report.cpp)

bool colourOn(int fd);
base::Value text(std::string_view s);
base::Value cliDiagnostic(const std::string& code, const std::string& message,
                          const std::string& help, const std::string& phase = "cli",
                          const std::string& file = "", std::size_t line = 0,
                          std::size_t column = 0);
std::string failureJson(const base::Value& diagnostic);
// `kestu: message` and `help:` on stderr, or one JSON document on stdout.
int report(const CliError& e, bool json);
// A profile refusal as text: the verdict on stdout, the rule and its help
// line on stderr.
int showProfileRefusal(const ProfileVerdict& verdict);

// ---------------------------------------------------------------------------
// The project and its compiled program (project.cpp)

struct Project {
  LoadedProject loaded;
  CheckResult checked;
};

std::string projectDir(const Args& a);
// The project folder read from disk (KESTU_PROJECT when it cannot be).
LoadedProject loadFolder(const Args& a);
// Loads and compiles; on a compile failure shows it and returns its exit code.
std::optional<int> compileOrShow(const Args& a, Project& p);
std::u16string outputType(const compiler::Program& program, std::u16string_view name);
// The interface document of `kestu schema` (cmd_schema.cpp): the JSON Schema
// of the inputs, the outputs and the reply contract, with the entry's leading
// comment as the description.
base::Value programInterface(const Project& p);

// ---------------------------------------------------------------------------
// Inputs, budgets and the request, checked before the runner is asked
// (inputs.cpp)

std::vector<std::pair<std::string, base::Value>> inputTrees(const Args& a,
                                                            const compiler::Program& program);
base::Value budgetRecord(const Args& a, double& deadlineMs);
std::string requestFor(const Args& a, const Project& p, double& deadlineMs);

// ---------------------------------------------------------------------------
// The runner (runner.cpp)

BrokerResult callRunner(const Args& a, const std::string& request, double deadlineMs,
                        const ToolHandler& handler);
// Why a runner result is no response at all; empty when it is one.
std::string brokenResponse(const BrokerResult& result);

// `kestu help` and `kestu --help` (cmd_help.cpp), `kestu --version`
// (cmd_version.cpp).
void printOverview(std::ostream& out);
void printCommandHelp(std::ostream& out, const Command& c);
int versionCommand();

}  // namespace kestu::tools::cli
