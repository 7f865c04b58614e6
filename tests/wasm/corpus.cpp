// Writes seeded generated programs (cost_programs.h) and their tool replies
// as one JSON list, for the WebAssembly module's comparison with the native
// command line: wasm_corpus FIRST_SEED COUNT.
#include <cstdlib>
#include <iostream>

#include "base/json.h"
#include "base/text.h"
#include "base/value.h"
#include "cost_programs.h"

int main(int argc, char** argv) {
  using kestu::base::Value;
  if (argc != 3) {
    std::cerr << "usage: wasm_corpus FIRST_SEED COUNT\n";
    return 2;
  }
  const auto first = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const auto count = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  kestu::base::List cases;
  for (std::uint32_t seed = first; seed < first + count; ++seed) {
    kestu::runtime::testing::Generator g(seed);
    // As the cost tests draw them: two in three make the tool call.
    const std::string program = g.program(seed % 3 != 0);
    kestu::base::MapBuilder c;
    c.set("seed", Value(static_cast<double>(seed)));
    c.set("program", Value(kestu::base::fromUtf8(program)));
    c.set("reply", Value(kestu::base::fromUtf8(kestu::base::toJson(g.reply()))));
    cases.push_back(Value(c.build()));
  }
  std::cout << kestu::base::toJson(kestu::base::list(std::move(cases))) << "\n";
  return 0;
}
