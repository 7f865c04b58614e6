// The command line's option parsing, in process: the input's parts
// (separated by 0xFF) are the arguments after `kestu`; the first names the
// command. Parsing either gives the command's arguments or refuses them as
// a usage error, never anything else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli.h"
#include "fuzz_support.h"

namespace {

constexpr const char* TARGET = "fuzz_options";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args{"kestu"};
  for (auto part : kestu::fuzz::splitParts(raw)) args.emplace_back(part);
  if (args.size() < 2 || args.size() > 64) return 0;
  const kestu::tools::cli::Command* command = kestu::tools::cli::findCommand(args[1]);
  if (command == nullptr) return 0;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  try {
    kestu::tools::cli::Args parsed =
        kestu::tools::cli::parseArgs(*command, static_cast<int>(args.size()), argv.data(), 2);
    if (parsed.positional.size() > command->maxPositional ||
        parsed.positional.size() < command->minPositional)
      kestu::fuzz::fault(TARGET, "another number of positional arguments than the command takes");
  } catch (const kestu::tools::cli::CliError& e) {
    if (e.exit != kestu::tools::cli::EXIT_USAGE)
      kestu::fuzz::fault(TARGET, "parsing failed with something other than a usage error");
  }
  return 0;
}
