// The record reader of `kestu replay` and the difference it reports. The
// input is a record text; when it holds a 0xFF, the two parts are also
// compared as a recorded and a replayed text, which `kestu replay` does only
// when their bytes differ: two JSON texts of different values must be told
// apart by a place, not only by their bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"
#include "run_record.h"

namespace {

constexpr const char* TARGET = "fuzz_record";

bool isJson(std::string_view text, kestu::base::Value& value) {
  try {
    value = kestu::base::parseJson(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string why;
  if (auto record = kestu::tools::parseRunRecord(raw, why)) {
    kestu::tools::firstDifference(record->request, record->response);
    if (record->call && record->reply) kestu::tools::firstDifference(*record->call, *record->reply);
  }
  const auto parts = kestu::fuzz::splitParts(raw);
  if (parts.size() < 2) return 0;
  if (parts[0] == parts[1]) return 0;
  kestu::base::Value a, b;
  const bool json = isJson(parts[0], a) && isJson(parts[1], b);
  const std::string d = kestu::tools::firstDifference(parts[0], parts[1]);
  // Frames' value trees are compared as the data they carry, which two
  // trees can share; plain values are compared as they are.
  auto framed = [](const kestu::base::Value& v) {
    return v.isMap() && (v.asMap().find(u"request") || v.asMap().find(u"outputs"));
  };
  if (json && !framed(a) && !framed(b) && kestu::base::toJson(a) != kestu::base::toJson(b) &&
      d == "the bytes (the same JSON written differently)")
    kestu::fuzz::fault(TARGET, "two texts of different values differ only in their bytes");
  return 0;
}
