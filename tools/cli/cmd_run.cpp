// `kestu run`: compile, build the request, run it through the runner with
// the tool call answered from a recorded reply or a command, show the
// response or trace its failure back to the source.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "base/json.h"
#include "base/loop.h"
#include "base/text.h"
#include "broker/request.h"
#include "cli.h"
#include "cost/cost_command.h"
#include "run_record.h"
#include "runtime_failure.h"
#include "tool_command.h"

namespace kestu::tools::cli {

using base::Value;

namespace {

// State shared by three steps: run fills in the options, answer notes what happened while the
// runner waits, and showResponse reads those notes to explain a failure better than the runner's
// code alone can.
struct ToolSource {
  std::string replyText;  // --tool-reply contents, read before the runner starts
  bool hasReply = false;
  std::string command;
  double timeoutMs = 15000;
  std::string failure;   // what went wrong answering the call, for the report
  // It stays at -1 unless a command ran, so the deadline test in showResponse cannot match for a
  // recorded reply.
  double answerMs = -1;  // how long the answer took, once the call came
  double deadlineMs = 15000;
  bool booleansAsTruth = false;  // --booleans-as-truth
  std::size_t tooLarge = 0;      // the reply frame's size, when past the limit
};

// Answers the one tool call: the recorded reply or the command's output as a
// plain result, or the tool error MCP_RESULT when there is no usable record.
ToolReply answer(ToolSource& tool, std::string_view body) {
  Value call;
  // The reply has to carry the call's sequence number. 1 stands in when the call cannot be parsed
  // or has no numeric sequence.
  double sequence = 1;
  Value argument;
  try {
    call = base::parseJson(body);
    if (const Value* s = call.asMap().find(u"sequence"); s && s->isNumber())
      sequence = s->asNumber();
    // The call holds its argument as a tagged value tree, and treeJson turns it into the plain
    // JSON a tool command can read.
    if (const Value* r = call.asMap().find(u"request")) argument = treeJson(*r);
  } catch (const std::exception& e) {
    tool.failure = std::string("unreadable tool call: ") + e.what();
    // An unreadable call is still answered, with an error frame, so the runner is not left waiting
    // for a reply.
    return {frame(toolErrorReply(sequence, "MCP_ARGUMENT")), false};
  }
  std::optional<std::string> textReply;
  // The recorded reply is looked at first, but run has already refused the two options together,
  // so no command is silently ignored.
  if (tool.hasReply) {
    textReply = tool.replyText;
  } else if (!tool.command.empty()) {
    // The monotonic clock keeps the measured time right even if the system clock is changed while
    // the command runs.
    double started = base::monotonicMs();
    ToolOutcome o = runToolCommand(tool.command, base::toJson(argument) + "\n", tool.timeoutMs);
    tool.answerMs = base::monotonicMs() - started;
    // A command that failed leaves textReply empty, which skips the parsing below and ends in the
    // MCP_RESULT error.
    textReply = o.output;
    if (!o.output) tool.failure = o.failure;
  } else {
    tool.failure =
        "the program called its tool, but neither --tool-reply nor --tool-command was given";
  }
  if (textReply) {
    try {
      Value record = base::parseJson(*textReply);
      if (record.isMap()) {
        // The booleans must be replaced before plainResultReply encodes the record, because after
        // that it is a finished reply text.
        if (tool.booleansAsTruth) record = booleansAsTruth(record);
        // The size that counts is that of the encoded reply, not of the tool's JSON: the tagged
        // form is larger, so a result under the limit as plain JSON can still be refused.
        std::string reply = plainResultReply(sequence, record);
        // Checked here, where the author's terms are known, rather than left
        // to the runner's frame check.
        if (reply.size() <= REPLY_FRAME_LIMIT) return {frame(reply), false};
        // A size above zero is the sign by which showResponse tells this case from other
        // MCP_RESULT failures.
        tool.tooLarge = reply.size();
        tool.failure = "the tool's result is " + std::to_string(textReply->size()) +
                       " bytes of JSON, " + std::to_string(reply.size()) +
                       " bytes in the reply frame's tagged value form; a reply frame holds at "
                       "most " +
                       std::to_string(REPLY_FRAME_LIMIT);
        return {frame(toolErrorReply(sequence, "MCP_RESULT")), false};
      }
      tool.failure = "the tool result is not a JSON record";
    } catch (const base::JsonSyntaxError& e) {
      tool.failure = std::string("the tool result is not JSON: ") + e.what();
    }
  }
  // Reached when no source was given, the command failed, or its text is not JSON or not a record.
  // tool.failure says which.
  return {frame(toolErrorReply(sequence, "MCP_RESULT")), false};
}

// ---------------------------------------------------------------------------
// Showing a response

bool isFloatType(std::u16string_view type) { return type.substr(0, 5) == u"Float"; }

// The readable form of a value tree: JSON, with truth values bare and Floats
// of a Float type keeping their `.0`; a Text at the top is printed raw.
void readable(std::string& out, const Value& tree, std::u16string_view type, bool top) {
  // The tree must be a map with a text tag, as the runner's outputs are. Both lookups are used
  // without a null check.
  const base::Map& m = tree.asMap();
  std::u16string_view tag = m.find(u"tag")->asText();
  std::u16string_view itemType = type;
  // One trailing ? is dropped so that an optional type is shown like its plain one: "Float?" is
  // treated as "Float".
  if (!itemType.empty() && itemType.back() == u'?') itemType.remove_suffix(1);
  if (tag == u"text") {
    if (top)
      base::appendUtf8(out, m.find(u"value")->asText());
    else
      base::appendQuoted(out, m.find(u"value")->asText());
  } else if (tag == u"number") {
    std::string one = renderTree(tree);
    // A Float 3 is rendered "3" and becomes "3.0", while "2.5" and "1e21" already show a fraction
    // or exponent and stay. The digit test leaves a rendering without digits alone.
    if (isFloatType(itemType) && one.find_first_of(".eE") == std::string::npos &&
        one.find_first_of("0123456789") != std::string::npos)
      one += ".0";
    out += one;
  } else if (tag == u"array") {
    // "Float[]" gives its items the type "Float". If the type does not end in [], the items get an
    // empty type and their numbers are printed without an added ".0".
    std::u16string_view inner = itemType.size() > 2 && itemType.substr(itemType.size() - 2) == u"[]"
                                    ? itemType.substr(0, itemType.size() - 2)
                                    : std::u16string_view();
    out += "[";
    bool first = true;
    for (const Value& item : m.find(u"items")->asList()) {
      if (!first) out += ", ";
      first = false;
      // Items are not at the top, so texts within an array are quoted and a comma inside one
      // cannot be taken for a separator.
      readable(out, item, inner, false);
    }
    out += "]";
  } else {
    out += renderTree(tree);
  }
}

std::string readableOutput(const Value& tree, std::u16string_view type) {
  std::string out;
  readable(out, tree, type, true);
  return out;
}

// Prints the outputs of a successful response, or turns the error into a report on standard error.
// The returned value is the command's exit status. line must be valid JSON without its line end.
int showResponse(const Args& a, const std::string& line, const Project& p,
                 const std::string& request, const ToolSource& tool, const std::string& reply) {
  Value response = base::parseJson(line);
  const base::Map& r = response.asMap();
  const Value* status = r.find(u"status");
  if (status && status->isText() && status->asText() == u"ok") {
    std::string raw = a.get("--raw");
    bool found = false;
    // Outputs arrive as pairs of name and value tree. The type comes from the compiled program,
    // since the tree does not tell a Float from another number.
    for (const Value& pair : r.find(u"outputs")->asList()) {
      std::u16string name = pair.asList()[0].asText();
      std::u16string type = outputType(*p.checked.program, name);
      std::string shown = readableOutput(pair.asList()[1], type);
      if (a.has("--raw")) {
        if (base::toUtf8(name) == raw) {
          std::cout << shown << "\n";
          found = true;
        }
        continue;
      }
      std::cout << base::toUtf8(name) << " = " << shown << "\n";
    }
    if (a.has("--raw")) {
      // Returning here keeps the metrics line off standard output, so a script gets the value and
      // nothing else.
      if (found) return EXIT_OK;
      std::vector<std::u16string> names;
      for (const Value& pair : r.find(u"outputs")->asList())
        names.push_back(pair.asList()[0].asText());
      // No output had the wanted name, so the names are gathered again for a suggestion.
      auto near = closestName(base::fromUtf8(raw), names);
      throw usageError("the program has no output " + raw,
                       near ? "did you mean " + base::toUtf8(*near) + "?" : "");
    }
    const base::Map& m = r.find(u"metrics")->asMap();
    // A metric that is missing or not a number is shown as "-" rather than as a misleading 0.
    auto num = [&](std::u16string_view k) {
      const Value* v = m.find(k);
      return v && v->isNumber() ? base::numberText(v->asNumber()) : std::string("-");
    };
    std::cout << "-- tokens in " << num(u"inputTokens") << ", out " << num(u"outputTokens")
              << ", reasoning " << num(u"reasoningTokens") << "; tool calls "
              << num(u"runAdapterCalls") << "\n";
    return EXIT_OK;
  }
  RuntimeFailure failure = failureFromResponse(r.find(u"error")->asMap());
  // explainFailure works from the program, sources, request and reply. The blocks after it change
  // the report where this command knows more about the tool than the error code says.
  explainFailure(failure, p.checked.program, p.loaded.files, request, tool.failure, reply);
  // This comes before the general MCP_RESULT help: it fills in help, so the next block is skipped
  // and cannot replace the advice about size.
  if (failure.code == "MCP_RESULT" && tool.tooLarge > 0) {
    failure.headline =
        "the tool's reply is too large for the reply frame: " + std::to_string(tool.tooLarge) +
        " bytes encoded, the limit is " + std::to_string(REPLY_FRAME_LIMIT);
    failure.help =
        "have the tool return less (fewer items, shorter texts): the frame holds about 30 to "
        "40 KB of plain JSON";
  }
  // Fills in help only if nothing above did, and picks it by how the call was to be answered: no
  // source given, a command out of time, a command that failed otherwise, or a reply file.
  if (failure.code == "MCP_RESULT" && failure.help.empty() && !tool.failure.empty()) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A recorded reply in the project folder, such as the one kestu new writes, is offered by its
    // path if it exists. The error code form of exists keeps a file system error from hiding the
    // real failure.
    fs::path recorded = fs::path(projectDir(a)) / "tool-reply.json";
    if (!tool.hasReply && tool.command.empty())
      failure.help = fs::exists(recorded, ec)
                         ? "answer it with the recorded reply: --tool-reply " + recorded.string()
                         : "answer the call with --tool-reply FILE (a JSON record) or "
                           "--tool-command CMD (prints one)";
    else if (!tool.command.empty() && tool.failure.find("did not finish") != std::string::npos)
      failure.help =
          "give the command more time with --tool-timeout MS, and the run with "
          "--budget deadlineMs (at most 15000)";
    else if (!tool.command.empty())
      failure.help =
          "the command gets the call's argument as one JSON line on standard input "
          "and must print one JSON record and exit 0";
    else
      failure.help = "the --tool-reply file must hold one JSON record, e.g. {\"results\": []}";
  }
  // The runner's code does not name the slow tool, but the measured time does. With a deadline of
  // 5000 ms and a --tool-timeout of 9000, a command that takes 7000 ms finishes, yet after the run
  // has ended.
  if (failure.code == "NATIVE_HOST_FAILURE" && tool.answerMs > tool.deadlineMs) {
    failure.headline = "the run's deadline passed while its tool call was outstanding";
    failure.cause = "the tool command took " + base::numberText(std::round(tool.answerMs)) +
                    " ms, longer than the run's deadline of " + base::numberText(tool.deadlineMs) +
                    " ms (deadlineMs), so the run ended with its tool call outstanding";
    failure.help = "raise --budget deadlineMs (at most 15000), or make the tool answer sooner";
  }
  std::cerr << formatRuntimeFailure(failure, p.loaded.files, colourOn(2));
  return EXIT_FAILED;
}

// Compiles, builds the request, prepares the tool's answer, calls the runner and shows the result.
// Conflicting options are refused before the runner is started.
int run(const Args& a) {
  Project p;
  if (auto failed = compileOrShow(a, p)) return *failed;
  double deadlineMs = 15000;
  // requestFor also sets deadlineMs from the budget, so the timeouts below must be taken after
  // this call.
  std::string request = requestFor(a, p, deadlineMs);
  if (a.has("--tool-reply") && a.has("--tool-command"))
    throw usageError("give either --tool-reply or --tool-command, not both");
  ToolSource tool;
  if (a.has("--tool-reply")) {
    tool.replyText = readFile(a.get("--tool-reply"), "the tool reply");
    tool.hasReply = true;
  }
  tool.command = a.get("--tool-command");
  tool.booleansAsTruth = a.has("--booleans-as-truth");
  // With no tool result to change, the option would do nothing, so it is refused.
  if (tool.booleansAsTruth && !tool.hasReply && tool.command.empty())
    throw usageError(
        "--booleans-as-truth changes the tool's result: give it with --tool-reply "
        "or --tool-command");
  // By default the command may take as long as the run. --tool-timeout changes timeoutMs alone,
  // and deadlineMs keeps the run's limit for the report.
  tool.timeoutMs = deadlineMs;
  tool.deadlineMs = deadlineMs;
  if (a.has("--tool-timeout")) {
    std::string v = a.get("--tool-timeout");
    char* end = nullptr;
    double ms = std::strtod(v.c_str(), &end);
    // Refuses text with no number, trailing characters as in "250ms", values below 1 and infinity.
    // Writing the test as !(ms >= 1) also catches NaN, for which every comparison is false. "1e3"
    // is accepted as 1000.
    if (end == v.c_str() || *end != '\0' || !(ms >= 1) || !std::isfinite(ms))
      throw usageError("--tool-timeout expects milliseconds (a positive number), got " + v);
    tool.timeoutMs = ms;
  }
  if (a.has("--raw") && a.json) throw usageError("give either --raw or --json, not both");
  std::string replyBody;
  // The callback runs while callRunner is at work, and it leaves its notes in tool and replyBody,
  // which are read after the call returns.
  BrokerResult result = callRunner(a, request, deadlineMs, [&](std::string_view body) {
    ToolReply reply = answer(tool, body);
    // Drops the frame's four-byte prefix, because the record, the failure report and --measure
    // work on the reply's body. A reply shorter than that counts as empty.
    replyBody = reply.bytes.size() >= 4 ? reply.bytes.substr(4) : "";
    return reply;
  });
  // In text mode the failure report names it as the cause.
  if (!tool.failure.empty() && a.json) std::cerr << "kestu: " << tool.failure << "\n";
  // The record is written before the response is judged, so a run with a broken response or a
  // failure can be looked at afterwards too.
  if (a.has("--record")) writeFile(a.get("--record"), recordText(request, result, replyBody));
  // This check must come before the code below, which cuts off the response's last byte and parses
  // the rest as JSON.
  std::string broken = brokenResponse(result);
  if (!broken.empty()) {
    if (!result.stderrText.empty() && !a.json) std::cerr << result.stderrText;
    throw CliError("KESTU_RUNNER", broken, EXIT_NO_RESPONSE);
  }
  // --measure: the in-process figures beside the bound, after the runner's
  // answer and never inside it (on standard error beside --json).
  auto measure = [&] {
    if (!a.has("--measure")) return;
    std::ostream& out = a.json ? std::cerr : std::cout;
    // Measuring is an extra: an exception here is printed as a note and does not change the exit
    // status of the run.
    try {
      out << measuredBesideBound(p.checked.program, request, replyBody) << "\n";
    } catch (const std::exception& e) {
      std::cerr << "kestu: --measure: " << e.what() << "\n";
    }
  };
  if (a.json) {
    // The response is passed on byte for byte with its own line end. It is parsed afterwards just
    // to choose the exit status.
    std::cout << result.response;
    Value response =
        base::parseJson(std::string_view(result.response).substr(0, result.response.size() - 1));
    const Value* status = response.asMap().find(u"status");
    measure();
    return status && status->isText() && status->asText() == u"ok" ? EXIT_OK : EXIT_FAILED;
  }
  // The status is kept so that the measured figures can follow the outputs. If showResponse
  // throws, as for an unknown --raw name, nothing is measured.
  const int status = showResponse(a, result.response.substr(0, result.response.size() - 1), p,
                                  request, tool, replyBody);
  measure();
  return status;
}

constexpr const char* RUN_DETAILS =
    "  --entry FILE          the entry file (default main.kestu, else the only .kestu file)\n"
    "  --input NAME=JSON     an input as JSON: --input topic='\"solar\"' --input limit=3\n"
    "  --budget KEY=N        maxSteps (<= 100000), maxOutputBytes (<= 131072),\n"
    "                        deadlineMs (<= 15000), maxAdapterCalls (= 1)\n"
    "  --tool-reply FILE     answer the tool call with this JSON record\n"
    "  --tool-command CMD    answer it with what CMD prints (the call's argument on its stdin)\n"
    "  --tool-timeout MS     time allowed to CMD (default: the run's deadline)\n"
    "  --booleans-as-truth   turn JSON true/false in the tool's result into the Truth texts\n"
    "                        \"yes\"/\"no\" (a boolean is never read as a Truth otherwise)\n"
    "  --raw NAME            print only output NAME (Text as it is), for scripts\n"
    "  --json                print the runner's response line (or a JSON failure document)\n"
    "  --record FILE         write the request, call, reply and response to FILE\n"
    "  --runner PATH         the runner binary (default: kestu-runner next to kestu)\n"
    "  --measure             after the outputs, the steps and receipt bytes the run used\n"
    "                        (evaluated again in this process) beside the cost bound for\n"
    "                        a reply of the same shape as the one the tool gave\n"
    "  Options are written --flag value or --flag=value.\n";

}  // namespace

// The options listed here must match those that run reads and RUN_DETAILS describes, since the
// three are kept by hand.
Command runCommand() {
  return {"run",
          "run a project through kestu-runner and print its outputs",
          "run DIR [--entry FILE] [--input NAME=JSON]... [--budget KEY=N]...\n"
          "                 [--tool-reply FILE | --tool-command CMD [--tool-timeout MS]]\n"
          "                 [--booleans-as-truth]\n"
          "                 [--raw NAME | --json] [--record FILE] [--runner PATH] [--measure]",
          RUN_DETAILS,
          {{"--entry", true},
           {"--input", true},
           {"--budget", true},
           {"--tool-reply", true},
           {"--tool-command", true},
           {"--tool-timeout", true},
           {"--booleans-as-truth", false},
           {"--raw", true},
           {"--json", false},
           {"--record", true},
           {"--runner", true},
           {"--measure", false}},
          1,
          1,
          run};
}

}  // namespace kestu::tools::cli
