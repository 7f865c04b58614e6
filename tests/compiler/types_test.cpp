/*
 * Checks the compiler's type rules, where a type is a plain UTF-16 string with `[]` marking an
 * array and a trailing `?` an optional. Tables of names and expected answers cover which type may
 * flow into another, which type two can share, and which names are valid, numeric or scalar. The
 * loops use EXPECT_EQ, which carries on after a mismatch, so one run reports every failing row
 * with its type names. The tests share no state and need no order.
 */
#include "compiler/types.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/text.h"

namespace kestu::compiler {
namespace {

struct AssignCase {
  std::u16string from;
  std::u16string to;
  bool expected;
};

TEST(Types, Assignable) {
  // Unknown fits an optional target and also plain Truth, but not Truth[] or Unknown itself.
  // EmptyArray needs an array target. Int widens to Float inside `[]` and `?` too, never the other
  // way.
  const AssignCase cases[] = {
      {u"Unknown", u"Truth", true},
      {u"Unknown", u"Truth[]", false},
      {u"Unknown", u"Int", false},
      {u"Unknown", u"Int?", true},
      {u"Unknown", u"Int[]?", true},
      {u"Unknown", u"Unknown", false},
      {u"EmptyArray", u"Record[]?", true},
      {u"EmptyArray", u"Int[]", true},
      {u"EmptyArray", u"Int", false},
      {u"Int", u"Float", true},
      {u"Int[]", u"Float[]", true},
      {u"Int?", u"Float?", true},
      {u"Float", u"Int", false},
      {u"Int?", u"Int", false},
      {u"Int", u"Int?", true},
      {u"Int[]", u"Int", false},
      {u"Int", u"Int[]", false},
      {u"Person", u"Person", true},
      {u"Person", u"Record", false},
      {u"Record", u"Person", false},
      {u"Text[]?", u"Text[]?", true},
  };
  for (const AssignCase& c : cases) {
    EXPECT_EQ(assignable(c.from, c.to), c.expected)
        << base::toUtf8(c.from) << " -> " << base::toUtf8(c.to);
  }
}

struct CommonCase {
  std::u16string a;
  std::u16string b;
  // nullopt means the two types share none, which differs from the type Unknown, the answer for
  // Unknown with itself.
  std::optional<std::u16string> expected;
};

TEST(Types, Common) {
  // Unknown makes the other side optional, so Int becomes Int?, while Int? and Truth stay as they
  // are.
  const CommonCase cases[] = {
      {u"Unknown", u"Int", u"Int?"},
      {u"Int", u"Unknown", u"Int?"},
      {u"Unknown", u"Int?", u"Int?"},
      {u"Unknown", u"Int[]", u"Int[]?"},
      {u"Unknown", u"Truth", u"Truth"},
      {u"Unknown", u"Truth[]", u"Truth[]?"},
      {u"Unknown", u"EmptyArray", std::nullopt},
      {u"Unknown", u"Unknown", u"Unknown"},
      {u"EmptyArray", u"Text[]?", u"Text[]?"},
      {u"Int[]", u"EmptyArray", u"Int[]"},
      {u"EmptyArray", u"Text", std::nullopt},
      {u"Int", u"Float?", u"Float?"},
      {u"Int[]", u"Float[]", u"Float[]"},
      {u"Int[]?", u"Int[]", u"Int[]?"},
      {u"Int", u"Text", std::nullopt},
      {u"Int[]", u"Int", std::nullopt},
      {u"Record", u"Person", std::nullopt},
      {u"Person", u"Person", u"Person"},
  };
  for (const CommonCase& c : cases) {
    EXPECT_EQ(common(c.a, c.b), c.expected) << base::toUtf8(c.a) << " , " << base::toUtf8(c.b);
  }
}

TEST(Types, PartsAndPredicates) {
  const TypeParts p = parts(u"Float[]?");
  EXPECT_TRUE(p.optional);
  EXPECT_TRUE(p.array);
  EXPECT_EQ(p.plain, u"Float[]");
  EXPECT_EQ(p.base, u"Float");
  // Only a trailing `?` counts as optional: this name ends in `[]`, so the inner `?` stays in the
  // base. Splitting does not reject the name; validType does, below.
  const TypeParts bad = parts(u"Int?[]");
  EXPECT_TRUE(bad.array);
  EXPECT_FALSE(bad.optional);
  EXPECT_EQ(bad.base, u"Int?");

  struct Predicates {
    std::u16string type;
    bool valid, isNumeric, isScalar;
  };
  // Optional Int? stays numeric but is no longer scalar, and Unknown is numeric without being a
  // valid type.
  const Predicates cases[] = {
      {u"Int", true, true, true},           {u"Int?", true, true, false},
      {u"Int[]", true, false, false},       {u"Int[]?", true, false, false},
      {u"Float", true, true, true},         {u"Record", true, false, true},
      {u"Truth", true, false, true},        {u"Int?[]", false, false, false},
      {u"Int[][]", false, false, false},    {u"Unknown", false, true, false},
      {u"EmptyArray", false, false, false}, {u"Person", false, false, false},
      {u"", false, false, false},
  };
  for (const Predicates& c : cases) {
    EXPECT_EQ(validType(c.type), c.valid) << base::toUtf8(c.type);
    EXPECT_EQ(numeric(c.type), c.isNumeric) << base::toUtf8(c.type);
    EXPECT_EQ(scalar(c.type), c.isScalar) << base::toUtf8(c.type);
  }
}

TEST(Types, ReaderDomains) {
  EXPECT_EQ(readerDomain(u"readInts"), std::optional<std::u16string_view>(u"Int[]"));
  EXPECT_EQ(readerDomain(u"hasField"), std::nullopt);
  EXPECT_TRUE(isReaderDomain(u"Record[]"));
  EXPECT_FALSE(isReaderDomain(u"Text?"));
  EXPECT_FALSE(isReaderDomain(u"Truth[]?"));
}

}  // namespace
}  // namespace kestu::compiler
