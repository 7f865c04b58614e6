// The whole run driver in process: request bytes and the broker's reply in,
// one response line out. Whatever the request and the reply, the line must be
// the JSON text form of a response record of the published shape (or the
// host's own error line where the bridge would have failed).
//
// Input: the request, 0xFF, the reply frame body. A request in the exact
// JSON text form gets its source digests recomputed first, so that mutated
// sources reach the compiler and the runtime instead of the digest check. The fake host answers the
// tool exchange with that body on the next job, as the bridge would once the
// whole frame had arrived; a body the bridge would refuse ends the run as
// the host would, with its line in phase "broker".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "driver_host.h"
#include "fuzz_support.h"
#include "host/memory.h"
#include "wire/wire.h"

namespace {

using kestu::base::Value;

constexpr const char* TARGET = "fuzz_driver";

std::string withDigests(std::string_view request) {
  using kestu::base::MapBuilder;
  try {
    Value req = kestu::wire::parseFrame(request);
    if (!req.isMap()) return std::string(request);
    const Value* sources = req.asMap().find(u"sources");
    if (!sources || !sources->isMap()) return std::string(request);
    MapBuilder fixed;
    for (const auto& [path, file] : sources->asMap()) {
      const Value* source = file.isMap() ? file.asMap().find(u"source") : nullptr;
      if (!source || !source->isText() || !file.asMap().find(u"sha256")) {
        fixed.set(path, file);
        continue;
      }
      MapBuilder f(file.asMap());
      f.set("sha256", kestu::base::text(kestu::base::toHex(
                          kestu::base::sha256(kestu::base::toUtf8(source->asText())))));
      fixed.set(path, Value(f.build()));
    }
    MapBuilder out(req.asMap());
    out.set("sources", Value(fixed.build()));
    return kestu::base::toJson(Value(out.build()));
  } catch (const kestu::wire::NativeToolsDiagnostic&) {
    return std::string(request);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As the host arms it: ordinary failures, not a crashed process, when a
  // program recurses deep.
  kestu::host::armStackLimit(kestu::host::TOOLCHAIN_STACK_LIMIT);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto sep = raw.find(kestu::fuzz::SEPARATOR);
  const std::string request = withDigests(raw.substr(0, sep));
  const std::string_view reply =
      sep == std::string_view::npos ? std::string_view() : raw.substr(sep + 1);

  bool interrupted = false;
  auto answer = [reply](std::string_view) { return std::string(reply); };
  const std::string line = kestu::fuzz::runOnce(TARGET, request, answer, interrupted);
  kestu::fuzz::checkResponse(TARGET, line);
  // Every fourth input runs again: the same request and reply must give the
  // same bytes (no dependence on addresses, time or earlier runs).
  if (!interrupted && size % 4 == 0) {
    bool again = false;
    std::string second = kestu::fuzz::runOnce(TARGET, request, answer, again);
    if (!again && second != line)
      kestu::fuzz::fault(TARGET, "the same request and reply gave another line");
  }
  return 0;
}
