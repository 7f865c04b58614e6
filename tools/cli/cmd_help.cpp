// `kestu help [COMMAND]`, and the overview `kestu --help` prints.
#include <iostream>

#include "base/text.h"
#include "cli.h"

namespace kestu::tools::cli {

using base::Value;

// The command list comes from commands(), so a newly registered command shows up here without an
// edit, while the exit statuses are fixed text to keep in step with the code.
void printOverview(std::ostream& out) {
  out << "kestu: run, check and explain Kestu programs\n\nusage: kestu COMMAND [ARGS]\n\n"
         "commands:\n";
  for (const auto& c : commands()) {
    std::string name(c.name);
    // Summaries line up at a name width of 10: "run" gets 7 spaces. A name of 10 or more letters
    // gets one space, which also keeps the unsigned subtraction from wrapping.
    out << "  " << name << std::string(name.size() < 10 ? 10 - name.size() : 1, ' ') << c.summary
        << "\n";
  }
  out << "\n  kestu help COMMAND, kestu COMMAND --help   a command's options\n"
         "  kestu --version                          version, commit and the runner's profile\n\n"
         "exit status: 0 ok; 1 the program failed (compile error, profile refusal, error\n"
         "response, replay difference); 2 usage (command line, inputs, budget, files);\n"
         "3 the runner gave no response or a broken one; 4 kestu check --cost: the budget\n"
         "can be exceeded\n";
}

void printCommandHelp(std::ostream& out, const Command& c) {
  out << "usage: kestu " << c.usage << "\n\n" << c.summary << "\n";
  // Commands without options, such as help itself, have empty details and get no trailing blank
  // line.
  if (!c.details.empty()) out << "\n" << c.details;
}

namespace {

int help(const Args& a) {
  if (a.positional.empty()) {
    printOverview(std::cout);
    return EXIT_OK;
  }
  const Command* c = findCommand(a.positional[0]);
  // An unknown name ends as a usage error, with the closest command name as a hint if closestName
  // finds one, else a pointer to the overview.
  if (!c) {
    std::vector<std::u16string> names;
    for (const auto& cmd : commands()) names.push_back(base::fromUtf8(cmd.name));
    auto near = closestName(base::fromUtf8(a.positional[0]), names);
    throw usageError("unknown command " + a.positional[0],
                     near ? "did you mean " + base::toUtf8(*near) + "?" : "see kestu --help");
  }
  printCommandHelp(std::cout, *c);
  return EXIT_OK;
}

}  // namespace

Command helpCommand() {
  return {"help", "show the commands, or one command's options", "help [COMMAND]", "", {}, 0, 1,
          help};
}

}  // namespace kestu::tools::cli
