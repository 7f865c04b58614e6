/*
 * Checks the text operations join, split, contains, startsWith and endsWith through one entry
 * point, textOperation, comparing the typed result, the steps charged and the diagnostic raised. A
 * RunContext supplies the context and counts the steps, so most cases build a new one to start
 * from zero. Lengths are charged in UTF-16 code units while size limits are measured in UTF-8
 * bytes, and many inputs are chosen where the two differ.
 */
#include "runtime/text_ops.h"

#include <gtest/gtest.h>

#include "ops_fixture.h"

namespace kestu::runtime {
namespace {

using namespace testing;
using base::Value;

Value texts(std::initializer_list<std::u16string> items) {
  base::List l;
  for (const auto& t : items) l.emplace_back(t);
  return Value(std::move(l));
}

std::vector<std::u16string> piecesOf(const Typed& t) {
  std::vector<std::u16string> out;
  for (const Value& v : t->value.asList()) out.push_back(v.asText());
  return out;
}

const Failure JOIN_BYTES{"TEXT_JOIN_BYTES", "Полный результат join превышает лимит UTF-8."};

TEST(TextJoin, ResultsAndCharges) {
  struct Case {
    const char* name;
    Value items;
    std::u16string separator;
    std::u16string expected;
    // One step per list element plus one per code unit of the result: "a" and "b" joined by a
    // comma cost 2 + 3. Three empty pieces joined by "/" still cost 3 + 2, while an empty list
    // costs nothing.
    std::int64_t steps;
  };
  const Case cases[] = {
      {"empty list", texts({}), u",", u"", 0},
      {"two texts", texts({u"a", u"b"}), u",", u"a,b", 2 + 3},
      {"one text", texts({u"abc"}), u"--", u"abc", 1 + 3},
      {"empty pieces", texts({u"", u"", u""}), u"/", u"//", 3 + 2},
      {"no separator", texts({u"x", u"yz"}), u"", u"xyz", 2 + 3},
      {"split pair", texts({u"a\xD83D", u"\xDE00"}), u"", u"a\xD83D\xDE00", 2 + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunContext run;
    Typed r = textOperation(u"join", c.items, Value(c.separator), run.ctx);
    EXPECT_EQ(r->type, u"Text");
    EXPECT_EQ(r->value.asText(), c.expected);
    EXPECT_EQ(run.steps(), c.steps);
  }
}

TEST(TextJoin, ByteLimit) {
  // A pair split across two pieces counts 4 bytes, so 16382 pairs, four
  // ASCII letters and the split pair make exactly 65536 bytes.
  std::u16string pairs;
  for (int i = 0; i < 16382; ++i) pairs += u"\xD83D\xDE00";
  // The head ends in a high surrogate and the tail is its low surrogate, so the byte count depends
  // on looking across the boundary between pieces.
  std::u16string head = pairs + u"abcd\xD83D";
  const std::u16string tail = u"\xDE00";
  RunContext run;
  EXPECT_EQ(textOperation(u"join", texts({head, tail}), Value(std::u16string(u"")), run.ctx)
                ->value.asText()
                .size(),
            head.size() + 1);
  // The separator now stands between the two halves, so they no longer form a pair: 65528 + 4 + 3
  // + 1 + 3 gives 65539 bytes, over the limit of 65536.
  RunContext over;
  EXPECT_EQ(failureOf([&] {
              textOperation(u"join", texts({head, tail}), Value(std::u16string(u"c")), over.ctx);
            }),
            JOIN_BYTES);

  // Lone surrogates count 3 bytes each, also when orphaned at the end.
  RunContext lone;
  EXPECT_EQ(
      failureOf([&] {
        textJoinBytes(texts({std::u16string(21845, u'\xDC00'), u"\xD800"}).asList(), u"", lone.ctx);
      }),
      JOIN_BYTES);  // 65535 + 3
  // 21845 lone surrogates take 65535 bytes, and one ASCII letter brings the total to exactly
  // 65536, which is allowed.
  RunContext fits;
  textJoinBytes(texts({std::u16string(21845, u'\xDC00'), u"a"}).asList(), u"", fits.ctx);

  // The pieces alone make 65536 bytes. The one-byte separator in the second call is what crosses
  // the limit, so separators count too.
  RunContext ascii;
  textJoinBytes(texts({std::u16string(65535, u'x'), u"y"}).asList(), u"", ascii.ctx);
  EXPECT_EQ(failureOf([&] {
              textJoinBytes(texts({std::u16string(65535, u'x'), u"y"}).asList(), u",", ascii.ctx);
            }),
            JOIN_BYTES);
}

TEST(TextSplit, Pieces) {
  struct Case {
    const char* name;
    std::u16string text, separator;
    std::vector<std::u16string> expected;
  };
  // A split yields one piece more than the matches found, so empty text gives a single empty
  // piece. Matching goes left to right and resumes after each match: "aaa" split by "aa" matches
  // once, at the start, leaving "" and "a".
  const Case cases[] = {
      {"simple", u"a,b,c", u",", {u"a", u"b", u"c"}},
      {"empty text", u"", u",", {u""}},
      {"edges", u",a,", u",", {u"", u"a", u""}},
      {"adjacent", u"a,,b", u",", {u"a", u"", u"b"}},
      {"longer separator", u"ab", u"abc", {u"ab"}},
      {"no overlap", u"aaa", u"aa", {u"", u"a"}},
      {"multi-unit", u"x--y--", u"--", {u"x", u"y", u""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunContext run;
    Typed r = textOperation(u"split", Value(c.text), Value(c.separator), run.ctx);
    EXPECT_EQ(r->type, u"Text[]");
    EXPECT_EQ(piecesOf(r), c.expected);
    // Text length, separator length and number of pieces are all charged: "a,b,c" split by a comma
    // costs 5 + 1 + 3 = 9.
    EXPECT_EQ(run.steps(),
              static_cast<std::int64_t>(c.text.size() + c.separator.size() + c.expected.size()));
  }
}

TEST(TextSplit, Limits) {
  RunContext run;
  EXPECT_EQ(failureOf([&] { textOperation(u"split", txt("abc"), txt(""), run.ctx); }),
            Failure("TEXT_SPLIT_SEPARATOR", "split требует непустой разделитель."));
  // The empty separator is refused before anything is charged.
  EXPECT_EQ(run.steps(), 0);

  // 4095 commas separate 4096 empty pieces, the largest number allowed; one more comma makes 4097.
  RunContext atLimit;
  EXPECT_EQ(textOperation(u"split", Value(std::u16string(4095, u',')), txt(","), atLimit.ctx)
                ->value.asList()
                .size(),
            4096u);
  RunContext over;
  EXPECT_EQ(failureOf([&] {
              textOperation(u"split", Value(std::u16string(4096, u',')), txt(","), over.ctx);
            }),
            Failure("TEXT_SPLIT_ITEMS", "split содержит слишком много частей."));
  // 4096 units of text plus 1 of separator. The charge for the pieces is not made when there are
  // too many of them.
  EXPECT_EQ(over.steps(), 4097);  // the length charge only
}

TEST(TextSplit, ResultByteLimit) {
  // 4096 pieces of 42 control characters (6 bytes escaped) make a JSON list
  // of 4096 × 254 + 4095 + 2 = 1044481 bytes; ASCII letters in the first
  // piece bring it to the limit and one past it.
  for (std::size_t letters : {4095u, 4096u}) {
    std::u16string text(letters, u'a');
    // The last run has no comma after it, so there are exactly 4096 pieces and the item limit is
    // not what decides here.
    for (int i = 0; i < 4096; ++i) text += std::u16string(42, u'\x01') + (i < 4095 ? u"," : u"");
    RunContext run;
    // failureOf gives two empty strings when nothing is raised. With 4095 letters the list takes
    // 1044481 + 4095 = 1048576 bytes and passes; with 4096 it is one byte over.
    auto f = failureOf([&] { textOperation(u"split", Value(text), txt(","), run.ctx); });
    if (letters == 4095)
      EXPECT_EQ(f, Failure("", ""));
    else
      EXPECT_EQ(f, Failure("TEXT_SPLIT_BYTES", "Полный массив split превышает лимит UTF-8."));
  }
}

TEST(TextTests, ContainsStartsEnds) {
  struct Case {
    const char* op;
    std::u16string text, argument;
    const char* expected;
  };
  const Case cases[] = {
      {"contains", u"hello", u"ll", "yes"},
      {"contains", u"hello", u"", "yes"},
      {"contains", u"hello", u"lo!", "no"},
      {"startsWith", u"hello", u"he", "yes"},
      {"startsWith", u"hello", u"", "yes"},
      {"startsWith", u"he", u"hello", "no"},
      {"endsWith", u"hello", u"lo", "yes"},
      {"endsWith", u"hello", u"", "yes"},
      {"endsWith", u"hello", u"he", "no"},
      {"contains", u"caf\u00E9", u"e\u0301", "no"},  // code units, not normalization forms
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    RunContext run;
    Typed r = textOperation(base::u16(c.op), Value(c.text), Value(c.argument), run.ctx);
    EXPECT_EQ(r->type, u"Truth");
    EXPECT_EQ(r->value.asText(), base::u16(c.expected));
    // The charge depends on the two lengths and not on the answer: looking for "ll" in "hello"
    // costs 5 + 2, and an argument longer than the text is charged in full.
    EXPECT_EQ(run.steps(), static_cast<std::int64_t>(c.text.size() + c.argument.size()));
  }
}

TEST(TextOperation, StepBudgetComesBeforeTheWork) {
  // The two elements use 2 of the 4 steps. The result "a,b" would need 3 more, making 5, so that
  // charge is refused as a whole and the count stays at 2.
  RunContext run(4);
  EXPECT_EQ(failureOf([&] {
              textOperation(u"join", texts({u"a", u"b"}), txt(","), run.ctx);
            }).first,
            "STEP_BUDGET");
  EXPECT_EQ(run.steps(), 2);  // the per-element steps, not the length charge
}

TEST(TextOperation, AnAbortedRunStopsAtTheFirstCheck) {
  RunContext run;
  run.controller.abort(
      std::make_exception_ptr(RuntimeDiagnostic("DEADLINE", "Истёк срок выполнения.")));
  for (const char* op : {"split", "contains", "join"}) {
    SCOPED_TRACE(op);
    // join needs a list as its first argument, the other two need a text; a wrong kind could fail
    // for a reason other than the abort.
    const Value value = std::string_view(op) == "join" ? texts({u"a"}) : txt("a,b");
    EXPECT_EQ(failureOf([&] { textOperation(base::u16(op), value, txt(","), run.ctx); }),
              Failure("DEADLINE", "Истёк срок выполнения."));
  }
  // All three operations share this context, so zero shows that none of them charged a step before
  // noticing the abort.
  EXPECT_EQ(run.steps(), 0);
}

}  // namespace
}  // namespace kestu::runtime
