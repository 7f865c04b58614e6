/*
 * Pins how tool-call data crosses the bridge as JSON text. Frame text goes through parseFrame into
 * a tree of tagged objects, which decode turns into runtime values; encode and encodeJSON go the
 * other way, and decodeReply runs the whole inbound path in one call. Failed checks surface as a
 * NativeToolsDiagnostic whose code separates malformed data, excessive depth, a wrong exchange and
 * a bad budget, so the refusal tests compare code and phase rather than just expecting a throw.
 * The tests share only constants and small helpers, so they can run in any order.
 */
#include "wire/wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "runtime/values.h"
#include "wire/agent_interfaces.h"

namespace kestu::wire {
namespace {

using base::List;

// Looser than parseFrame: it takes text such as -0 that a frame may not contain, so tests can
// build inputs that parseFrame itself would refuse.
Value json(std::string_view text) { return base::parseJson(text); }
std::string js(const Value& v) { return base::toJson(v); }

// Holds only code and phase; the message needs no field because refusalOf already checks that it
// equals the code.
struct Refusal {
  std::string code;
  std::string phase;
};

// Runs f and turns a thrown diagnostic into a value, or gives nullopt when f completes. Other
// exception types are not caught, so they reach the test framework and fail the test instead of
// passing as a refusal.
template <class F>
std::optional<Refusal> refusalOf(F&& f) {
  try {
    f();
  } catch (const NativeToolsDiagnostic& d) {
    // Checked here so that each refusal in these tests also proves that message and what() carry
    // nothing beyond the code.
    EXPECT_EQ(d.message(), d.code());
    EXPECT_STREQ(d.what(), d.code().c_str());
    return Refusal{d.code(), d.phase()};
  }
  return std::nullopt;
}

// The expression runs inside the lambda, so nested calls in it are covered too, and a throw from
// an inner argument counts as the refusal. ASSERT_TRUE returns from the enclosing function before
// r_ is dereferenced, which limits the macro to functions returning void. The do/while makes it
// one statement, usable as the body of an unbraced loop.
#define EXPECT_REFUSED(expr, code_, phase_)     \
  do {                                          \
    auto r_ = refusalOf([&] { (void)(expr); }); \
    ASSERT_TRUE(r_.has_value()) << #expr;       \
    EXPECT_EQ(r_->code, code_) << #expr;        \
    EXPECT_EQ(r_->phase, phase_) << #expr;      \
  } while (0)

// checkType and encode take a predicate for the unknown value, while decode takes the value to
// produce; both sides must refer to the same runtime constant or the two directions would
// disagree.
const UnknownTest isUnknown = [](const Value& v) { return runtime::isUnknown(v); };

TEST(Wire, ConstantsAndDiagnostic) {
  EXPECT_EQ(NATIVE_TOOLS_FORMAT, "kestu-native-project-tools-json-v1");
  EXPECT_EQ(NATIVE_TOOLS_IPC, "kestu-native-project-tools-ipc-v1");
  EXPECT_EQ(NATIVE_TOOLS_PROFILE, "closed-native-project-tools-macos-v1");
  EXPECT_EQ(NATIVE_TOOLS_VERSION, "0.5.57");
  // The comparison is on serialized text, so it fixes the order of the keys as well as the
  // numbers.
  EXPECT_EQ(
      js(NATIVE_TOOLS_LIMITS),
      R"({"transport":16777216,"frame":65536,"stderr":4096,"steps":100000,"output":131072,"deadline":15000,"hostTimeout":5000})");
  EXPECT_EQ(NativeToolsDiagnostic::name, "NativeToolsDiagnostic");
  // Without arguments, refuse falls back to the frame code and the broker phase, the pair most
  // checks below expect.
  EXPECT_REFUSED(refuse(), "NATIVE_BRIDGE_FRAME", "broker");
  EXPECT_REFUSED(refuse("NATIVE_TARGET_BINDING", "binding"), "NATIVE_TARGET_BINDING", "binding");
  // Copied into a vector so that one comparison covers content, order and length.
  const std::vector<std::string_view> codes(HOST_ERROR_CODES.begin(), HOST_ERROR_CODES.end());
  EXPECT_EQ(codes, (std::vector<std::string_view>{
                       "MCP_ARGUMENT", "MCP_RESULT", "MCP_IDENTITY", "AGENT_TIMEOUT", "CANCELLED",
                       "AGENT_INTENT_PENDING", "AGENT_REPLAY_MISSING", "AGENT_INTENT_CONFLICT",
                       "AGENT_JOURNAL_LIMIT", "NATIVE_BRIDGE_HOST"}));
  EXPECT_TRUE(isHostErrorCode(u"AGENT_TIMEOUT"));
  // One extra letter must fail, which rules out a prefix match; the next line tries a code that is
  // not in the list at all.
  EXPECT_FALSE(isHostErrorCode(u"AGENT_TIMEOUTS"));
  EXPECT_FALSE(isHostErrorCode(u"STEP_BUDGET"));
}

TEST(Wire, RequireObjectClosedTextCanonical) {
  EXPECT_NO_THROW(requireObject(json("{}")));
  EXPECT_REFUSED(requireObject(json("[]")), "NATIVE_BRIDGE_FRAME", "broker");
  EXPECT_REFUSED(requireObject(Value(), "NATIVE_REQUEST", "request"), "NATIVE_REQUEST", "request");
  const Value r = json(R"({"a":1,"b":2})");
  EXPECT_NO_THROW(requireClosedObject(r, {u"a", u"b"}));
  // Key order is part of the contract: the same two keys listed the other way round are refused,
  // just like a missing or an extra key.
  EXPECT_REFUSED(requireClosedObject(r, {u"b", u"a"}), "NATIVE_BRIDGE_FRAME", "broker");
  EXPECT_REFUSED(requireClosedObject(r, {u"a"}), "NATIVE_BRIDGE_FRAME", "broker");
  // Only the code is overridden here, so the phase must stay at its default.
  EXPECT_REFUSED(requireClosedObject(r, {u"a", u"b", u"c"}, "NATIVE_REQUEST"), "NATIVE_REQUEST",
                 "broker");
  EXPECT_REFUSED(requireClosedObject(json("[]"), {}), "NATIVE_BRIDGE_FRAME", "broker");
  // The two escapes form one surrogate pair, hence a single code point. The refusals below cover a
  // high surrogate at the end of the text and a pair in the wrong order, which counts as two lone
  // halves.
  EXPECT_EQ(requireWellFormedText(json(R"("\ud83d\ude00")")), u"\U0001F600");
  EXPECT_REFUSED(requireWellFormedText(json(R"("a\ud83d")")), "NATIVE_BRIDGE_FRAME", "broker");
  EXPECT_REFUSED(requireWellFormedText(json(R"("\ude00\ud83d")")), "NATIVE_BRIDGE_FRAME", "broker");
  EXPECT_REFUSED(requireWellFormedText(json("1")), "NATIVE_BRIDGE_FRAME", "broker");
  // Keys are sorted at both object levels, while array elements keep their places and the sign of
  // -0 survives.
  EXPECT_EQ(canonical(json(R"({"b":[-0,{"d":1,"c":2}],"a":null})")),
            R"({"a":null,"b":[-0,{"c":2,"d":1}]})");
}

// A frame is accepted only in the exact spelling the serializer would give it, so one value has
// one text.
TEST(ParseFrame, AcceptsOnlyTheTextForm) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {R"({"0":1,"b":2})", true},
      {"\"\xC3\xA9\"", true},
      {R"({"a":[1,2.5,"x",true,false,null,{},[]]})", true},
      {R"("\ud800")", true},
      {R"("\u001f\"\\\n")", true},
      {R"([1e+21,1e-7,0.000001,-1,123456789012345680000])", true},
      {R"({"b":2,"0":1})", false},
      {R"({"a":1,"a":1})", false},
      {R"({"a": 1})", false},
      {R"( {})", false},
      {"{}\n", false},
      {"[1.0]", false},
      {"[1e0]", false},
      {"[-0]", false},
      {"[1E+21]", false},
      {"[1e21]", false},
      {"[100e-2]", false},
      {R"("\u00e9")", false},
      {R"("\/")", false},
      {R"("\uD800")", false},
      {R"("\u001F")", false},
      {R"("\ud83d\ude00")", false},
      {"\"\x01\"", false},
      {"\"\xFF\"", false},
      {std::string(3000, '[') + std::string(3000, ']'), false},
      {R"({"a":)", false},
      {R"({})"
       "x",
       false},
      {"{}{}", false},
      {"", false},
  };
  for (const Case& c : cases) {
    if (c.accepted) {
      // Writing the parsed value back must give the input byte for byte, which is the property
      // that the refused spellings break.
      EXPECT_EQ(js(parseFrame(c.text)), c.text);
    } else {
      EXPECT_REFUSED(parseFrame(c.text), "NATIVE_BRIDGE_FRAME", "broker");
    }
  }
  // A value tree far deeper than its limit still parses as a frame, so the
  // tree check reports it as too deep rather than as malformed (a record
  // level takes three JSON levels).
  std::string deep = R"({"tag":"null"})";
  // 600 records make about 1800 JSON levels, below the 3000 nested arrays that the table above
  // expects parseFrame to refuse.
  for (int i = 0; i < 600; ++i) deep = R"({"tag":"record","entries":[["k",)" + deep + "]]}";
  // Either call could throw inside the macro; the LIMIT code proves that the frame parsed and that
  // decode raised the refusal.
  EXPECT_REFUSED(decode(parseFrame(deep), runtime::UNKNOWN), "NATIVE_BRIDGE_LIMIT", "broker");
}

// Wraps leaf in the given number of array nodes, reusing the parameter as the accumulator. With
// the outermost node at depth 0, the original leaf ends up at depth levels, so 64 and 65 land on
// either side of the limit.
Value nestArrays(int levels, Value leaf) {
  for (int i = 0; i < levels; ++i) {
    std::vector<base::Map::Entry> e;
    // tag must come before items, because decode refuses a node whose keys are in another order.
    e.emplace_back(u"tag", Value(std::u16string(u"array")));
    e.emplace_back(u"items", Value(List{leaf}));
    leaf = Value(std::make_shared<const base::Map>(std::move(e)));
  }
  return leaf;
}

TEST(ValueTrees, Numbers) {
  // bits holds the IEEE 754 double as 16 lower-case hex digits, sign and exponent first. For 1.0
  // the sign is 0, the biased exponent is 1023 (3ff) and the fraction is zero, giving
  // 3ff0000000000000.
  EXPECT_EQ(js(encodeNumber(1.0)), R"({"tag":"number","bits":"3ff0000000000000"})");
  EXPECT_EQ(js(encodeNumber(-0.0)), R"({"tag":"number","bits":"8000000000000000"})");
  EXPECT_EQ(js(encodeNumber(5e-324)), R"({"tag":"number","bits":"0000000000000001"})");
  EXPECT_REFUSED(encodeNumber(NAN), "NATIVE_BRIDGE_FRAME", "broker");
  EXPECT_REFUSED(encodeNumber(INFINITY), "NATIVE_BRIDGE_FRAME", "broker");
  EXPECT_REFUSED(encodeNumber(json("\"1\"")), "NATIVE_BRIDGE_FRAME", "broker");

  const Value& unknown = runtime::UNKNOWN;
  auto number = [&](std::string_view bits) {
    return decode(json(R"({"tag":"number","bits":")" + std::string(bits) + "\"}"), unknown);
  };
  EXPECT_EQ(number("3ff0000000000000").asNumber(), 1.0);
  EXPECT_EQ(number("c00921fb54442d18").asNumber(), -3.141592653589793);
  const double nz = number("8000000000000000").asNumber();
  // -0.0 compares equal to 0, so only signbit shows that the sign was kept.
  EXPECT_TRUE(nz == 0 && std::signbit(nz));
  // The first three patterns are infinity, negative infinity and a NaN, which have a valid shape
  // but are not finite. The rest break the shape: upper case, one digit short, one digit long, a
  // non-hex letter, and nothing.
  for (std::string_view bad :
       {"7ff0000000000000", "fff0000000000000", "7ff8000000000000", "3FF0000000000000",
        "3ff000000000000", "3ff00000000000000", "3ff000000000000g", ""})
    EXPECT_REFUSED(number(bad), "NATIVE_BRIDGE_FRAME", "broker");
  EXPECT_REFUSED(decode(json(R"({"tag":"number","bits":1})"), unknown), "NATIVE_BRIDGE_FRAME",
                 "broker");
  EXPECT_REFUSED(decode(json(R"({"bits":"3ff0000000000000","tag":"number"})"), unknown),
                 "NATIVE_BRIDGE_FRAME", "broker");
}

TEST(ValueTrees, DecodeShapes) {
  const Value& unknown = runtime::UNKNOWN;
  EXPECT_EQ(decode(json(R"({"tag":"text","value":"é"})"), unknown).asText(), u"é");
  EXPECT_TRUE(decode(json(R"({"tag":"null"})"), unknown).isNull());
  EXPECT_TRUE(decode(json(R"({"tag":"boolean","value":true})"), unknown).asBoolean());
  EXPECT_EQ(decode(json(R"({"tag":"truth","value":"no"})"), unknown).asText(), u"no");
  // The unknown truth decodes to the value passed in as the second argument, not to the text
  // "unknown".
  EXPECT_TRUE(runtime::isUnknown(decode(json(R"({"tag":"truth","value":"unknown"})"), unknown)));
  // Truth is accepted at the top and in lists outside records only.
  const Value list =
      decode(json(R"({"tag":"array","items":[{"tag":"truth","value":"yes"}]})"), unknown);
  EXPECT_EQ(list.asList()[0].asText(), u"yes");
  // Entries may arrive in any order; serializing the decoded record puts the integer-like keys 0
  // and 1 ahead of b.
  const Value rec = decode(
      json(
          R"({"tag":"record","entries":[["b",{"tag":"null"}],["1",{"tag":"array","items":[]}],["0",{"tag":"text","value":"x"}]]})"),
      unknown);
  EXPECT_EQ(js(rec), R"({"0":"x","1":[],"b":null})");

  // Covers truth values inside a record, even below an array, wrong payload types, missing,
  // surplus or reordered keys, entries that are not a pair, lone surrogates in text and in keys, a
  // repeated key, and tags in the wrong case or of the wrong type.
  const std::vector<std::string> refused = {
      R"([])",
      R"({"tag":"record","entries":[["a",{"tag":"truth","value":"yes"}]]})",
      R"({"tag":"record","entries":[["a",{"tag":"array","items":[{"tag":"truth","value":"no"}]}]]})",
      R"({"tag":"truth","value":"maybe"})",
      R"({"tag":"truth","value":true})",
      R"({"tag":"boolean","value":"true"})",
      R"({"tag":"text","value":"\ud800"})",
      R"({"tag":"text","value":1})",
      R"({"tag":"text"})",
      R"({"value":"x","tag":"text"})",
      R"({"tag":"null","value":null})",
      R"({"tag":"array","items":{}})",
      R"({"tag":"record","entries":{}})",
      R"({"tag":"record","entries":[["a"]]})",
      R"({"tag":"record","entries":[["a",{"tag":"null"},1]]})",
      R"({"tag":"record","entries":[[1,{"tag":"null"}]]})",
      R"({"tag":"record","entries":[["\udc00",{"tag":"null"}]]})",
      R"({"tag":"record","entries":[["a",{"tag":"null"}],["a",{"tag":"null"}]]})",
      R"({"tag":"record","entries":[["a",1]]})",
      R"({"tag":"Text","value":"x"})",
      R"({"tag":1})",
      R"({})",
  };
  for (const std::string& t : refused)
    EXPECT_REFUSED(decode(json(t), unknown), "NATIVE_BRIDGE_FRAME", "broker");
}

TEST(ValueTrees, DepthLimit) {
  const Value& unknown = runtime::UNKNOWN;
  const Value leaf = json(R"({"tag":"null"})");
  EXPECT_NO_THROW(decode(nestArrays(64, leaf), unknown));  // innermost at depth 64
  // One level more puts the leaf at depth 65. The code changes to LIMIT because the tree is well
  // formed and merely too deep.
  EXPECT_REFUSED(decode(nestArrays(65, leaf), unknown), "NATIVE_BRIDGE_LIMIT", "broker");
  // Record nesting counts the same way.
  Value tree = leaf;
  for (int i = 0; i < 65; ++i)
    tree = json(R"({"tag":"record","entries":[["k",)" + js(tree) + "]]}");
  EXPECT_REFUSED(decode(tree, unknown), "NATIVE_BRIDGE_LIMIT", "broker");

  Value data;  // null
  // After 64 wraps the null sits at depth 64, the last allowed; the extra list below pushes it to
  // 65, so encoding and decoding share one bound.
  for (int i = 0; i < 64; ++i) data = Value(List{data});
  EXPECT_NO_THROW(encodeJSON(data));
  EXPECT_REFUSED(encodeJSON(Value(List{data})), "NATIVE_BRIDGE_LIMIT", "broker");
}

TEST(ValueTrees, EncodeJSON) {
  // The integer-like key 0 comes out first although b was written first. -0.5 has the sign bit set
  // and a biased exponent of 1022, hence bfe followed by zeros.
  EXPECT_EQ(
      js(encodeJSON(json(R"({"b":[true,null,"x"],"0":-0.5})"))),
      R"({"tag":"record","entries":[["0",{"tag":"number","bits":"bfe0000000000000"}],)"
      R"(["b",{"tag":"array","items":[{"tag":"boolean","value":true},{"tag":"null"},{"tag":"text","value":"x"}]}]]})");
  EXPECT_REFUSED(encodeJSON(json(R"(["\ud800"])")), "NATIVE_BRIDGE_FRAME", "broker");
  // A host object has no plain-data form, so encodeJSON must refuse it even when it is nested in a
  // list.
  struct Token : base::HostObject {};
  EXPECT_REFUSED(encodeJSON(Value(List{Value(std::make_shared<Token>())})), "NATIVE_BRIDGE_FRAME",
                 "broker");
}

// Plain data survives encodeJSON, the text form of a frame and decode.
TEST(ValueTrees, RoundTrip) {
  // Includes an empty key, a control character and a record with a kind field, which must all come
  // back as ordinary data.
  for (const char* text : {R"({"b":[1,-0.5,"é",true,null,{}],"0":{"x":[[]]},"":"\u0001"})", R"([])",
                           R"("x")", R"(1e-7)", R"({"kind":"kestu-unknown"})"}) {
    const Value data = json(text);
    // Passing the encoded tree through parseFrame also proves that encodeJSON puts out text in the
    // strict frame spelling.
    const Value tree = parseFrame(js(encodeJSON(data)));
    EXPECT_EQ(js(decode(tree, runtime::UNKNOWN)), js(data)) << text;
  }
  // parseFrame refuses a bare -0, so the sign can cross only inside the bits string; signbit
  // checks that it arrives.
  const Value nz = decode(parseFrame(js(encodeJSON(Value(-0.0)))), runtime::UNKNOWN);
  EXPECT_TRUE(std::signbit(nz.asNumber()));
}

// checkType gets both the tree and the decoded value because the value alone is ambiguous: truth
// "yes" and text "yes" decode to the same text, and only the tag tells them apart.
TEST(CheckType, Table) {
  struct Case {
    const char* tree;
    std::u16string type;
    bool accepted;
  };
  const char* null = R"({"tag":"null"})";
  const char* unknownTruth = R"({"tag":"truth","value":"unknown"})";
  // Null and unknown fit a type ending in ?, and unknown also fits Truth. In Int[]? the mark
  // belongs to the list, not to its items. Int needs a whole number within the safe range, so 2^53
  // - 1 passes, 2^53 does not, and -0 counts as an Int. An empty array fits Int[] as an item of
  // Int[][]?. A name outside the known types, or an empty one, is refused.
  const std::vector<Case> cases = {
      {null, u"Int?", true},
      {unknownTruth, u"Int?", true},
      {null, u"Int", false},
      {unknownTruth, u"Int", false},
      {R"({"tag":"number","bits":"8000000000000000"})", u"Int", true},
      {R"({"tag":"number","bits":"3ff8000000000000"})", u"Int", false},  // 1.5
      {R"({"tag":"number","bits":"4340000000000000"})", u"Int", false},  // 2^53
      {R"({"tag":"number","bits":"433fffffffffffff"})", u"Int", true},   // 2^53 - 1
      {R"({"tag":"number","bits":"3ff8000000000000"})", u"Float", true},
      {R"({"tag":"text","value":"x"})", u"Float", false},
      {R"({"tag":"text","value":"x"})", u"Text", true},
      {R"({"tag":"number","bits":"3ff0000000000000"})", u"Text", false},
      {R"({"tag":"truth","value":"yes"})", u"Truth", true},
      {unknownTruth, u"Truth", true},
      {R"({"tag":"text","value":"yes"})", u"Truth", false},
      {R"({"tag":"record","entries":[]})", u"Record", true},
      {R"({"tag":"array","items":[]})", u"Record", false},
      {null, u"Record?", true},
      {R"({"tag":"array","items":[{"tag":"number","bits":"3ff0000000000000"}]})", u"Int[]", true},
      {R"({"tag":"array","items":[{"tag":"text","value":"1"}]})", u"Int[]", false},
      {R"({"tag":"array","items":[{"tag":"null"}]})", u"Int[]", false},
      {null, u"Int[]?", true},
      {unknownTruth, u"Int[]?", true},
      {null, u"Int[]", false},
      {R"({"tag":"array","items":[{"tag":"array","items":[]}]})", u"Int[][]?", true},
      {R"({"tag":"array","items":[{"tag":"truth","value":"unknown"}]})", u"Truth[]", true},
      {R"({"tag":"number","bits":"3ff0000000000000"})", u"Int[]", false},
      {R"({"tag":"record","entries":[]})", u"Point", false},
      {R"({"tag":"text","value":"x"})", u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tree) + " : " + base::toUtf8(c.type));
    const Value tree = json(c.tree);
    // Decoding happens outside the expectation, so a tree that decode refuses fails the test
    // instead of passing for a type mismatch.
    const Value value = decode(tree, runtime::UNKNOWN);
    if (c.accepted) {
      EXPECT_NO_THROW(checkType(tree, value, c.type, isUnknown));
    } else {
      EXPECT_REFUSED(checkType(tree, value, c.type, isUnknown), "NATIVE_BRIDGE_FRAME", "broker");
    }
  }
}

TEST(Encode, Table) {
  const Value& unknown = runtime::UNKNOWN;
  const std::string unknownTree = R"({"tag":"truth","value":"unknown"})";
  struct Case {
    Value value;
    std::u16string type;
    std::string tree;  // empty when refused
  };
  // The declared type picks the tag: "yes" becomes a truth node under Truth, while the text
  // "unknown" under Text? stays text and is not taken for the unknown value. Under Truth only yes,
  // no and the unknown value are accepted, so "maybe" and the boolean true are refused.
  const std::vector<Case> cases = {
      {unknown, u"Text?", unknownTree},
      {unknown, u"Int[]?", unknownTree},
      {unknown, u"Truth", unknownTree},
      {unknown, u"Truth?", unknownTree},
      {json("\"yes\""), u"Truth", R"({"tag":"truth","value":"yes"})"},
      {json("\"no\""), u"Truth?", R"({"tag":"truth","value":"no"})"},
      {json("\"maybe\""), u"Truth", ""},
      {json("true"), u"Truth", ""},
      {json("3"), u"Int", R"({"tag":"number","bits":"4008000000000000"})"},
      {json("\"unknown\""), u"Text?", R"({"tag":"text","value":"unknown"})"},
      {Value(List{json("\"yes\""), unknown}), u"Truth[]",
       R"({"tag":"array","items":[{"tag":"truth","value":"yes"},{"tag":"truth","value":"unknown"}]})"},
      {json("[[1]]"), u"Int[][]",
       R"({"tag":"array","items":[{"tag":"array","items":[{"tag":"number","bits":"3ff0000000000000"}]}]})"},
      {json(R"({"a":"x"})"), u"Record",
       R"({"tag":"record","entries":[["a",{"tag":"text","value":"x"}]]})"},
      {json("1"), u"Int[]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::toUtf8(c.type) + " -> " + c.tree);
    if (c.tree.empty()) {
      EXPECT_REFUSED(encode(c.value, c.type, isUnknown), "NATIVE_BRIDGE_FRAME", "broker");
    } else {
      EXPECT_EQ(js(encode(c.value, c.type, isUnknown)), c.tree);
    }
  }
  Value deep = json("{}");
  // The innermost empty record ends up at depth 65, one past the limit that decode and encodeJSON
  // keep.
  for (int i = 0; i < 65; ++i) deep = json(R"({"a":)" + js(deep) + "}");
  EXPECT_REFUSED(encode(deep, u"Record", isUnknown), "NATIVE_BRIDGE_LIMIT", "broker");
}

TEST(SelectBudget, DefaultsOverlayAndLimits) {
  const std::string defaults =
      R"({"maxSteps":100000,"maxAdapterCalls":1,"maxOutputBytes":131072,"deadlineMs":15000})";
  EXPECT_EQ(js(selectBudget()), defaults);
  EXPECT_EQ(js(selectBudget(json("{}"))), defaults);
  // Given fields replace the defaults, and the result keeps the fixed key order whatever order the
  // caller used.
  EXPECT_EQ(js(selectBudget(json(R"({"deadlineMs":1,"maxSteps":5,"maxAdapterCalls":1})"))),
            R"({"maxSteps":5,"maxAdapterCalls":1,"maxOutputBytes":131072,"deadlineMs":1})");
  EXPECT_EQ(js(selectBudget(json(R"({"maxOutputBytes":131072})"))), defaults);
  // The defaults are also the upper bounds: 131072 output bytes pass above, 131073 fail here. With
  // 0 and 2 both refused, maxAdapterCalls can only be 1. An explicit null is refused even though
  // leaving the argument out gives the defaults.
  for (const char* bad :
       {R"({"deadlineMs":0})", R"({"maxSteps":100001})", R"({"maxAdapterCalls":2})",
        R"({"maxAdapterCalls":0})", R"({"maxOutputBytes":131073})", R"({"deadlineMs":15001})",
        R"({"maxSteps":1.5})", R"({"maxSteps":"10"})", R"({"maxSteps":null})",
        R"({"maxAdapterCalls":"1"})", R"({"other":1})", R"([])", R"(null)"})
    EXPECT_REFUSED(selectBudget(json(bad)), "NATIVE_TARGET_BINDING", "binding");
}

TEST(ValidateMetrics, Shape) {
  for (
      const char* good : {
          R"({"inputTokens":0,"outputTokens":0,"reasoningTokens":null,"usageComplete":true,"runAdapterCalls":0})",
          R"({"inputTokens":12,"outputTokens":3,"reasoningTokens":9007199254740991,"usageComplete":false,"runAdapterCalls":1})",
      }) {
    const Value v = json(good);
    // Comparing pointers shows that the checked value comes back sharing the same map, not
    // rebuilt.
    EXPECT_EQ(validateMetrics(v).mapPtr(), v.mapPtr());
  }
  // The entries break one rule apiece: at most one adapter call, fixed key order, non-negative
  // whole counts up to 2^53 - 1, a real boolean for usageComplete, and no missing or surplus key.
  for (
      const char* bad : {
          R"({"inputTokens":0,"outputTokens":0,"reasoningTokens":null,"usageComplete":true,"runAdapterCalls":2})",
          R"({"outputTokens":0,"inputTokens":0,"reasoningTokens":null,"usageComplete":true,"runAdapterCalls":0})",
          R"({"inputTokens":-1,"outputTokens":0,"reasoningTokens":null,"usageComplete":true,"runAdapterCalls":0})",
          R"({"inputTokens":0.5,"outputTokens":0,"reasoningTokens":null,"usageComplete":true,"runAdapterCalls":0})",
          R"({"inputTokens":0,"outputTokens":9007199254740992,"reasoningTokens":null,"usageComplete":true,"runAdapterCalls":0})",
          R"({"inputTokens":0,"outputTokens":0,"reasoningTokens":-1,"usageComplete":true,"runAdapterCalls":0})",
          R"({"inputTokens":0,"outputTokens":0,"reasoningTokens":null,"usageComplete":1,"runAdapterCalls":0})",
          R"({"inputTokens":0,"outputTokens":0,"reasoningTokens":null,"usageComplete":true})",
          R"({"inputTokens":0,"outputTokens":0,"reasoningTokens":null,"usageComplete":true,"runAdapterCalls":0,"x":0})",
      })
    EXPECT_REFUSED(validateMetrics(json(bad)), "NATIVE_BRIDGE_FRAME", "broker");
}

TEST(AgentInterfaces, Table) {
  // js keeps the table's own order, so moving an entry fails this test even when its contents are
  // unchanged.
  EXPECT_EQ(
      js(AGENT_INTERFACES),
      R"({"models.list":{"params":[],"result":"Record[]","effects":[]},)"
      R"("skills.list":{"params":[],"result":"Record[]","effects":[]},)"
      R"("skills.get":{"params":["Text"],"result":"Record","effects":[]},)"
      R"("tools.list":{"params":[],"result":"Record[]","effects":[]},)"
      R"("tools.call":{"params":["Record"],"result":"Record","effects":["tool.call"]},)"
      R"("llm.complete":{"params":["Record"],"result":"Record","effects":["model.call"]},)"
      R"("agents.list":{"params":[],"result":"Record[]","effects":[]},)"
      R"("agents.ask":{"params":["Record"],"result":"Record","effects":["agent.call"]},)"
      R"("context.select":{"params":["Record","Text[]"],"result":"Record","effects":[]},)"
      R"("context.text":{"params":["Record"],"result":"Text","effects":[]},)"
      R"("context.delta":{"params":["Record","Record"],"result":"Record","effects":[]},)"
      R"("context.apply":{"params":["Record","Record"],"result":"Record","effects":[]},)"
      R"("context.pack":{"params":["Record"],"result":"Record","effects":[]},)"
      R"("context.unpack":{"params":["Record"],"result":"Record","effects":[]},)"
      R"("context.summary":{"params":["Record","Text"],"result":"Record","effects":[]},)"
      R"("memory.inspect":{"params":[],"result":"Record","effects":["memory.read"]},)"
      R"("memory.get":{"params":["Text"],"result":"Record","effects":["memory.read"]},)"
      R"("memory.append":{"params":["Record"],"result":"Record","effects":["memory.write"]},)"
      R"("memory.select":{"params":["Record"],"result":"Record","effects":["memory.read"]}})");
  EXPECT_EQ(AGENT_INTERFACES.asMap().size(), 19u);
  // The order-independent text matches a table built in another order.
  base::MapBuilder reordered;
  const auto& entries = AGENT_INTERFACES.asMap().entries();
  // Inserting in reverse gives the same entries in another order; the texts match only because
  // canonical sorts the keys.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) reordered.set(it->first, it->second);
  EXPECT_EQ(canonical(Value(reordered.build())), canonical(AGENT_INTERFACES));
  // With no third argument the effects list is empty, yet it is still written out.
  EXPECT_EQ(js(signature({u"Text"}, u"Record")),
            R"({"params":["Text"],"result":"Record","effects":[]})");
}

// One call from the frame's text to the reply: each form decoded, and the
// first failed check deciding the code when several fail.
TEST(DecodeReply, FormsAndTheOrderOfChecks) {
  // Stops right after the kind key, so each use supplies the kind's value, the remaining fields
  // and the closing brace.
  const std::string head = R"({"format":"kestu-native-project-tools-ipc-v1","sequence":1,"kind":)";
  const std::string tree = R"({"tag":"record","entries":[["t",{"tag":"text","value":"x"}]]})";
  const std::string usage = R"({"inputTokens":0,"outputTokens":0,"reasoningTokens":0})";

  const ToolReply plain =
      decodeReply(head + R"("tool.result","returnForm":"plain-value","value":)" + tree + "}", 1,
                  runtime::UNKNOWN);
  EXPECT_EQ(plain.kind, ToolReply::Kind::Plain);
  EXPECT_EQ(plain.value.asMap().find(u"t")->asText(), u"x");

  const ToolReply envelope =
      decodeReply(head + R"("tool.result","returnForm":"reported-envelope","value":)" + tree +
                      R"(,"usage":)" + usage + "}",
                  1, runtime::UNKNOWN);
  EXPECT_EQ(envelope.kind, ToolReply::Kind::Envelope);
  // The usage object is returned with its fields in the order they were sent.
  EXPECT_EQ(js(envelope.usage), usage);
  EXPECT_TRUE(envelope.value.isMap());

  const ToolReply error =
      decodeReply(head + R"("tool.error","error":{"code":"CANCELLED"}})", 1, runtime::UNKNOWN);
  EXPECT_EQ(error.kind, ToolReply::Kind::HostError);
  EXPECT_EQ(error.errorCode, "CANCELLED");

  struct Case {
    std::string text;
    int sequence;
    const char* code;
  };
  // A non-object frame or a foreign format counts as another exchange, not as a malformed frame.
  // Later checks give the frame code: the space before "tool.error" breaks the strict spelling,
  // TIMEOUT is not a listed host code, a plain value must be a record and not null, and an
  // envelope reporting one input token is refused where all zeros passed above.
  const Case refused[] = {
      // Another exchange's number outranks an unknown kind.
      {head + R"("tool.nothing"})", 2, "NATIVE_BRIDGE_SEQUENCE"},
      {"[1]", 1, "NATIVE_BRIDGE_SEQUENCE"},
      {R"({"format":"x","sequence":1})", 1, "NATIVE_BRIDGE_SEQUENCE"},
      {head + R"( "tool.error","error":{"code":"CANCELLED"}})", 1, "NATIVE_BRIDGE_FRAME"},
      {head + R"("tool.error","error":{"code":"TIMEOUT"}})", 1, "NATIVE_BRIDGE_FRAME"},
      {head + R"("tool.result","returnForm":"plain-value","value":{"tag":"null"}})", 1,
       "NATIVE_BRIDGE_FRAME"},
      {head + R"("tool.result","returnForm":"reported-envelope","value":)" + tree +
           R"(,"usage":{"inputTokens":1,"outputTokens":0,"reasoningTokens":0}})",
       1, "NATIVE_BRIDGE_FRAME"},
  };
  for (const Case& c : refused)
    EXPECT_REFUSED(decodeReply(c.text, c.sequence, runtime::UNKNOWN), c.code, "broker");
}

}  // namespace
}  // namespace kestu::wire
