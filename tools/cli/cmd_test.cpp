// `kestu test`: a project's behaviour held in case files, each run through
// the real runner (in parallel) and compared with what it must give.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "broker/request.h"
#include "cli.h"
#include "run_record.h"
#include "runtime_failure.h"
#include "test_cases.h"

namespace kestu::tools::cli {

namespace fs = std::filesystem;
using base::Value;

namespace {

// A --cases folder is taken as given, so a relative one starts from the working directory and not
// from the project folder.
fs::path casesFolder(const Args& a, const std::string& dir) {
  return a.has("--cases") ? fs::path(a.get("--cases")) : fs::path(dir) / "tests";
}

std::size_t jobs(const Args& a) {
  // hardware_concurrency may return 0 when the number is unknown, and the lower bound of 1 keeps
  // one worker in that case.
  if (!a.has("-j")) return std::max(1u, std::thread::hardware_concurrency());
  const std::string v = a.get("-j");
  std::size_t used = 0;
  unsigned long n = 0;
  try {
    n = std::stoul(v, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // used must cover the whole text: "8x" stops after 1 of 2 characters and is refused. "-1" wraps
  // to a huge number and fails the upper limit. Text that is empty or overflows leaves n at 0 and
  // fails the lower one.
  if (used != v.size() || n < 1 || n > 256)
    throw usageError("-j expects a number of parallel runs from 1 to 256, got " + v);
  return n;
}

// One case's run: the request, the tool's answer and what came back.
struct Run {
  std::string request;
  std::string replyFrame;
  // requestOf replaces this with the deadline of the case's budget, and the worker passes it to
  // callRunner.
  double deadlineMs = 15000;
  BrokerResult result;
  // Holds the message if callRunner threw. actualOf looks at it first, since result then holds
  // nothing to read.
  std::string brokerError;
};

// The frame is built before the run, so the sequence number is fixed at 1 instead of being read
// from the call. A reply goes before a toolError, and a case with neither answers MCP_RESULT.
std::string toolAnswerFor(const TestCase& c) {
  if (!c.reply.isNull()) return frame(plainResultReply(1, c.reply));
  return frame(toolErrorReply(1, c.toolError.empty() ? "MCP_RESULT" : c.toolError));
}

// The request of a case: its inputs and budget read as `kestu run` reads
// --input and --budget, with the same checks and messages.
std::string requestOf(const Args& a, const TestCase& c, const Project& p, double& deadlineMs) {
  // The case is rewritten as command line options: an input limit of 3 becomes --input limit=3,
  // and a text keeps its JSON quotes, as in topic="solar". This is how one set of checks serves
  // both commands.
  Args synth;
  synth.command = "run";
  synth.argv0 = a.argv0;
  for (const auto& [name, value] : c.inputs.asMap())
    synth.options.emplace_back("--input", base::toUtf8(name) + "=" + base::toJson(value));
  for (const auto& [key, value] : c.budget.asMap())
    synth.options.emplace_back("--budget", base::toUtf8(key) + "=" + base::toJson(value));
  return requestFor(synth, p, deadlineMs);
}

// Turns a finished run into the form that compare and updatedCase work on. The stages go from no
// response, through the tool call, to outputs or a failure, and out.ran is set once there is a
// response to read.
Actual actualOf(const TestCase& c, const Run& run, const Project& p) {
  Actual out;
  // outputs starts as an empty map, so it is a map even when the run fails or gives no response.
  out.outputs = Value(base::MapBuilder().build());
  if (!run.brokerError.empty()) {
    out.noResponse = run.brokerError;
    return out;
  }
  if (std::string broken = brokenResponse(run.result); !broken.empty()) {
    out.noResponse = broken;
    return out;
  }
  out.ran = true;
  std::string replyBody;
  if (!run.result.calls.empty()) {
    out.called = true;
    // Cuts off the four-byte frame prefix. toolAnswerFor returns a framed reply on both of its
    // paths, so the prefix is there.
    replyBody = run.replyFrame.substr(4);
    // The argument is taken from the first call and turned from its tagged tree into plain JSON,
    // the form in which a case file states it.
    Value call = base::parseJson(run.result.calls[0]);
    if (const Value* r = call.isMap() ? call.asMap().find(u"request") : nullptr)
      out.callArgument = treeJson(*r);
  }
  const std::string& line = run.result.response;
  // The last byte is the line end. brokenResponse has already turned away a response that is not a
  // complete line.
  Value response = base::parseJson(std::string_view(line).substr(0, line.size() - 1));
  const base::Map& r = response.asMap();
  const Value* status = r.find(u"status");
  if (status && status->isText() && status->asText() == u"ok") {
    out.ok = true;
    base::MapBuilder outputs;
    for (const Value& pair : r.find(u"outputs")->asList())
      outputs.set(pair.asList()[0].asText(), treeJson(pair.asList()[1]));
    out.outputs = Value(outputs.build());
    return out;
  }
  RuntimeFailure failure = failureFromResponse(r.find(u"error")->asMap());
  std::string toolFailure;
  // A case that foresaw no call still got an MCP_RESULT error as its answer. This text lets the
  // report name the real cause instead of that error.
  if (out.called && c.reply.isNull() && c.toolError.empty())
    toolFailure = c.noCall ? "the program called its tool, which the case says it does not"
                           : "the program called its tool, but the case gives no reply";
  explainFailure(failure, p.checked.program, p.loaded.files, run.request, toolFailure, replyBody);
  out.code = failure.code;
  out.phase = failure.phase;
  out.derive = failure.derive;
  // The text grows from the code and phase to the place and the message. The derive is preferred
  // as the place, with its file, line and column if known, and the plain source position is used
  // when there is no derive.
  out.failureText = failure.code + " (" + failure.phase + ")";
  if (!failure.derive.empty())
    out.failureText += " in derive " + failure.derive +
                       (failure.deriveFile.empty()
                            ? ""
                            : " (" + failure.deriveFile + ":" + std::to_string(failure.deriveLine) +
                                  ":" + std::to_string(failure.deriveColumn) + ")");
  else if (!failure.file.empty())
    out.failureText += " at " + failure.file + ":" + std::to_string(failure.line) + ":" +
                       std::to_string(failure.column);
  // In English, as kestu run opens with it.
  if (!failure.message.empty()) out.failureText += ": " + headlineOf(failure);
  return out;
}

// Runs every prepared case through the runner, `parallel` at a time.
void runAll(const Args& a, std::vector<Run>& runs, const std::vector<bool>& ready,
            std::size_t parallel) {
  // The broker's writes to a runner that is gone must fail, not kill us; set
  // once for all threads, so that none restores it under another.
  ::signal(SIGPIPE, SIG_IGN);
  // The counter hands out indexes, so each case goes to one worker. Workers write to different
  // elements of runs, whose size does not change meanwhile, and therefore need no lock.
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next++) < runs.size();) {
      // Cases with a problem were not prepared and have no request to send.
      if (!ready[i]) continue;
      Run& run = runs[i];
      try {
        // The callback holds its own copy of the frame and answers with it whatever the call says.
        // The call itself is compared later.
        const std::string reply = run.replyFrame;
        run.result = callRunner(a, run.request, run.deadlineMs, [reply](std::string_view) {
          return ToolReply{reply, false};
        });
      } catch (const CliError& e) {
        // An exception that left a thread would end the whole process, so it is kept as this
        // case's result and the other cases go on.
        run.brokerError = e.what();
      } catch (const std::exception& e) {
        run.brokerError = e.what();
      }
    }
  };
  std::vector<std::thread> threads;
  // No more threads start than there are cases, and none for an empty list.
  for (std::size_t t = 0; t < std::min(parallel, runs.size()); ++t) threads.emplace_back(worker);
  // The results may be read only after these joins, which test relies on when it goes through
  // runs.
  for (std::thread& t : threads) t.join();
}

// Builds a case file from a recorded run: inputs and budget from the request, the tool's answer
// from call and reply, and the expectations from the response.
int fromRecord(const Args& a) {
  if (a.positional.empty() || a.positional.size() > 2)
    throw usageError(
        "kestu test --from-record FILE expects the case's NAME: kestu test [DIR] "
        "--from-record FILE NAME");
  const std::string dir = a.positional.size() == 2 ? a.positional[0] : ".";
  const std::string name = a.positional.back();
  // NAME becomes a file name in the case folder, so a slash is refused, and so is a leading dot,
  // which would make a hidden file.
  if (name.empty() || name[0] == '.' ||
      name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-") !=
          std::string::npos)
    throw usageError("a case name is letters, digits, _ . and -, not starting with a dot: " + name);
  const std::string file = a.get("--from-record");
  Value record;
  try {
    record = base::parseJson(readFile(file, "the record"));
  } catch (const base::JsonSyntaxError& e) {
    throw CliError("KESTU_REPLAY", file + " is not a run record: " + e.what(), EXIT_USAGE);
  }
  // Reads a member as UTF-8, or gives nothing if it is missing or not a text. Within this function
  // it hides the text helper used elsewhere, hence base::text below.
  auto text = [&](std::u16string_view key) -> std::optional<std::string> {
    const Value* v = record.isMap() ? record.asMap().find(key) : nullptr;
    if (!v || !v->isText()) return std::nullopt;
    return base::toUtf8(v->asText());
  };
  // The format, the request and the response are required. A call and a reply may be missing, as a
  // run need not call its tool or get an answer.
  const Value* format = record.isMap() ? record.asMap().find(u"format") : nullptr;
  if (!format || !format->isText() || format->asText() != RECORD_FORMAT || !text(u"request") ||
      !text(u"response"))
    throw CliError("KESTU_REPLAY",
                   file + " is not a run record (" + base::toUtf8(RECORD_FORMAT) + ")", EXIT_USAGE);
  Value request = base::parseJson(*text(u"request"));
  base::MapBuilder doc;
  doc.set("description",
          base::text("from the run recorded in " + fs::path(file).filename().string()));
  base::MapBuilder inputs;
  // The request lists inputs as pairs of name and tagged tree, while a case file holds them as a
  // map of plain JSON.
  if (const Value* list = request.asMap().find(u"inputs"); list && list->isList())
    for (const Value& pair : list->asList())
      inputs.set(pair.asList()[0].asText(), treeJson(pair.asList()[1]));
  doc.set("inputs", Value(inputs.build()));
  // An empty budget is left out, so the case then runs with the defaults.
  if (const Value* budget = request.asMap().find(u"budget");
      budget && budget->isMap() && !budget->asMap().empty())
    doc.set("budget", *budget);
  Value callArgument;
  // One of three members records the tool's side: reply for a result, toolError for an error or an
  // unanswered call, and noCall if the program made no call.
  if (auto call = text(u"call")) {
    Value body = base::parseJson(*call);
    if (const Value* r = body.asMap().find(u"request")) callArgument = treeJson(*r);
    if (auto reply = text(u"reply")) {
      Value rb = base::parseJson(*reply);
      const Value* kind = rb.asMap().find(u"kind");
      if (kind && kind->isText() && kind->asText() == u"tool.result") {
        doc.set("reply", treeJson(*rb.asMap().find(u"value")));
      } else if (const Value* err = rb.asMap().find(u"error"); err && err->isMap()) {
        doc.set("toolError", *err->asMap().find(u"code"));
      }
    } else {
      // The recorded call got no reply. A case has no way to say that, so it is written as the
      // MCP_RESULT error.
      doc.set("toolError", base::text("MCP_RESULT"));
    }
  } else {
    doc.set("noCall", Value(true));
  }
  const std::string line = *text(u"response");
  // Only the first line is parsed. If there is no line end, find returns npos and substr takes the
  // whole text.
  Value response = base::parseJson(std::string_view(line).substr(0, line.find('\n')));
  base::MapBuilder expect;
  const Value* status = response.asMap().find(u"status");
  if (status && status->isText() && status->asText() == u"ok") {
    base::MapBuilder outputs;
    for (const Value& pair : response.asMap().find(u"outputs")->asList())
      outputs.set(pair.asList()[0].asText(), treeJson(pair.asList()[1]));
    // A successful run pins down its whole set of outputs, whereas a failure is held by code and
    // phase alone, so its message may change without breaking the case.
    expect.set("outputs", Value(outputs.build()));
  } else {
    const base::Map& e = response.asMap().find(u"error")->asMap();
    base::MapBuilder failure;
    failure.set("code", *e.find(u"code"));
    failure.set("phase", *e.find(u"phase"));
    expect.set("failure", Value(failure.build()));
  }
  // callArgument stays null if there was no call or it had no request, and the case then expects
  // nothing about the argument.
  if (!callArgument.isNull()) expect.set("call", callArgument);
  doc.set("expect", Value(expect.build()));

  const fs::path folder = casesFolder(a, dir);
  const fs::path target = folder / (name + ".json");
  std::error_code ec;
  // Refused before the folder or file is touched, so an existing case keeps its contents.
  if (fs::exists(target, ec))
    throw usageError(target.string() + " already exists", "give the case another NAME");
  fs::create_directories(folder, ec);
  writeFile(target.string(), prettyJson(Value(doc.build())));
  std::cout << "wrote " << target.string() << "\n";
  return EXIT_OK;
}

// Works in three passes: read and prepare the cases in order, run the prepared ones in parallel,
// then compare and report in order again. The output thus does not depend on which run ends first.
int test(const Args& a) {
  // This comes before the count check below, because fromRecord takes one or two positional
  // arguments.
  if (a.has("--from-record")) return fromRecord(a);
  if (a.positional.size() != 1)
    throw usageError("kestu test expects the project folder: kestu test DIR",
                     "see kestu help test");
  if (a.has("--update") && a.json) throw usageError("give either --update or --json, not both");
  const std::size_t parallel = jobs(a);
  Project p;
  if (auto failed = compileOrShow(a, p)) {
    if (!a.json) std::cerr << "kestu: the project does not compile, so no case was run\n";
    return *failed;
  }
  // A program outside the runner's profile would be refused in every case alike, so it is checked
  // once here and reported once.
  if (ProfileVerdict verdict = checkProfile(*p.checked.program); !verdict.accepted) {
    if (a.json) {
      std::cout << failureJson(
                       cliDiagnostic(verdict.code, verdict.rule, verdict.help, verdict.phase))
                << "\n";
      return EXIT_FAILED;
    }
    showProfileRefusal(verdict);
    std::cerr << "kestu: the runner refuses the program, so no case was run\n";
    return EXIT_FAILED;
  }
  const fs::path folder = casesFolder(a, projectDir(a));
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    throw usageError("no case folder " + folder.string(),
                     "write each case as a JSON file in " + folder.string() +
                         " (kestu help test shows the format)");
  std::vector<fs::path> files;
  // Looks at this folder alone, not at subfolders. Without --filter the text sought is empty, and
  // an empty text is found in any name.
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.is_regular_file() && entry.path().extension() == ".json" &&
        entry.path().stem().string().find(a.get("--filter")) != std::string::npos)
      files.push_back(entry.path());
  // A directory is listed in no particular order, and sorting makes the report the same from run
  // to run.
  std::sort(files.begin(), files.end());

  std::vector<TestCase> cases;
  // cases, runs and ready share one index per file. A case that cannot run still takes its place
  // in all three, or later results would be matched to the wrong case.
  std::vector<Run> runs(files.size());
  std::vector<bool> ready(files.size(), false);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string shown = files[i].string();
    std::string body;
    try {
      body = readFile(shown, "the case");
    } catch (const CliError& e) {
      // An unreadable file goes on as empty text, so readCase is still called for it and the
      // indexes stay in step.
      body = "";
    }
    cases.push_back(readCase(files[i].stem().string(), shown, body));
    TestCase& c = cases.back();
    if (!c.problem.empty()) continue;
    try {
      runs[i].request = requestOf(a, c, p, runs[i].deadlineMs);
    } catch (const CliError& e) {
      // A bad input or budget fails this case with the message kestu run would give, and the other
      // cases still run.
      c.problem = std::string(e.what()) + (e.help.empty() ? "" : " (" + e.help + ")");
      continue;
    }
    runs[i].replyFrame = toolAnswerFor(c);
    // Set last, once both the request and the reply frame are in place, because the workers skip
    // whatever is not marked.
    ready[i] = true;
  }
  runAll(a, runs, ready, parallel);

  std::size_t passed = 0, failed = 0;
  base::List results;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TestCase& c = cases[i];
    base::MapBuilder result;
    result.set("name", base::text(c.name));
    result.set("file", base::text(c.path));
    std::vector<Difference> differences;
    bool updated = false;
    if (c.problem.empty()) {
      Actual actual = actualOf(c, runs[i], p);
      differences = compare(c, actual);
      // A case is rewritten only from a run that gave a response: without one there is nothing to
      // expect, and a runner fault must not overwrite the case.
      if (!differences.empty() && a.has("--update") && actual.ran) {
        writeFile(c.path, prettyJson(updatedCase(c, actual)));
        updated = true;
      }
    }
    // A case just updated still counts as failed, since its differences were found before the
    // rewrite. The next run compares against the new contents.
    const bool ok = c.problem.empty() && differences.empty();
    (ok ? passed : failed) += 1;
    result.set("passed", Value(ok));
    if (!c.problem.empty()) result.set("problem", base::text(c.problem));
    base::List diffs;
    for (const Difference& d : differences) {
      base::MapBuilder m;
      m.set("at", base::text(d.at));
      m.set("message", base::text(d.message));
      // A null side is left out of the record, so a reader can tell that there was no value to
      // show.
      if (!d.expected.isNull()) m.set("expected", d.expected);
      if (!d.actual.isNull()) m.set("actual", d.actual);
      diffs.push_back(Value(m.build()));
    }
    result.set("differences", base::list(std::move(diffs)));
    if (updated) result.set("updated", Value(true));
    results.push_back(Value(result.build()));
    // With --json the printing waits for the single document at the end, and in text mode a
    // passing case prints nothing of its own.
    if (a.json || ok) continue;
    std::cout << "FAIL " << c.name << " (" << c.path << ")\n";
    if (!c.problem.empty()) std::cout << "  the case: " << c.problem << "\n";
    for (const Difference& d : differences) std::cout << "  " << d.message << "\n";
    if (updated) std::cout << "  updated " << c.path << " with what the run gave\n";
  }
  if (a.json) {
    base::MapBuilder doc;
    doc.set("ok", Value(failed == 0));
    // The counts are converted because numbers in these JSON values are doubles.
    doc.set("passed", Value(static_cast<double>(passed)));
    doc.set("failed", Value(static_cast<double>(failed)));
    doc.set("cases", base::list(std::move(results)));
    std::cout << base::toJson(Value(doc.build())) << "\n";
  } else {
    std::cout << passed << " passed, " << failed << " failed\n";
  }
  // A case with a problem counts as failed too, so an unreadable or malformed case file cannot
  // leave the status at EXIT_OK.
  return failed == 0 ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

// The least number of positional arguments is 0 so that test and fromRecord can check the count
// themselves and give a message that fits their form.
Command testCommand() {
  return {"test",
          "run a project's test cases through the runner",
          "test DIR [--cases FOLDER] [--filter TEXT] [-j N] [--update | --json]\n"
          "       kestu test [DIR] --from-record FILE NAME",
          "  Every JSON file in DIR/tests (or --cases FOLDER) is one case: inputs, the tool's\n"
          "  reply (or toolError, or noCall), an optional budget and what the run must give\n"
          "  (expect: outputs by name, or a failure's code, phase and derive, and optionally\n"
          "  fields of the tool call's argument). Each case runs through kestu-runner; a failing\n"
          "  case is shown with what differs, then `N passed, M failed`. Exit status 0 when all\n"
          "  pass, 1 when one fails or the project does not compile, 2 for usage.\n"
          "  --filter TEXT      run the cases whose names contain TEXT\n"
          "  -j N               run N cases at a time (default: the number of cores)\n"
          "  --update           write what the run gave into each failing case\n"
          "  --json             one JSON document with every case's result\n"
          "  --from-record FILE write the run recorded by kestu run --record as case NAME\n",
          {{"--cases", true},
           {"--filter", true},
           {"-j", true},
           {"--update", false},
           {"--json", false},
           {"--entry", true},
           {"--runner", true},
           {"--from-record", true}},
          0,
          2,
          test};
}

}  // namespace kestu::tools::cli
