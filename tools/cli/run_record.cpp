/*
 * Writes one run as a JSON line, reads such a line back, and names the first place where two JSON
 * texts differ. recordText stores the request, the first call frame, the reply and the response as
 * texts inside the JSON, not as nested objects, so spacing and member order within a part are kept
 * for parseRunRecord to hand back. firstDifference works on parsed values: readableFrame turns
 * value trees into plain data, then a recursive walk stops at the first mismatch and returns its
 * path.
 */
#include "run_record.h"

#include <functional>

#include "base/json.h"
#include "base/text.h"
#include "broker/request.h"

namespace kestu::tools {
namespace {

using base::Value;

Value text(std::string_view s) { return Value(base::fromUtf8(s)); }

// Value trees in a call frame (`request`) and a response (`outputs`) are
// compared as the plain data they carry, so that a difference is named by
// the field a person wrote ("request.arguments.query", "outputs.count").
Value readableFrame(const Value& frame) {
  if (!frame.isMap()) return frame;
  base::MapBuilder out;
  for (const auto& [k, v] : frame.asMap()) {
    // A member without the expected shape throws in here and is then set below just as it came; a
    // half-built outputs map is dropped.
    try {
      if (k == u"request") {
        out.set(k, treeJson(v));
        continue;
      }
      if (k == u"outputs" && v.isList()) {
        base::MapBuilder outputs;
        for (const Value& pair : v.asList())
          outputs.set(pair.asList().at(0).asText(), treeJson(pair.asList().at(1)));
        out.set(k, Value(outputs.build()));
        continue;
      }
    } catch (const std::exception&) {
    }
    out.set(k, v);
  }
  return Value(out.build());
}

}  // namespace

std::string recordText(const std::string& request, const BrokerResult& result,
                       const std::string& reply) {
  base::MapBuilder r;
  r.set("format", Value(std::u16string(RECORD_FORMAT)));
  r.set("request", text(request));
  // Null marks a run without a tool call: on reading, member() gives nullopt for a value that is
  // not text.
  r.set("call", result.calls.empty() ? Value() : text(result.calls.front()));
  r.set("reply", reply.empty() ? Value() : text(reply));
  r.set("response", text(result.response));
  return base::toJson(Value(r.build())) + "\n";
}

// The first place two JSON texts differ, as a member path ("request.arguments
// .query", "outputs[1]"), or "the text" when either is not JSON.
std::string firstDifference(std::string_view a, std::string_view b) {
  Value x, y;
  try {
    x = readableFrame(base::parseJson(a));
    y = readableFrame(base::parseJson(b));
  } catch (const std::exception&) {
    // Counted from zero: `{"a` against `{"b` gives byte 2. When one text is the start of the
    // other, the length of the shorter one is named.
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return "byte " + std::to_string(i);
  }
  std::function<std::string(const Value&, const Value&, const std::string&)> walk =
      [&](const Value& p, const Value& q, const std::string& path) -> std::string {
    if (p.isMap() && q.isMap()) {
      for (const auto& [k, v] : p.asMap()) {
        std::string here = path.empty() ? base::toUtf8(k) : path + "." + base::toUtf8(k);
        const Value* w = q.asMap().find(k);
        if (!w) return here + " (missing in the replay)";
        std::string d = walk(v, *w, here);
        if (!d.empty()) return d;
      }
      for (const auto& [k, v] : q.asMap())
        if (!p.asMap().find(k))
          return (path.empty() ? base::toUtf8(k) : path + "." + base::toUtf8(k)) +
                 " (not in the record)";
      // Both loops found the same keys with equal values, so what is left to differ at this level
      // is their order, as in {"a":1,"b":2} against {"b":2,"a":1}.
      if (base::toJson(p) != base::toJson(q))
        return path.empty() ? "member order" : path + " (member order)";
      return "";
    }
    if (p.isList() && q.isList()) {
      const auto& l = p.asList();
      const auto& m = q.asList();
      for (std::size_t i = 0; i < l.size() && i < m.size(); ++i) {
        std::string d = walk(l[i], m[i], path + "[" + std::to_string(i) + "]");
        if (!d.empty()) return d;
      }
      if (l.size() != m.size())
        return path + " (" + std::to_string(l.size()) + " items recorded, " +
               std::to_string(m.size()) + " replayed)";
      return "";
    }
    if (base::toJson(p) != base::toJson(q))
      return (path.empty() ? std::string("the value") : path) + ": recorded " + base::toJson(p) +
             ", replayed " + base::toJson(q);
    return "";
  };
  std::string d = walk(x, y, "");
  // Two equal texts would get this answer too, so it has a meaning just for texts already known to
  // differ.
  return d.empty() ? "the bytes (the same JSON written differently)" : d;
}

std::optional<RunRecord> parseRunRecord(std::string_view text, std::string& why) {
  Value record;
  try {
    record = base::parseJson(text);
  } catch (const base::JsonSyntaxError& e) {
    why = e.what();
    return std::nullopt;
  }
  auto member = [&](std::u16string_view key) -> std::optional<std::string> {
    const Value* v = record.isMap() ? record.asMap().find(key) : nullptr;
    if (!v || !v->isText()) return std::nullopt;
    return base::toUtf8(v->asText());
  };
  const Value* format = record.isMap() ? record.asMap().find(u"format") : nullptr;
  auto request = member(u"request"), response = member(u"response");
  if (!format || !format->isText() || format->asText() != RECORD_FORMAT || !request || !response) {
    // An empty `why` tells readRunRecord that the text was JSON but not a record, and it then
    // names the expected format.
    why = "";
    return std::nullopt;
  }
  return RunRecord{*request, member(u"call"), member(u"reply"), *response};
}

}  // namespace kestu::tools
