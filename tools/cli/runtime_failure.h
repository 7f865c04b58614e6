// Runtime failures as a person or a model reads them (`kestu run`, `kestu
// replay`, `kestu diagnose` for the brokers): the runner's code, phase and
// place, an English headline, and what the command line can work out beside
// it (the derive being computed, the operation, the figures that matter), the
// runtime's own message kept as it is, and the catalogue's explanation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"
#include "broker/request.h"
#include "compiler/program.h"

namespace kestu::tools {

struct RuntimeFailure {
  // From the runner's response.
  std::string code;
  std::string phase;
  std::string file;  // empty without a location
  std::size_t line = 0;
  std::size_t column = 0;
  // Worked out by the command line; empty when unknown.
  std::string headline;    // English, from the code and the figures
  std::string message;     // the runtime's own message for the failure
  std::string derive;      // the derive being computed
  std::string deriveFile;  // and its place
  std::size_t deriveLine = 0;
  std::size_t deriveColumn = 0;
  std::string operation;      // the stage or operation that failed
  std::string operationFile;  // and its place
  std::size_t operationLine = 0;
  std::size_t operationColumn = 0;
  std::vector<std::string> figures;  // "steps: 100000 used of a budget of 100000", ...
  // "__kestu_module_0_s0 is schema Item (lib/items.kestu:1:8)" for each
  // linked name in the message.
  std::vector<std::string> notes;
  std::string cause;  // what the command line saw go wrong (the tool command, ...)
  std::string help;
};

// The runner's code, phase and place from the `error` member of its
// response.
RuntimeFailure failureFromResponse(const base::Map& error);

// Whose arguments a help line names: the command line's flags
// (`--budget maxSteps`, `--booleans-as-truth`) or a broker's options
// (`budget.maxSteps`; `booleans_as_truth=True` in Python, `booleansAsTruth`
// in Node and the MCP tools).
enum class HelpTerms { CommandLine, Python, Node };

// Fills in what can be found for `failure` by evaluating `program` in this
// process with the request's inputs and budget and the reply the runner got.
// `toolFailure` is what went wrong answering the tool call, if anything.
void explainFailure(RuntimeFailure& failure, const compiler::ProgramPtr& program,
                    const std::vector<ProjectFile>& files, const std::string& request,
                    const std::string& toolFailure, const std::string& replyBody,
                    HelpTerms terms = HelpTerms::CommandLine);

// The failure of a recorded run (request text, reply body or "", response
// line), worked out as `kestu run` does from the request's own sources;
// nothing when the response is a success. `files` receives those sources.
std::optional<RuntimeFailure> recordedFailure(const std::string& request, const std::string& reply,
                                              const std::string& response, HelpTerms terms,
                                              std::vector<ProjectFile>& files);

// The headline: the one worked out, else the English of the runtime's
// message or of the code.
std::string headlineOf(const RuntimeFailure& failure);

// The failure as one JSON record: code, phase, headline, runtimeMessage,
// derive and its place, operation and its place (file/line/column: the
// operation's, else the derive's, else the runner's location), figures,
// notes, cause, help, explanation; "" / 0 / [] where unknown.
Value runtimeFailureRecord(const RuntimeFailure& failure);

std::string formatRuntimeFailure(const RuntimeFailure& failure,
                                 const std::vector<ProjectFile>& files, bool colour);

}  // namespace kestu::tools
