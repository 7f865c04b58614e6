// How tight the cost bound is: bound / actual steps (and receipt bytes) per
// program, over the examples with their recorded replies and a set of
// seeded generated programs, run in process with the same reply the bound
// was asked about. Programs whose work does not depend on the reply are
// reported apart from those whose work does; the latter twice, with only
// the frame limit known and with the reply's own size as the broker's hint.
// Prints the table, then the median and the worst ratio of each group; fails
// when any run exceeds its bound.
#include <algorithm>
#include <cstdio>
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
#include "wire/agent_interfaces.h"
#include "wire/wire.h"

namespace {

namespace fs = std::filesystem;
using kestu::base::Value;
using namespace kestu;

struct Row {
  std::string name;
  std::string group;
  std::int64_t boundSteps, steps, boundBytes, bytes;
  double stepRatio() const { return steps ? double(boundSteps) / double(steps) : 1.0; }
  double byteRatio() const { return bytes ? double(boundBytes) / double(bytes) : 1.0; }
};

std::vector<Row> rows;
bool unsound = false;

void report(const std::string& name, const compiler::ProgramPtr& program, const Value& reply,
            bool hinted) {
  runtime::CostOptions options;
  options.budget = tools::runnerBudget();
  options.maxReportedTokens = 0;
  if (hinted) options.maxReplyBytes = static_cast<std::int64_t>(base::toJson(reply).size());
  runtime::CostBound bound = runtime::costBound(program, base::parseJson("{}"), options);
  tools::MeasuredRun run =
      tools::measureRun(program, base::parseJson("{}"),
                        wire::decode(tools::jsonTree(reply), runtime::UNKNOWN), options.budget);
  if (run.steps > bound.total.steps || run.outputBytes > bound.total.outputBytes) {
    std::printf("UNSOUND: %s\n", name.c_str());
    unsound = true;
  }
  std::string group = !bound.stepsDependOnReply ? "work independent of the reply"
                      : hinted                  ? "work follows the reply, reply size known"
                                                : "work follows the reply, frame limit only";
  rows.push_back({name, group, bound.total.steps, run.steps, bound.total.outputBytes,
                  run.ok ? run.outputBytes : 0});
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

}  // namespace

int main() {
  const fs::path root = KESTU_SOURCE_DIR;
  for (const auto& entry : fs::directory_iterator(root / "examples")) {
    if (!entry.is_directory()) continue;
    compiler::ProgramPtr program = tools::compileProjectDir(entry.path());
    Value reply = base::parseJson(readFile(entry.path() / "tool-reply.json"));
    const std::string name = "example " + entry.path().filename().string();
    report(name, program, reply, false);
    report(name + " (hint)", program, reply, true);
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
    Value reply = g.reply();
    const std::string name = "generated seed " + std::to_string(seed);
    report(name, program, reply, false);
    if (seed % 2 == 0) report(name + " (hint)", program, reply, true);
  }

  std::printf("%-34s %12s %10s %9s %10s %10s %9s\n", "program", "bound steps", "steps", "ratio",
              "bound B", "bytes", "ratio");
  for (const Row& r : rows)
    std::printf("%-34s %12lld %10lld %9.2f %10lld %10lld %9.2f\n", r.name.c_str(),
                static_cast<long long>(r.boundSteps), static_cast<long long>(r.steps),
                r.stepRatio(), static_cast<long long>(r.boundBytes),
                static_cast<long long>(r.bytes), r.byteRatio());
  std::printf("\n%-44s %5s %14s %14s %14s %14s\n", "group", "runs", "median steps", "worst steps",
              "median bytes", "worst bytes");
  for (const char* group :
       {"work independent of the reply", "work follows the reply, reply size known",
        "work follows the reply, frame limit only"}) {
    std::vector<double> s, b;
    for (const Row& r : rows)
      if (r.group == group) {
        s.push_back(r.stepRatio());
        if (r.bytes) b.push_back(r.byteRatio());
      }
    if (s.empty()) continue;
    std::printf("%-44s %5zu %14.2f %14.2f %14.2f %14.2f\n", group, s.size(), median(s),
                *std::max_element(s.begin(), s.end()), b.empty() ? 0.0 : median(b),
                b.empty() ? 0.0 : *std::max_element(b.begin(), b.end()));
  }
  return unsound ? 1 : 0;
}
