// The WebAssembly module's export: a `kestu` command line run over files
// held in memory (and, for brokers and benchmarks, the runner's side alone:
// kestu_runner). The page and the tests call it with the arguments they
// would give the native `kestu` and the files those arguments name, and get
// back its exit status, standard output and standard error, byte for byte
// what the native command prints (the runner's driver runs in process:
// in_process_runner.cpp). With "measure": true a `kestu run` also answers
// "measured", the steps the run charged. docs/playground/kestu-api.js builds
// check, run and the cost bound on it.
//
//   kestu_command('{"args":["check","project","--json"],
//                   "files":{"project/main.kestu":"..."}}')
//
// "stdin" is the command's standard input (`kestu fmt -`).
//   -> '{"exit":0,"stdout":"{\"ok\":true,...}\n","stderr":""}'
#include <emscripten.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/value.h"
#include "broker/broker.h"
#include "cli/cli.h"
#include "cost/cost_command.h"
#include "in_process_runner.h"

namespace kestu::tools {
namespace {

namespace fs = std::filesystem;
using base::Value;

// Each command gets this folder afresh, holding only the files it was given.
const fs::path WORK = "/kestu";

// A relative path of plain segments: nothing outside WORK is written.
bool plainRelative(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  std::stringstream segments(path);
  std::string segment;
  while (std::getline(segments, segment, '/'))
    if (segment.empty() || segment == "." || segment == "..") return false;
  return path.back() != '/';
}

std::string result(int exit, const std::string& out, const std::string& err,
                   const Value& measured = Value()) {
  base::MapBuilder r;
  r.set("exit", Value(static_cast<double>(exit)));
  r.set("stdout", Value(base::fromUtf8(out)));
  r.set("stderr", Value(base::fromUtf8(err)));
  if (!measured.isNull()) r.set("measured", measured);
  return base::toJson(Value(r.build()));
}

// The run the runner just made, made again in process and measured (the
// steps charged, also of a failed run, and those at the tool call), from the
// request and the reply it was given: what the response does not report.
Value measured(const fs::path& dir) {
  const InProcessExchange& last = lastInProcessExchange();
  if (last.request.empty()) return Value();
  try {
    const Value parsed = base::parseJson(last.request);
    const base::Map& request = parsed.asMap();
    const Value* entry = request.find(u"entry");
    compiler::ProgramPtr program = compileProjectDir(dir, base::toUtf8(entry->asText()));
    const Value* budget = request.find(u"budget");
    MeasuredRun run = measureRun(program, inputsFromTrees(*request.find(u"inputs")),
                                 last.reply ? replyFromFrame(*last.reply) : std::nullopt,
                                 runnerBudget(budget ? *budget : Value()));
    base::MapBuilder m;
    m.set("ok", Value(run.ok));
    if (!run.ok) m.set("code", Value(base::fromUtf8(run.code)));
    m.set("steps", Value(static_cast<double>(run.steps)));
    if (run.stepsAtCall >= 0) m.set("stepsAtCall", Value(static_cast<double>(run.stepsAtCall)));
    m.set("outputBytes", Value(static_cast<double>(run.outputBytes)));
    return Value(m.build());
  } catch (const std::exception&) {
    return Value();  // a request the runner refused before it ran anything
  }
}

std::string command(const char* requestJson) {
  Value request = base::parseJson(requestJson);
  if (!request.isMap()) return result(2, "", "kestu: the command is not a JSON record\n");
  const base::Map& req = request.asMap();
  std::vector<std::string> args = {"kestu"};
  if (const Value* a = req.find(u"args"); a && a->isList())
    for (const Value& arg : a->asList())
      if (arg.isText()) args.push_back(base::toUtf8(arg.asText()));

  std::error_code ec;
  fs::current_path("/", ec);
  fs::remove_all(WORK, ec);
  fs::create_directories(WORK, ec);
  if (const Value* files = req.find(u"files"); files && files->isMap()) {
    for (const auto& [path, text] : files->asMap()) {
      std::string name = base::toUtf8(path);
      if (!plainRelative(name) || !text.isText())
        return result(2, "", "kestu: cannot take the file " + name + "\n");
      fs::path where = WORK / name;
      fs::create_directories(where.parent_path(), ec);
      std::ofstream(where, std::ios::binary) << base::toUtf8(text.asText());
    }
  }
  fs::current_path(WORK, ec);

  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  lastInProcessExchange() = {};
  const Value* stdinText = req.find(u"stdin");
  std::istringstream in(stdinText && stdinText->isText() ? base::toUtf8(stdinText->asText()) : "");
  std::ostringstream out, err;
  std::streambuf* oldIn = std::cin.rdbuf(in.rdbuf());
  std::streambuf* oldOut = std::cout.rdbuf(out.rdbuf());
  std::streambuf* oldErr = std::cerr.rdbuf(err.rdbuf());
  int exit = cli::dispatch(static_cast<int>(args.size()), argv.data());
  std::cin.rdbuf(oldIn);
  std::cout.rdbuf(oldOut);
  std::cerr.rdbuf(oldErr);
  const Value* measure = req.find(u"measure");
  if (measure && measure->isBoolean() && measure->asBoolean() && args.size() > 2 &&
      args[1] == "run")
    return result(exit, out.str(), err.str(), measured(WORK / args[2]));
  return result(exit, out.str(), err.str());
}

// The runner's side alone, as a broker speaks to it: the request line, and
// the reply frame body that answers its tool call (none: the call goes
// unanswered); the response line and the call frames it made.
std::string runner(const char* requestJson) {
  Value request = base::parseJson(requestJson);
  const base::Map& req = request.asMap();
  const Value* reply = req.find(u"reply");
  std::string replyBody = reply && reply->isText() ? base::toUtf8(reply->asText()) : "";
  ToolHandler handler;
  if (!replyBody.empty())
    handler = [&](std::string_view) { return ToolReply{frame(replyBody), false}; };
  BrokerResult r = runRequest({}, base::toUtf8(req.find(u"request")->asText()), handler);
  base::MapBuilder out;
  out.set("response", Value(base::fromUtf8(r.response)));
  base::List calls;
  for (const std::string& c : r.calls) calls.push_back(Value(base::fromUtf8(c)));
  out.set("calls", base::list(std::move(calls)));
  return base::toJson(Value(out.build()));
}

}  // namespace
}  // namespace kestu::tools

extern "C" EMSCRIPTEN_KEEPALIVE const char* kestu_runner(const char* requestJson) {
  static std::string last;
  try {
    last = kestu::tools::runner(requestJson);
  } catch (const std::exception& e) {
    last = kestu::tools::result(3, "", std::string("kestu: ") + e.what() + "\n");
  }
  return last.c_str();
}

extern "C" EMSCRIPTEN_KEEPALIVE const char* kestu_command(const char* requestJson) {
  static std::string last;
  // Text as a terminal would not show it: the page renders its own colours.
  setenv("NO_COLOR", "1", 1);
  try {
    last = kestu::tools::command(requestJson);
  } catch (const std::exception& e) {
    last = kestu::tools::result(3, "", std::string("kestu: ") + e.what() + "\n");
  }
  return last.c_str();
}
