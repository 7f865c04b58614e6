// JSON Schema of a program's inputs and outputs, and the document that holds
// them with the reply contract.
#include "interface.h"

#include "base/text.h"

namespace kestu::tools {

using base::Value;

namespace {

// 2^53 - 1, the largest bound below which a double holds every whole number exactly. domainSchema
// and render in reply_contract.cpp write this bound and the two limits below as literals, so a
// change here needs the same change there.
constexpr double SAFE_INTEGER = 9007199254740991.0;
constexpr double TEXT_LIMIT = 65536;  // UTF-8 bytes of a Text; maxLength counts characters
constexpr double LIST_LIMIT = 4096;

enum class Side { Input, Output };

Value texts(std::initializer_list<std::string_view> items) {
  base::List out;
  for (auto item : items) out.push_back(base::text(item));
  return base::list(std::move(out));
}

Value scalarSchema(std::u16string_view base, Side side) {
  base::MapBuilder s;
  if (base == u"Int") {
    s.set("type", base::text("integer"));
    s.set("minimum", Value(-SAFE_INTEGER));
    s.set("maximum", Value(SAFE_INTEGER));
  } else if (base == u"Float") {
    s.set("type", base::text("number"));
  } else if (base == u"Text") {
    s.set("type", base::text("string"));
    s.set("maxLength", Value(TEXT_LIMIT));
  } else if (base == u"Truth") {
    // A Truth is an enum without a `type` key. valueSchema relies on that: its null-adding loop
    // rewrites only `type`, so a "Truth?" comes out the same as a "Truth", with null listed once.
    base::List values;
    if (side == Side::Input)
      for (auto t : {"yes", "no", "unknown"}) values.push_back(base::text(t));
    values.push_back(Value(true));
    values.push_back(Value(false));
    values.push_back(Value());
    s.set("enum", base::list(std::move(values)));
  } else if (base == u"Record") {
    s.set("type", base::text("object"));
  }
  return Value(s.build());
}

Value valueSchema(std::u16string_view type, Side side) {
  // The "?" must come off before the "[]": "Text[]?" gives optional, then array, then the base
  // Text. In the other order, as in "Int?[]", the base left over is "Int?", which is not known and
  // accepts anything.
  bool optional = type.ends_with(u"?");
  std::u16string_view plain = optional ? type.substr(0, type.size() - 1) : type;
  bool array = plain.ends_with(u"[]");
  std::u16string_view base = array ? plain.substr(0, plain.size() - 2) : plain;
  static const std::u16string_view BASES[] = {u"Int", u"Float", u"Text", u"Truth", u"Record"};
  bool known = false;
  for (auto b : BASES) known = known || b == base;
  // An empty schema puts no constraint on the value; types.cpp writes it as Json in TypeScript and
  // Any in Python.
  if (!known) return Value(base::MapBuilder().build());
  Value one = scalarSchema(base, side);
  if (!array && !optional) return one;
  base::MapBuilder s;
  if (array) {
    s.set("type", optional ? texts({"array", "null"}) : base::text("array"));
    s.set("items", one);
    s.set("maxItems", Value(LIST_LIMIT));
    return Value(s.build());
  }
  // An optional scalar: null is its unknown value (a Truth holds it already).
  for (const auto& [key, value] : one.asMap()) {
    // "Int?" gets the type ["integer", "null"] and keeps its minimum and maximum, which JSON
    // Schema applies to numbers only, so null still passes.
    if (key == u"type")
      s.set(key, base::list({value, base::text("null")}));
    else
      s.set(key, value);
  }
  return Value(s.build());
}

// Closes the object to undeclared members. closed() in types.cpp looks for this
// `additionalProperties` false to decide whether a TypeScript interface gets an index signature.
Value objectSchema(base::MapBuilder properties, base::List required) {
  base::MapBuilder s;
  s.set("$schema", base::text(JSON_SCHEMA_DIALECT));
  s.set("type", base::text("object"));
  s.set("properties", Value(properties.build()));
  s.set("required", base::list(std::move(required)));
  s.set("additionalProperties", Value(false));
  return Value(s.build());
}

}  // namespace

Value inputValueSchema(std::u16string_view type) { return valueSchema(type, Side::Input); }
Value outputValueSchema(std::u16string_view type) { return valueSchema(type, Side::Output); }

Value inputsSchema(const compiler::Program& program) {
  base::MapBuilder properties;
  base::List required;
  for (const auto& in : program.inputs) {
    Value one = inputValueSchema(in.type);
    if (in.defaultValue) {
      // Starts from the type's own schema so that its bounds and enum stay beside the default.
      base::MapBuilder withDefault(one.asMap());
      withDefault.set("default", *in.defaultValue);
      one = Value(withDefault.build());
    } else {
      required.push_back(Value(in.name));
    }
    properties.set(in.name, one);
  }
  return objectSchema(std::move(properties), std::move(required));
}

Value outputsSchema(const compiler::Program& program) {
  base::MapBuilder properties;
  base::List required;
  for (const auto& name : program.outputs) {
    // Stays empty when the name is neither a derive nor an input, and the empty type gives the
    // schema that accepts anything. A derive wins over an input of the same name.
    std::u16string type;
    if (const compiler::Derive* d = program.findDerive(name))
      type = d->type;
    else if (const compiler::Input* in = program.findInput(name))
      type = in->type;
    properties.set(name, outputValueSchema(type));
    // Optional outputs are required too: an unknown one is present as null, not left out.
    required.push_back(Value(name));
  }
  return objectSchema(std::move(properties), std::move(required));
}

std::string leadingComment(std::string_view source) {
  std::string out;
  std::size_t at = 0;
  while (at < source.size()) {
    std::size_t end = source.find('\n', at);
    if (end == std::string_view::npos) end = source.size();
    std::string_view line = source.substr(at, end - at);
    // Past the last line this exceeds the size, which ends the loop even when the source has no
    // final newline.
    at = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    // A blank source line also stops here, so a comment that follows one is not taken.
    if (!line.starts_with("//")) break;
    line.remove_prefix(2);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) {
      // "// A", "// B", "//", "// C" gives "A B". Blank comment lines before any text are skipped
      // instead.
      if (!out.empty()) break;  // a blank comment line ends the first paragraph
      continue;
    }
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

Value interfaceDocument(const compiler::Program& program, std::string_view description) {
  ReplyContract reply = replyContract(program);
  base::MapBuilder doc;
  doc.set("name", Value(program.name));
  doc.set("description", base::text(description));
  doc.set("inputs", inputsSchema(program));
  doc.set("outputs", outputsSchema(program));
  doc.set("reply", reply.schema);
  // Derived from the same list as `replyUnseen`, so the flag and the list cannot disagree.
  doc.set("replyPartial", Value(!reply.unseen.empty()));
  base::List unseen;
  for (const auto& u : reply.unseen) unseen.push_back(base::text(u));
  doc.set("replyUnseen", base::list(std::move(unseen)));
  return Value(doc.build());
}

}  // namespace kestu::tools
