// `kestu replay FILE`: a recorded run again, checked byte for byte.
#include <iostream>

#include "base/json.h"
#include "base/text.h"
#include "broker/request.h"
#include "cli.h"
#include "run_record.h"
#include "runtime_failure.h"

namespace kestu::tools::cli {

using base::Value;

namespace {

// Runs the recorded request again, answers its tool call from the record, collects what differs
// and then explains the recorded failure, if there was one.
int replay(const Args& a) {
  RunRecord record = readRunRecord(a.positional.at(0));
  const std::string& request = record.request;
  const std::optional<std::string>&call = record.call, &reply = record.reply;
  std::string callDifference;
  bool unexpectedCall = false;
  // The second member of ToolReply is true when there is no reply to send: either the record has
  // no call, or it has a call that was left unanswered.
  BrokerResult result = callRunner(a, request, 15000, [&](std::string_view body) -> ToolReply {
    if (!call) {
      unexpectedCall = true;
      return {"", true};
    }
    // A call that differs still gets the recorded reply, so the run goes on and the response can
    // be compared as well.
    if (body != *call) callDifference = firstDifference(*call, body);
    return {reply ? frame(*reply) : std::string(), !reply};
  });
  std::vector<std::string> differences;
  if (unexpectedCall) differences.push_back("the replay made a tool call the record does not have");
  if (call && result.calls.empty()) differences.push_back("the replay made no tool call");
  if (!callDifference.empty()) differences.push_back("the tool call differs at " + callDifference);
  std::string broken = brokenResponse(result);
  const std::string& recorded = record.response;
  // A broken response is reported by itself. The comparison below cuts the last byte off the
  // response, which needs a complete line.
  if (!broken.empty()) {
    differences.push_back(broken);
  } else if (result.response != recorded) {
    // The inequality is tested on the full bytes, while the place of the difference is sought in
    // the two lines without their line ends.
    differences.push_back(
        "the response differs at " +
        firstDifference(std::string_view(recorded).substr(0, recorded.find('\n')),
                        std::string_view(result.response).substr(0, result.response.size() - 1)));
  }
  // A recorded failure is shown as `kestu run` shows it: a person replays a
  // run to see why it failed as often as to see that it still does.
  std::vector<ProjectFile> files;
  std::optional<RuntimeFailure> failure;
  try {
    // An unanswered call is passed as an empty reply. files goes in empty here and is used again
    // by formatRuntimeFailure below.
    failure = recordedFailure(request, reply.value_or(""), recorded, HelpTerms::CommandLine, files);
  } catch (const std::exception&) {
    // a record of another runner's request: the byte comparison stands alone
  }
  // With --json the outcome is one document on standard output, and the failure goes inside it
  // instead of to standard error.
  if (a.json) {
    base::MapBuilder out;
    out.set("ok", Value(differences.empty()));
    base::List list;
    for (const auto& d : differences) list.push_back(text(d));
    out.set("differences", base::list(std::move(list)));
    if (failure) out.set("failure", runtimeFailureRecord(*failure));
    std::cout << base::toJson(Value(out.build())) << "\n";
  } else if (differences.empty()) {
    std::cout << "replay matches: the tool call and the response are byte for byte the "
                 "recorded ones\n";
  } else {
    for (const auto& d : differences) std::cerr << "kestu: replay diverged: " << d << "\n";
  }
  if (failure && !a.json) {
    std::cerr << "the recorded run failed:\n" << formatRuntimeFailure(*failure, files, colourOn(2));
  }
  // The status depends on the differences alone: a recorded failure that comes out the same again
  // is a successful replay.
  return differences.empty() ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

Command replayCommand() {
  return {"replay",
          "run a recorded run again and check it gives the same bytes",
          "replay FILE [--json] [--runner PATH]",
          "  FILE is written by kestu run --record. The recorded reply answers the tool call; the\n"
          "  call frame and the response must be byte for byte the recorded ones, else the first\n"
          "  differing member is named and the exit status is 1.\n",
          {{"--json", false}, {"--runner", true}},
          1,
          1,
          replay};
}

}  // namespace kestu::tools::cli
