// `kestu diagnose FILE`: the failure of a recorded run, worked out as `kestu
// run` does, without starting the runner. The brokers call it after a failed
// run with the request, reply and response they have, so that their errors
// carry the derive, the place, the figures and the English headline.
#include <iostream>

#include "base/json.h"
#include "cli.h"
#include "run_record.h"
#include "runtime_failure.h"

namespace kestu::tools::cli {

using base::Value;

namespace {

int diagnose(const Args& a) {
  RunRecord record = readRunRecord(a.positional.at(0));
  HelpTerms terms = HelpTerms::CommandLine;
  if (a.has("--for")) {
    std::string who = a.get("--for");
    if (who == "python")
      terms = HelpTerms::Python;
    else if (who == "node")
      terms = HelpTerms::Node;
    else if (who != "cli")
      throw usageError("--for expects cli, python or node, got " + who);
  }
  std::vector<ProjectFile> files;
  std::optional<RuntimeFailure> failure;
  try {
    failure =
        recordedFailure(record.request, record.reply.value_or(""), record.response, terms, files);
  } catch (const std::exception& e) {
    throw CliError(
        "KESTU_REPLAY",
        a.positional.at(0) + " does not hold a request and response of this runner: " + e.what(),
        EXIT_USAGE);
  }
  if (a.json) {
    base::MapBuilder out;
    out.set("ok", Value(!failure));
    out.set("failure", failure ? runtimeFailureRecord(*failure) : Value());
    std::cout << base::toJson(Value(out.build())) << "\n";
  } else if (failure) {
    std::cerr << formatRuntimeFailure(*failure, files, colourOn(2));
  } else {
    std::cout << "the recorded run succeeded\n";
  }
  return failure ? EXIT_FAILED : EXIT_OK;
}

}  // namespace

Command diagnoseCommand() {
  return {"diagnose",
          "explain the failure of a recorded run, as kestu run does, without running it",
          "diagnose FILE [--json] [--for cli|python|node]",
          "  FILE is a run record (kestu run --record, or written by a broker). The failure is\n"
          "  traced back to the derive, the operation and the figures by evaluating the recorded\n"
          "  request in process with the recorded reply; the runner is not started.\n"
          "  --json       {\"ok\":false,\"failure\":{code, phase, headline, runtimeMessage, file,\n"
          "               line, column, derive, operation, figures, notes, cause, help, ...}}\n"
          "  --for WHO    help lines in the terms of cli (--budget maxSteps), python or node\n"
          "               (budget.maxSteps and the broker's own option names)\n",
          {{"--json", false}, {"--for", true}},
          1,
          1,
          diagnose};
}

}  // namespace kestu::tools::cli
