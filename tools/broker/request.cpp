/*
 * Turns project files and JSON data into the request text for the runner, and tool results into
 * reply bodies. Values travel as trees: maps with a `tag` and, except for null, a payload beside
 * it, which keeps the truth values yes, no and unknown apart from ordinary texts. One group of
 * functions builds such trees and another walks them back to JSON or readable text, throwing
 * std::invalid_argument on an unknown tag. For a request, the files are read first, then made into
 * the sources record, which goes into a RequestSpec with the input trees.
 */
#include "request.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"

namespace kestu::tools {
namespace {

using base::MapBuilder;

Value tagged(std::string_view tag) {
  MapBuilder b;
  b.set("tag", base::text(tag));
  return Value(b.build());
}

Value tagged(std::string_view tag, std::string_view key, Value payload) {
  MapBuilder b;
  b.set("tag", base::text(tag));
  b.set(key, std::move(payload));
  return Value(b.build());
}

// Writes the double's bit pattern as 16 hex digits, filled from the last digit back, so 1.0 gives
// 3ff0000000000000. The bits carry a number without decimal rounding and keep -0 apart from 0.
std::string hexBits(double d) {
  auto bits = std::bit_cast<std::uint64_t>(d);
  static const char* digits = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = digits[bits & 0xf];
    bits >>= 4;
  }
  return out;
}

// Inverse of hexBits and as strict as its output: exactly 16 digits, lowercase only, so
// 3FF0000000000000 is refused.
double bitsValue(const std::u16string& hex) {
  if (hex.size() != 16) throw std::invalid_argument("bad number tree");
  std::uint64_t bits = 0;
  for (char16_t c : hex) {
    int v = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : -1;
    if (v < 0) throw std::invalid_argument("bad number tree");
    bits = (bits << 4) | static_cast<std::uint64_t>(v);
  }
  return std::bit_cast<double>(bits);
}

// A missing key yields a shared null value instead of an exception; tagOf then rejects it because
// it is not text. A found member is a reference into `tree` and must not outlive it.
const Value& member(const Value& tree, std::u16string_view key) {
  static const Value none;
  if (!tree.isMap()) throw std::invalid_argument("not a value tree");
  const Value* v = tree.asMap().find(key);
  return v ? *v : none;
}

std::u16string_view tagOf(const Value& tree) {
  const Value& t = member(tree, u"tag");
  if (!t.isText()) throw std::invalid_argument("not a value tree");
  return t.asText();
}

// Appends to `out` and recurses into items and entries. The boolean true under a and the truth
// value yes under b come out as {"a": true, "b": yes}, so the result is not always valid JSON.
void render(std::string& out, const Value& tree) {
  auto tag = tagOf(tree);
  if (tag == u"number") {
    base::appendNumber(out, bitsValue(member(tree, u"bits").asText()));
  } else if (tag == u"text") {
    base::appendQuoted(out, member(tree, u"value").asText());
  } else if (tag == u"truth") {
    base::appendUtf8(out, member(tree, u"value").asText());
  } else if (tag == u"boolean") {
    out += member(tree, u"value").asBoolean() ? "true" : "false";
  } else if (tag == u"null") {
    out += "null";
  } else if (tag == u"array") {
    out += "[";
    bool first = true;
    for (const Value& item : member(tree, u"items").asList()) {
      if (!first) out += ", ";
      first = false;
      render(out, item);
    }
    out += "]";
  } else if (tag == u"record") {
    out += "{";
    bool first = true;
    for (const Value& entry : member(tree, u"entries").asList()) {
      if (!first) out += ", ";
      first = false;
      base::appendQuoted(out, entry.asList().at(0).asText());
      out += ": ";
      render(out, entry.asList().at(1));
    }
    out += "}";
  } else {
    throw std::invalid_argument("not a value tree");
  }
}

std::string replyBody(double sequence, std::string_view kind,
                      const std::vector<std::pair<std::string, Value>>& rest) {
  MapBuilder b;
  b.set("format", base::text(IPC_FORMAT));
  b.set("sequence", Value(sequence));
  b.set("kind", base::text(kind));
  for (const auto& [k, v] : rest) b.set(k, v);
  return base::toJson(Value(b.build()));
}

}  // namespace

std::vector<ProjectFile> readProject(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  if (!fs::is_directory(dir)) throw std::runtime_error("not a project folder: " + dir.string());
  std::vector<ProjectFile> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().extension() != ".kestu") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file sets failbit on `text`, not on `in`, so it passes as an empty source. A file
    // that could not be opened leaves `in` failed without end of file, and that throws.
    if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + e.path().string());
    files.push_back({fs::relative(e.path(), dir).generic_string(), text.str()});
  }
  // Directory iteration has no set order; sorting makes the list the same from run to run.
  std::sort(files.begin(), files.end(),
            [](const ProjectFile& a, const ProjectFile& b) { return a.path < b.path; });
  return files;
}

Value sourcesRecord(const std::vector<ProjectFile>& files) {
  MapBuilder sources;
  for (const auto& f : files) {
    MapBuilder entry;
    entry.set("source", Value(base::fromUtf8(f.source)));
    // The digest covers the UTF-8 bytes as read, not the converted text stored beside it.
    entry.set("sha256", base::text(base::sha256Hex(f.source)));
    sources.set(base::fromUtf8(f.path), Value(entry.build()));
  }
  return Value(sources.build());
}

// Rebuilds lists and maps recursively and leaves map keys and other values as they are: [true,
// {"ok": false}] becomes ["yes", {"ok": "no"}].
Value booleansAsTruth(const Value& json) {
  if (json.isBoolean()) return base::text(json.asBoolean() ? "yes" : "no");
  if (json.isList()) {
    base::List items;
    for (const Value& item : json.asList()) items.push_back(booleansAsTruth(item));
    return base::list(std::move(items));
  }
  if (json.isMap()) {
    MapBuilder out;
    for (const auto& [k, v] : json.asMap()) out.set(k, booleansAsTruth(v));
    return Value(out.build());
  }
  return json;
}

// Recurses over lists and maps: {"a": [null]} becomes a record tree whose `entries` hold one pair,
// the key "a" and an array tree with a null tree inside.
Value jsonTree(const Value& json) {
  switch (json.tag()) {
    case Value::Tag::Null:
      return tagged("null");
    case Value::Tag::Boolean:
      return tagged("boolean", "value", json);
    case Value::Tag::Number:
      return tagged("number", "bits", base::text(hexBits(json.asNumber())));
    case Value::Tag::Text:
      return tagged("text", "value", json);
    case Value::Tag::List: {
      base::List items;
      for (const Value& v : json.asList()) items.push_back(jsonTree(v));
      return tagged("array", "items", base::list(std::move(items)));
    }
    case Value::Tag::Map: {
      base::List entries;
      for (const auto& [k, v] : json.asMap())
        entries.push_back(base::list({Value(k), jsonTree(v)}));
      return tagged("record", "entries", base::list(std::move(entries)));
    }
    // An Object value has no tree form, so it leaves the switch and reaches the throw.
    case Value::Tag::Object:
      break;
  }
  throw std::invalid_argument("not JSON data");
}

Value typedTree(const Value& json, std::u16string_view type) {
  // This local hides the namespace only for plain uses of the name; lookup before :: ignores
  // variables, so base::List below still works.
  std::u16string_view base = type;
  if (!base.empty() && base.back() == u'?') base.remove_suffix(1);
  // For the type Truth[]? and the value ["yes", null], the ? is dropped first, then each item is
  // typed as Truth, giving truth yes and truth unknown. A null in place of the list is not a list
  // and becomes a plain null tree.
  if (base.size() > 2 && base.substr(base.size() - 2) == u"[]" && json.isList()) {
    auto element = base.substr(0, base.size() - 2);
    base::List items;
    for (const Value& v : json.asList()) items.push_back(typedTree(v, element));
    return tagged("array", "items", base::list(std::move(items)));
  }
  if (base == u"Truth") {
    if (json.isNull()) return tagged("truth", "value", base::text("unknown"));
    // Other texts, such as "maybe", are not refused here but become text trees.
    if (json.isText() &&
        (json.asText() == u"yes" || json.asText() == u"no" || json.asText() == u"unknown"))
      return tagged("truth", "value", json);
  }
  return jsonTree(json);
}

// Undoes jsonTree, but loses what typedTree adds: truth yes and the text "yes" both come out as
// the text "yes".
Value treeJson(const Value& tree) {
  auto tag = tagOf(tree);
  if (tag == u"number") return Value(bitsValue(member(tree, u"bits").asText()));
  if (tag == u"text" || tag == u"truth" || tag == u"boolean") return member(tree, u"value");
  if (tag == u"null") return Value();
  if (tag == u"array") {
    base::List items;
    for (const Value& item : member(tree, u"items").asList()) items.push_back(treeJson(item));
    return base::list(std::move(items));
  }
  if (tag == u"record") {
    MapBuilder b;
    for (const Value& entry : member(tree, u"entries").asList())
      b.set(entry.asList().at(0).asText(), treeJson(entry.asList().at(1)));
    return Value(b.build());
  }
  throw std::invalid_argument("not a value tree");
}

std::string renderTree(const Value& tree) {
  std::string out;
  render(out, tree);
  return out;
}

std::string buildRequest(const RequestSpec& request) {
  MapBuilder req;
  req.set("format", base::text(REQUEST_FORMAT));
  req.set("operation", base::text("run"));
  req.set("entry", base::text(request.entry));
  req.set("sources", request.sources);
  base::List inputs;
  // Each input is a two-item list of name and tree, so the given order is kept and a repeated name
  // is passed on.
  for (const auto& [name, tree] : request.inputs)
    inputs.push_back(base::list({base::text(name), tree}));
  req.set("inputs", base::list(std::move(inputs)));
  MapBuilder host;
  host.set("adapterVersion", base::text(request.adapterVersion));
  req.set("host", Value(host.build()));
  // Anything but a map, null included, is replaced by an empty record.
  req.set("budget", request.budget.isMap() ? request.budget : Value(MapBuilder().build()));
  return base::toJson(Value(req.build()));
}

std::string defaultAdapterVersion() {
  // Hashing a fixed text gives the same 64 hex digits on each run; editing the text changes the
  // announced version.
  return "agent-scope-v1:" + base::sha256Hex("kestu command line tool broker");
}

// The body has no length prefix, so it must go through frame() before it is sent on descriptor 3.
std::string plainResultReply(double sequence, const Value& record) {
  return replyBody(sequence, "tool.result",
                   {{"returnForm", base::text("plain-value")}, {"value", jsonTree(record)}});
}

// Carries the same value tree as the plain form, plus a usage record whose token counts are fixed
// at zero whatever the tool did.
std::string envelopeResultReply(double sequence, const Value& record) {
  MapBuilder usage;
  usage.set("inputTokens", Value(0.0));
  usage.set("outputTokens", Value(0.0));
  usage.set("reasoningTokens", Value(0.0));
  return replyBody(sequence, "tool.result",
                   {{"returnForm", base::text("reported-envelope")},
                    {"value", jsonTree(record)},
                    {"usage", Value(usage.build())}});
}

// Carries an error code instead of a value, under its own kind, so no returnForm is set.
std::string toolErrorReply(double sequence, std::string_view code) {
  MapBuilder error;
  error.set("code", base::text(code));
  return replyBody(sequence, "tool.error", {{"error", Value(error.build())}});
}

}  // namespace kestu::tools
