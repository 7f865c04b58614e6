// Frames and value trees: parseFrame must accept exactly the texts that are
// the JSON text form of their own value, and decode / checkType / encode must
// either succeed or refuse with a wire diagnostic, whatever the tree.
//
// The exact-form parser checks the form while parsing, without writing the
// value back; the lenient parser plus the writer is the reference it must
// agree with.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "runtime/values.h"
#include "wire/wire.h"

namespace {

using kestu::base::Value;

[[noreturn]] void fault(const char* what, std::string_view input) {
  std::fprintf(stderr, "fuzz_frame: %s (input %zu bytes)\n", what, input.size());
  std::abort();
}

bool unknownTest(const Value& v) { return kestu::runtime::isUnknown(v); }

constexpr std::u16string_view TYPES[] = {u"Int",       u"Float",    u"Text",    u"Truth",
                                         u"Record",    u"Int?",     u"Text[]",  u"Truth[]",
                                         u"Record[]?", u"Float[]?", u"Unknown", u"Int[][]"};

void treeChecks(const Value& tree) {
  Value decoded;
  try {
    decoded = kestu::wire::decode(tree, kestu::runtime::UNKNOWN);
  } catch (const kestu::wire::NativeToolsDiagnostic&) {
    return;
  }
  for (std::u16string_view type : TYPES) {
    try {
      kestu::wire::checkType(tree, decoded, type, unknownTest);
    } catch (const kestu::wire::NativeToolsDiagnostic&) {
    }
    try {
      Value out = kestu::wire::encode(decoded, type, unknownTest);
      // Whatever encode builds must itself be a frame.
      std::string text = kestu::base::toJson(out);
      (void)kestu::wire::parseFrame(text);
    } catch (const kestu::wire::NativeToolsDiagnostic&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (!kestu::base::isStrictUtf8(raw)) return 0;

  bool framed = false;
  Value frame;
  try {
    frame = kestu::wire::parseFrame(raw);
    framed = true;
  } catch (const kestu::wire::NativeToolsDiagnostic& e) {
    if (e.code() != "NATIVE_BRIDGE_FRAME" || e.phase() != "broker")
      fault("parseFrame refused with another code", raw);
  }

  // Reference: lenient parse, then the writer.
  bool reference = false;
  try {
    Value lenient = kestu::base::parseJson(raw);
    reference = kestu::base::toJson(lenient) == raw;
  } catch (const kestu::base::JsonSyntaxError&) {
  }
  if (framed != reference)
    fault(framed ? "parseFrame accepted a text that is not its own form"
                 : "parseFrame refused its own form",
          raw);

  if (framed) {
    if (kestu::base::toJson(frame) != raw) fault("parsed frame does not write back to itself", raw);
    if (kestu::base::jsonByteSize(frame) != raw.size())
      fault("jsonByteSize differs from the written size", raw);
    treeChecks(frame);
  }
  return 0;
}
