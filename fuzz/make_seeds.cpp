// fuzz_seeds OUT: writes the seed corpora of the fuzz targets into
// OUT/<target>/, made from the end-to-end cases (requests, replies, reply
// bytes) and the projects they use, so the seeds follow the cases as they
// change and nothing large is committed.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "broker/broker.h"
#include "broker/request.h"
#include "cost_programs.h"

namespace fs = std::filesystem;
using namespace kestu;

namespace {

// Every case, project and reply record is looked up below this path, which the build supplies, so
// the working directory does not matter.
const fs::path SOURCE_DIR = KESTU_SOURCE_DIR;
// The adapterVersion of a built request whose case gives no version of its own: the prefix and
// then 64 times the letter c.
const std::string VERSION = "agent-scope-v1:" + std::string(64, 'c');

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened comes back as
// empty text, not as an error.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Two digits make one byte, so "0aff" gives 0x0A and 0xFF. An odd last digit is dropped, and a
// pair without a hex digit makes stoi throw, which ends the tool.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The rfind from position 0 is a prefix test: names starting with examples/ are taken from the
// source root, others from the end-to-end projects.
fs::path projectDir(const std::string& name) {
  if (name.rfind("examples/", 0) == 0) return SOURCE_DIR / name;
  return SOURCE_DIR / "tests/e2e/projects" / name;
}

// Each target has its own counter starting at 0, so its files are seed-0, seed-1 and so on. A
// rerun into the same directory overwrites equal names but leaves higher-numbered files from
// before.
class Writer {
 public:
  explicit Writer(fs::path root) : root_(std::move(root)) {}
  void add(const std::string& target, const std::string& bytes) {
    fs::create_directories(root_ / target);
    std::ofstream(root_ / target / ("seed-" + std::to_string(count_[target]++)), std::ios::binary)
        << bytes;
  }

 private:
  fs::path root_;
  std::map<std::string, int> count_;
};

// The project target's input: files as "path\nsource", separated by 0xFF,
// the entry first.
std::string projectInput(const std::vector<tools::ProjectFile>& files, const std::string& entry) {
  std::string out;
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& f : files) {
      // Pass 0 takes only the entry and pass 1 only the rest, in their given order. Without a file
      // of the entry's name, pass 0 adds nothing.
      if ((f.path == entry) != (pass == 0)) continue;
      if (!out.empty()) out.push_back('\xff');
      out += f.path + "\n" + f.source;
    }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_seeds OUT\n";
    return 2;
  }
  Writer out(argv[1]);
  std::map<std::string, bool> projectsDone;
  // The directory's order is unspecified, so the same case can get another seed number on another
  // machine.
  for (const auto& e : fs::directory_iterator(SOURCE_DIR / "tests/e2e/cases")) {
    if (e.path().extension() != ".case") continue;
    std::map<std::string, std::string> c;
    std::istringstream lines(readAll(e.path()));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty() || line[0] == '#') continue;
      // Only the first ": " splits, so a value may hold more of them, as JSON does. Lines without
      // one are ignored, and a repeated key keeps its last value.
      auto colon = line.find(": ");
      if (colon != std::string::npos) c[line.substr(0, colon)] = line.substr(colon + 2);
    }
    std::string entry = c.count("entry") ? c["entry"] : "main.kestu";
    std::string request;
    if (c.count("request")) {
      request = c["request"];
    } else if (c.count("project")) {
      auto files = tools::readProject(projectDir(c["project"]));
      // A project shared by several cases is written once, with the entry of whichever case came
      // first.
      if (!projectsDone[c["project"]]) {
        out.add("project", projectInput(files, entry));
        projectsDone[c["project"]] = true;
      }
      // Inputs, version and budget are pasted in as the case wrote them, so a case can carry
      // values that a JSON writer would not produce.
      request =
          std::string(
              R"({"format":"kestu-native-project-tools-json-v1","operation":"run","entry":)") +
          base::quotedText(base::fromUtf8(entry)) + R"(,"sources":)" +
          base::toJson(tools::sourcesRecord(files)) + R"(,"inputs":)" +
          (c.count("inputs") ? c["inputs"] : "[]") + R"(,"host":{"adapterVersion":")" +
          (c.count("version") ? c["version"] : VERSION) + R"("},"budget":)" +
          (c.count("budget") ? c["budget"] : "{}") + "}";
    }
    std::string replyBody, replyBytes;
    if (c.count("reply")) replyBody = c["reply"];
    // Takes precedence over a plain reply when a case has both.
    if (c.count("reply-record"))
      replyBody =
          tools::plainResultReply(1, base::parseJson(readAll(SOURCE_DIR / c["reply-record"])));
    // Raw reply bytes go to the bridge seed only; the frame and driver seeds below still use
    // replyBody.
    replyBytes = c.count("reply-hex") ? unhex(c["reply-hex"]) : tools::frame(replyBody);

    if (!request.empty()) out.add("frame", request);
    if (!replyBody.empty()) out.add("frame", replyBody);
    if (c.count("inputs")) {
      try {
        const base::Value inputs = base::parseJson(c["inputs"]);
        for (const auto& pair : inputs.asList())
          if (pair.isList() && pair.asList().size() == 2)
            out.add("frame", base::toJson(pair.asList()[1]));
      } catch (const std::exception&) {
      }
    }
    if (!request.empty()) out.add("driver", request + '\xff' + replyBody);
    // Flags 1: start the exchange; 3: and close descriptor 3 after the bytes.
    std::string bridge = std::string("\x01\x00\x3f", 3);
    // Each piece is preceded by its length in one byte, which 200 fits: a reply of 450 bytes
    // becomes pieces of 200, 200 and 50.
    for (std::size_t i = 0; i < replyBytes.size(); i += 200) {
      std::string piece = replyBytes.substr(i, 200);
      bridge.push_back(static_cast<char>(piece.size()));
      bridge += piece;
    }
    out.add("bridge", bridge);
  }
  for (const char* name :
       {"examples/research-brief", "examples/support-triage", "examples/release-notes"}) {
    if (!fs::is_directory(SOURCE_DIR / name)) continue;
    out.add("project", projectInput(tools::readProject(SOURCE_DIR / name), "main.kestu"));
  }
  // The cost target: generated programs with their own replies and with
  // replies they never showed, some under a lowered budget.
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    runtime::testing::Generator g(seed, true);
    const std::string program = g.program(true);
    // Odd seeds take the first form. Even ones walk through the varied replies by seed / 2, so
    // seed 6 asks for number 3 modulo their count.
    const base::Value reply =
        seed % 2 ? g.reply() : g.variedReply(static_cast<int>(seed / 2) % g.VARIED_REPLIES);
    std::string input = program + '\xff' + base::toJson(reply);
    // Seeds 5, 10 and so on up to 40 get a third part of two bytes after another separator.
    if (seed % 5 == 0) input += std::string("\xff\x40\x80", 3);
    out.add("cost", input);
  }
  return 0;
}
