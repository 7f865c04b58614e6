// Shared helpers of the project tests: fixtures, digests and running the loop.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/loop.h"
#include "base/value.h"
#include "compiler/program.h"
#include "project/project.h"

namespace kestu::project::testing {

using Files = std::vector<std::pair<std::string, std::string>>;  // path -> UTF-8 text

// SHA-256 hex of UTF-8 bytes, computed independently of the toolchain.
std::string sha256Hex(std::string_view bytes);
// A digest service that answers on a later turn, like the host's.
DigestService testDigest();

// Every *.kestu file under tests/project/fixtures/<name>, paths relative to it.
Files loadFixture(const std::string& name);

// {sources: {path: {source, sha256}}} with correct digests.
base::Value sourcesValue(const Files& files);
base::Value projectOptions(const Files& files);
base::Value projectOptions(const Files& files, const base::Value& interfaces);

// The agent-style table with tools.call only.
base::Value toolsInterfaces();

// Runs the loop until the future settles; returns it.
template <class T>
base::Future<T> settle(base::Future<T> f) {
  base::loop().runUntil([&] { return f.settled(); });
  return f;
}

// compileProject settled; rethrows its failure.
compiler::ProgramPtr compile(const std::string& entry, const base::Value& options);
compiler::ProgramPtr compile(const std::string& entry, const Files& files);

// What a failed compile reports, flattened for table tests.
struct Failure {
  std::string kind;  // "ProjectDiagnostic" / "CompileDiagnostic" / "other"
  std::string code;
  std::string message;
  std::string path;  // "" when there is no path
  long offset = -1;  // -1 when there is no place
  long line = -1;
  long column = -1;
};
Failure failureOf(const std::string& entry, const base::Value& options);
Failure failureOf(const std::string& entry, const Files& files);
Failure failureOf(const std::exception_ptr& error);

std::string utf8(const base::Value& text);
// A map member, for reading records.
const base::Value& at(const base::Value& map, std::string_view key);

}  // namespace kestu::project::testing
