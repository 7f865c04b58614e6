// The layering of src/ and of the tools' rooms as the README states it, held
// against the tree: every quoted include of a file under src/ or tools/ and
// every link of a CMake target there must follow the README's arrows, so an
// upward include or link fails here instead of creeping in.
//
// The README lists the arrows in an indented block after the line that ends
// "dependencies point one way:", as chains such as "a + b <- c <- d" (c
// depends on a and b, d on c), separated by ";". A folder of src/ is a
// layer; so are `host_services` (src/driver/host_services.h alone, the
// interface the host builds against) and `runner` (src/host/runner_main.cpp,
// the runner executable). Each folder of tools/ is a room, named in the
// arrows as "tools/NAME".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path SOURCE_DIR = KESTU_SOURCE_DIR;

using Graph = std::map<std::string, std::set<std::string>>;  // layer -> direct dependencies

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trim(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(" \t\r\n") - begin + 1);
}

std::vector<std::string> split(const std::string& s, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(separator, start);
    parts.push_back(trim(s.substr(start, at - start)));
    if (at == std::string::npos) return parts;
    start = at + separator.size();
  }
}

// The arrows of a README's block; empty when the block is missing.
Graph parseArrows(const std::string& text) {
  std::istringstream readme(text);
  std::string line, block;
  bool inBlock = false;
  while (std::getline(readme, line)) {
    if (!inBlock) {
      inBlock = trim(line).ends_with("dependencies point one way:");
      continue;
    }
    if (trim(line).empty() && block.empty()) continue;
    if (!line.starts_with("    ")) break;
    block += " " + line;
  }
  Graph graph;
  for (const std::string& chain : split(block, ";")) {
    if (chain.empty()) continue;
    const std::vector<std::string> groups = split(chain, "<-");
    for (std::size_t i = 0; i < groups.size(); ++i) {
      for (const std::string& name : split(groups[i], "+")) {
        graph[name];
        if (i + 1 == groups.size()) continue;
        for (const std::string& above : split(groups[i + 1], "+")) graph[above].insert(name);
      }
    }
  }
  return graph;
}

Graph readmeArrows() { return parseArrows(readFile(SOURCE_DIR / "README.md")); }

std::set<std::string> reachable(const Graph& graph, const std::string& from) {
  std::set<std::string> seen;
  std::vector<std::string> pending{from};
  while (!pending.empty()) {
    const std::string next = pending.back();
    pending.pop_back();
    auto it = graph.find(next);
    if (it == graph.end()) continue;
    for (const std::string& dep : it->second)
      if (seen.insert(dep).second) pending.push_back(dep);
  }
  return seen;
}

// The layer of a file under src/, given as "folder/name".
std::string layerOf(const std::string& path) {
  if (path == "driver/host_services.h") return "host_services";
  if (path == "host/runner_main.cpp") return "runner";
  return path.substr(0, path.find('/'));
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out.empty() ? "nothing" : out;
}

// The words of each call of a CMake command (`command` ends in "(") in
// `text`: for target_link_libraries, the target and what it links.
std::vector<std::vector<std::string>> cmakeCalls(const std::string& text,
                                                 std::string_view command) {
  std::vector<std::vector<std::string>> calls;
  std::size_t at = 0;
  while ((at = text.find(command, at)) != std::string::npos) {
    at += command.size();
    std::istringstream words(text.substr(at, text.find(')', at) - at));
    std::vector<std::string>& call = calls.emplace_back();
    for (std::string word; words >> word;) call.push_back(word);
  }
  return calls;
}

// The quoted includes of a source file, in order.
std::vector<std::string> quotedIncludes(const fs::path& file) {
  std::vector<std::string> headers;
  std::istringstream text(readFile(file));
  std::string line;
  while (std::getline(text, line)) {
    const std::string code = trim(line);
    if (code.starts_with("#include \""))
      headers.push_back(code.substr(10, code.find('"', 10) - 10));
  }
  return headers;
}

TEST(Layering, TheReadmeNamesEveryFolderOfSrc) {
  const Graph graph = readmeArrows();
  ASSERT_FALSE(graph.empty()) << "README.md has no block after \"dependencies point one way:\"";
  for (const auto& entry : fs::directory_iterator(SOURCE_DIR / "src")) {
    if (!entry.is_directory()) continue;
    EXPECT_TRUE(graph.count(entry.path().filename().string()))
        << "src/" << entry.path().filename().string() << " is not in the README's arrows";
  }
  for (const auto& [layer, deps] : graph)
    EXPECT_FALSE(reachable(graph, layer).count(layer)) << layer << " depends on itself";
}

TEST(Layering, EveryIncludeFollowsTheArrows) {
  const Graph graph = readmeArrows();
  ASSERT_FALSE(graph.empty());
  const fs::path src = SOURCE_DIR / "src";
  std::size_t includes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
    const std::string file = fs::relative(entry.path(), src).generic_string();
    const std::string layer = layerOf(file);
    const std::set<std::string> allowed = reachable(graph, layer);
    for (const std::string& header : quotedIncludes(entry.path())) {
      if (!fs::exists(src / header)) continue;  // not a header of src/
      ++includes;
      const std::string target = layerOf(header);
      if (target == layer) continue;
      EXPECT_TRUE(allowed.count(target)) << "src/" << file << " includes " << header << ", but "
                                         << layer << " may only include " << joined(allowed);
    }
  }
  EXPECT_GT(includes, 100u);  // the scan found the tree
}

// The kestu_* libraries each layer's CMake target links are exactly its
// direct arrows.
TEST(Layering, CMakeLinksAreTheArrows) {
  const Graph graph = readmeArrows();
  ASSERT_FALSE(graph.empty());
  std::map<std::string, std::set<std::string>> links;  // layer -> linked layers
  for (const auto& entry : fs::directory_iterator(SOURCE_DIR / "src")) {
    const fs::path lists = entry.path() / "CMakeLists.txt";
    if (!fs::exists(lists)) continue;
    for (const auto& call : cmakeCalls(readFile(lists), "target_link_libraries(")) {
      if (call.empty()) continue;
      const std::string& target = call[0];
      if (!target.starts_with("kestu_") || !graph.count(target.substr(6))) continue;
      std::set<std::string>& linked = links[target.substr(6)];
      for (std::size_t i = 1; i < call.size(); ++i)
        if (call[i].starts_with("kestu_")) linked.insert(call[i].substr(6));
    }
  }
  for (const auto& [layer, linked] : links)
    EXPECT_EQ(joined(linked), joined(graph.at(layer)))
        << "kestu_" << layer << " links other libraries than the README's arrows into " << layer;
  EXPECT_GE(links.size(), 7u);
}

// ---------------------------------------------------------------------------
// The tools' rooms. A file includes its own room's headers by name (found
// beside it) or by room path, another room's by room path ("broker/request.h")
// and src/'s by layer path; a room's CMake targets link only what its arrows
// reach. What breaks that, in a tree rooted at `root`, one message each.

std::vector<std::string> toolRoomViolations(const fs::path& root, const Graph& graph) {
  std::vector<std::string> out;
  const fs::path tools = root / "tools";
  // Every CMake target a room defines, and the room it is in.
  std::map<std::string, std::string> roomOfTarget;
  std::vector<std::string> rooms;
  for (const auto& entry : fs::directory_iterator(tools)) {
    if (!entry.is_directory()) continue;
    const std::string room = "tools/" + entry.path().filename().string();
    rooms.push_back(room);
    const fs::path lists = entry.path() / "CMakeLists.txt";
    if (!fs::exists(lists)) continue;
    const std::string text = readFile(lists);
    for (const char* command : {"add_library(", "add_executable("})
      for (const auto& call : cmakeCalls(text, command))
        if (!call.empty()) roomOfTarget[call[0]] = room;
  }
  auto layerOfTarget = [&](const std::string& target) -> std::string {
    if (auto it = roomOfTarget.find(target); it != roomOfTarget.end()) return it->second;
    if (target.starts_with("kestu_") && graph.count(target.substr(6))) return target.substr(6);
    return "";
  };
  for (const std::string& room : rooms) {
    if (!graph.count(room)) {
      out.push_back(room + " is not in the README's arrows");
      continue;
    }
    const std::set<std::string> allowed = reachable(graph, room);
    const fs::path dir = root / room;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
      const std::string file = fs::relative(entry.path(), root).generic_string();
      for (const std::string& header : quotedIncludes(entry.path())) {
        std::string target;
        if (fs::exists(entry.path().parent_path() / header)) {
          target = room;  // beside the includer
        } else if (fs::exists(tools / header)) {
          target = "tools/" + header.substr(0, header.find('/'));
        } else if (fs::exists(root / "src" / header)) {
          target = layerOf(header);
        } else {
          continue;  // a generated or system header
        }
        if (target != room && !allowed.count(target))
          out.push_back(file + " includes " + header + ", but " + room + " may only include " +
                        joined(allowed));
      }
    }
    const fs::path lists = dir / "CMakeLists.txt";
    if (!fs::exists(lists)) continue;
    for (const auto& call : cmakeCalls(readFile(lists), "target_link_libraries(")) {
      if (call.empty() || roomOfTarget.count(call[0]) == 0 || roomOfTarget[call[0]] != room)
        continue;
      for (std::size_t i = 1; i < call.size(); ++i) {
        const std::string linked = layerOfTarget(call[i]);
        if (!linked.empty() && linked != room && !allowed.count(linked))
          out.push_back(call[0] + " links " + call[i] + ", but " + room + " may only use " +
                        joined(allowed));
      }
    }
  }
  return out;
}

TEST(Layering, ToolRoomsFollowTheArrows) {
  const Graph graph = readmeArrows();
  ASSERT_FALSE(graph.empty());
  std::size_t rooms = 0;
  for (const auto& [layer, deps] : graph) rooms += layer.starts_with("tools/");
  EXPECT_GE(rooms, 5u) << "the README's arrows name the tools' rooms";
  for (const auto& entry : fs::directory_iterator(SOURCE_DIR / "tools")) {
    if (!entry.is_directory()) continue;
    EXPECT_TRUE(fs::exists(entry.path() / "README.md"))
        << "tools/" << entry.path().filename().string() << " has no README.md";
  }
  for (const std::string& violation : toolRoomViolations(SOURCE_DIR, graph))
    ADD_FAILURE() << violation;
}

// The check itself, on a small tree: a room that includes or links upward,
// or is not in the arrows, is named; the includes and links the arrows allow
// are not.
TEST(Layering, ToolRoomCheckNamesUpwardIncludesAndLinks) {
  const fs::path root = fs::path(testing::TempDir()) / "layering_rooms";
  fs::remove_all(root);
  auto write = [&](const std::string& path, const std::string& text) {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path) << text;
  };
  write("src/base/text.h", "");
  write("src/host/host.h", "");
  write("tools/broker/broker.h", "#include \"request.h\"\n#include \"base/text.h\"\n");
  write("tools/broker/request.h", "#include \"diagnostics/diagnostics.h\"\n");
  write("tools/broker/CMakeLists.txt",
        "add_library(kestu_broker STATIC broker.cpp)\n"
        "target_link_libraries(kestu_broker PUBLIC kestu_base kestu_diagnostics)\n");
  write("tools/diagnostics/diagnostics.h", "#include \"broker/broker.h\"\n#include <vector>\n");
  write("tools/diagnostics/help.cpp", "  #include \"cli/cli.h\"\n#include \"lsp/server.h\"\n");
  write("tools/diagnostics/CMakeLists.txt",
        "add_library(kestu_diagnostics STATIC help.cpp)\n"
        "target_link_libraries(kestu_diagnostics PUBLIC kestu_broker kestu_base)\n");
  write("tools/lsp/server.h", "#include \"diagnostics/diagnostics.h\"\n#include \"host/host.h\"\n");
  write("tools/cli/cli.h", "#include \"lsp/server.h\"\n#include \"broker/request.h\"\n");
  write("tools/cli/CMakeLists.txt",
        "add_executable(kestu main.cpp)\n"
        "target_link_libraries(kestu PRIVATE kestu_diagnostics kestu_broker)\n");
  write("tools/stray/stray.h", "");
  const Graph graph = parseArrows(
      "dependencies point one way:\n\n"
      "    base <- host; base <- tools/broker; tools/broker <- tools/diagnostics;\n"
      "    tools/diagnostics <- tools/lsp; tools/lsp <- tools/cli\n");
  std::vector<std::string> found = toolRoomViolations(root, graph);
  std::sort(found.begin(), found.end());
  const std::vector<std::string> expected = {
      "kestu_broker links kestu_diagnostics, but tools/broker may only use base",
      "tools/broker/request.h includes diagnostics/diagnostics.h, but tools/broker may only "
      "include base",
      "tools/diagnostics/help.cpp includes cli/cli.h, but tools/diagnostics may only include "
      "base, tools/broker",
      "tools/diagnostics/help.cpp includes lsp/server.h, but tools/diagnostics may only include "
      "base, tools/broker",
      "tools/lsp/server.h includes host/host.h, but tools/lsp may only include base, "
      "tools/broker, tools/diagnostics",
      "tools/stray is not in the README's arrows",
  };
  EXPECT_EQ(found, expected);
  fs::remove_all(root);
}

}  // namespace
