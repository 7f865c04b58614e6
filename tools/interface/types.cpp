// TypeScript declarations and Python TypedDicts written from the interface
// document's schemas, so that the types say exactly what the schemas say.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "interface.h"

namespace kestu::tools {

using base::Value;

namespace {

// Null means either that the key is absent or that the schema is not an object, so callers can
// test for a keyword without checking the schema's shape first.
const Value* member(const Value& schema, std::u16string_view key) {
  return schema.isMap() ? schema.asMap().find(key) : nullptr;
}

// ASCII letters, digits and underscore only, with no digit first. A key that fails is written as a
// quoted property name by tsObject, so a narrow answer here costs only quotes.
bool isIdentifier(std::u16string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
    if (!letter && !(i > 0 && c >= u'0' && c <= u'9')) return false;
  }
  return true;
}

// research_brief -> ResearchBrief; my-field -> MyField.
std::string pascal(std::u16string_view name) {
  std::string out;
  bool up = true;
  for (char16_t c : name) {
    bool alnum = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
    if (!alnum) {
      up = true;
      continue;
    }
    char ch = static_cast<char>(c);
    // Only the first letter after a break is raised and the rest keep their case, so different
    // names can meet: `a_b` and `aB` both give `AB`. PythonWriter::typedDict numbers such repeats.
    out += up && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    up = false;
  }
  // A type name can't be empty or start with a digit: "2fast" becomes "P2fast", and a name with no
  // ASCII letter or digit becomes "P".
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out = "P" + out;
  return out;
}

// The JSON form brings its own quotes and escapes, and serves as the string literal in both the
// TypeScript and the Python output.
std::string quoted(std::u16string_view s) { return base::toJson(Value(std::u16string(s))); }

// The JSON Schema types a schema admits, in a fixed order, from `type` and
// `enum` ("yes"/"no"/"unknown" literals kept apart).
struct Kinds {
  std::vector<std::string>
      types;  // "integer", "number", "string", "boolean", "null", "array", "object"
  std::vector<std::u16string> texts;  // literal texts of an enum
};

// For an input Truth this gives the texts yes, no and unknown, and the types boolean and null;
// true and false add "boolean" once. Order of first appearance is kept and becomes the order of
// the written union.
Kinds kindsOf(const Value& schema) {
  Kinds k;
  auto add = [&](const std::string& t) {
    for (const auto& have : k.types)
      if (have == t) return;
    k.types.push_back(t);
  };
  if (const Value* t = member(schema, u"type")) {
    if (t->isText()) add(base::toUtf8(t->asText()));
    // valueSchema writes the list form for optional types, such as ["integer", "null"].
    if (t->isList())
      for (const auto& one : t->asList()) add(base::toUtf8(one.asText()));
  }
  if (const Value* e = member(schema, u"enum"))
    for (const auto& v : e->asList()) {
      if (v.isText()) k.texts.push_back(v.asText());
      if (v.isBoolean()) add("boolean");
      if (v.isNull()) add("null");
    }
  return k;
}

std::vector<std::u16string> requiredOf(const Value& schema) {
  std::vector<std::u16string> out;
  if (const Value* r = member(schema, u"required"))
    for (const auto& k : r->asList()) out.push_back(k.asText());
  return out;
}

bool contains(const std::vector<std::u16string>& v, std::u16string_view s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}

// Only a literal false closes an object. A missing keyword leaves it open, as in the objects
// render() makes for the reply, where other members may be present.
bool closed(const Value& schema) {
  const Value* extra = member(schema, u"additionalProperties");
  return extra && extra->isBoolean() && !extra->asBoolean();
}

// ---------------------------------------------------------------------------
// TypeScript

std::string tsType(const Value& schema, int indent);

// `indent` is the column of the line the object starts on: fields go two deeper and the closing
// brace returns to it. An open object without properties becomes a one-line index signature, while
// a closed one becomes empty braces.
std::string tsObject(const Value& schema, int indent) {
  const Value* props = member(schema, u"properties");
  std::string pad(indent + 2, ' ');
  std::vector<std::u16string> required = requiredOf(schema);
  if ((!props || props->asMap().empty()) && !closed(schema)) return "{ [key: string]: Json }";
  std::string out = "{\n";
  if (props)
    for (const auto& [key, sub] : props->asMap()) {
      // A field that is not required gets "?", so an input with a default reads like `limit?:
      // number;`.
      out += pad + (isIdentifier(key) ? base::toUtf8(key) : quoted(key)) +
             (contains(required, key) ? ": " : "?: ") + tsType(sub, indent + 2) + ";\n";
    }
  if (!closed(schema)) out += pad + "[key: string]: Json;\n";
  return out + std::string(indent, ' ') + "}";
}

std::string tsType(const Value& schema, int indent) {
  // The reply's Truth arrives this way: its texts or null, or the marker record. The alternatives
  // are joined into one union and no other keyword of the schema is read.
  if (const Value* any = member(schema, u"anyOf")) {
    std::string out;
    for (const auto& one : any->asList()) out += (out.empty() ? "" : " | ") + tsType(one, indent);
    return out;
  }
  if (member(schema, u"allOf")) return "never";  // reads at two types no value fits
  Kinds k = kindsOf(schema);
  std::vector<std::string> parts;
  for (const auto& t : k.texts) parts.push_back(quoted(t));
  for (const auto& t : k.types) {
    if (t == "integer" || t == "number") {
      // Integer and number are both `number` in TypeScript, so a schema admitting both must not
      // list it twice.
      if (std::find(parts.begin(), parts.end(), "number") == parts.end()) parts.push_back("number");
    } else if (t == "string") {
      parts.push_back("string");
    } else if (t == "boolean") {
      parts.push_back("boolean");
    } else if (t == "null") {
      parts.push_back("null");
    } else if (t == "array") {
      const Value* items = member(schema, u"items");
      std::string item = items ? tsType(*items, indent) : "Json";
      // `[]` binds tighter than `|`, so a union item needs parentheses: `("yes" | "no")[]`. An
      // object literal also contains spaces but starts with a brace and needs none.
      parts.push_back(item.find(' ') != std::string::npos && item.front() != '{'
                          ? "(" + item + ")[]"
                          : item + "[]");
    } else if (t == "object") {
      parts.push_back(tsObject(schema, indent));
    }
  }
  if (parts.empty()) return "Json";
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " | ") + p;
  return out;
}

// Calls tsObject directly, since an interface body must be an object and not a union. `doc` goes
// into a block comment unescaped; the callers pass fixed text, and the program's description goes
// through tsComment instead.
std::string tsInterface(const std::string& name, const Value& schema, const std::string& doc) {
  return "/** " + doc + " */\nexport interface " + name + " " + tsObject(schema, 0) + "\n";
}

// ---------------------------------------------------------------------------
// Python

class PythonWriter {
 public:
  // Named TypedDicts for every object with properties, children first.
  std::string type(const Value& schema, const std::string& name) {
    if (const Value* any = member(schema, u"anyOf")) {
      std::vector<std::string> parts;
      int i = 0;
      // Each alternative gets its own number, so an object among them has a distinct name: the
      // second one under `XDone` asks for `XDone2`.
      for (const auto& one : any->asList()) parts.push_back(type(one, name + std::to_string(++i)));
      return joinUnion(parts);
    }
    if (member(schema, u"allOf")) return "Any";  // reads at two types no value fits
    Kinds k = kindsOf(schema);
    std::vector<std::string> parts;
    if (!k.texts.empty()) {
      std::string lit = "Literal[";
      for (std::size_t i = 0; i < k.texts.size(); ++i) lit += (i ? ", " : "") + quoted(k.texts[i]);
      parts.push_back(lit + "]");
    }
    // Null is kept out of `parts` so that Optional wraps the whole union: an input Truth becomes
    // Optional[Union[Literal["yes", "no", "unknown"], bool]].
    bool nullable = false;
    for (const auto& t : k.types) {
      if (t == "integer")
        parts.push_back("int");
      else if (t == "number")
        parts.push_back("float");
      else if (t == "string")
        parts.push_back("str");
      else if (t == "boolean")
        parts.push_back("bool");
      else if (t == "null")
        nullable = true;
      else if (t == "array") {
        const Value* items = member(schema, u"items");
        // Going into the items may append TypedDicts to out_, which puts them ahead of the
        // definition that will refer to them.
        parts.push_back("List[" + (items ? type(*items, name + "Item") : std::string("Any")) + "]");
      } else if (t == "object") {
        const Value* props = member(schema, u"properties");
        parts.push_back(props && !props->asMap().empty() ? typedDict(schema, name)
                                                         : "Dict[str, Any]");
      }
    }
    // Also reached when null is the only kind; Any covers it.
    if (parts.empty()) return "Any";
    std::string out = joinUnion(parts);
    return nullable ? "Optional[" + out + "]" : out;
  }

  // Defines a TypedDict for an object schema, named `wanted` or, when another
  // place already took that name (`a_b` and `aB` both give `AB`), `wanted`
  // with a number; returns its name.
  std::string typedDict(const Value& schema, const std::string& wanted) {
    std::string name = wanted;
    // The name is taken before the fields are visited, so no nested object can claim it. Repeats
    // run AB, AB2, AB3.
    for (int n = 2; !used_.insert(name).second; ++n) name = wanted + std::to_string(n);
    std::vector<std::u16string> required = requiredOf(schema);
    std::string must, may;
    if (const Value* props = member(schema, u"properties"))
      for (const auto& [key, sub] : props->asMap()) {
        // The recursion writes the definitions of nested objects to out_ now, while this one is
        // appended only after the loop. Python evaluates the module from top to bottom, so a child
        // must be defined before its parent names it.
        std::string entry = quoted(key) + ": " + type(sub, name + pascal(key));
        std::string& to = contains(required, key) ? must : may;
        to += (to.empty() ? "" : ", ") + entry;
      }
    // `total` applies to a whole TypedDict, so one definition is enough only when the fields are
    // all required or all optional. The call form takes keys as strings, which allows keys that
    // are not Python identifiers.
    if (may.empty() || must.empty()) {
      out_ += name + " = TypedDict(" + quoted(base::fromUtf8(name)) + ", {" + must + may + "}" +
              (must.empty() && !may.empty() ? ", total=False" : "") + ")\n\n";
    } else {
      // A mix needs two bases, one for each kind, joined by the class below. The leading
      // underscore keeps these helpers apart from the names in used_, because pascal() drops
      // underscores.
      out_ += "_" + name + "Required = TypedDict(" +
              quoted(base::fromUtf8("_" + name + "Required")) + ", {" + must + "})\n";
      out_ += "_" + name + "Optional = TypedDict(" +
              quoted(base::fromUtf8("_" + name + "Optional")) + ", {" + may +
              "}, total=False)\n\n\n";
      out_ += "class " + name + "(_" + name + "Required, _" + name + "Optional):\n    pass\n\n";
    }
    out_ += "\n";
    return name;
  }

  // Moves the text out, so it is called once, after the last typedDict().
  std::string take() { return std::move(out_); }

 private:
  // Needs at least one part; type() returns Any before it would pass an empty list of kinds.
  static std::string joinUnion(const std::vector<std::string>& parts) {
    if (parts.size() == 1) return parts[0];
    std::string out = "Union[";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out + "]";
  }

  std::string out_;
  // Names given out so far, shared by everything this writer defines.
  std::set<std::string> used_;
};

// The program's description on one `//` line: every line break TypeScript
// knows (CR, LF, U+2028, U+2029) as a space, so none of it becomes code.
std::string tsComment(std::u16string text) {
  for (char16_t& c : text)
    if (c == u'\r' || c == u'\n' || c == u'\u2028' || c == u'\u2029') c = u' ';
  return base::toUtf8(text);
}

// The program's description inside a """ docstring: backslashes and quotes
// escaped, so it can neither close the docstring nor start an escape.
std::string pyDocstring(std::u16string_view text) {
  std::string out;
  // Going byte by byte is enough: in UTF-8 neither a backslash nor a quote occurs inside a longer
  // character. Line breaks stay, as a docstring may span lines.
  for (char c : base::toUtf8(std::u16string(text))) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string typescriptTypes(const Value& doc) {
  // The members read here are dereferenced without a check, so `doc` must have the keys
  // interfaceDocument writes.
  std::string name = pascal(member(doc, u"name")->asText());
  std::string description = tsComment(member(doc, u"description")->asText());
  std::string out = "// Types of the Kestu program " +
                    base::toUtf8(member(doc, u"name")->asText()) +
                    ", written by `kestu types --lang ts`.\n" +
                    (description.empty() ? "" : "// " + description + "\n") +
                    "// Use them with the kestu package: run<" + name + "Inputs, " + name +
                    "Outputs>(...).\n" + "import type { Json } from 'kestu';\n\n";
  out += tsInterface(name + "Inputs", *member(doc, u"inputs"),
                     "The inputs; those with a default may be left out.");
  out += "\n" + tsInterface(name + "Outputs", *member(doc, u"outputs"),
                            "The outputs, as run() returns them (Truth as true, false or null).");
  std::string replyDoc =
      "What the program reads from its tool's reply; other members may be there.";
  if (member(doc, u"replyPartial")->asBoolean())
    replyDoc += " Partial: the program also reads it in ways not listed here.";
  out += "\n" + tsInterface(name + "Reply", *member(doc, u"reply"), replyDoc);
  // The aliases have the same names for every program, so importing code need not know the
  // PascalCase name.
  out += "\nexport type Inputs = " + name + "Inputs;\nexport type Outputs = " + name +
         "Outputs;\nexport type Reply = " + name + "Reply;\n";
  return out;
}

std::string pythonTypes(const Value& doc) {
  std::string program = base::toUtf8(member(doc, u"name")->asText());
  std::string name = pascal(member(doc, u"name")->asText());
  std::string description = pyDocstring(member(doc, u"description")->asText());
  // One writer serves inputs, outputs and reply, so that names stay unique across the module.
  // Nested names extend their root's name, which leaves the three root names free to come out
  // exactly as asked, as the aliases at the end require.
  PythonWriter w;
  w.typedDict(*member(doc, u"inputs"), name + "Inputs");
  w.typedDict(*member(doc, u"outputs"), name + "Outputs");
  const Value& reply = *member(doc, u"reply");
  const Value* props = member(reply, u"properties");
  // A reply with no known fields becomes a plain dictionary, as type() does for a nested object,
  // but the name is still defined because the Reply alias refers to it.
  bool replyFields = props && !props->asMap().empty();
  if (replyFields) w.typedDict(reply, name + "Reply");
  std::string body = w.take();
  if (!replyFields) body += name + "Reply = Dict[str, Any]\n\n\n";
  std::string out = "\"\"\"Types of the Kestu program " + program +
                    ", written by `kestu types --lang py`.\n\n" +
                    (description.empty() ? "" : description + "\n\n") +
                    "Use them with the kestu package: kestu.run(project, inputs, tool=...,\n"
                    "outputs=" +
                    name + "Outputs) returns a Result whose outputs are " + name +
                    "Outputs.\n\"\"\"\n\n"
                    "from typing import Any, Dict, List, Literal, Optional, TypedDict, Union\n\n\n";
  // The definitions run on import, so they come after the typing imports and before the aliases
  // that name them.
  out += body;
  out += "Inputs = " + name + "Inputs\nOutputs = " + name + "Outputs\nReply = " + name + "Reply\n";
  return out;
}

}  // namespace kestu::tools
