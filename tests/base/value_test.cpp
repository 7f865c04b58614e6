/*
 * Checks the order in which a built map lists its keys, lookup by key, and when two values count
 * as identical.
 */
#include "base/value.h"

#include <gtest/gtest.h>

namespace kestu::base {
namespace {

std::vector<std::u16string> keysOf(const Map& m) {
  std::vector<std::u16string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

TEST(MapBuilder, RecordKeyOrder) {
  MapBuilder b;
  for (const char* k : {"b", "10", "a", "9", "4294967295", "4294967294", "01", "0"})
    b.set(k, Value(1.0));
  b.set("b", Value(2.0));  // replaced in place
  auto m = b.build();
  std::vector<std::u16string> expected = {u"0", u"9", u"10",         u"4294967294",
                                          u"b", u"a", u"4294967295", u"01"};
  EXPECT_EQ(keysOf(*m), expected);
  EXPECT_EQ(m->find(u"b")->asNumber(), 2.0);
}

TEST(MapBuilder, LargeMapLookup) {
  MapBuilder b;
  for (int i = 0; i < 100; ++i) b.set("k" + std::to_string(i), Value(double(i)));
  for (int i = 0; i < 100; i += 7) b.set(std::to_string(i), Value(double(-i)));
  auto m = b.build();
  // 100 named keys and the multiples of 7 from 0 to 98, which are 15, make 115.
  EXPECT_EQ(m->size(), 115u);
  EXPECT_EQ(m->find(u"k42")->asNumber(), 42.0);
  EXPECT_EQ(m->find(u"49")->asNumber(), -49.0);
  EXPECT_EQ(m->find(u"nope"), nullptr);
  // Added after the named keys, yet listed first, since it is an index.
  EXPECT_EQ(m->entries().front().first, u"0");
}

TEST(Value, Identity) {
  auto a = Value(List{Value(1.0)});
  auto b = Value(List{Value(1.0)});
  EXPECT_TRUE(a.identical(a));
  // Equal contents are not enough for lists; texts below match by content.
  EXPECT_FALSE(a.identical(b));
  EXPECT_TRUE(text("x").identical(text("x")));
}

}  // namespace
}  // namespace kestu::base
