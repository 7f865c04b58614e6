// Well-typed programs from a fuzzer's bytes: each byte picks the next
// production of a small grammar over the language's types (Int, Float, Text,
// Truth, Record, their lists and optionals), its builtins, pipe stages, a
// schema and a Result, so that nearly every input compiles and most run to
// their end. The same bytes pick the inputs (each of its declared type, or
// left to its default) and the tool's reply, a record shaped like what the
// program reads, now and then with a member missing or of another type.
// Once the bytes run out every choice is the first, which is always a leaf.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestu::fuzz {

// A cursor over the fuzzer's input that only moves forward. It holds a view, so the input must
// outlive it.
class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  // 0 .. n-1 from the next byte; 0 once the bytes are used up.
  int pick(int n) {
    // A choice with one outcome uses no byte, so it does not shift the meaning of those that
    // follow.
    if (n <= 1 || at_ >= data_.size()) return 0;
    // The cast matters where char is signed: 0xFF would be -1 and give a negative index, while as
    // 255 it gives 255 % 4 = 3. One byte cannot reach results above 255, so n should not exceed
    // 256.
    return static_cast<std::uint8_t>(data_[at_++]) % n;
  }
  bool more() const { return at_ < data_.size(); }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
};

// The helpers every program may call, declared once before its block.
inline constexpr std::string_view PROGRAM_HEADER = R"(fn inc(x: Int) -> Int { return x + 1 }
fn sq(x: Int) -> Int { return x * x }
fn add(a: Int, b: Int) -> Int { return a + b }
fn big(x: Int) -> Truth { return x > 2 }
fn odd(x: Int) -> Truth { return (x |> remainder(2)) == 1 }
fn half(x: Float) -> Float { return x / 2.0 }
fn fadd(a: Float, b: Float) -> Float { return a + b }
fn shout(t: Text) -> Text { return t + "!" }
fn grow(s: Text, i: Int) -> Text { return s + (i |> toText()) }
fn cat(s: Text, t: Text) -> Text { return s + t }
fn keyOf(t: Text) -> Int { return len(t) }
fn truthNum(t: Truth) -> Int { return choose(t, 1, 0, 2) }
fn pick(r: Record) -> Int { return readInt(r, "k") }
fn label(r: Record) -> Text { return readText(r, "w") }
effect fn ask(q: Record) -> Record { return tools.call(q) }
schema Item { k: Int, t: Text[] }
result Grade: Int
fn grade(x: Int) -> Grade { return choose(x > 3, x |> ok(Grade), "low" |> err(Grade), "none" |> err(Grade)) }
fn okv(x: Int) -> Int { return x }
fn errv(t: Text) -> Int { return len(t) }
)";

// An empty json can mark an absent value because literal never returns empty text: even the empty
// Text is written as two quotes.
struct GeneratedInput {
  std::string name;
  std::string type;
  std::string json;  // the value given in the request; empty: left to its default
};

// The reply is filled in even when calls is false, so a caller can pass it on without looking at
// the flag.
struct GeneratedProgram {
  std::string source;
  std::vector<GeneratedInput> inputs;
  bool calls = false;
  std::string reply;  // the tool's reply as JSON text
};

// Good for one generate call: the variables and the call flag pile up and are not reset. What
// keeps programs well-typed is that vars_ holds only names declared earlier in the text, each with
// its exact type, and that expr returns text of the type it was asked for.
class ProgramGenerator {
 public:
  explicit ProgramGenerator(std::string_view data) : b_(data) {}

  // Bytes are spent in the order of the steps here: input types, the call, the derives, input
  // values, outputs and last the reply. Moving a step, or changing how many choices it has, gives
  // saved inputs another meaning.
  GeneratedProgram generate() {
    GeneratedProgram out;
    static const char* INPUT_TYPES[] = {"Int",    "Text", "Float", "Truth",   "Int[]",  "Text[]",
                                        "Record", "Int?", "Text?", "Float[]", "Truth[]"};
    const int inputs = 1 + b_.pick(4);
    for (int i = 0; i < inputs; ++i) {
      GeneratedInput in{"i" + std::to_string(i), INPUT_TYPES[b_.pick(11)], ""};
      // Registered before the body is built, so derives can read inputs although the input lines
      // are written later.
      vars_.push_back({in.name, in.type});
      out.inputs.push_back(in);
    }
    // Three of four outcomes make the call; with no bytes left there is none.
    out.calls = b_.pick(4) != 0;
    std::string body;
    if (out.calls) {
      // The call's argument reads no reply: calls_ is set after it.
      body += "  derive r: Record = ask({q: " + expr("Int", 1) + ", w: " + expr("Text", 1) + "})\n";
      // Added only after the argument is built, since that expression must not name the variable
      // it defines. From here on a Record leaf may also choose r.
      vars_.push_back({"r", "Record"});
      calls_ = true;
    }
    static const char* DERIVE_TYPES[] = {"Int",    "Text",   "Truth",   "Float", "Int[]",
                                         "Text[]", "Record", "Float[]", "Int?",  "Record[]"};
    const int derives = 1 + b_.pick(5);
    std::vector<std::string> names;
    for (int i = 0; i < derives; ++i) {
      const std::string type = DERIVE_TYPES[b_.pick(10)];
      const std::string name = "d" + std::to_string(i);
      // The expression is made before its own name is registered, so a derive can refer to earlier
      // derives but not to itself. Its depth is between 1 and 4.
      body += "  derive " + name + ": " + type + " = " + expr(type, 1 + b_.pick(4)) + "\n";
      vars_.push_back({name, type});
      names.push_back(name);
    }
    std::string block = "kestusky gen {\n  use tools\n";
    for (auto& in : out.inputs) {
      // A default, or a required input the request must give.
      const bool hasDefault = b_.pick(3) != 0;
      block += "  input " + in.name + ": " + in.type;
      if (hasDefault) block += " = " + literal(in.type, false);
      block += "\n";
      // A required input is always given, and the short-circuit then spends no byte on the choice.
      // The value is drawn separately from the default, so the two may differ.
      if (!hasDefault || b_.pick(2)) in.json = literal(in.type, true);
    }
    block += body;
    // Making each derive an output lets a difference in any of their values show in the response.
    for (const auto& n : names) block += "  output " + n + "\n";
    if (b_.pick(3) == 0) block += "  output " + out.inputs[0].name + "\n";
    block += "}\n";
    out.source = std::string(PROGRAM_HEADER) + block;
    // Drawn last, so a long program may leave no bytes for it; each member is then missing and the
    // reply is {}.
    out.reply = reply();
    return out;
  }

 private:
  // Types are compared as text, so Int and Int? are different types and a variable of one is not
  // offered for the other.
  struct Var {
    std::string name, type;
  };

  Bytes b_;
  std::vector<Var> vars_;
  bool calls_ = false;

  // Both ends are included: num(1, 4) gives 1, 2, 3 or 4. The range must not be wider than the 256
  // values of a byte.
  std::string num(int lo, int hi) { return std::to_string(lo + b_.pick(hi - lo + 1)); }

  std::string word() {
    static const char* WORDS[] = {"a",   "",      "ab,c", "kestu", "h\\u00e9",      "12",
                                  "0.5", "1e400", "-0",   "x y",   "\\ud83d\\ude00"};
    return std::string("\"") + WORDS[b_.pick(11)] + "\"";
  }

  // A literal of `type`: a default in source (`json` false) or the value a
  // request gives (true), which writes Truth as its text.
  std::string literal(const std::string& type, bool json) {
    // Cuts off the list or optional mark: "Float[]" and "Float?" both give "Float", and a plain
    // "Int" stays whole because substr accepts npos.
    const std::string base = type.substr(0, type.find_first_of("[?"));
    const bool list = type.find("[]") != std::string::npos;
    // Makes one value of the base type; a list calls it once for each element.
    auto one = [&]() -> std::string {
      // One outcome in eight is negative, down to -99. With no bytes left this is the branch
      // taken, and it writes -0.
      if (base == "Int") return b_.pick(8) == 0 ? "-" + num(0, 99) : num(0, 20);
      if (base == "Float") return b_.pick(4) == 0 ? "1e3" : num(0, 9) + "." + num(0, 99);
      if (base == "Text") return word();
      if (base == "Truth") {
        static const char* T[] = {"yes", "no", "unknown"};
        const char* t = T[b_.pick(list ? 2 : 3)];  // lists hold no unknown
        return json ? std::string("\"") + t + "\"" : t;
      }
      // Record: what the derives read from records.
      std::string items = "[";
      const int n = b_.pick(4);
      for (int i = 0; i < n; ++i) items += (i ? ", " : "") + num(0, 9);
      items += "]";
      if (json) return "{\"k\": " + num(0, 9) + ", \"w\": " + word() + ", \"xs\": " + items + "}";
      // Both forms carry k, w and xs, the members that readInt, readText and readInts ask of a
      // record; only the quoting of the keys differs between source and JSON.
      return "{k: " + num(0, 9) + ", w: " + word() + ", xs: " + items + "}";
    };
    // An absent optional is null in a request but unknown in source. Otherwise an optional is
    // written like a value of its base type.
    if (type.back() == '?' && b_.pick(3) == 0) return json ? "null" : "unknown";
    if (list) {
      std::string s = "[";
      // From 0 to 4 elements, so at, sum and fold also meet empty lists.
      const int n = b_.pick(5);
      for (int i = 0; i < n; ++i) s += (i ? ", " : "") + one();
      return s + "]";
    }
    return one();
  }

  // A variable of exactly `type`, if there is one.
  std::string var(const std::string& type) {
    // The pointers go into vars_, which does not change before the return.
    std::vector<const Var*> fit;
    for (const auto& v : vars_)
      if (v.type == type) fit.push_back(&v);
    // No variable has an empty name, so empty text tells leaf that nothing fits.
    if (fit.empty()) return "";
    return fit[b_.pick(static_cast<int>(fit.size()))]->name;
  }

  // Ends the recursion of expr. It calls itself only for a Truth inside an optional, and a Truth
  // needs no further leaf.
  std::string leaf(const std::string& type) {
    // When the choice falls on a variable but none has this type, a literal below is used instead.
    // With no bytes left the earliest fitting variable is taken.
    if (b_.pick(2) == 0)
      if (auto v = var(type); !v.empty()) return v;
    if (type == "Int") return num(0, 9);
    if (type == "Float") return num(0, 9) + ".5";
    if (type == "Text") return word();
    if (type == "Truth") return b_.pick(2) ? "yes" : "no";
    if (type == "Record") return "{k: " + num(0, 9) + ", w: " + word() + "}";
    if (type == "Int[]") return "[" + num(0, 9) + ", " + num(0, 9) + "]";
    // Mixes a fraction with a whole number, so a Float list also gets an element written like an
    // Int.
    if (type == "Float[]") return "[1.5, " + num(0, 9) + "]";
    if (type == "Text[]") return "[" + word() + "]";
    if (type == "Truth[]") return "[yes, no]";
    if (type == "Record[]") return "[{k: 1, w: \"a\"}]";
    // Optionals of an optional type, as orElse, require and present ask.
    if (type == "Int?")
      return "choose(" + leaf("Truth") + ", " + num(0, 9) + ", " + num(0, 9) + ", unknown)";
    // Reached for Text?, and also for a type not named above, so a new type needs its own line
    // before this one.
    return "choose(" + leaf("Truth") + ", " + word() + ", " + word() + ", unknown)";
  }

  // Nested expressions get a smaller depth, so the recursion ends however many bytes are left.
  // Case 0 of each switch here is a leaf. Each production must have exactly the asked type and be
  // a call, a literal, a name or a parenthesized form, so that it can stand inside any other.
  std::string expr(const std::string& type, int depth) {
    if (depth <= 0) return leaf(type);
    const int d = depth - 1;
    // The reply's variable exists only once the call has been written. Productions that read r
    // need another form of the same type for programs without a call.
    const bool r = calls_;
    auto e = [&](const std::string& t) { return expr(t, d); };
    if (type == "Int") {
      // The count must equal the number of cases, with default as the last one. A byte of 30 gives
      // 30 % 26 = 4, the length of a Text. Adding a case remaps the bytes of saved inputs.
      switch (b_.pick(26)) {
        case 0:
          return leaf("Int");
        case 1:
          return "(" + e("Int") + " + " + e("Int") + ")";
        case 2:
          return "(" + e("Int") + " * " + e("Int") + ")";
        case 3:
          return "(" + e("Int") + " - " + e("Int") + ")";
        case 4:
          return "len(" + e("Text") + ")";
        case 5:
          return "(" + e("Int[]") + " |> sum())";
        case 6:
          return "len(" + e("Int[]") + ")";
        case 7:
          return "(" + e("Int[]") + " |> fold(add, " + e("Int") + "))";
        case 8:
          return "choose(" + e("Truth") + ", " + e("Int") + ", " + e("Int") + ", " + e("Int") + ")";
        case 9:
          // The index can lie past the end: a leaf list has two elements, so 2 and 3 miss it.
          return "(" + e("Int[]") + " |> at(" + num(0, 3) + "))";
        case 10:
          // Both arms give an Int, whatever the grade: 5 is above 3 and comes back as 5, while 2
          // becomes the error "low" and counts as its length, 3.
          return "(grade(" + e("Int") + ") |> match(okv, errv))";
        case 11:
          // The record may lack a member of Item or hold it with another type, so the schema check
          // is reached with fitting and unfitting records.
          return "(" + item(d) + " |> asSchema(Item) |> field(\"k\"))";
        case 12:
          // The divisor starts at 1, which keeps zero out here and in remainder below.
          return "(" + e("Int") + " |> quotient(" + num(1, 4) + "))";
        case 13:
          return "(" + e("Int") + " |> remainder(" + num(1, 4) + "))";
        case 14:
          // A round trip through text, where the text comes from an Int; the next case parses
          // arbitrary text instead.
          return "((" + e("Int") + " |> toText()) |> parseInt())";
        case 15:
          return "(" + e("Text") + " |> parseInt())";
        case 16:
          return "(" + e("Int?") + " |> orElse(" + e("Int") + "))";
        case 17:
          return "(" + e("Int?") + " |> require())";
        case 18:
          // In the reply, k may be missing or be the text "7", so this read also meets absent and
          // wrongly typed members.
          return r ? "readInt(r, \"k\")" : "readInt(" + e("Record") + ", \"k\")";
        case 19:
          return "(" + e("Text[]") + " |> each(keyOf) |> sum())";
        case 20:
          // Only the reply has a member rs, so without a call this case falls back to a leaf.
          return r ? "(readRecords(r, \"rs\") |> each(pick) |> sum())" : leaf("Int");
        case 21:
          return "(" + e("Truth[]") + " |> each(truthNum) |> sum())";
        case 22:
          return "(" + e("Int") + " |> bitAnd(" + num(0, 255) + "))";
        case 23:
          return "(-" + e("Int") + ")";
        case 24:
          return "len(" + e("Record") + " |> keys())";
        default:
          return "len(" + e("Float[]") + ")";
      }
    }
    if (type == "Float") {
      switch (b_.pick(9)) {
        case 0:
          return leaf("Float");
        case 1:
          return "(" + e("Float") + " + " + e("Int") + ")";
        case 2:
          // Unlike quotient, the divisor is unrestricted, and a Float input can be 0.0.
          return "(" + e("Float") + " / " + e("Float") + ")";
        case 3:
          return "(" + e("Float[]") + " |> sum())";
        case 4:
          return "half(" + e("Float") + ")";
        case 5:
          return "(" + e("Float[]") + " |> fold(fadd, " + e("Float") + "))";
        case 6:
          return "(" + e("Text") + " |> parseFloat())";
        case 7:
          return r ? "readFloat(r, \"x\")" : "(" + e("Int") + " * 0.25)";
        default:
          return "(" + e("Float") + " * " + e("Float") + ")";
      }
    }
    if (type == "Text") {
      switch (b_.pick(16)) {
        case 0:
          return leaf("Text");
        case 1:
          return "(" + e("Text") + " + " + e("Text") + ")";
        case 2:
          return "(" + e("Int") + " |> toText())";
        case 3:
          return "(" + e("Float") + " |> toText())";
        case 4:
          return "(" + e("Truth") + " |> toText())";
        case 5:
          return "(" + e("Text[]") + " |> join(\",\"))";
        case 6:
          // The two bounds are drawn independently, so the start can lie after the end, as in
          // slice(3, 1), or past the text.
          return "(" + e("Text") + " |> slice(" + num(0, 3) + ", " + num(0, 4) + "))";
        case 7:
          // At most six rounds, each adding a number to the text, which keeps the result short
          // even when these are nested.
          return "(" + num(0, 6) + " |> repeat(grow, " + e("Text") + "))";
        case 8:
          return "(" + e("Record") + " |> toJson())";
        case 9:
          return "shout(" + e("Text") + ")";
        case 10:
          return "(" + e("Text[]") + " |> fold(cat, " + e("Text") + "))";
        case 11:
          return r ? "readText(r, \"w\")" : "readText(" + e("Record") + ", \"w\")";
        case 12:
          return "((" + item(d) + " |> asSchema(Item) |> field(\"t\")) |> join(\"-\"))";
        case 13:
          // A leaf record literal has k and w but no t, so it does not match the fields named
          // here; case 2 of the Record productions makes one with both.
          return "(" + e("Record") + " |> checkFields({k: \"Int\", t: \"Text[]\"}) |> toJson())";
        case 14:
          return "(" + e("Text?") + " |> orElse(" + e("Text") + "))";
        default:
          return "(" + e("Record[]") + " |> each(label) |> join(\";\"))";
      }
    }
    if (type == "Truth") {
      switch (b_.pick(13)) {
        case 0:
          return leaf("Truth");
        case 1:
          return "(" + e("Int") + " > " + e("Int") + ")";
        case 2:
          return "(" + e("Text") + " == " + e("Text") + ")";
        case 3:
          return "(" + e("Truth") + " and " + e("Truth") + ")";
        case 4:
          return "(" + e("Truth") + " or " + e("Truth") + ")";
        case 5:
          return "(not " + e("Truth") + ")";
        case 6:
          // The searched word is a literal and can be empty.
          return "(" + e("Text") + " |> contains(" + word() + "))";
        case 7:
          return "(" + e("Text") + " |> startsWith(\"a\"))";
        case 8:
          return "hasField(" + e("Record") + ", \"k\")";
        case 9:
          return "(" + e("Int?") + " |> present())";
        case 10:
          return "(" + e("Float") + " <= " + e("Int") + ")";
        case 11:
          return r ? "readTruth(r, \"ok\")" : "big(" + e("Int") + ")";
        default:
          return "(" + e("Truth[]") + " |> at(0))";
      }
    }
    if (type == "Int[]") {
      switch (b_.pick(12)) {
        case 0:
          return leaf("Int[]");
        case 1:
          return "(" + e("Int[]") + " |> each(inc))";
        case 2:
          return "(" + e("Int[]") + " |> filter(big))";
        case 3:
          // Squares as keys make ties between numbers such as -2 and 2, so the order of equal keys
          // shows in the result.
          return "(" + e("Int[]") + " |> sortBy(sq))";
        case 4:
          // The count can be 0 or more than the list holds.
          return "(" + e("Int[]") + " |> take(" + num(0, 4) + "))";
        case 5:
          return "(" + e("Int[]") + " |> append(" + e("Int") + "))";
        case 6:
          return "(" + e("Int[]") + " |> concat(" + e("Int[]") + "))";
        case 7:
          return "(" + e("Int[]") + " |> keep(> " + num(0, 5) + "))";
        case 8:
          return "(" + e("Int[]") + " |> map(* " + num(0, 3) + "))";
        case 9:
          return r ? "readInts(r, \"xs\")" : "readInts(" + e("Record") + ", \"xs\")";
        case 10:
          return "(" + e("Text[]") + " |> each(keyOf))";
        default:
          return "(" + e("Int[]") + " |> filter(odd))";
      }
    }
    if (type == "Float[]") {
      switch (b_.pick(5)) {
        case 0:
          return leaf("Float[]");
        case 1:
          return "(" + e("Int[]") + " |> map(* 0.5))";
        case 2:
          return "(" + e("Float[]") + " |> each(half))";
        case 3:
          return r ? "readFloats(r, \"fs\")" : "mapMul(" + e("Int[]") + ", 1.5)";
        default:
          return "(" + e("Float[]") + " |> append(" + e("Float") + "))";
      }
    }
    if (type == "Text[]") {
      switch (b_.pick(7)) {
        case 0:
          return leaf("Text[]");
        case 1:
          // The word "ab,c" is there for this: it splits in two, while a word without a comma has
          // nowhere to split.
          return "(" + e("Text") + " |> split(\",\"))";
        case 2:
          return "(" + e("Text[]") + " |> each(shout))";
        case 3:
          return "(" + e("Record") + " |> keys())";
        case 4:
          return "(" + e("Text[]") + " |> sortBy(keyOf))";
        case 5:
          return r ? "readTexts(r, \"t\")" : "(" + e("Text[]") + " |> take(2))";
        default:
          return "[" + e("Text") + ", " + e("Text") + "]";
      }
    }
    if (type == "Truth[]") {
      switch (b_.pick(3)) {
        case 0:
          return leaf("Truth[]");
        case 1:
          // The reply's f holds "yes" and "unknown", an unknown inside a list, which literal does
          // not write for lists.
          return r ? "readTruths(r, \"f\")" : "[no, yes, no]";
        default:
          return "(" + e("Truth[]") + " |> append(" + e("Truth") + "))";
      }
    }
    if (type == "Record[]") {
      switch (b_.pick(4)) {
        case 0:
          return leaf("Record[]");
        case 1:
          return r ? "readRecords(r, \"rs\")" : "[" + e("Record") + "]";
        case 2:
          // The helper reads k from each record, so a record that went through withoutField makes
          // the sort key fail to be found.
          return "(" + e("Record[]") + " |> sortBy(pick))";
        default:
          return "(" + e("Record[]") + " |> append(" + e("Record") + "))";
      }
    }
    if (type == "Int?") {
      switch (b_.pick(3)) {
        case 0:
          return leaf("Int?");
        case 1:
          // Uses an optional operand in arithmetic, with the sum again typed as optional.
          return "(" + e("Int") + " + " + e("Int?") + ")";
        default:
          return "choose(" + e("Truth") + ", " + e("Int") + ", " + e("Int") + ", unknown)";
      }
    }
    // Here outcome 0 is the larger form, not the leaf. It still ends, because its parts are built
    // with a smaller depth.
    if (type == "Text?")
      return b_.pick(2)
                 ? leaf("Text?")
                 : "choose(" + e("Truth") + ", " + e("Text") + ", " + e("Text") + ", unknown)";
    // Record
    switch (b_.pick(7)) {
      case 0:
        return leaf("Record");
      case 1:
        return r ? "r" : "{k: " + e("Int") + ", w: " + e("Text") + "}";
      case 2:
        return "{k: " + e("Int") + ", t: " + e("Text[]") + ", w: " + e("Text") + "}";
      case 3:
        return "(" + e("Record") + " |> withField(\"z\", " + e("Int") + "))";
      case 4:
        // Takes away the member that readInt and the pick helper ask for, so later reads meet a
        // record without it.
        return "(" + e("Record") + " |> withoutField(\"k\"))";
      case 5:
        return "(" + e("Record[]") + " |> at(0))";
      default:
        return "(" + item(d) + " |> asSchema(Item) |> toRecord())";
    }
  }

  // A record that may or may not fit the Item schema.
  std::string item(int depth) {
    // The depth passed in is already one below that of the calling expr, so handing it on
    // unchanged still lets the recursion end.
    switch (b_.pick(3)) {
      case 0:
        // The one form built to match Item: k an Int and t a list of Text.
        return "{k: " + expr("Int", depth) + ", t: " + expr("Text[]", depth) + "}";
      case 1:
        // The reply's records have k, w and t, but rs itself may be empty or missing, and then
        // there is no first record.
        return calls_ ? "(readRecords(r, \"rs\") |> at(0))" : "{k: 1, t: [\"a\"]}";
      default:
        return expr("Record", depth);
    }
  }

  // The tool's reply: the members the readers above ask for, each now and
  // then missing or of another type.
  std::string reply() {
    // Returns the member with a trailing comma, or nothing: one outcome in twelve leaves it out
    // and one puts the text "7" in its place. For w, which is Text anyway, that is still the right
    // type. Otherwise member("k", "25") gives "k":25 and a comma.
    auto member = [&](const char* key, const std::string& value) -> std::string {
      switch (b_.pick(12)) {
        case 0:
          return "";
        case 1:
          return std::string("\"") + key + "\":\"7\",";
        default:
          return std::string("\"") + key + "\":" + value + ",";
      }
    };
    std::string rs = "[";
    // Up to four records, each with the members that pick, label and the Item schema need.
    const int n = b_.pick(5);
    for (int i = 0; i < n; ++i)
      rs += std::string(i ? "," : "") + "{\"k\":" + num(0, 9) + ",\"w\":" + word() + ",\"t\":[" +
            word() + "]}";
    rs += "]";
    // The keys must match those the readers in expr ask of r; a reader with a new key needs a
    // member here, or it would only ever find it missing.
    std::string s = "{" + member("k", num(0, 40)) + member("x", num(0, 9) + ".25") +
                    member("w", word()) + member("ok", b_.pick(2) ? "true" : "false") +
                    member("t", "[" + word() + "," + word() + "]") +
                    member("xs", "[" + num(0, 9) + "," + num(0, 9) + "]") +
                    member("fs", "[0.5," + num(0, 9) + "]") + member("f", "[\"yes\",\"unknown\"]") +
                    member("rs", rs);
    // Removes the comma after the last member. If each one was left out, s is just the opening
    // brace and nothing is removed.
    if (s.back() == ',') s.pop_back();
    return s + "}";
  }
};

}  // namespace kestu::fuzz
