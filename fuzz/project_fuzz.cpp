// compileProject on arbitrary files: it must compile or fail with a project
// or compile diagnostic, never with anything else, and a diagnostic tied to
// a file must name a supplied file and a place inside it.
//
// Input: files separated by 0xFF; each file is its virtual path, a line
// feed, then its source. The first file is the entry. Digests are computed
// here, so the run gets past the digest check.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/sha256.h"
#include "base/text.h"
#include "compiler/diagnostic.h"
#include "fuzz_support.h"
#include "project/project.h"
#include "wire/agent_interfaces.h"
#include "wire/validate_program.h"
#include "wire/wire.h"

namespace {

using kestu::base::MapBuilder;
using kestu::base::Value;

constexpr const char* TARGET = "fuzz_project";

void checkPlace(const std::map<std::u16string, std::u16string>& files, const std::u16string& path,
                std::size_t offset, std::size_t line, std::size_t column) {
  auto it = files.find(path);
  if (it == files.end())
    kestu::fuzz::fault(TARGET, "diagnostic names a file that was not supplied");
  if (offset > it->second.size())
    kestu::fuzz::fault(TARGET, "diagnostic offset past the end of its file");
  if (line < 1 || column < 1) kestu::fuzz::fault(TARGET, "diagnostic line or column below 1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto parts = kestu::fuzz::splitParts(raw);
  if (parts.size() > 20) return 0;

  std::map<std::u16string, std::u16string> files;
  MapBuilder sources;
  std::u16string entry;
  for (std::string_view part : parts) {
    auto nl = part.find('\n');
    std::string_view path = part.substr(0, nl);
    std::string_view source =
        nl == std::string_view::npos ? std::string_view() : part.substr(nl + 1);
    if (!kestu::base::isStrictUtf8(path) || !kestu::base::isStrictUtf8(source)) return 0;
    std::u16string p = kestu::base::fromUtf8(path);
    if (entry.empty()) entry = p;
    files[p] = kestu::base::fromUtf8(source);
    MapBuilder file;
    file.set("source", Value(kestu::base::fromUtf8(source)));
    file.set("sha256", kestu::base::text(kestu::base::toHex(kestu::base::sha256(source))));
    sources.set(p, Value(file.build()));
  }
  MapBuilder options;
  options.set("sources", Value(sources.build()));
  options.set("interfaces", kestu::wire::AGENT_INTERFACES);

  auto result = kestu::project::compileProject(Value(entry), Value(options.build()));
  if (!kestu::fuzz::drive([&] { return result.settled(); }))
    kestu::fuzz::fault(TARGET, "compileProject never settled");
  try {
    kestu::compiler::ProgramPtr program = result.get();
    if (!program) kestu::fuzz::fault(TARGET, "compileProject gave no program");
    (void)kestu::project::getProjectManifest(program);
    (void)kestu::project::getProjectSourceMap(program);
    (void)kestu::project::getProjectEditTargets(program);
    try {
      (void)kestu::wire::validateProgram(*program, kestu::wire::AGENT_INTERFACES);
    } catch (const kestu::wire::NativeToolsDiagnostic&) {
    }
  } catch (const kestu::project::ProjectDiagnostic& e) {
    if (e.hasPlace()) {
      const auto& p = *e.place();
      checkPlace(files, p.path, p.offset, p.line, p.column);
    }
  } catch (const kestu::compiler::CompileDiagnostic& e) {
    if (e.sourcePath()) checkPlace(files, *e.sourcePath(), e.offset(), e.line(), e.column());
  }
  // Anything else escapes and is reported by the fuzzer as a crash.
  return 0;
}
