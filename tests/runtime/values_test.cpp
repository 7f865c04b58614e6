/*
 * Checks how runtime values are admitted, copied, measured, serialised and hashed. Most inputs are
 * written as JSON text and parsed, then passed to the function under test, and the result is
 * compared as JSON text or as a diagnostic's code and message. Numbers that JSON cannot express,
 * lone surrogates and host objects are built directly. Limits are tested on both sides, with the
 * largest accepted input next to the smallest refused one.
 */
#include "runtime/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "runtime/runtime.h"

namespace kestu::runtime {
namespace {

using base::List;
using base::MapBuilder;

Value num(double d) { return Value(d); }
Value txt(std::u16string s) { return Value(std::move(s)); }
Value lst(List items) { return Value(std::move(items)); }
Value json(std::string_view text) { return base::parseJson(text); }

struct Failure {
  std::string code;
  std::string message;
};

// Runs f and returns the diagnostic it raised, if any.
template <class F>
std::optional<Failure> failureOf(F&& f) {
  // Only RuntimeDiagnostic is caught; another exception leaves this function and fails the test,
  // so it cannot be mistaken for an expected failure.
  try {
    f();
  } catch (const RuntimeDiagnostic& d) {
    return Failure{d.code(), d.message()};
  }
  return std::nullopt;
}

// The assertion comes before the dereferences because ASSERT_TRUE returns from the enclosing
// function when no diagnostic was raised. For the same reason the macro can be used only in
// functions returning void. The loop wrapper makes it a single statement.
#define EXPECT_FAILS(expr, code_, message_)           \
  do {                                                \
    auto failure_ = failureOf([&] { (void)(expr); }); \
    ASSERT_TRUE(failure_.has_value()) << #expr;       \
    EXPECT_EQ(failure_->code, code_) << #expr;        \
    EXPECT_EQ(failure_->message, message_) << #expr;  \
  } while (0)

// Each pass puts the value so far into a new one-element list: two levels around 1 give [[1]], and
// zero levels return the leaf itself.
Value nestLists(int levels, Value leaf) {
  for (int i = 0; i < levels; ++i) leaf = lst(List{leaf});
  return leaf;
}

Value record(std::u16string key, Value v) {
  MapBuilder b;
  b.set(std::move(key), std::move(v));
  return Value(b.build());
}

TEST(Unknown, MarkerAndForms) {
  EXPECT_EQ(base::toJson(UNKNOWN), R"({"kind":"kestu-unknown"})");
  // The size is that of the JSON text: 6 bytes for the quoted key, 15 for the quoted text, and 3
  // for the braces and the colon.
  EXPECT_EQ(byteSize(UNKNOWN), 24u);
  EXPECT_EQ(canonical(UNKNOWN), R"({"kind":"kestu-unknown"})");
  EXPECT_TRUE(isUnknown(UNKNOWN));
  EXPECT_TRUE(isUnknown(unknown()));
  const Value lookalike = json(R"({"kind":"kestu-unknown"})");
  // A parsed map with the same JSON text is not the marker itself. unknownMarker is the wider
  // test: it also takes null and a map holding exactly this one field, and one extra key is enough
  // to refuse it.
  EXPECT_FALSE(isUnknown(lookalike));
  EXPECT_TRUE(unknownMarker(lookalike));
  EXPECT_TRUE(unknownMarker(Value()));
  EXPECT_FALSE(unknownMarker(json(R"({"kind":"kestu-unknown","x":1})")));
  EXPECT_FALSE(unknownMarker(json(R"({"kind":"other"})")));
  EXPECT_FALSE(unknownMarker(txt(u"unknown")));
  EXPECT_FALSE(unknownMarker(json(R"(["kestu-unknown"])")));
}

// Admission at a type: the result's JSON text, or "unknown" for UNKNOWN.
TEST(Normalize, Table) {
  struct Case {
    const char* input;
    std::u16string type;
    // A null pointer here selects the failure branch of the loop, where code and message are
    // compared.
    const char* result;  // JSON text form, "UNKNOWN", or null when it fails
    const char* code;
    const char* message;
  };
  const char* intMsg = "Int требует безопасное целое число.";
  const char* truthMsg = "Truth требует yes, no или unknown; числа и Boolean не преобразуются.";
  const char* floatMsg = "Float требует конечное число.";
  const char* recordMsg = "Record требует JSON-объект.";
  // Null becomes UNKNOWN at an optional type and at Truth, even without the question mark. The
  // text "unknown" does so only at Truth and stays plain text at Text?. A marker-shaped map turns
  // into UNKNOWN at Record? but remains an ordinary record at Record. List elements follow the
  // element type's rules, so a null inside Truth[] is converted while one inside Int[] fails.
  const std::vector<Case> cases = {
      {"null", u"Int?", "UNKNOWN", nullptr, nullptr},
      {"null", u"Truth", "UNKNOWN", nullptr, nullptr},
      {"\"unknown\"", u"Truth", "UNKNOWN", nullptr, nullptr},
      {"{\"kind\":\"kestu-unknown\"}", u"Truth", "UNKNOWN", nullptr, nullptr},
      {"\"unknown\"", u"Text?", "\"unknown\"", nullptr, nullptr},
      {"\"yes\"", u"Truth", "\"yes\"", nullptr, nullptr},
      {"\"no\"", u"Truth?", "\"no\"", nullptr, nullptr},
      {"null", u"Int", nullptr, "VALUE_TYPE", intMsg},
      {"true", u"Truth", nullptr, "VALUE_TYPE", truthMsg},
      {"1", u"Truth", nullptr, "VALUE_TYPE", truthMsg},
      {"\"Yes\"", u"Truth", nullptr, "VALUE_TYPE", truthMsg},
      {"9007199254740991", u"Int", "9007199254740991", nullptr, nullptr},
      {"-9007199254740991", u"Int", "-9007199254740991", nullptr, nullptr},
      {"9007199254740992", u"Int", nullptr, "VALUE_TYPE", intMsg},
      {"1.5", u"Int", nullptr, "VALUE_TYPE", intMsg},
      {"\"1\"", u"Int", nullptr, "VALUE_TYPE", intMsg},
      {"1.5", u"Float", "1.5", nullptr, nullptr},
      {"\"1.5\"", u"Float", nullptr, "VALUE_TYPE", floatMsg},
      {"\"x\"", u"Text", "\"x\"", nullptr, nullptr},
      {"1", u"Text", nullptr, "TEXT_LIMIT", "Строка имеет неверный тип или превышает лимит UTF-8."},
      {"[1,2]", u"Int[]", "[1,2]", nullptr, nullptr},
      {"null", u"Int[]?", "UNKNOWN", nullptr, nullptr},
      {"null", u"Int[]", nullptr, "ARRAY_SCHEMA", "Ожидается плотный массив в пределах лимита."},
      {"[null,\"yes\",\"unknown\"]", u"Truth[]",
       "[{\"kind\":\"kestu-unknown\"},\"yes\",{\"kind\":\"kestu-unknown\"}]", nullptr, nullptr},
      {"[1,null]", u"Int[]", nullptr, "VALUE_TYPE", intMsg},
      {"{\"kind\":\"kestu-unknown\"}", u"Record?", "UNKNOWN", nullptr, nullptr},
      {"{\"kind\":\"kestu-unknown\"}", u"Record", "{\"kind\":\"kestu-unknown\"}", nullptr, nullptr},
      {"[]", u"Record", nullptr, "VALUE_TYPE", recordMsg},
      {"\"{}\"", u"Record", nullptr, "VALUE_TYPE", recordMsg},
      {"1", u"Unknown", nullptr, "VALUE_TYPE", "Неподдерживаемый тип Unknown."},
      {"1", u"Point?", nullptr, "VALUE_TYPE", "Неподдерживаемый тип Point?."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " at " + base::toUtf8(c.type));
    const Value input = json(c.input);
    if (c.result) {
      const Value out = normalize(input, c.type);
      // The JSON text cannot tell UNKNOWN from a record of the same shape, so the marker is tested
      // with isUnknown, and the other branch first makes sure that the result is not the marker.
      if (std::string(c.result) == "UNKNOWN") {
        EXPECT_TRUE(isUnknown(out));
      } else {
        EXPECT_FALSE(isUnknown(out));
        EXPECT_EQ(base::toJson(out), c.result);
      }
    } else {
      EXPECT_FAILS(normalize(input, c.type), c.code, c.message);
    }
  }
}

TEST(Normalize, NegativeZeroAndFreshCopies) {
  const Value nz = num(-0.0);
  const Value asInt = normalize(nz, u"Int");
  // Negative zero compares equal to zero, so the sign bit has to be read. Int drops the sign and
  // Float keeps it.
  EXPECT_FALSE(std::signbit(asInt.asNumber()));
  const Value asFloat = normalize(nz, u"Float");
  EXPECT_TRUE(std::signbit(asFloat.asNumber()));
  // The canonical form keeps the sign that the ordinary JSON text loses, so the two forms are not
  // interchangeable.
  EXPECT_EQ(canonical(asFloat), "-0");
  EXPECT_EQ(base::toJson(asFloat), "0");
  EXPECT_FAILS(normalize(num(INFINITY), u"Float"), "VALUE_TYPE", "Float требует конечное число.");
  EXPECT_FAILS(normalize(num(NAN), u"Int"), "VALUE_TYPE", "Int требует безопасное целое число.");
  // Admission builds new lists and maps.
  const Value list = json("[1,2]");
  EXPECT_NE(normalize(list, u"Int[]").listPtr(), list.listPtr());
  const Value rec = json(R"({"a":{"b":[1]}})");
  const Value copy = normalize(rec, u"Record");
  EXPECT_NE(copy.mapPtr(), rec.mapPtr());
  // The nested map is a new object as well: the copy is deep and shares no map with its input at
  // either level.
  EXPECT_NE(copy.asMap().find(u"a")->mapPtr(), rec.asMap().find(u"a")->mapPtr());
  EXPECT_EQ(base::toJson(copy), base::toJson(rec));
}

TEST(Checks, DenseBoundedTextDataKeys) {
  // 4096 elements is the default bound, and null elements are allowed. A bound can also be passed
  // in, and zero then admits just the empty list.
  List items(4096, Value());
  EXPECT_NO_THROW(dense(lst(items)));
  items.push_back(Value());
  EXPECT_FAILS(dense(lst(items)), "ARRAY_SCHEMA", "Ожидается плотный массив в пределах лимита.");
  EXPECT_NO_THROW(dense(lst(List{}), 0));
  EXPECT_FAILS(dense(lst(List{Value()}), 0), "ARRAY_SCHEMA",
               "Ожидается плотный массив в пределах лимита.");
  EXPECT_FAILS(dense(json("{}")), "ARRAY_SCHEMA", "Ожидается плотный массив в пределах лимита.");

  const char* textMsg = "Строка имеет неверный тип или превышает лимит UTF-8.";
  EXPECT_NO_THROW(boundedText(txt(std::u16string(65536, u'a'))));
  EXPECT_FAILS(boundedText(txt(std::u16string(65537, u'a'))), "TEXT_LIMIT", textMsg);
  // The limit is in bytes, not characters: the euro sign takes 3 bytes, so 21846 of them are too
  // many, while 21845 make 65535 and fit.
  EXPECT_FAILS(boundedText(txt(std::u16string(21846, u'\u20ac'))), "TEXT_LIMIT",
               textMsg);  // 65538 bytes
  EXPECT_NO_THROW(boundedText(txt(std::u16string(21845, u'\u20ac'))));
  const Value lone = txt(std::u16string{char16_t(0xD800)});
  // A lone surrogate counts as 3 bytes, so it fits a limit of 3 and fails at 2.
  EXPECT_NO_THROW(boundedText(lone, 3));
  EXPECT_FAILS(boundedText(lone, 2), "TEXT_LIMIT", textMsg);
  EXPECT_FAILS(boundedText(num(1)), "TEXT_LIMIT", textMsg);

  // "0" comes first although it was written second: the map puts an integer-like key ahead of a
  // name, so entry order is not always insertion order.
  EXPECT_EQ(dataKeys(json(R"({"b":1,"0":2})")).entries()[0].first, u"0");
  EXPECT_FAILS(dataKeys(json("[]")), "VALUE_SCHEMA", "Ожидается объект данных.");
  // The second argument replaces the diagnostic's code and leaves its message as it is.
  EXPECT_FAILS(dataKeys(Value(), "BUDGET_SCHEMA"), "BUDGET_SCHEMA", "Ожидается объект данных.");
  EXPECT_TRUE(ownObject(json("{}")));
  EXPECT_FALSE(ownObject(json("[]")));
}

TEST(JsonCopy, DepthLimit) {
  // The root map is depth 0, its member depth 1; 23 more lists reach 24.
  EXPECT_NO_THROW(jsonCopy(record(u"a", nestLists(23, lst(List{})))));
  EXPECT_NO_THROW(jsonCopy(record(u"a", nestLists(23, json("{}")))));
  EXPECT_NO_THROW(jsonCopy(record(u"a", nestLists(23, num(1)))));
  // The innermost list sits at depth 24 and its number at 25, so it fails, while the empty list,
  // the empty map and the bare number at depth 24 above all pass.
  EXPECT_FAILS(jsonCopy(record(u"a", nestLists(23, lst(List{num(1)})))), "RECORD_LIMIT",
               "Превышена глубина Record.");
  EXPECT_FAILS(jsonCopy(record(u"a", nestLists(24, json("{}")))), "RECORD_LIMIT",
               "Превышена глубина Record.");
}

TEST(JsonCopy, MemberLimits) {
  // The root's one key plus 4095 list elements make 4096 members.
  EXPECT_NO_THROW(jsonCopy(record(u"a", lst(List(4095, Value())))));
  // One key and 4096 elements make 4097 members. The message names the kind of container in which
  // the limit was crossed, elements for a list and fields for a map.
  EXPECT_FAILS(jsonCopy(record(u"a", lst(List(4096, Value())))), "RECORD_LIMIT",
               "Record содержит слишком много элементов.");
  MapBuilder wide;
  for (int i = 0; i < 4096; ++i) wide.set("k" + std::to_string(i), Value());
  const Value wideMap(wide.build());
  EXPECT_NO_THROW(jsonCopy(wideMap));
  // The same map passed on its own with 4096 members; the key of the outer record is the one too
  // many.
  EXPECT_FAILS(jsonCopy(record(u"a", wideMap)), "RECORD_LIMIT",
               "Record содержит слишком много полей.");
  // Members are summed over the whole tree.
  EXPECT_NO_THROW(jsonCopy(record(u"x", lst(List(2047, lst(List{Value()}))))));  // 1 + 2047 + 2047
  // 1 + 2048 + 2048 gives 4097, although no single list comes near the limit.
  EXPECT_FAILS(jsonCopy(record(u"x", lst(List(2048, lst(List{Value()}))))), "RECORD_LIMIT",
               "Record содержит слишком много элементов.");
}

TEST(JsonCopy, ByteLimitAndScalars) {
  // Bytes count scalars and quoted keys, not punctuation: the key "k" is 3
  // bytes, each text of n code units n + 2.
  auto build = [](std::size_t firstLength) {
    List texts;
    texts.push_back(txt(std::u16string(firstLength, u'a')));
    // Each of these 15 texts counts 65536 bytes with its quotes. The text limit leaves the quotes
    // out, so the texts pass it and the total size decides.
    for (int i = 1; i < 16; ++i) texts.push_back(txt(std::u16string(65534, u'a')));
    return record(u"k", lst(std::move(texts)));
  };
  // The sum for a first text of 65531 units, which counts 65533 with its quotes. It meets the
  // limit exactly, so one more letter fails.
  EXPECT_EQ(3 + 65533 + 15 * 65536, 1048576);
  EXPECT_NO_THROW(jsonCopy(build(65531)));
  EXPECT_FAILS(jsonCopy(build(65532)), "RECORD_LIMIT", "Превышен размер Record.");

  EXPECT_FAILS(jsonCopy(record(u"a", num(INFINITY))), "VALUE_TYPE",
               "JSON-число должно быть конечным.");
  EXPECT_FAILS(jsonCopy(record(u"a", txt(std::u16string(65537, u'a')))), "TEXT_LIMIT",
               "Строка имеет неверный тип или превышает лимит UTF-8.");
  // Keys obey the same limit as text values.
  EXPECT_FAILS(jsonCopy(record(std::u16string(65537, u'a'), Value())), "TEXT_LIMIT",
               "Строка имеет неверный тип или превышает лимит UTF-8.");
  // An operation is no data at all; another host object is an object of the
  // wrong kind.
  struct Operation : AdapterFunction {
    base::Future<AdapterReply> invoke(const base::ListPtr&, const AdapterCallContext&) override {
      return {};
    }
  };
  EXPECT_FAILS(jsonCopy(record(u"a", Value(std::make_shared<Operation>()))), "VALUE_TYPE",
               "Record должен содержать конечные JSON-данные без циклов.");
  struct Token : base::HostObject {};
  EXPECT_FAILS(jsonCopy(record(u"a", Value(std::make_shared<Token>()))), "VALUE_SCHEMA",
               "Ожидается объект данных.");
  // At the root, normalize refuses a host object with its own message, unlike the nested one that
  // jsonCopy reports just above.
  EXPECT_FAILS(normalize(Value(std::make_shared<Token>()), u"Record"), "VALUE_TYPE",
               "Record требует JSON-объект.");
  const Value nz = jsonCopy(record(u"a", num(-0.0)));
  EXPECT_TRUE(std::signbit(nz.asMap().find(u"a")->asNumber()));
}

TEST(Canonical, OrderAndSize) {
  const Value v = json(R"({"b":1,"a":[-0,"é"],"10":2,"9":{"y":null,"x":true}})");
  // Keys are sorted as text at both levels, so "10" comes before "9", where numeric order would
  // put it after. Negative zero keeps its sign.
  EXPECT_EQ(canonical(v), R"({"10":2,"9":{"x":true,"y":null},"a":[-0,"é"],"b":1})");
  EXPECT_EQ(canonicalText(v), base::fromUtf8(canonical(v)));
  // byteSize follows the ordinary JSON text, not the canonical one. For this value they differ by
  // a byte, since -0 is written there as 0.
  EXPECT_EQ(byteSize(v), base::toJson(v).size());
  // A lone surrogate is written as a six-character escape, which makes 8 bytes with the quotes,
  // whereas the bounded text check counts it as 3.
  EXPECT_EQ(byteSize(txt(std::u16string{char16_t(0xD800)})), 8u);  // "\ud800"
}

// Turns the loop until the hash is ready and returns it. Other pending work on the shared loop may
// run meanwhile.
std::u16string awaitHash(const Value& v) {
  auto f = hash(v);
  EXPECT_FALSE(f.settled());  // completes on a later turn
  base::loop().runUntil([&] { return f.settled(); });
  return f.get();
}

TEST(Hash, VersionHash) {
  // Both spellings of this record must give one hash, so neither key order nor nesting a list
  // beside a number may affect it. Changing the canonical form would break these fixed values.
  EXPECT_EQ(awaitHash(json(R"({"b":[true,null,"x"],"a":1})")),
            u"af3f60ed5a2b12e8e88e250c7a594e354a45972d53ca1b5842e120946a64bfda");
  EXPECT_EQ(awaitHash(json(R"({"a":1,"b":[true,null,"x"]})")),
            u"af3f60ed5a2b12e8e88e250c7a594e354a45972d53ca1b5842e120946a64bfda");
  EXPECT_EQ(awaitHash(num(-0.0)),
            u"2b21f3e138795c5863b17e64ae366c4f7ccd5bdc3c50098c909d5b62dbcbbb88");
  EXPECT_EQ(awaitHash(UNKNOWN),
            u"32c1a0af44163e5594b145222313fcc9fc72bc95bcce236851f5327a4f6f4e90");
  // The declared type plays no part in the hash: the number 1 admitted as Int and as Float gives
  // the same result.
  EXPECT_EQ(awaitHash(normalize(num(1), u"Int")), awaitHash(normalize(num(1.0), u"Float")));
}

TEST(Typed, FreshIdentity) {
  const Value v = num(1);
  const Typed a = ev(v, u"Int");
  const Typed b = ev(v, u"Int");
  // The same value and type still produce two distinct objects, so comparing the pointers tells
  // separate evaluations apart.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->type, u"Int");
  EXPECT_EQ(a->value.asNumber(), 1.0);
  // Only the trailing question mark is removed; the list brackets stay, and a type without the
  // mark is returned as it is.
  EXPECT_EQ(baseType(u"Int[]?"), u"Int[]");
  EXPECT_EQ(baseType(u"Int"), u"Int");
}

}  // namespace
}  // namespace kestu::runtime
