// Writes COUNT seeded programs, each a project folder DIR/gen-SEED with its
// main.kestu and the tool reply drawn from the same seed (reply.json), for
// the Node tests that check the interface schemas against real runs.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "base/json.h"
#include "runtime/cost_programs.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: interface_programs DIR COUNT\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int count = std::atoi(argv[2]);
  for (int seed = 1; seed <= count; ++seed) {
    kestu::runtime::testing::Generator gen(static_cast<std::uint32_t>(seed));
    const std::string source = gen.program(seed % 4 != 0);
    const std::string reply = kestu::base::toJson(gen.reply());
    const std::filesystem::path project = dir / ("gen-" + std::to_string(seed));
    std::filesystem::create_directories(project);
    std::ofstream(project / "main.kestu", std::ios::binary) << source;
    std::ofstream(project / "reply.json", std::ios::binary) << reply;
  }
  return 0;
}
