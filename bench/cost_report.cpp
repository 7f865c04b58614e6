// How tight the cost bound is: bound / actual steps (and receipt bytes) per
// program, over the examples with their recorded replies, the guide's and the
// error catalogue's single-file programs with theirs, and seeded generated
// programs, run in process with the same reply the bound was asked about.
// Programs whose work does not depend on the reply form one group; those
// whose work does are bounded three ways: with the reply as the example of
// its shape (scale 1), with only the reply's size as the broker's hint, and
// with only the frame limit known.
// Prints the table, then the median and the worst ratio of each group; fails
// when any run exceeds its bound.
//
// KESTU_COST_REPORT_ROWS=0 leaves out the per-program table;
// KESTU_COST_REPORT_SEED=N prints generated program N, its reply and its
// bound with that reply as the example, and stops.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "broker/request.h"
#include "compiler/compiler.h"
#include "cost/cost_command.h"
#include "cost_programs.h"
#include "runtime/cost.h"
#include "runtime/options.h"
#include "wire/agent_interfaces.h"
#include "wire/wire.h"

namespace {

namespace fs = std::filesystem;
using kestu::base::Value;
using namespace kestu;

const char* INDEPENDENT = "work independent of the reply";
const char* SHAPE = "work follows the reply, its shape (scale 1)";
const char* SIZE = "work follows the reply, its size only";
const char* FRAME = "work follows the reply, frame limit only";

struct Row {
  std::string name;
  std::string group;
  std::int64_t boundSteps, steps, boundBytes, bytes;
  double stepRatio() const { return steps ? double(boundSteps) / double(steps) : 1.0; }
  double byteRatio() const { return bytes ? double(boundBytes) / double(bytes) : 1.0; }
};

std::vector<Row> rows;
bool unsound = false;

void row(const std::string& name, const char* group, const runtime::CostBound& bound,
         const tools::MeasuredRun& run) {
  if (run.steps > bound.total.steps || run.outputBytes > bound.total.outputBytes) {
    std::printf("UNSOUND: %s (%s)\n", name.c_str(), group);
    unsound = true;
  }
  rows.push_back({name, group, bound.total.steps, run.steps, bound.total.outputBytes,
                  run.ok ? run.outputBytes : 0});
}

void report(const std::string& name, const compiler::ProgramPtr& program, const Value& reply) {
  runtime::CostOptions options;
  options.budget = tools::runnerBudget();
  options.maxReportedTokens = 0;
  tools::MeasuredRun run =
      tools::measureRun(program, base::parseJson("{}"),
                        wire::decode(tools::jsonTree(reply), runtime::UNKNOWN), options.budget);
  runtime::CostBound frame = runtime::costBound(program, base::parseJson("{}"), options);
  if (!frame.stepsDependOnReply) {
    row(name, INDEPENDENT, frame, run);
    return;
  }
  row(name, FRAME, frame, run);
  options.maxReplyBytes = runtime::replyBytes(reply);
  row(name, SIZE, runtime::costBound(program, base::parseJson("{}"), options), run);
  options.replyExample = reply;
  row(name, SHAPE, runtime::costBound(program, base::parseJson("{}"), options), run);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

compiler::ProgramPtr compile(const std::string& source) {
  base::MapBuilder options;
  options.set("interfaces", wire::AGENT_INTERFACES);
  return compiler::compileModule(base::fromUtf8(source), Value(options.build()));
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The single-file programs of a markdown document that call the tool, with
// the reply their expectation comment records ({} where it records none).
void docPrograms(const fs::path& doc) {
  std::istringstream in(readFile(doc));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("```kestu", 0) != 0) continue;
    const std::size_t start = i + 1;
    std::string source;
    for (++i; i < lines.size() && lines[i] != "```"; ++i) source += lines[i] + "\n";
    std::size_t j = i + 1;
    while (j < lines.size() && lines[j].empty()) ++j;
    // A block that compiles alone and carries its expectation (the blocks
    // of a project of several files do not compile alone).
    if (j >= lines.size() || lines[j].rfind("<!-- expect:", 0) != 0) continue;
    std::string reply = "{}";
    bool inputs = false;
    for (; j < lines.size(); ++j) {
      std::string d = lines[j];
      d.erase(0, d.find_first_not_of(' '));
      if (d.rfind("reply:", 0) == 0) reply = d.substr(6);
      if (d.rfind("inputs:", 0) == 0) inputs = true;
      if (lines[j].find("-->") != std::string::npos) break;
    }
    if (inputs) continue;
    compiler::ProgramPtr program;
    Value replyValue;
    try {
      program = compile(source);
      replyValue = base::parseJson(reply.substr(0, reply.rfind("-->")));
    } catch (...) {
      continue;  // an example of a compile error, or not a whole program
    }
    if (!program->findInterface(u"tools.call") || !replyValue.isMap()) continue;
    try {
      runtime::inputCopy(program, base::parseJson("{}"));
    } catch (...) {
      continue;  // inputs without defaults
    }
    report(doc.filename().string() + ":" + std::to_string(start), program, replyValue);
  }
}

}  // namespace

int main() {
  const fs::path root = KESTU_SOURCE_DIR;
  for (const auto& entry : fs::directory_iterator(root / "examples")) {
    if (!entry.is_directory()) continue;
    compiler::ProgramPtr program = tools::compileProjectDir(entry.path());
    Value reply = base::parseJson(readFile(entry.path() / "tool-reply.json"));
    report("example " + entry.path().filename().string(), program, reply);
  }
  docPrograms(root / "docs/language.md");
  docPrograms(root / "docs/errors.md");
  if (const char* one = std::getenv("KESTU_COST_REPORT_SEED")) {
    const auto seed = static_cast<std::uint32_t>(std::atoi(one));
    runtime::testing::Generator g(seed);
    const std::string source = g.program(seed % 2 == 0);
    const Value reply = g.reply();
    runtime::CostOptions options;
    options.budget = tools::runnerBudget();
    options.maxReportedTokens = 0;
    options.replyExample = reply;
    std::printf("%s\nreply: %s\n%s\n", source.c_str(), base::toJson(reply).c_str(),
                base::toJson(runtime::costBoundValue(runtime::costBound(
                                 compile(source), base::parseJson("{}"), options)))
                    .c_str());
    return 0;
  }
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    runtime::testing::Generator g(seed);
    const std::string source = g.program(seed % 2 == 0);
    compiler::ProgramPtr program;
    try {
      program = compile(source);
    } catch (...) {
      std::printf("seed %u: the generated program does not compile\n", seed);
      return 1;
    }
    report("generated seed " + std::to_string(seed), program, g.reply());
  }

  const char* rowsEnv = std::getenv("KESTU_COST_REPORT_ROWS");
  if (!rowsEnv || std::string(rowsEnv) != "0") {
    std::printf("%-34s %-44s %12s %10s %9s %10s %10s %9s\n", "program", "group", "bound steps",
                "steps", "ratio", "bound B", "bytes", "ratio");
    for (const Row& r : rows)
      std::printf(
          "%-34s %-44s %12lld %10lld %9.2f %10lld %10lld %9.2f\n", r.name.c_str(), r.group.c_str(),
          static_cast<long long>(r.boundSteps), static_cast<long long>(r.steps), r.stepRatio(),
          static_cast<long long>(r.boundBytes), static_cast<long long>(r.bytes), r.byteRatio());
  }
  std::printf("\n%-46s %5s %14s %14s %14s %14s\n", "group", "runs", "median steps", "worst steps",
              "median bytes", "worst bytes");
  for (const char* group : {INDEPENDENT, SHAPE, SIZE, FRAME}) {
    std::vector<double> s, b;
    for (const Row& r : rows)
      if (r.group == group) {
        s.push_back(r.stepRatio());
        if (r.bytes) b.push_back(r.byteRatio());
      }
    if (s.empty()) continue;
    std::printf("%-46s %5zu %14.2f %14.2f %14.2f %14.2f\n", group, s.size(), median(s),
                *std::max_element(s.begin(), s.end()), b.empty() ? 0.0 : median(b),
                b.empty() ? 0.0 : *std::max_element(b.begin(), b.end()));
  }
  return unsound ? 1 : 0;
}
