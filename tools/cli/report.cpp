// How the command line reports: colour when the terminal takes it, its own
// failures as text or as one JSON diagnostic, a profile refusal.
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "base/json.h"
#include "base/text.h"
#include "cli.h"

namespace kestu::tools::cli {

using base::Value;

bool colourOn(int fd) {
  const char* no = std::getenv("NO_COLOR");
  if (no && *no) return false;
  const char* term = std::getenv("TERM");
  if (term && std::string_view(term) == "dumb") return false;
  return isatty(fd) == 1;
}

Value text(std::string_view s) { return Value(base::fromUtf8(s)); }

Value cliDiagnostic(const std::string& code, const std::string& message, const std::string& help,
                    const std::string& phase, const std::string& file, std::size_t line,
                    std::size_t column) {
  Diagnostic d;
  d.code = code;
  d.phase = phase;
  d.message = message;
  d.help = help;
  d.file = file;
  d.line = line;
  d.column = column;
  if (line > 0) d.endLine = line, d.endColumn = column + 1;
  return diagnosticRecord(d);
}

std::string failureJson(const Value& diagnostic) {
  base::MapBuilder out;
  out.set("ok", Value(false));
  out.set("diagnostics", base::list({diagnostic}));
  return base::toJson(Value(out.build()));
}

// `kestu: message` and `help:` on stderr, or one JSON document on stdout.
int report(const CliError& e, bool json) {
  if (json) {
    Value d = cliDiagnostic(e.code, e.what(), e.help, e.phase, e.file, e.line, e.column);
    if (!e.runtimeMessage.empty()) {
      base::MapBuilder with;
      for (const auto& [k, v] : d.asMap()) with.set(k, v);
      with.set("runtimeMessage", text(e.runtimeMessage));
      d = Value(with.build());
    }
    std::cout << failureJson(d) << "\n";
  } else {
    std::cerr << "kestu: " << e.what() << "\n";
    if (!e.runtimeMessage.empty()) std::cerr << "  runtime message: " << e.runtimeMessage << "\n";
    if (!e.help.empty()) std::cerr << "help: " << e.help << "\n";
  }
  return e.exit;
}

// A profile refusal as text: the verdict on stdout, the rule and its help
// line on stderr.
int showProfileRefusal(const ProfileVerdict& verdict) {
  std::cout << "runner profile: refused with " << verdict.code << " (" << verdict.phase << ")\n";
  bool colour = colourOn(2);
  std::cerr << (colour ? "\x1b[1;31m" : "") << verdict.code << (colour ? "\x1b[0m" : "") << " "
            << verdict.rule << "\n";
  if (!verdict.help.empty())
    std::cerr << (colour ? "\x1b[1;36m" : "") << "help:" << (colour ? "\x1b[0m" : "") << " "
              << verdict.help << "\n";
  return EXIT_FAILED;
}

}  // namespace kestu::tools::cli
