// `kestu test`: case files, what a run of one gives, and how the two differ.
//
// A case is one JSON file: the inputs, the tool's answer (a reply record, a
// tool error code, or no call expected), an optional budget, and what the
// run must give: outputs (some or all, by name) or a failure (code, and
// optionally phase and derive), and optionally fields of the call's
// argument. Values are plain JSON, Truth values as "yes", "no", "unknown".
#pragma once

#include <string>
#include <vector>

#include "base/value.h"

namespace kestu::tools::cli {

struct TestCase {
  std::string name;       // the file name without .json
  std::string path;       // as shown
  std::string problem;    // what is wrong with the file itself; empty when it is a case
  base::Value document;   // the whole file, for --update
  base::Value inputs;     // map name -> JSON
  base::Value budget;     // map key -> number
  base::Value reply;      // the tool's result record, or null
  std::string toolError;  // the tool's error code, or empty
  bool noCall = false;
  base::Value expectOutputs;  // map name -> JSON, or null
  base::Value expectFailure;  // {code, phase?, derive?}, or null
  base::Value expectCall;     // the call argument's fields, or null
};

// Reads and checks one case file's text.
TestCase readCase(const std::string& name, const std::string& path, const std::string& text);

// What a run gave, in the terms of a case.
struct Actual {
  bool ran = false;         // a response came
  std::string noResponse;   // why there was none
  bool ok = false;          // the response's status
  base::Value outputs;      // map name -> JSON, in the program's order
  std::string code, phase;  // the failure's
  std::string derive;       // the derive it is traced to, when known
  std::string failureText;  // the failure as kestu run names it, one line
  bool called = false;
  base::Value callArgument;  // JSON
};

struct Difference {
  std::string at;                // "outputs.summary", "call.arguments.query", "failure", "call"
  std::string message;           // one readable line
  base::Value expected, actual;  // JSON; null when absent
};

std::vector<Difference> compare(const TestCase& c, const Actual& a);

// The case document with its expectation replaced by what the run gave,
// keeping its kind (the outputs it names, the call fields it names).
base::Value updatedCase(const TestCase& c, const Actual& a);

// Case documents as people write them: two-space indentation, lists of
// scalars on one line.
std::string prettyJson(const base::Value& value);

}  // namespace kestu::tools::cli
