// Case files of `kestu test` and the comparison of a run against one.
#include "test_cases.h"

#include <functional>
#include <optional>
#include <set>

#include "base/json.h"
#include "base/text.h"

namespace kestu::tools::cli {

using base::Value;

namespace {

// Gives null both for a missing key and for a value that is not a record, so readCase can look up
// a member before it has checked the shape around it. The result points into the map and is good
// only as long as that map lives.
const Value* field(const Value& map, std::u16string_view key) {
  return map.isMap() ? map.asMap().find(key) : nullptr;
}

std::string shown(const Value& v) { return base::toJson(v); }

bool same(const Value& a, const Value& b) {
  return base::canonicalJson(a) == base::canonicalJson(b);
}

// Expected fields of records are compared one by one (so a case names only
// the fields it cares about), anything else as a whole.
void compareValue(const std::string& at, const Value& expected, const Value& actual,
                  const std::string& what, std::vector<Difference>& out) {
  // With `at` "call", an expected {"arguments": {"query": "a"}} against an actual {"arguments":
  // {"query": "b", "limit": 5}} descends twice and gives one difference, at
  // "call.arguments.query"; limit is passed over. Lists are not descended into, so a record inside
  // a list has to match in every field.
  if (expected.isMap() && actual.isMap()) {
    for (const auto& [key, value] : expected.asMap()) {
      const std::string path = at + "." + base::toUtf8(key);
      if (const Value* got = actual.asMap().find(key)) {
        compareValue(path, value, *got, what, out);
      } else {
        // An expected null is not met by an absent field: this difference then has null on both
        // sides, and only the message tells them apart.
        out.push_back({path, path + ": expected " + shown(value) + ", " + what + " has none", value,
                       Value()});
      }
    }
    return;
  }
  if (!same(expected, actual))
    out.push_back(
        {at, at + ": expected " + shown(expected) + ", got " + shown(actual), expected, actual});
}

std::string expectedFailureText(const Value& f) {
  // Reads code, phase and derive without checking them. readCase has already refused a failure
  // that lacks code or holds anything but texts.
  std::string s = base::toUtf8(field(f, u"code")->asText());
  if (const Value* p = field(f, u"phase")) s += " (" + base::toUtf8(p->asText()) + ")";
  if (const Value* d = field(f, u"derive")) s += " in derive " + base::toUtf8(d->asText());
  return s;
}

// The failure a run gave, as a case writes it.
Value failureRecord(const Actual& a) {
  // Null stands for "no failure", which compare puts on the actual side when a case expected a
  // failure and the run succeeded.
  if (a.ok) return Value();
  base::MapBuilder f;
  f.set("code", base::text(a.code));
  f.set("phase", base::text(a.phase));
  // The derive is left out when it is not known, so a case written by updatedCase doesn't pin an
  // empty name.
  if (!a.derive.empty()) f.set("derive", base::text(a.derive));
  return Value(f.build());
}

}  // namespace

// Malformed content is reported through `problem` and not thrown. The checks run in order and stop
// at the first trouble, so a returned case may be half filled: look at `problem` before using
// anything else. compare and updatedCase call asText and asMap unchecked on the strength of what
// is verified here.
TestCase readCase(const std::string& name, const std::string& path, const std::string& text) {
  TestCase c;
  c.name = name;
  c.path = path;
  // Empty records and not null, so a case that leaves out inputs or budget still holds a map in
  // both.
  c.inputs = Value(base::MapBuilder().build());
  c.budget = Value(base::MapBuilder().build());
  auto bad = [&](std::string why) {
    c.problem = why;
    return c;
  };
  try {
    c.document = base::parseJson(text);
  } catch (const base::JsonSyntaxError& e) {
    return bad(std::string("not JSON: ") + e.what());
  }
  if (!c.document.isMap()) return bad("a case is a JSON object");
  static const std::set<std::u16string> KEYS = {u"description", u"inputs", u"reply", u"toolError",
                                                u"noCall",      u"budget", u"expect"};
  // Refusing unknown members turns a misspelt "expects" or "input" into a message; otherwise the
  // case would run without that part and could pass for the wrong reason.
  for (const auto& [key, value] : c.document.asMap())
    if (!KEYS.count(key))
      return bad("unknown member \"" + base::toUtf8(key) +
                 "\" (a case has description, inputs, reply, toolError, noCall, budget, expect)");
  const Value& d = c.document;
  if (const Value* v = field(d, u"inputs")) {
    if (!v->isMap()) return bad("inputs is an object of input names to JSON values");
    c.inputs = *v;
  }
  if (const Value* v = field(d, u"budget")) {
    if (!v->isMap()) return bad("budget is an object such as {\"maxSteps\": 500}");
    for (const auto& [key, value] : v->asMap())
      if (!value.isNumber()) return bad("budget " + base::toUtf8(key) + " is a number");
    c.budget = *v;
  }
  // Counts the answers given. reply with toolError makes 2 and is refused, while reply with
  // "noCall": false makes 1, since false adds nothing. A count of 0 is accepted.
  int answers = 0;
  if (const Value* v = field(d, u"reply")) {
    if (!v->isMap()) return bad("reply is the tool's result, a JSON object");
    c.reply = *v;
    ++answers;
  }
  if (const Value* v = field(d, u"toolError")) {
    // An empty text is refused because an empty `toolError` in TestCase means that none was given.
    if (!v->isText() || v->asText().empty())
      return bad("toolError is the tool's error code, such as \"MCP_RESULT\"");
    c.toolError = base::toUtf8(v->asText());
    ++answers;
  }
  if (const Value* v = field(d, u"noCall")) {
    if (!v->isBoolean()) return bad("noCall is true or false");
    c.noCall = v->asBoolean();
    answers += c.noCall;
  }
  if (answers > 1) return bad("give one of reply, toolError and noCall");
  // The record must be there but may be empty: {} asks only that the run succeeds, since compare
  // reports a failed run whenever no failure is expected.
  const Value* expect = field(d, u"expect");
  if (!expect || !expect->isMap())
    return bad("expect is missing: an object with outputs or failure, and optionally call");
  for (const auto& [key, value] : expect->asMap())
    if (key != u"outputs" && key != u"failure" && key != u"call")
      return bad("unknown member expect." + base::toUtf8(key) +
                 " (expect has outputs, failure, call)");
  if (const Value* v = field(*expect, u"outputs")) {
    if (!v->isMap()) return bad("expect.outputs is an object of output names to values");
    c.expectOutputs = *v;
  }
  if (const Value* v = field(*expect, u"failure")) {
    // Looked up before the isMap test below; field gives null for a non-record, which that test
    // then refuses.
    const Value* code = field(*v, u"code");
    if (!v->isMap() || !code || !code->isText())
      return bad("expect.failure is an object with code, and optionally phase and derive");
    for (const auto& [key, value] : v->asMap())
      if ((key != u"code" && key != u"phase" && key != u"derive") || !value.isText())
        return bad("expect.failure has the texts code, phase and derive");
    c.expectFailure = *v;
  }
  // A record is not null even when it is empty, so "outputs": {} beside a failure is refused too.
  // compare returns once it has judged an expected failure and would not get to the outputs.
  if (!c.expectOutputs.isNull() && !c.expectFailure.isNull())
    return bad("expect has outputs or failure, not both");
  if (const Value* v = field(*expect, u"call")) {
    if (!v->isMap()) return bad("expect.call is an object of the call argument's fields");
    // Relies on noCall having been read above.
    if (c.noCall) return bad("expect.call and noCall contradict each other");
    c.expectCall = *v;
  }
  return c;
}

// An empty result means the case passed. The call is judged before the outcome, so a run that
// failed after calling its tool can show both a call difference and a failure difference.
std::vector<Difference> compare(const TestCase& c, const Actual& a) {
  std::vector<Difference> out;
  // Without a response the other members of `a` say nothing about the program, so this is the only
  // difference given.
  if (!a.ran) {
    out.push_back({"run", "no response: " + a.noResponse, Value(), Value()});
    return out;
  }
  if (c.noCall && a.called)
    out.push_back({"call", "call: the program called its tool, the case expects no call", Value(),
                   a.callArgument});
  if (!c.expectCall.isNull()) {
    if (!a.called)
      out.push_back(
          {"call", "call: expected a tool call, the program made none", c.expectCall, Value()});
    else
      compareValue("call", c.expectCall, a.callArgument, "the call's argument", out);
  }
  if (!c.expectFailure.isNull()) {
    const Value& f = c.expectFailure;
    // The code has to match; phase and derive narrow the match only when the case names them.
    // {"code": "X"} accepts X from whatever phase, while adding "phase" refuses the same code from
    // another one.
    bool matches = !a.ok && base::toUtf8(field(f, u"code")->asText()) == a.code;
    if (const Value* p = field(f, u"phase"))
      matches = matches && base::toUtf8(p->asText()) == a.phase;
    if (const Value* d = field(f, u"derive"))
      matches = matches && base::toUtf8(d->asText()) == a.derive;
    if (!matches)
      out.push_back({"failure",
                     "failure: expected " + expectedFailureText(f) + ", got " +
                         (a.ok ? std::string("a run that succeeded") : a.failureText),
                     f, failureRecord(a)});
    return out;
  }
  // No failure was expected here. Stopping after this one difference keeps a failed run from also
  // listing each expected output as missing.
  if (!a.ok) {
    out.push_back({"failure", "failure: expected the run to succeed, got " + a.failureText, Value(),
                   failureRecord(a)});
    return out;
  }
  if (!c.expectOutputs.isNull()) {
    for (const auto& [name, value] : c.expectOutputs.asMap()) {
      const std::string at = "outputs." + base::toUtf8(name);
      // Outputs the case doesn't name are ignored. A named one is compared whole, unlike the
      // fields of expect.call: an extra field inside a record output is a difference.
      const Value* got = a.outputs.asMap().find(name);
      if (!got)
        out.push_back({at, "output " + base::toUtf8(name) + ": the program has no such output",
                       value, Value()});
      else if (!same(value, *got))
        out.push_back(
            {at,
             "output " + base::toUtf8(name) + ": expected " + shown(value) + ", got " + shown(*got),
             value, *got});
    }
  }
  return out;
}

Value updatedCase(const TestCase& c, const Actual& a) {
  base::MapBuilder expect;
  // The run decides the kind: a case that expected outputs gets a failure when the run failed, and
  // the other way round. `a.ran` is not looked at, so the caller has to know that a response came.
  if (a.ok) {
    base::MapBuilder outputs;
    // A case naming a and b, with a run that gave a and c, keeps only a. A case that named no
    // outputs, such as one that expected a failure, takes them all.
    for (const auto& [name, value] : a.outputs.asMap())
      if (c.expectOutputs.isNull() || c.expectOutputs.asMap().find(name)) outputs.set(name, value);
    expect.set("outputs", Value(outputs.build()));
  } else {
    expect.set("failure", failureRecord(a));
  }
  // When the run made no call, the call expectation drops out of the new document.
  if (!c.expectCall.isNull() && a.called) {
    // The fields the case names, with what the call carried.
    std::function<Value(const Value&, const Value&)> pick = [&](const Value& want,
                                                                const Value& got) -> Value {
      // Whatever is not a record on both sides is taken whole from the call. Wanted fields the
      // call lacks are left out, so {"q": "x", "n": 1} against {"q": "y", "k": 2} becomes {"q":
      // "y"}.
      if (!want.isMap() || !got.isMap()) return got;
      base::MapBuilder m;
      for (const auto& [key, value] : want.asMap())
        if (const Value* g = got.asMap().find(key)) m.set(key, pick(value, *g));
      return Value(m.build());
    };
    expect.set("call", pick(c.expectCall, a.callArgument));
  }
  // Starts from the document as read, so description, inputs and the other members stay as they
  // were and just expect is replaced.
  base::MapBuilder doc(c.document.asMap());
  doc.set("expect", Value(expect.build()));
  return Value(doc.build());
}

namespace {

bool scalar(const Value& v) { return !v.isMap() && !v.isList(); }

// A list or record on one line, when it is short and nests at most two
// levels.
std::optional<std::string> oneLine(const Value& v, std::size_t indent, int levels = 2) {
  // A scalar has no width limit, as it can't be broken over lines; a list or record that holds a
  // long one fails the width test below instead.
  if (scalar(v)) return base::toJson(v);
  // With two levels [[1, 2], [3]] stays on one line, but [[[1]]] reaches its innermost list with
  // none left and is spread out. One item that doesn't fit makes the whole value not fit.
  if (levels == 0) return std::nullopt;
  std::string out;
  if (v.isList()) {
    for (const Value& item : v.asList()) {
      auto one = oneLine(item, indent, levels - 1);
      if (!one) return std::nullopt;
      out += (out.empty() ? "" : ", ") + *one;
    }
    out = "[" + out + "]";
  } else {
    for (const auto& [key, value] : v.asMap()) {
      auto one = oneLine(value, indent, levels - 1);
      if (!one) return std::nullopt;
      if (!out.empty()) out += ", ";
      base::appendQuoted(out, key);
      out += ": " + *one;
    }
    out = "{" + out + "}";
  }
  // Counts the bytes of the value and its indentation, without the key in front: at indentation 4
  // a value of 76 bytes still fits.
  if (out.size() + indent > 80) return std::nullopt;
  return out;
}

// Writes `v` where the text now ends. The caller has already written the padding and key, and
// `indent` is the indentation of the line the value starts on, which its closing bracket returns
// to.
void pretty(std::string& out, const Value& v, std::size_t indent) {
  const std::string pad(indent + 2, ' ');
  // The outermost value skips the one-line form, so a short case still gets a line for each
  // member.
  if ((v.isMap() || v.isList()) && indent > 0) {
    if (auto line = oneLine(v, indent)) {
      out += *line;
      return;
    }
  }
  if (v.isMap() && !v.asMap().empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [key, value] : v.asMap()) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      base::appendQuoted(out, key);
      out += ": ";
      pretty(out, value, indent + 2);
    }
    out += "\n" + std::string(indent, ' ') + "}";
  } else if (v.isList() && !v.asList().empty()) {
    out += "[\n";
    bool first = true;
    for (const Value& item : v.asList()) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      pretty(out, item, indent + 2);
    }
    out += "\n" + std::string(indent, ' ') + "]";
  } else {
    // Scalars end here, and so do an empty outermost list or record, which would otherwise be
    // opened and closed around a blank line.
    out += base::toJson(v);
  }
}

}  // namespace

// {"inputs": {"a": 1}} comes out as three lines: the outer record is spread, and at indentation 2
// the inner one fits on its line as {"a": 1}. The text ends with a newline.
std::string prettyJson(const Value& value) {
  std::string out;
  pretty(out, value, 0);
  return out + "\n";
}

}  // namespace kestu::tools::cli
