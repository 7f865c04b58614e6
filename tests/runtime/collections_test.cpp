/*
 * Exercises the record and canonical-byte helpers by comparing three things: the result, the
 * failure code with its message, and the steps charged to a run. Small builders make values of an
 * exact depth, member count or text size, so that limits are met from both sides: the largest
 * input that passes and the next one that fails. Each RunContext starts its own step count, which
 * is why cases build a fresh one before checking steps. A zero count after a failure shows that
 * the limit was tested before work was charged.
 */
#include "runtime/collections.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "ops_fixture.h"

namespace kestu::runtime {
namespace {

using namespace testing;
using base::Value;

// Wraps leaf in one-element lists, so the leaf ends up depth levels down and the value has exactly
// depth members: nested(2, 1) is [[1]].
Value nested(std::size_t depth, Value leaf) {
  Value v = std::move(leaf);
  for (std::size_t i = 0; i < depth; ++i) v = list({v});
  return v;
}

// A flat list of n ones; it adds n members and a single level of depth, which keeps member limits
// apart from depth limits.
Value numbers(std::size_t n) {
  base::List l(n, num(1));
  return Value(std::move(l));
}

TEST(RecordWork, Members) {
  EXPECT_EQ(recordWork(num(1)), 0u);
  EXPECT_EQ(recordWork(map({{"a", num(1)}, {"b", txt("x")}, {"c", Value()}})), 3u);
  // Members count at every level: the one field, two list elements and one field in each inner map
  // make 1 + 2 + 2 = 5.
  EXPECT_EQ(recordWork(map({{"a", list({map({{"x", num(1)}}), map({{"y", num(2)}})})}})), 5u);
  // The unknown marker counts as a plain map with one member, with no special treatment.
  EXPECT_EQ(recordWork(UNKNOWN), 1u);
}

TEST(RecordWork, Limits) {
  EXPECT_EQ(recordWork(nested(24, num(1))), 24u);  // a scalar at depth 24
  EXPECT_EQ(failureOf([] { recordWork(nested(25, num(1))); }),
            Failure("RECORD_LIMIT", "Record depth limit"));
  // The inner lists are members as well: 2 + 2048 + 2046 = 4096 passes, and one more number makes
  // 4097.
  EXPECT_EQ(recordWork(list({numbers(2048), numbers(2046)})), 4096u);
  EXPECT_EQ(failureOf([] {
              recordWork(list({numbers(2048), numbers(2047)}));
            }),
            Failure("RECORD_LIMIT", "Record member limit"));
}

using Family = void (*)(const Value&, CanonicalByteState&, EvaluationContext&);

TEST(CanonicalBytes, CountsTheCanonicalText) {
  const Value values[] = {
      list({num(1), txt("a")}),
      map({{"b", num(-0.0)},
           {"a", list({Value(true), Value(false), Value()})},
           {"10", txt("\x01\"")}}),
      UNKNOWN,
      num(1e21),
      num(0.1),
      txt("\xF0\x9F\x98\x80 caf\xC3\xA9"),
      map({}),
      list({}),
  };
  // The four families share a signature and must count alike; only their failure codes differ, as
  // the next test shows.
  for (Family family :
       {appendCanonicalBytes, concatCanonicalBytes, filterCanonicalBytes, sortByCanonicalBytes}) {
    for (const Value& v : values) {
      RunContext run;
      CanonicalByteState state;
      // A nonzero start proves that a call adds to the running total and does not overwrite it.
      state.bytes = 5;
      family(v, state, run.ctx);
      EXPECT_EQ(state.bytes, 5 + canonical(v).size()) << canonical(v);
    }
  }
  // As the list kinds use it: 2 for the brackets, 1 per comma.
  RunContext run;
  CanonicalByteState state;
  state.bytes = 2;
  appendCanonicalBytes(num(1), state, run.ctx);
  state.bytes += 1;
  appendCanonicalBytes(txt("a"), state, run.ctx);
  // The separators are the caller's to add: 2 for the brackets, 1 for the number, 1 for the comma
  // and 3 for the quoted letter give 7.
  EXPECT_EQ(state.bytes, 7u);
}

TEST(CanonicalBytes, FailsAtTheFirstAdditionPastTheLimit) {
  struct Case {
    Family family;
    Failure failure;
  };
  const Case cases[] = {
      {appendCanonicalBytes,
       {"APPEND_RESULT_BYTES", "Полный результат append превышает лимит UTF-8."}},
      {concatCanonicalBytes,
       {"CONCAT_RESULT_BYTES", "Полный результат concat превышает лимит UTF-8."}},
      {filterCanonicalBytes,
       {"FILTER_RESULT_BYTES", "Полный результат filter превышает лимит UTF-8."}},
      {sortByCanonicalBytes,
       {"SORT_RESULT_BYTES", "Полный результат sortBy превышает лимит UTF-8."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.first);
    RunContext run;
    CanonicalByteState state;
    state.bytes = 1048576 - 3;  // room for "[1" and no more
    EXPECT_EQ(failureOf([&] { c.family(list({num(1), num(2)}), state, run.ctx); }), c.failure);
    // The text [1,2] needs 5 bytes with 3 left. Two brackets, the digit and the comma make 4, so
    // the counter stays one past the limit: the addition that fails is not taken back.
    EXPECT_EQ(state.bytes, 1048576u + 1);  // stopped at the comma, mid-element
    CanonicalByteState exact;
    // With exactly 5 bytes left the same list fits, so a total equal to the limit is still
    // allowed.
    exact.bytes = 1048576 - 5;
    c.family(list({num(1), num(2)}), exact, run.ctx);
    EXPECT_EQ(exact.bytes, 1048576u);
  }
}

std::vector<std::u16string> textsOf(const Value& v) {
  std::vector<std::u16string> out;
  for (const Value& t : v.asList()) out.push_back(t.asText());
  return out;
}

TEST(RecordKeys, SortsByCodeUnitsAndCharges) {
  {
    RunContext run;
    Value keys =
        recordKeys(map({{"b", num(1)}, {"a", num(1)}, {"10", num(1)}, {"9", num(1)}}), run.ctx);
    // The order is textual, not numeric: "10" precedes "9" because its first unit is smaller.
    EXPECT_EQ(textsOf(keys), (std::vector<std::u16string>{u"10", u"9", u"a", u"b"}));
    // Record key order is 9, 10, b, a. Four key steps; width 1 compares
    // 9|10 (1 + 1) and b|a (1 + 1); width 2 compares 10|a, 9|a (1 + 1 each).
    EXPECT_EQ(run.steps(), 4 + 2 + 2 + 2 + 2);
  }
  {
    RunContext run;
    EXPECT_TRUE(recordKeys(map({}), run.ctx).asList().empty());
    EXPECT_EQ(run.steps(), 0);
  }
  {
    RunContext run;
    Value keys = recordKeys(map({{"abc", num(1)}, {"ab", num(1)}, {"Z", num(1)}}), run.ctx);
    // Upper case sorts before lower case by code unit, and a key that is a prefix of another comes
    // first.
    EXPECT_EQ(textsOf(keys), (std::vector<std::u16string>{u"Z", u"ab", u"abc"}));
  }
}

TEST(RecordKeys, Limits) {
  base::MapBuilder b;
  for (int i = 0; i < 4097; ++i) b.set("k" + std::to_string(i), num(1));
  Value big(b.build());
  RunContext run;
  EXPECT_EQ(failureOf([&] { recordKeys(big, run.ctx); }),
            Failure("RECORD_LIMIT", "Record содержит слишком много полей."));
  // The field count is tested before the first key step, so an oversized record costs nothing.
  EXPECT_EQ(run.steps(), 0);
}

TEST(RecordKeys, ResultByteLimit) {
  // 4096 keys quoted to 255 bytes: 2 + 4096 × 255 + 4095 = 1048577 bytes; one
  // key a unit shorter makes exactly 1048576.
  for (std::size_t shorter : {1u, 0u}) {
    base::MapBuilder b;
    for (int i = 0; i < 4096; ++i) {
      // Starting at 10000 gives every key the same six-character stem, k10000 to k14095, so
      // padding to a common length keeps the keys distinct.
      std::string key = "k" + std::to_string(10000 + i);
      key.resize(i == 0 ? 253 - shorter : 253, '_');
      b.set(key, num(1));
    }
    RunContext run;
    Value record(b.build());
    auto f = failureOf([&] { recordKeys(record, run.ctx); });
    // A pair of empty strings stands for no failure: the total that equals the limit must pass.
    if (shorter)
      EXPECT_EQ(f, Failure("", ""));
    else {
      EXPECT_EQ(f,
                Failure("RECORD_KEYS_BYTES", "Полный массив ключей Record превышает лимит UTF-8."));
      EXPECT_EQ(run.steps(), 4096);  // the key steps, before any sorting
    }
  }
}

const Failure TOO_MANY_FIELDS{"RECORD_LIMIT", "Record содержит слишком много полей."};

std::string fieldsJson(const Typed& t) { return base::toJson(t->value); }

TEST(RecordFields, SetAndRemove) {
  const Value record = map({{"a", num(1)}, {"b", num(2)}});
  struct Case {
    const char* name;
    const char* key;
    std::optional<Value> value;
    const char* expected;
  };
  const Case cases[] = {
      {"replace keeps position", "a", txt("x"), R"({"a":"x","b":2})"},
      {"new key at the end", "c", list({num(3)}), R"({"a":1,"b":2,"c":[3]})"},
      {"new index key among index keys", "7", num(0), R"({"7":0,"a":1,"b":2})"},
      {"remove", "a", std::nullopt, R"({"b":2})"},
      {"remove missing", "z", std::nullopt, R"({"a":1,"b":2})"},
      {"unknown stored as data", "u", UNKNOWN, R"({"a":1,"b":2,"u":{"kind":"kestu-unknown"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunContext run;
    // Setting passes a pointer to the value with the remove flag off; removing passes null with
    // the flag on.
    Typed r =
        recordFields(record, base::u16(c.key), c.value ? &*c.value : nullptr, !c.value, run.ctx);
    EXPECT_EQ(r->type, u"Record");
    EXPECT_EQ(fieldsJson(r), c.expected);
    // Even removing a key that is not there yields a new value, so the result can't be told from
    // the input by a no-op.
    EXPECT_FALSE(r->value.identical(record));
  }
  RunContext run;
  Value u = UNKNOWN;
  Typed stored = recordFields(record, u"u", &u, false, run.ctx);
  EXPECT_FALSE(isUnknown(*stored->value.asMap().find(u"u")));  // ordinary data, not the marker
  EXPECT_EQ(run.steps(), 3 + 1);  // three fields plus the marker's member
}

TEST(RecordFields, FieldCountLimit) {
  base::MapBuilder b;
  for (int i = 0; i < 4096; ++i) b.set("k" + std::to_string(i), num(1));
  Value full(b.build());
  Value one = num(1);
  RunContext run;
  // The limit applies to the resulting record: a new key would make 4097 fields, while replacing
  // k0 keeps 4096 and removing k1 leaves 4095.
  EXPECT_EQ(failureOf([&] { recordFields(full, u"new", &one, false, run.ctx); }), TOO_MANY_FIELDS);
  EXPECT_EQ(run.steps(), 0);  // before any copying
  RunContext replace;
  EXPECT_EQ(recordFields(full, u"k0", &one, false, replace.ctx)->value.asMap().size(), 4096u);
  RunContext remove;
  EXPECT_EQ(recordFields(full, u"k1", nullptr, true, remove.ctx)->value.asMap().size(), 4095u);
}

TEST(RecordFields, StructureAndSizeLimits) {
  const Value record = map({{"a", num(1)}});
  struct Case {
    const char* name;
    Value value;
    Failure failure;
    // Depth and member failures come before any charge. In "members in maps" the value holds 1 + 1
    // + 4093 = 4095 members, and the record's fields a and b bring that to 4097. In the first case
    // the two fields and 23 nested members make 25 steps.
    std::int64_t steps;  // charged before the failure
  };
  std::u16string big(65536, u'x');
  // Sixteen texts of 65536 units are 1048576 units before quotes and commas. The size failure
  // comes after the 2 fields and 16 elements were charged, unlike the other limits.
  base::List bigTexts(16, Value(big));
  const Case cases[] = {
      {"depth 24 scalar", nested(23, num(1)), {"", ""}, 2 + 23},
      {"depth 25", nested(24, num(1)), {"RECORD_LIMIT", "Превышена глубина Record."}, 0},
      {"members",
       list({numbers(2048), numbers(2047)}),
       {"RECORD_LIMIT", "Record содержит слишком много элементов."},
       0},
      {"members in maps",
       list({map({{"x", numbers(4093)}})}),
       {"RECORD_LIMIT", "Record содержит слишком много элементов."},
       0},
      {"size", Value(bigTexts), {"RECORD_LIMIT", "Превышен размер Record."}, 2 + 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunContext run;
    EXPECT_EQ(failureOf([&] { recordFields(record, u"b", &c.value, false, run.ctx); }), c.failure);
    EXPECT_EQ(run.steps(), c.steps);
  }
}

}  // namespace
}  // namespace kestu::runtime
