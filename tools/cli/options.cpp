// The command line's arguments against a command's options, and the files
// a command reads or writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/limits.h"
#include "base/text.h"
#include "cli.h"
#include "run_record.h"

namespace kestu::tools {
// A record holds one request, a call and a reply frame and one response:
// one larger than their limits together is no record of a run.
constexpr std::size_t RECORD_LIMIT = 2 * base::TRANSPORT_LIMIT + 2 * base::FRAME_LIMIT;
}  // namespace kestu::tools

namespace kestu::tools::cli {

using base::Value;

CliError usageError(const std::string& message, const std::string& help) {
  return CliError("KESTU_USAGE", message, EXIT_USAGE, help);
}

Args parseArgs(const Command& command, int argc, char** argv, int first) {
  Args a;
  a.command = std::string(command.name);
  a.argv0 = argv[0];
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    // Short options are the ones a command declares (`-j`).
    bool shortOption = false;
    for (const auto& o : command.options)
      shortOption = shortOption || (o.name.size() == 2 && o.name == arg);
    if ((arg.size() > 2 && arg.substr(0, 2) == "--") || shortOption) {
      std::string name = arg, value;
      bool inlineValue = false;
      if (auto eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        inlineValue = true;
      }
      const OptionSpec* option = nullptr;
      for (const auto& o : command.options)
        if (o.name == name) option = &o;
      if (!option) {
        std::vector<std::u16string> names;
        for (const auto& o : command.options) names.push_back(base::fromUtf8(o.name));
        auto near = closestName(base::fromUtf8(name), names);
        throw usageError(
            "unknown option " + name + " for kestu " + a.command,
            near ? "did you mean " + base::toUtf8(*near) + "?" : "see kestu help " + a.command);
      }
      if (option->takesValue && !inlineValue) {
        if (i + 1 >= argc) throw usageError(name + " expects a value");
        value = argv[++i];
      } else if (!option->takesValue && inlineValue) {
        throw usageError(name + " takes no value");
      }
      a.options.emplace_back(name, value);
      if (name == "--json") a.json = true;
    } else {
      a.positional.push_back(arg);
    }
  }
  if (a.positional.size() < command.minPositional)
    throw usageError(
        "kestu " + a.command + " expects " +
            (command.minPositional == 1 ? std::string("an argument")
                                        : std::to_string(command.minPositional) + " arguments") +
            ": kestu " + std::string(command.usage),
        "see kestu help " + a.command);
  if (a.positional.size() > command.maxPositional)
    throw usageError("unexpected argument " + a.positional[command.maxPositional] + " for kestu " +
                     a.command);
  return a;
}

// No file a command reads whole (a source, a reply, a case, a record) is
// larger than a run record: past it a file is refused, not read on without
// end (a device, a fifo that never closes).
std::string readFile(const std::string& path, const char* what) {
  return readFile(path, what, RECORD_LIMIT);
}

std::string readFile(const std::string& path, const char* what, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw CliError("KESTU_USAGE", "cannot read " + std::string(what) + " " + path, EXIT_USAGE);
  auto tooLarge = [&](const std::string& size) {
    ::close(fd);
    return CliError("KESTU_USAGE",
                    std::string(what) + " " + path + " is " + size + "; it can hold at most " +
                        std::to_string(limit) + " bytes",
                    EXIT_USAGE);
  };
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) > limit)
    throw tooLarge(std::to_string(st.st_size) + " bytes");
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      throw CliError("KESTU_USAGE", "cannot read " + std::string(what) + " " + path, EXIT_USAGE);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > limit) throw tooLarge("more than that");
  }
  ::close(fd);
  return text;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();  // a full disk shows only when the buffer is written out
  if (!out) throw CliError("KESTU_USAGE", "cannot write " + path, EXIT_USAGE);
}

std::string replacedFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  std::filesystem::path target = std::filesystem::canonical(path, ec);
  return ec ? path : target.string();
}

}  // namespace kestu::tools::cli

namespace kestu::tools {

RunRecord readRunRecord(const std::string& file) {
  std::string why;
  auto record = parseRunRecord(cli::readFile(file, "the record", RECORD_LIMIT), why);
  if (!record && !why.empty())
    throw cli::CliError("KESTU_REPLAY", file + " is not a run record: " + why, cli::EXIT_USAGE);
  if (!record)
    throw cli::CliError("KESTU_REPLAY",
                        file + " is not a run record (" + base::toUtf8(RECORD_FORMAT) + ")",
                        cli::EXIT_USAGE);
  return *record;
}

}  // namespace kestu::tools
