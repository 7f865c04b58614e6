// The `kestu` command line: run a project folder through `kestu-runner`,
// check it in process, or print the request it would send.
//
//   kestu run DIR [--entry FILE] [--input NAME=JSON]... [--budget KEY=N]...
//                 [--tool-reply FILE | --tool-command CMD] [--json] [--runner PATH]
//   kestu check DIR [--entry FILE] [--program]
//   kestu request DIR [--entry FILE] [--input NAME=JSON]... [--budget KEY=N]...
//
// `--tool-command` runs CMD with /bin/sh as the user's own command, with the
// user's rights and environment: it gets the tool call's argument as JSON on
// standard input and prints the result record as JSON on standard output.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/loop.h"
#include "base/text.h"
#include "broker.h"
#include "compiler/compiler.h"
#include "lsp/server.h"
#include "project/project.h"
#include "request.h"
#include "wire/agent_interfaces.h"
#include "wire/validate_program.h"
#include "wire/wire.h"

// Drives three commands from one pipeline: the arguments become Options, loadProject reads the
// folder into a Project, and compile builds the program in this process. `check` reports on that
// program, while `run` and `request` go on to turn the options and program into a request;
// `request` prints it and `run` hands it to the broker with `answer` as the tool callback.
// Failures travel as exceptions up to main, apart from compile and project diagnostics, which are
// printed with their source line where they are caught. The exit status is 0 for success, 1 when
// the project or its run is at fault, 2 for other failures and 64 for wrong usage.
extern char** environ;

namespace kestu::tools {
namespace {

using base::Value;

// A type of its own lets main tell a wrong command line from other runtime errors: it then prints
// USAGE as well and exits with 64 instead of 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr const char* USAGE =
    "usage:\n"
    "  kestu run DIR [--entry FILE] [--input NAME=JSON]... [--budget KEY=N]...\n"
    "                [--tool-reply FILE | --tool-command CMD] [--json] [--runner PATH]\n"
    "  kestu check DIR [--entry FILE] [--program]\n"
    "  kestu request DIR [--entry FILE] [--input NAME=JSON]... [--budget KEY=N]...\n";

struct Options {
  std::string command;
  std::string dir;
  // Empty means not given, and loadProject then picks the entry. The other text options below use
  // emptiness in the same way, so passing "" equals leaving the option out.
  std::string entry;
  // Kept as raw text in command line order, because the JSON can be shaped only once the program
  // is compiled and the declared input types are known; see inputTrees.
  std::vector<std::pair<std::string, std::string>> inputs;
  std::vector<std::pair<std::string, double>> budget;
  std::string toolReply;
  std::string toolCommand;
  std::string runner;
  bool json = false;
  bool program = false;
};

std::pair<std::string, std::string> splitPair(const std::string& arg, const char* option) {
  auto eq = arg.find('=');
  // The split is at the first '=', so `q=a=b` gives the name `q` and the value `a=b`. An empty
  // value as in `q=` passes, but an empty name as in `=x` is refused.
  if (eq == std::string::npos || eq == 0)
    throw UsageError(std::string(option) + " expects NAME=VALUE, got " + arg);
  return {arg.substr(0, eq), arg.substr(eq + 1)};
}

Options parseArgs(int argc, char** argv) {
  Options o;
  if (argc < 3) throw UsageError("missing command or project folder");
  o.command = argv[1];
  if (o.command != "run" && o.command != "check" && o.command != "request")
    throw UsageError("unknown command " + o.command);
  o.dir = argv[2];
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    // Taking a value moves the loop's own index, so the value is not read again as an option. The
    // value is not inspected, so one that starts with dashes is accepted too.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(a + " expects a value");
      return argv[++i];
    };
    if (a == "--entry") {
      // A repeated single-value option overwrites the earlier one, while --input and --budget
      // collect.
      o.entry = value();
    } else if (a == "--input" && o.command != "check") {
      o.inputs.push_back(splitPair(value(), "--input"));
    } else if (a == "--budget" && o.command != "check") {
      auto [k, v] = splitPair(value(), "--budget");
      char* end = nullptr;
      double n = std::strtod(v.c_str(), &end);
      // The first test catches text with no number at its start, including empty text; the second
      // catches leftovers. `1e3` is read as 1000, while `12x` stops at the `x` and is refused.
      if (end == v.c_str() || *end != '\0')
        throw UsageError("--budget " + k + " expects a number, got " + v);
      o.budget.emplace_back(k, n);
    } else if (a == "--tool-reply" && o.command == "run") {
      o.toolReply = value();
    } else if (a == "--tool-command" && o.command == "run") {
      o.toolCommand = value();
    } else if (a == "--runner" && o.command == "run") {
      o.runner = value();
    } else if (a == "--json" && o.command == "run") {
      o.json = true;
    } else if (a == "--program" && o.command == "check") {
      o.program = true;
    } else {
      // The command is part of the conditions above, so an option that belongs to another command
      // also ends here, for example --json with `check`.
      throw UsageError("unknown option " + a + " for " + o.command);
    }
  }
  if (!o.toolReply.empty() && !o.toolCommand.empty())
    throw UsageError("give either --tool-reply or --tool-command, not both");
  return o;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Project {
  std::vector<ProjectFile> files;
  std::string entry;
  Value sources;

  // The pointer leads into `files`, so it holds only as long as this Project lives and the vector
  // is not changed. Null means that the project has no file of that path.
  const ProjectFile* file(std::string_view path) const {
    for (const auto& f : files)
      if (f.path == path) return &f;
    return nullptr;
  }
};

Project loadProject(const Options& o) {
  Project p;
  p.files = readProject(o.dir);
  if (p.files.empty()) throw std::runtime_error("no .kestu files in " + o.dir);
  // The order decides: an explicit --entry wins, then main.kestu, then a lone file. With a.kestu
  // and b.kestu and no option there is no rule to choose by, so the user is asked. A given --entry
  // is not compared with the files here.
  if (!o.entry.empty()) {
    p.entry = o.entry;
  } else if (p.file("main.kestu")) {
    p.entry = "main.kestu";
  } else if (p.files.size() == 1) {
    p.entry = p.files[0].path;
  } else {
    throw UsageError("several .kestu files and no main.kestu: name the entry with --entry");
  }
  p.sources = sourcesRecord(p.files);
  return p;
}

// Shows `path:line:column: CODE message`, the source line and a caret under
// the column (columns count UTF-16 code units, as the compiler does).
void showPlace(std::ostream& out, const Project& project, const std::string& path, std::size_t line,
               std::size_t column) {
  const ProjectFile* f = project.file(path);
  if (!f) return;
  std::u16string text = base::fromUtf8(f->source);
  std::size_t start = 0;
  for (std::size_t l = 1; l < line && start <= text.size(); ++l) {
    auto nl = text.find(u'\n', start);
    if (nl == std::u16string::npos) return;
    start = nl + 1;
  }
  auto end = text.find(u'\n', start);
  std::u16string lineText =
      text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
  out << "  " << base::toUtf8(lineText) << "\n  ";
  // Columns count from 1, so column 3 puts two characters before the caret. Tabs are copied so
  // that the caret lines up at any tab width, and the low half of a surrogate pair is skipped
  // because the pair is printed as one character.
  for (std::size_t i = 0; i + 1 < column && i < lineText.size(); ++i) {
    char16_t c = lineText[i];
    if (base::isLowSurrogate(c)) continue;
    out << (c == u'\t' ? '\t' : ' ');
  }
  out << "^\n";
}

// Prints a compile or project diagnostic; false for any other failure.
bool showDiagnostic(std::ostream& out, const std::exception_ptr& error, const Project& project) {
  // Throwing the stored exception again lets the catch clauses sort it by type. The handler ends
  // before this function returns, so after a false result the caller's bare `throw;` still passes
  // on the original exception.
  try {
    std::rethrow_exception(error);
  } catch (const compiler::CompileDiagnostic& e) {
    std::string path = "<bundle>";
    if (auto sp = e.sourcePath()) path = base::toUtf8(*sp);
    out << path << ":" << e.line() << ":" << e.column() << ": " << e.code() << " "
        << e.bareMessage() << "\n";
    showPlace(out, project, path, e.line(), e.column());
    return true;
  } catch (const project::ProjectDiagnostic& e) {
    if (e.hasPlace()) {
      std::string path = base::toUtf8(e.place()->path);
      out << path << ":" << e.place()->line << ":" << e.place()->column << ": " << e.code() << " "
          << e.message() << "\n";
      showPlace(out, project, path, e.place()->line, e.place()->column);
    } else {
      out << project.entry << ": " << e.code() << " " << e.message() << "\n";
    }
    return true;
  } catch (...) {
    return false;
  }
}

// Compiles the project in this process, as the runner will.
compiler::ProgramPtr compile(const Project& project) {
  base::MapBuilder options;
  options.set("sources", project.sources);
  options.set("interfaces", wire::AGENT_INTERFACES);
  // The result arrives through a future that settles while the event loop runs, so the loop has to
  // be driven here. runUntil can also return with the future still open, which is why it is tested
  // again before get.
  auto future = project::compileProject(base::text(project.entry), Value(options.build()));
  base::loop().runUntil([&] { return future.settled(); });
  if (!future.settled()) throw std::runtime_error("the project compiler did not finish");
  return future.get();
}

std::vector<std::pair<std::string, Value>> inputTrees(const Options& o,
                                                      const compiler::Program& program) {
  std::vector<std::pair<std::string, Value>> out;
  for (const auto& [name, text] : o.inputs) {
    Value json;
    try {
      // The text must be JSON, so a bare `q=hello` fails here and the text has to be written as
      // `q="hello"`, with further quotes to get it past the shell. Parsing comes before the name
      // lookup, so for an input wrong in both ways the JSON error is the one reported.
      json = base::parseJson(text);
    } catch (const base::JsonSyntaxError& e) {
      throw UsageError("--input " + name + ": not JSON (" + e.what() +
                       "); write texts in quotes, e.g. " + name + "='\"text\"'");
    }
    const compiler::Input* input = program.findInput(base::fromUtf8(name));
    if (!input) throw UsageError("the program declares no input " + name);
    // The declared type guides the conversion, since JSON alone does not say which type the
    // program expects. This is why a request cannot be built without a compiled program.
    out.emplace_back(name, typedTree(json, input->type));
  }
  return out;
}

// Puts together what the runner needs: the sources and entry, typed inputs and the budget. Without
// any --budget the budget is an empty record and not absent.
std::string requestFor(const Options& o, const Project& project, const compiler::Program& program) {
  RequestSpec request;
  request.entry = project.entry;
  request.sources = project.sources;
  request.inputs = inputTrees(o, program);
  request.adapterVersion = defaultAdapterVersion();
  base::MapBuilder budget;
  for (const auto& [k, v] : o.budget) budget.set(k, Value(v));
  request.budget = Value(budget.build());
  return buildRequest(request);
}

// Runs the user's tool command with `input` on its standard input; returns
// its standard output, or nothing when it could not run or failed.
std::optional<std::string> runToolCommand(const std::string& command, const std::string& input) {
  int in[2], out[2];
  // Close-on-exec keeps the pipe ends out of the child, except for the copies that dup2 places on
  // descriptors 0 and 1. If the child inherited the write end of its own input, it would never see
  // the end of that input.
  if (pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends. As long as it held out[1] itself, the read below would
  // never report end of file and the loop would not finish.
  close(in[0]);
  close(out[1]);
  // This covers a shell that could not be started. A command that the shell cannot find shows up
  // later instead, as exit status 127.
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return std::nullopt;
  }
  // Writing must not block: a command may fill its output pipe before it has read its input, and
  // then both sides would wait for each other. The loop below therefore sends what fits and reads
  // in between.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::size_t sent = 0;
  std::string result;
  int writeFd = in[1];
  if (input.empty()) {
    close(writeFd);
    writeFd = -1;
  }
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    // The entries are built anew each round because the write end drops out once the input is
    // sent. `revents` starts at 0, so a poll interrupted by a signal falls through both tests and
    // the round is repeated.
    fds[n++] = {out[0], POLLIN, 0};
    if (writeFd >= 0) fds[n++] = {writeFd, POLLOUT, 0};
    if (poll(fds, n, -1) < 0 && errno != EINTR) break;
    if (writeFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(writeFd, input.data() + sent, input.size() - sent);
      if (w > 0) sent += static_cast<std::size_t>(w);
      // Closing the write end is what tells the command that its input is complete; a command that
      // reads to the end, like `cat`, would otherwise keep waiting.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) {
        close(writeFd);
        writeFd = -1;
      }
    }
    // A hangup can arrive while output is still in the pipe, so reading goes on until read returns
    // 0 instead of stopping at POLLHUP.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t r = read(out[0], buf, sizeof buf);
      if (r > 0) {
        result.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        break;
      }
    }
  }
  if (writeFd >= 0) close(writeFd);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Output of a failed command is dropped even when it looks complete. A death by signal is shown
  // the way shells do it, as 128 plus the signal number, so signal 9 appears as 137.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << "kestu: the tool command failed ("
              << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) << ")\n";
    return std::nullopt;
  }
  return result;
}

// Answers the one tool call: the recorded reply or the command's output as a
// plain result, or the tool error MCP_RESULT when there is no usable record.
ToolReply answer(const Options& o, std::string_view body) {
  Value call;
  // Stays 1 when the call cannot be parsed or has no numeric `sequence`, so that an error reply
  // can still be framed.
  double sequence = 1;
  Value argument;
  try {
    call = base::parseJson(body);
    if (const Value* s = call.asMap().find(u"sequence"); s && s->isNumber())
      sequence = s->asNumber();
    if (const Value* r = call.asMap().find(u"request")) argument = treeJson(*r);
  } catch (const std::exception& e) {
    std::cerr << "kestu: unreadable tool call: " << e.what() << "\n";
    return {frame(toolErrorReply(sequence, "MCP_ARGUMENT")), false};
  }
  std::optional<std::string> text;
  if (!o.toolReply.empty()) {
    // The file is read when the tool is called and not at startup, so a program that makes no call
    // never touches it.
    text = readFile(o.toolReply);
  } else if (!o.toolCommand.empty()) {
    text = runToolCommand(o.toolCommand, base::toJson(argument) + "\n");
  } else {
    std::cerr << "kestu: the program called its tool, but neither --tool-reply nor --tool-command "
                 "was given\n";
  }
  if (text) {
    try {
      Value record = base::parseJson(*text);
      // Valid JSON is not enough: a list, number or text such as `[1]` falls through to the
      // MCP_RESULT reply, as do a failed command and a missing tool option.
      if (record.isMap()) return {frame(plainResultReply(sequence, record)), false};
      std::cerr << "kestu: the tool result is not a JSON record\n";
    } catch (const base::JsonSyntaxError& e) {
      std::cerr << "kestu: the tool result is not JSON: " << e.what() << "\n";
    }
  }
  return {frame(toolErrorReply(sequence, "MCP_RESULT")), false};
}

// Prints a successful response to standard output and a failed one to standard error, and returns
// the exit status that goes with it. Any status other than the text `ok` is handled as a failure.
int showResponse(const std::string& line, const Project& project) {
  Value response = base::parseJson(line);
  const base::Map& r = response.asMap();
  const Value* status = r.find(u"status");
  if (status && status->isText() && status->asText() == u"ok") {
    // Each output is a pair of its name and its value tree, printed in the order of the response.
    for (const Value& pair : r.find(u"outputs")->asList())
      std::cout << base::toUtf8(pair.asList()[0].asText()) << " = " << renderTree(pair.asList()[1])
                << "\n";
    const base::Map& m = r.find(u"metrics")->asMap();
    // A metric that is missing or not a number is shown as "-", which keeps it apart from a real
    // 0.
    auto num = [&](std::u16string_view k) {
      const Value* v = m.find(k);
      return v && v->isNumber() ? base::numberText(v->asNumber()) : std::string("-");
    };
    std::cout << "-- tokens in " << num(u"inputTokens") << ", out " << num(u"outputTokens")
              << ", reasoning " << num(u"reasoningTokens") << "; tool calls "
              << num(u"runAdapterCalls") << "\n";
    return 0;
  }
  const base::Map& e = r.find(u"error")->asMap();
  std::string code = base::toUtf8(e.find(u"code")->asText());
  std::string phase = base::toUtf8(e.find(u"phase")->asText());
  const Value* loc = e.find(u"location");
  if (loc && loc->isMap()) {
    const base::Map& l = loc->asMap();
    const Value* path = l.find(u"path");
    std::string p = path && path->isText() ? base::toUtf8(path->asText()) : "<bundle>";
    auto line = static_cast<std::size_t>(l.find(u"line")->asNumber());
    auto column = static_cast<std::size_t>(l.find(u"column")->asNumber());
    std::cerr << p << ":" << line << ":" << column << ": " << code << " (" << phase << ")\n";
    showPlace(std::cerr, project, p, line, column);
  } else {
    std::cerr << "error: " << code << " (" << phase << ")\n";
  }
  return 1;
}

// Serves both `run` and `request`. Compiling here first means that source errors are shown with
// their place before a runner is started, and it yields the input types that requestFor needs.
int run(const Options& o, const char* argv0) {
  Project project = loadProject(o);
  compiler::ProgramPtr program;
  try {
    program = compile(project);
  } catch (...) {
    if (showDiagnostic(std::cerr, std::current_exception(), project)) return 1;
    throw;
  }
  std::string request = requestFor(o, project, *program);
  if (o.command == "request") {
    std::cout << request << "\n";
    return 0;
  }
  BrokerOptions bo;
  bo.runner = locateRunner(o.runner, argv0);
  BrokerResult result =
      runRequest(bo, request, [&](std::string_view body) { return answer(o, body); });
  if (result.timedOut) {
    std::cerr << "kestu: the runner did not answer in time\n";
    return 2;
  }
  // A complete response ends in a line break, so output cut off in the middle is caught here even
  // if the runner exits with 0. The timeout is tested before this, so it gets its own message.
  if (result.exitStatus != 0 || result.response.empty() || result.response.back() != '\n') {
    std::cerr << "kestu: the runner ended without a response (";
    if (result.termSignal)
      std::cerr << "signal " << result.termSignal;
    else
      std::cerr << "status " << result.exitStatus;
    std::cerr << ")\n";
    return 2;
  }
  // The response is passed on unchanged and already has its line break. It is parsed only to
  // derive the exit status, which matches that of the readable form.
  if (o.json) {
    std::cout << result.response;
    Value response = base::parseJson(result.response);
    const Value* status = response.asMap().find(u"status");
    return status && status->isText() && status->asText() == u"ok" ? 0 : 1;
  }
  return showResponse(result.response, project);
}

int check(const Options& o) {
  Project project = loadProject(o);
  compiler::ProgramPtr program;
  try {
    program = compile(project);
  } catch (...) {
    // Diagnostics are the result of this command, so they go to standard output; `run` sends them
    // to standard error.
    if (showDiagnostic(std::cout, std::current_exception(), project)) return 1;
    throw;
  }
  // Printing the program ends the command, so the runner profile is not checked in this mode.
  if (o.program) {
    std::cout << compiler::renderProgram(*program) << "\n";
    return 0;
  }
  std::cout << "program " << base::toUtf8(program->name) << " (feature level " << program->version
            << ")\n";
  std::cout << "inputs:\n";
  for (const auto& in : program->inputs) {
    std::cout << "  " << base::toUtf8(in.name) << ": " << base::toUtf8(in.type);
    if (in.defaultValue) {
      const Value& v = *in.defaultValue;
      // A default of a type whose name starts with `Truth` is held as text. It is printed bare,
      // while the same word as a Text default keeps its JSON quotes.
      bool truth = in.type.rfind(u"Truth", 0) == 0 && v.isText();
      std::cout << " = "
                << (v.isNull() ? "unknown"
                    : truth    ? base::toUtf8(v.asText())
                               : base::toJson(v));
    }
    std::cout << "\n";
  }
  std::cout << "outputs:\n";
  for (const auto& name : program->outputs) {
    const compiler::Derive* d = program->findDerive(name);
    const compiler::Input* in = program->findInput(name);
    // An output names either a derive or an input handed straight through; the derive is
    // preferred, and "?" stands for a name found as neither.
    std::u16string type = d ? d->type : in ? in->type : u"?";
    std::cout << "  " << base::toUtf8(name) << ": " << base::toUtf8(type) << "\n";
  }
  try {
    // A refusal arrives as an exception. A program can compile and still be refused here, and then
    // the command returns 1 after the listing has been printed.
    wire::validateProgram(*program, wire::AGENT_INTERFACES);
    std::cout << "runner profile: accepted\n";
  } catch (const wire::NativeToolsDiagnostic& e) {
    std::cout << "runner profile: refused with " << e.code() << " (" << e.phase() << ")\n";
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace kestu::tools

int main(int argc, char** argv) {
  using namespace kestu::tools;
  // `kestu lsp`: the language server speaks the protocol on stdin/stdout.
  if (argc == 2 && std::string_view(argv[1]) == "lsp") return kestu::lsp::serve(std::cin, std::cout);
  try {
    Options o = parseArgs(argc, argv);
    // `request` shares the path of `run`, which stops early for it.
    return o.command == "check" ? check(o) : run(o, argv[0]);
  } catch (const UsageError& e) {
    std::cerr << "kestu: " << e.what() << "\n" << USAGE;
    return 64;
  } catch (const std::exception& e) {
    std::cerr << "kestu: " << e.what() << "\n";
    return 2;
  } catch (...) {
    std::cerr << "kestu: unexpected failure\n";
    return 2;
  }
}
