// Programs for the cost bound's tests and its tightness report: the helper
// functions they share and a small seeded generator of well-typed programs
// (with or without the tool call) and of tool replies for them. The same seed
// gives the same program and reply everywhere.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/value.h"

namespace kestu::runtime::testing {

// Builds random program sources and JSON-like values from one random engine, for tests that run
// the programs on those values. The helpers in this text precede each generated block, whose
// expressions call them by name. Generator::program() writes inputs and derives through the
// recursive expr(), which descends by type and depth and reads the reply `r` only when the call
// was asked for. reply(), variedReply() and sameShape() then draw values from the same engine.
// Each draw moves that engine on, so a seed's results depend on the order of calls.
inline const char* HEADER = R"(
fn inc(x: Int) -> Int { return x + 1 }
fn sq(x: Int) -> Int { return x * x }
fn add(a: Int, b: Int) -> Int { return a + b }
fn big(x: Int) -> Truth { return x > 2 }
fn shout(t: Text) -> Text { return t + "!" }
fn grow(s: Text, i: Int) -> Text { return s + (i |> toText()) }
effect fn ask(q: Record) -> Record { return tools.call(q) }
schema Item { k: Int, t: Text[] }
result Grade: Int
fn grade(x: Int) -> Grade { return choose(x > 3, x |> ok(Grade), "low" |> err(Grade), "none" |> err(Grade)) }
fn okv(x: Int) -> Int { return x }
fn errv(t: Text) -> Int { return len(t) }
fn cat(s: Text, t: Text) -> Text { return s + t }
)";

// Seeded random programs: well typed by construction, over the helpers of
// HEADER, with or without the tool call, over inputs and a reply drawn from
// the same seed.

class Generator {
 public:
  // `wide`: programs also read Truth and Float lists from the reply, write
  // floats as text, join with escaped separators and check fields under
  // long keys (the property test's programs); the seeds' other programs stay
  // as they were.
  explicit Generator(std::uint32_t seed, bool wide = false) : rng_(seed), wide_(wide) {}

  // The derives refer only to the inputs n, s, xs and ts and to `r`, never to each other, so any
  // mix of types and any count of them forms a valid block.
  std::string program(bool withCall) {
    // Must be set before the first expr() call, because expr(), floatExpr() and itemRecord()
    // consult it before naming `r`.
    withCall_ = withCall;
    std::ostringstream s;
    s << HEADER << "fn keyOf(t: Text) -> Int { return len(t) }\n"
      << "fn pick(r: Record) -> Int { return readInt(r, \"k\") }\n";
    // Only wide programs can call truthNum, so it is left out otherwise and the text of narrow
    // programs stays unchanged.
    if (wide_) s << "fn truthNum(t: Truth) -> Int { return choose(t, 1, 0, 2) }\n";
    s << "kestusky gen {\n use tools\n"
      << " input n: Int = " << pickInt(0, 9) << "\n"
      << " input s: Text = \"" << word() << "\"\n"
      << " input xs: Int[] = " << intList() << "\n"
      << " input ts: Text[] = " << textList() << "\n";
    // Declares the `r` that the reply-reading expressions use. Without this line no expression may
    // mention `r`, which is what withCall_ ensures.
    if (withCall) s << " derive r: Record = ask({q: n, w: s})\n";
    const int derives = pickInt(1, 5);
    std::vector<std::string> names;
    for (int i = 0; i < derives; ++i) {
      static const char* TYPES[] = {"Int", "Text", "Int[]", "Text[]", "Truth", "Record"};
      const std::string type = TYPES[pickInt(0, 5)];
      const std::string name = "d" + std::to_string(i);
      // The starting depth of 1 to 4 limits the nesting. Each nested expression gets one level
      // less, and at 0 only leaves remain.
      s << " derive " << name << ": " << type << " = " << expr(type, pickInt(1, 4)) << "\n";
      names.push_back(name);
    }
    // Every derive is also an output, so each computed value counts towards the size of the
    // receipt as well as the steps.
    for (const std::string& n : names) s << " output " << n << "\n";
    s << "}\n";
    return s.str();
  }

  // Replies vary in shape and size: long and short texts side by side,
  // lists from empty to long, and now and then a member of the wrong type.
  base::Value reply() {
    std::ostringstream s;
    // Builds one JSON list of texts. It serves both the top-level "t" and the "t" of every record
    // in "rs", with fresh draws each time.
    auto texts = [&] {
      std::ostringstream t;
      t << "[";
      // One list in four may have up to 40 items, the others at most 4, so long lists turn up
      // without making every reply large.
      const int n = pickInt(0, 3) == 0 ? pickInt(0, 40) : pickInt(0, 4);
      for (int i = 0; i < n; ++i) {
        t << (i ? "," : "") << "\"";
        const int len = pickInt(0, 5) == 0 ? pickInt(0, 300) : pickInt(0, 6);
        for (int c = 0; c < len; ++c) t << static_cast<char>('a' + pickInt(0, 25));
        // About one text in seven ends in a comma, the separator the programs join and split on,
        // so an item like "ab," adds a comma of its own to the joined text.
        if (pickInt(0, 6) == 0) t << ",";
        t << "\"";
      }
      t << "]";
      return t.str();
    };
    // One time in ten "k" is the text "7" although the programs read it as a number. No "f" member
    // is written here, so a wide program's readTruths(r, "f") meets an absent member with these
    // replies.
    s << "{\"k\":" << (pickInt(0, 9) == 0 ? std::string("\"7\"") : std::to_string(pickInt(-3, 40)))
      << ",\"w\":\"" << (pickInt(0, 4) == 0 ? digits() : word()) << "\",\"t\":" << texts()
      << ",\"xs\":" << intList() << ",\"rs\":[";
    const int n = pickInt(0, 2) == 0 ? pickInt(0, 30) : pickInt(0, 4);
    for (int i = 0; i < n; ++i)
      s << (i ? "," : "") << "{\"k\":" << pickInt(0, 9) << ",\"t\":" << texts() << "}";
    s << "]}";
    return base::parseJson(s.str());
  }

  // Replies the generated programs can receive but their own reply never
  // shows, each of the reply's type (a record) and within what a reply frame
  // carries: texts up to the frame's limit, many short or few long lists,
  // control and astral characters, every number form, nulls and "unknown"
  // among Truths, records with many members. `kind` picks the form
  // (0 .. VARIED_REPLIES - 1); the rest is drawn from the seed.
  static constexpr int VARIED_REPLIES = 8;
  // The strings hold JSON fragments, not plain values: a case overwrites the members it is about
  // and the others keep their small defaults. The result can be too large for a frame, so a caller
  // that needs one has to check the size.
  base::Value variedReply(int kind) {
    std::string k = std::to_string(pickInt(-3, 40)), w = "\"" + word() + "\"";
    // `extra` goes in right after "f", so whatever a case puts there must begin with its own
    // comma.
    std::string t = "[]", xs = intList(), rs = "[]", f = "[]", extra;
    auto many = [&](int n, const std::function<std::string(int)>& item) {
      std::string out = "[";
      for (int i = 0; i < n; ++i) out += (i ? "," : "") + item(i);
      return out + "]";
    };
    auto letters = [&](int n) {
      std::string out;
      for (int i = 0; i < n; ++i) out.push_back(static_cast<char>('a' + pickInt(0, 25)));
      return out;
    };
    switch (kind) {
      case 0:  // one long text, or a few
        // An even choice between one text of 30000 to 60000 letters in "w" and up to three in "t",
        // which together reach at most 3 * 18000 = 54000.
        if (pickInt(0, 1))
          w = "\"" + letters(pickInt(30000, 60000)) + "\"";
        else
          t = many(pickInt(1, 3), [&](int) { return "\"" + letters(pickInt(5000, 18000)) + "\""; });
        break;
      case 1:  // many short items
        t = many(pickInt(1000, 4000), [&](int) { return "\"" + letters(pickInt(0, 2)) + "\""; });
        xs = many(pickInt(1000, 4000), [&](int) { return std::to_string(pickInt(0, 9)); });
        // Each record takes 14 bytes plus a comma, so 1500 of them come to about 22500 bytes of
        // JSON.
        rs = many(pickInt(200, 1500), [&](int) { return std::string("{\"k\":1,\"t\":[]}"); });
        break;
      case 2: {  // control and astral characters, quotes and backslashes
        // These are JSON escapes, decoded only by parseJson() at the end. The two halves of the
        // astral character share one entry, so picking whole entries never splits the pair.
        static const char* UNITS[] = {"\\u0001", "\\u001f",        "\\\"",    "\\\\",
                                      "\\n",     "\\ud83d\\ude00", "\\u00e9", "\\u20ac"};
        auto odd = [&](int n) {
          std::string out;
          for (int i = 0; i < n; ++i) out += UNITS[pickInt(0, 7)];
          return out;
        };
        w = "\"" + odd(pickInt(100, 9000)) + "\"";
        // The comma after the odd characters puts the list separator inside every item.
        t = many(pickInt(1, 400), [&](int) { return "\"" + odd(pickInt(0, 20)) + ",\""; });
        break;
      }
      case 3: {  // every number form
        static const char* NUMBERS[] = {"-0",
                                        "0",
                                        "9007199254740991",
                                        "-9007199254740991",
                                        "1e20",
                                        "5e-324",
                                        "-1.2345678901234567e-6",
                                        "1.7976931348623157e308",
                                        "-123456.78901234567",
                                        "0.1"};
        k = NUMBERS[pickInt(0, 9)];
        // "xs" gets whole numbers only, since the programs read it as Int[] as well as floats.
        // Fractions and extreme exponents go to "k" and "fl".
        xs = many(pickInt(1, 2000), [&](int) {
          return std::string(pickInt(0, 1) ? "-9007199254740991" : "-1234567890123");
        });
        // No generated expression names "fl", so it matters only where the whole of `r` is used,
        // as in `r |> toJson()`.
        extra = ",\"fl\":" +
                many(pickInt(1, 1500), [&](int) { return std::string(NUMBERS[pickInt(0, 9)]); });
        break;
      }
      case 4:  // Truths: nulls and "unknown" become the unknown marker
        f = many(pickInt(1, 4000), [&](int) {
          static const char* TRUTHS[] = {"null", "\"unknown\"", "\"yes\"", "\"no\""};
          return std::string(TRUTHS[pickInt(0, 3)]);
        });
        break;
      case 5: {  // records with many members
        // Gives every member a leading comma so the result can follow an existing member. For
        // example, members("m", 2, false) gives ,"m0":0,"m1":1 and with `list` true the values
        // become [0] and [1]. Counting up keeps the keys distinct.
        auto members = [&](const char* prefix, int n, bool list) {
          std::string out;
          for (int i = 0; i < n; ++i) {
            const std::string v = std::to_string(i);
            out += std::string(",\"") + prefix + v + "\":" + (list ? "[" + v + "]" : v);
          }
          return out;
        };
        rs = many(pickInt(1, 3), [&](int) {
          return "{\"k\":1,\"t\":[]" + members("m", pickInt(50, 900), false) + "}";
        });
        extra = members("x", pickInt(100, 1500), true);
        break;
      }
      // The reply itself is still a record; only its members disagree with the reads, so it tests
      // the reading functions and not the check of the reply's type.
      case 6:  // members of other types than the program reads
        k = "\"7\"";
        w = "[1]";
        t = "[1,null]";
        xs = "[\"a\"]";
        f = "[1]";
        break;
      // Any kind without a case of its own ends here. If VARIED_REPLIES grows without a new case,
      // the added kinds just repeat the empty record.
      default:  // empty
        return base::parseJson("{}");
    }
    // The fragments go in as they are, so each must already be valid JSON with its quotes and
    // brackets.
    return base::parseJson("{\"k\":" + k + ",\"w\":" + w + ",\"t\":" + t + ",\"xs\":" + xs +
                           ",\"rs\":" + rs + ",\"f\":" + f + extra + "}");
  }

  // A value of the same shape as `example` (the same members by key, of the
  // same kinds) with lists of at most `scale` times as many items, each like
  // one of the example's, texts of at most `scale` times as many code units
  // of any characters the frame carries (a list's texts together at most
  // `scale` times the example list's), and numbers of any value.
  base::Value sameShape(const base::Value& example, double scale) {
    using base::Value;
    // Recurses through lists and maps with the same `scale`, so the limit applies to each nested
    // list and text against its own counterpart in the example.
    switch (example.tag()) {
      case Value::Tag::Number: {
        static const double NUMBERS[] = {-0.0,
                                         0,
                                         7,
                                         -9007199254740991.0,
                                         9007199254740991.0,
                                         1e20,
                                         5e-324,
                                         -1.2345678901234567e-6,
                                         0.1,
                                         -123456.78901234567};
        // Three numbers in four stay as in the example; the rest come from the table, so a whole
        // number may turn into a fraction or an extreme value.
        return pickInt(0, 3) ? example : Value(NUMBERS[pickInt(0, 9)]);
      }
      case Value::Tag::Text: {
        const auto most = static_cast<int>(static_cast<double>(example.asText().size()) * scale);
        // The length lies in the upper half of what is allowed: a text of 5 units at scale 4 gives
        // 10 to 20. The lower bound never exceeds the upper, as pickInt() requires.
        const int units = pickInt(std::max(0, most / 2), std::max(0, most));
        std::u16string t;
        while (static_cast<int>(t.size()) < units) {
          static const char16_t* UNITS[] = {u"a",      u"\u0001", u"\"",        u"\\",
                                            u"\u00e9", u"\u20ac", u"\U0001F600"};
          std::u16string_view u = UNITS[pickInt(0, 6)];
          // With one unit left, a two-unit character would overshoot, so "a" takes its place. The
          // text then has exactly `units` units and no half pair.
          if (static_cast<int>(t.size() + u.size()) > units) u = u"a";
          t += u;
        }
        return Value(std::move(t));
      }
      case Value::Tag::List: {
        const base::List& items = example.asList();
        base::List out;
        std::size_t units = 0;
        // The shared limit on text length below applies only if every item of the example is a
        // text; a mixed list has just the limits of its items.
        bool texts = true;
        for (const Value& item : items) {
          texts = texts && item.isText();
          if (item.isText()) units += item.asText().size();
        }
        // The units that all texts of the new list may use together. For ["aaaa", "b"] at scale 2
        // this is 10, while four copies of the longer item could otherwise reach 4 * 8 = 32.
        auto left = static_cast<std::int64_t>(std::ceil(static_cast<double>(units) * scale));
        // An empty example has no item to imitate, and the index range below would be 0 to -1, so
        // the result stays empty.
        if (!items.empty()) {
          const auto most = static_cast<int>(static_cast<double>(items.size()) * scale);
          const int n = pickInt(std::max(0, most / 2), std::max(0, most));
          for (int i = 0; i < n; ++i) {
            Value item = sameShape(
                items[static_cast<std::size_t>(pickInt(0, static_cast<int>(items.size()) - 1))],
                scale);
            if (texts) {
              std::u16string t = item.asText();
              if (static_cast<std::int64_t>(t.size()) > left) {
                t.resize(static_cast<std::size_t>(left));
                // The cut may fall between the halves of a surrogate pair. Dropping the leftover
                // high half keeps the text well formed, at one unit less.
                if (!t.empty() && t.back() >= 0xD800 && t.back() < 0xDC00)
                  t.pop_back();  // a whole pair
              }
              // Subtracted after the cut, so `left` never falls below zero; once it is used up,
              // later items become empty texts.
              left -= static_cast<std::int64_t>(t.size());
              item = Value(std::move(t));
            }
            out.push_back(std::move(item));
          }
        }
        return Value(std::move(out));
      }
      case Value::Tag::Map: {
        // The members in any order.
        std::vector<std::pair<std::u16string, Value>> members;
        // Keys are kept exactly and only the values are redrawn, so no member is added or lost.
        for (const auto& [key, item] : example.asMap())
          members.emplace_back(key, sameShape(item, scale));
        // Uses the generator's own engine, so the order follows from the seed and the shuffle also
        // shifts every later draw.
        std::shuffle(members.begin(), members.end(), rng_);
        base::MapBuilder m;
        for (auto& [key, item] : members) m.set(key, std::move(item));
        return Value(m.build());
      }
      // The remaining kinds have no length or number to vary, so the example's value is returned
      // unchanged.
      default:
        return example;
    }
  }

 private:
  // Both ends are included and `lo` must not exceed `hi`. An extra draw anywhere changes
  // everything drawn after it for the same seed.
  int pickInt(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // The words go unescaped between quotes in both program text and JSON, so none may contain a
  // quote or backslash. Several look like numbers, for parseInt() and parseFloat(), and some hold
  // commas, for split().
  std::string word() {
    static const char* WORDS[] = {"",       "a",
                                  "ab",     "kestu",
                                  "x,y",    "h\u00e9",
                                  "12",     "a,b,c",
                                  "0.1",    "4.9e-324",
                                  "1e400",  "-0",
                                  "2.5E+3", "123456789012345678901234567890e-300"};
    return WORDS[pickInt(0, 13)];
  }
  // The output serves as a list literal in the program and as JSON in replies, so it must stay
  // valid in both.
  std::string intList() {
    std::ostringstream s;
    s << "[";
    const int n = pickInt(0, 6);
    for (int i = 0; i < n; ++i) s << (i ? ", " : "") << pickInt(-5, 20);
    s << "]";
    return s.str();
  }
  std::string textList() {
    std::ostringstream s;
    s << "[";
    const int n = pickInt(0, 4);
    for (int i = 0; i < n; ++i) s << (i ? ", " : "") << "\"" << word() << "\"";
    s << "]";
    return s.str();
  }

  // Returns source text of the given type; any name not tested below is treated as Record. The
  // lowest case numbers of each type are its leaves, which do not recurse, and a leaf draw is
  // limited to them. That is what ends the recursion, so a new recursive case must not take one of
  // those numbers.
  std::string expr(const std::string& type, int depth) {
    const bool leaf = depth <= 0;
    const bool call = withCall_;
    if (type == "Int") {
      // The extra cases sit above 22 so that narrow programs keep their range and their draws.
      // Number 11 has no label and falls to the default.
      switch (pickInt(0, leaf ? 2 : wide_ && call ? 24 : 22)) {
        case 23:
          return "(readTruths(r, \"f\") |> each(truthNum) |> sum())";
        case 24:
          return "len(readTruths(r, \"f\") |> each(truthNum))";
        case 20:
          return "(-" + expr("Int", depth - 1) + ")";
        case 21:
          // Float is not among the types drawn, so a float result returns to Int as the length of
          // its text. The inner brackets make the pipe apply to all of floatExpr(), which may be a
          // bare product.
          return "len(((" + floatExpr(depth - 1) + ") |> toText()))";
        case 22:
          // Where one branch is `unknown`, the choice goes through require(), orElse() or
          // present() before it is used as a plain value.
          return "(choose(" + expr("Truth", depth - 1) + ", " + expr("Int", depth - 1) +
                 ", unknown, " + expr("Int", depth - 1) + ") |> require())";
        case 18:
          return "len(((" + expr("Text", depth - 1) + " |> parseFloat()) |> toText()))";
        case 19:
          // The count is an arbitrary Int expression, so it may be negative or very large, unlike
          // the Text case of repeat, which uses 0 to 6.
          return "len((" + expr("Int", depth - 1) + " |> repeat(grow, \"x\")))";
        case 12:
          // Covers both outcomes of a result: 5 passes as ok and gives 5, while 2 becomes the
          // error "low", whose length gives 3.
          return "(grade(" + expr("Int", depth - 1) + ") |> match(okv, errv))";
        case 13:
          return "(" + itemRecord(depth - 1) + " |> asSchema(Item) |> field(\"k\"))";
        case 14:
          return "(" + expr("Int", depth - 1) + " |> bitAnd(255))";
        case 15:
          return "((" + expr("Int", depth - 1) + " |> toText()) |> parseInt())";
        case 16:
          // The index is drawn without regard to the list's length, so it may lie past the end.
          return "(" + expr("Int[]", depth - 1) + " |> at(" + std::to_string(pickInt(0, 2)) + "))";
        case 17:
          return "(choose(" + expr("Truth", depth - 1) + ", " + expr("Int", depth - 1) +
                 ", unknown, unknown) |> orElse(" + expr("Int", depth - 1) + "))";
        case 0:
          return std::to_string(pickInt(0, 9));
        case 1:
          return "n";
        case 2:
          return call ? "readInt(r, \"k\")" : "len(xs)";
        case 3:
          return "(" + expr("Int", depth - 1) + " + " + expr("Int", depth - 1) + ")";
        case 4:
          return "(" + expr("Int", depth - 1) + " * " + expr("Int", depth - 1) + ")";
        case 5:
          return "len(" + expr("Text", depth - 1) + ")";
        case 6:
          return "(" + expr("Int[]", depth - 1) + " |> sum())";
        case 7:
          return "(" + expr("Int[]", depth - 1) + " |> fold(add, " + expr("Int", depth - 1) + "))";
        case 8:
          return "choose(" + expr("Truth", depth - 1) + ", " + expr("Int", depth - 1) + ", " +
                 expr("Int", depth - 1) + ", " + expr("Int", depth - 1) + ")";
        case 9:
          return "len(" + expr("Int[]", depth - 1) + ")";
        case 10:
          return call ? "(readRecords(r, \"rs\") |> each(pick) |> sum())" : "(n |> quotient(3))";
        default:
          return "(" + expr("Text[]", depth - 1) + " |> each(keyOf) |> sum())";
      }
    }
    if (type == "Text") {
      switch (pickInt(0, leaf ? 2 : wide_ && call ? 16 : 12)) {
        case 13:
          // The program source holds the escape, so the separator is one character in the text but
          // takes six bytes when written as JSON.
          return "(readTexts(r, \"t\") |> join(\"\\u0001\"))";
        case 14:
          return "(readFloat(r, \"k\") |> toText())";
        case 15:
          // Asks for a key of up to 300 letters that the replies here do not have, and for "t" as
          // Truth[] although it normally holds texts, so the check has mismatches to report.
          return "(r |> checkFields({\"" + std::string(pickInt(1, 300), 'q') +
                 "\": \"Int\", t: \"Truth[]\"}) |> toJson())";
        case 16:
          return "((readFloats(r, \"xs\") |> map(* 1.5) |> sum()) |> toText())";
        case 12:
          return "(" + expr("Text[]", depth - 1) + " |> fold(cat, " + expr("Text", depth - 1) +
                 "))";
        case 10:
          return "(" + expr("Record", depth - 1) +
                 " |> checkFields({k: \"Int\", t: \"Text[]\"}) |> toJson())";
        case 11:
          return "((" + itemRecord(depth - 1) +
                 " |> asSchema(Item) |> field(\"t\")) |> join(\"-\"))";
        case 0:
          return "\"" + word() + "\"";
        case 1:
          return "s";
        case 2:
          return call ? "readText(r, \"w\")" : "s";
        case 3:
          return "(" + expr("Text", depth - 1) + " + " + expr("Text", depth - 1) + ")";
        case 4:
          return "(" + expr("Int", depth - 1) + " |> toText())";
        case 5:
          return "(" + expr("Text[]", depth - 1) + " |> join(\",\"))";
        case 6:
          // The two numbers are drawn independently, so the second may be smaller than the first,
          // as in slice(3, 0).
          return "(" + expr("Text", depth - 1) + " |> slice(" + std::to_string(pickInt(0, 3)) +
                 ", " + std::to_string(pickInt(0, 4)) + "))";
        case 7:
          return "(" + std::to_string(pickInt(0, 6)) + " |> repeat(grow, " +
                 expr("Text", depth - 1) + "))";
        case 8:
          return "(" + expr("Record", depth - 1) + " |> toJson())";
        default:
          return "shout(" + expr("Text", depth - 1) + ")";
      }
    }
    if (type == "Int[]") {
      switch (pickInt(0, leaf ? 1 : 9)) {
        case 0:
          return "xs";
        case 1:
          return call ? "readInts(r, \"xs\")" : "[1, 2]";
        case 2:
          return "(" + expr("Int[]", depth - 1) + " |> each(inc))";
        case 3:
          return "(" + expr("Int[]", depth - 1) + " |> filter(big))";
        case 4:
          return "(" + expr("Int[]", depth - 1) + " |> sortBy(sq))";
        case 5:
          return "(" + expr("Int[]", depth - 1) + " |> take(" + std::to_string(pickInt(0, 4)) +
                 "))";
        case 6:
          return "(" + expr("Int[]", depth - 1) + " |> append(" + expr("Int", depth - 1) + "))";
        case 7:
          return "(" + expr("Int[]", depth - 1) + " |> concat(" + expr("Int[]", depth - 1) + "))";
        case 8:
          return "(" + expr("Int[]", depth - 1) + " |> keep(> 3))";
        default:
          return "(" + expr("Int[]", depth - 1) + " |> map(* 2))";
      }
    }
    if (type == "Text[]") {
      switch (pickInt(0, leaf ? 1 : 5)) {
        case 0:
          return "ts";
        case 1:
          return call ? "readTexts(r, \"t\")" : "ts";
        case 2:
          return "(" + expr("Text", depth - 1) + " |> split(\",\"))";
        case 3:
          return "(" + expr("Text[]", depth - 1) + " |> each(shout))";
        case 4:
          return "(" + expr("Record", depth - 1) + " |> keys())";
        default:
          return "(" + expr("Text[]", depth - 1) + " |> sortBy(keyOf))";
      }
    }
    if (type == "Truth") {
      switch (pickInt(0, leaf ? 1 : 9)) {
        case 8:
          return "(not " + expr("Truth", depth - 1) + ")";
        case 9:
          return "((" + expr("Truth", depth - 1) + " |> toText()) == \"yes\")";
        case 6:
          return "(" + expr("Text", depth - 1) + " |> startsWith(\"a\"))";
        case 7:
          return "(choose(" + expr("Truth", depth - 1) + ", 1, 2, unknown) |> present())";
        case 0:
          return "(n > 3)";
        case 1:
          return call ? "hasField(r, \"k\")" : "(len(s) > 1)";
        case 2:
          return "(" + expr("Int", depth - 1) + " > " + expr("Int", depth - 1) + ")";
        case 3:
          return "(" + expr("Text", depth - 1) + " |> contains(\"a\"))";
        case 4:
          return "(" + expr("Truth", depth - 1) + " and " + expr("Truth", depth - 1) + ")";
        default:
          // Some records have "a", such as {a: n, b: s}, and others do not, such as {c: xs} or one
          // passed through withoutField("a"), so both answers occur.
          return "hasField(" + expr("Record", depth - 1) + ", \"a\")";
      }
    }
    // Record
    switch (pickInt(0, leaf ? 1 : wide_ && call ? 5 : 4)) {
      case 5:
        return "{a: readTruths(r, \"f\"), b: readFloats(r, \"xs\")}";
      case 0:
        return "{a: n, b: s}";
      case 1:
        return call ? "r" : "{c: xs}";
      case 2:
        return "{a: " + expr("Int", depth - 1) + ", b: " + expr("Text[]", depth - 1) + "}";
      case 3:
        return "(" + expr("Record", depth - 1) + " |> withField(\"z\", " + expr("Int", depth - 1) +
               "))";
      default:
        return "(" + expr("Record", depth - 1) + " |> withoutField(\"a\"))";
    }
  }

  // Float arithmetic, from the reply where there is one.
  std::string floatExpr(int depth) {
    const std::string a = withCall_ ? "readFloat(r, \"k\")" : "2.5";
    switch (pickInt(0, depth <= 0 ? 0 : 2)) {
      case 0:
        return a + " * 1.5";
      case 1:
        return "(" + a + " + " + expr("Int", depth - 1) + ") / 3.0";
      default:
        return "(" + expr("Int[]", depth - 1) + " |> map(* 0.5) |> sum())";
    }
  }

  // A long decimal literal, for the float parser's charges.
  std::string digits() {
    std::string d = std::to_string(pickInt(1, 9));
    const int n = pickInt(0, 900);
    for (int i = 0; i < n; ++i) d.push_back(static_cast<char>('0' + pickInt(0, 9)));
    if (pickInt(0, 1)) d += "." + std::to_string(pickInt(0, 99999));
    // The exponent range offsets the digits: 901 digits with e-1200 is still about 1e-300, while a
    // large positive exponent goes beyond what a double holds.
    if (pickInt(0, 1)) d += "e" + std::to_string(pickInt(-1200, 400));
    return d;
  }

  // A record that may or may not fit the Item schema.
  std::string itemRecord(int depth) {
    switch (pickInt(0, withCall_ ? 2 : 1)) {
      case 0:
        return "{k: " + expr("Int", depth) + ", t: " + expr("Text[]", depth) + "}";
      case 1:
        return expr("Record", depth);
      default:
        return "(readRecords(r, \"rs\") |> at(0))";
    }
  }

  // The single source of randomness for programs, replies and shapes alike.
  std::mt19937 rng_;
  bool wide_ = false;
  // Holds the choice of the latest program() call; the methods that draw values do not read it.
  bool withCall_ = false;
};

}  // namespace kestu::runtime::testing
