// `kestu replay FILE`: a recorded run again, checked byte for byte.
#include <iostream>

#include "base/json.h"
#include "base/limits.h"
#include "base/text.h"
#include "broker/request.h"
#include "cli.h"
#include "run_record.h"

namespace kestu::tools::cli {

using base::Value;

namespace {

// A record holds one request, a call and a reply frame and one response:
// one larger than their limits together is no record of a run.
constexpr std::size_t RECORD_LIMIT = 2 * base::TRANSPORT_LIMIT + 2 * base::FRAME_LIMIT;

int replay(const Args& a) {
  std::string file = a.positional.at(0);
  std::string why;
  auto record = parseRunRecord(readFile(file, "the record", RECORD_LIMIT), why);
  if (!record && !why.empty())
    throw CliError("KESTU_REPLAY", file + " is not a run record: " + why, EXIT_USAGE);
  if (!record)
    throw CliError("KESTU_REPLAY",
                   file + " is not a run record (" + base::toUtf8(RECORD_FORMAT) + ")", EXIT_USAGE);
  const std::string& request = record->request;
  const std::optional<std::string>&call = record->call, &reply = record->reply;
  std::string callDifference;
  bool unexpectedCall = false;
  BrokerResult result = callRunner(a, request, 15000, [&](std::string_view body) -> ToolReply {
    if (!call) {
      unexpectedCall = true;
      return {"", true};
    }
    if (body != *call) callDifference = firstDifference(*call, body);
    return {reply ? frame(*reply) : std::string(), !reply};
  });
  std::vector<std::string> differences;
  if (unexpectedCall) differences.push_back("the replay made a tool call the record does not have");
  if (call && result.calls.empty()) differences.push_back("the replay made no tool call");
  if (!callDifference.empty()) differences.push_back("the tool call differs at " + callDifference);
  std::string broken = brokenResponse(result);
  const std::string& recorded = record->response;
  if (!broken.empty()) {
    differences.push_back(broken);
  } else if (result.response != recorded) {
    differences.push_back(
        "the response differs at " +
        firstDifference(std::string_view(recorded).substr(0, recorded.find('\n')),
                        std::string_view(result.response).substr(0, result.response.size() - 1)));
  }
  if (a.json) {
    base::MapBuilder out;
    out.set("ok", Value(differences.empty()));
    base::List list;
    for (const auto& d : differences) list.push_back(text(d));
    out.set("differences", base::list(std::move(list)));
    std::cout << base::toJson(Value(out.build())) << "\n";
  } else if (differences.empty()) {
    std::cout << "replay matches: the tool call and the response are byte for byte the "
                 "recorded ones\n";
  } else {
    for (const auto& d : differences) std::cerr << "kestu: replay diverged: " << d << "\n";
  }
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
