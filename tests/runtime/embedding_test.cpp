// The embedding example of the README, kept compiling and correct.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/loop.h"
#include "base/text.h"
#include "compiler/compiler.h"
#include "runtime/runtime.h"

namespace kestu {
namespace {

std::string outputsOf(const base::Value& receipt) {
  // The pointer from find is dereferenced directly, so the receipt must have an outputs member.
  return base::toJson(*receipt.asMap().find(u"outputs"));
}

TEST(Embedding, OneRunAndASessionOfTwoUpdates) {
  auto program = compiler::compileModule(
      base::fromUtf8(
          "kestusky demo { input a: Int input b: Int = 10 derive sum: Int = a + b output sum }"),
      base::Value());

  auto once = runtime::execute(program, base::parseJson(R"({"a":1})"));
  // The future settles while the loop runs, so get() has to wait until then.
  base::loop().runUntil([&] { return once.settled(); });
  EXPECT_EQ(outputsOf(once.get()), R"({"sum":11})");

  runtime::ReactiveSession session(program);
  auto first = session.update(base::parseJson(R"({"a":1})"));
  // Gives only b: the session keeps a = 1 from the first update, hence 1 + 20 = 21. The first sum
  // used b's default, 10.
  auto second = session.update(base::parseJson(R"({"b":20})"));
  // Waiting for the second update is enough, because the first has settled by then.
  base::loop().runUntil([&] { return second.settled(); });
  EXPECT_EQ(outputsOf(first.get()), R"({"sum":11})");
  EXPECT_EQ(outputsOf(second.get()), R"({"sum":21})");
  const base::Value totals = session.metrics();
  ASSERT_TRUE(totals.isMap());
  EXPECT_NE(totals.asMap().find(u"steps"), nullptr);
}

}  // namespace
}  // namespace kestu
