/*
 * Three constant tables describe the language's words, and the functions below hand them out whole
 * or look up one row by exact name. The tables stay apart because one word can stand in two of
 * them: sum and take are each a stage and a builtin, with different signatures. Callers get spans
 * over the arrays or pointers to their rows, so nothing is copied and nothing needs freeing. The
 * contents are fixed at compile time, so calls can come in any order.
 */
#include "lsp/language_table.h"

#include <array>

namespace kestu::lsp {
namespace {

// Signatures here put the piped value left of |>, so the parentheses list only the remaining
// arguments: take reads list |> take(n), while its namesake in BUILTINS has both list and n
// inside. keep and map differ again, as their argument is an operator followed by a number. The
// array's size and element type are deduced from the rows, so a row can be added without changing
// a count, but each must be written out as WordInfo{...}.
constexpr std::array STAGES = {
    WordInfo{u"ok", "value |> ok(R) -> R",
             "Wraps a value of R's success type as the success of Result R."},
    WordInfo{u"err", "text |> err(R) -> R", "Wraps a Text as the failure of Result R."},
    WordInfo{u"match", "result |> match(onOk, onErr) -> T",
             "Calls onOk with the success value or onErr with the failure text; both return T."},
    WordInfo{u"asSchema", "record |> asSchema(S) -> S",
             "Checks a Record against schema S and types it as S."},
    WordInfo{u"field", "value |> field(\"key\") -> T",
             "Reads a declared field of a schema-typed value."},
    WordInfo{u"toRecord", "value |> toRecord() -> Record",
             "Turns a schema-typed value back into a plain Record."},
    WordInfo{u"toJson", "record |> toJson() -> Text", "Writes a Record as JSON text."},
    WordInfo{u"checkFields", "record |> checkFields(key: Type, ...) -> Record",
             "Checks that a Record has the listed fields with the listed types."},
    WordInfo{u"withField", "record |> withField(key, value) -> Record",
             "A copy of the Record with one field set."},
    WordInfo{u"withoutField", "record |> withoutField(key) -> Record",
             "A copy of the Record without one field."},
    WordInfo{u"keys", "record |> keys() -> Text[]", "The Record's keys in record key order."},
    WordInfo{u"contains", "text |> contains(part) -> Truth",
             "Whether the Text contains another Text."},
    WordInfo{u"startsWith", "text |> startsWith(prefix) -> Truth",
             "Whether the Text begins with a prefix."},
    WordInfo{u"endsWith", "text |> endsWith(suffix) -> Truth",
             "Whether the Text ends with a suffix."},
    WordInfo{u"split", "text |> split(separator) -> Text[]", "Splits a Text at every separator."},
    WordInfo{u"join", "texts |> join(separator) -> Text", "Joins a Text list with a separator."},
    WordInfo{u"slice", "text |> slice(start, count) -> Text",
             "Count code units of the Text from start."},
    WordInfo{u"parseInt", "text |> parseInt() -> Int", "Reads a decimal Int from a Text."},
    WordInfo{u"parseFloat", "text |> parseFloat() -> Float", "Reads a Float from a Text."},
    WordInfo{u"toText", "value |> toText() -> Text", "Writes an Int, Float or Truth as Text."},
    WordInfo{u"bitAnd", "n |> bitAnd(m) -> Int", "Bitwise and of two Ints."},
    WordInfo{u"bitOr", "n |> bitOr(m) -> Int", "Bitwise or of two Ints."},
    WordInfo{u"bitXor", "n |> bitXor(m) -> Int", "Bitwise exclusive or of two Ints."},
    WordInfo{u"bitNot", "n |> bitNot() -> Int", "Bitwise complement of an Int."},
    WordInfo{u"shiftLeft", "n |> shiftLeft(bits) -> Int", "Shifts an Int left."},
    WordInfo{u"shiftRight", "n |> shiftRight(bits) -> Int", "Shifts an Int right."},
    WordInfo{u"quotient", "n |> quotient(d) -> Int", "Integer division of two Ints."},
    WordInfo{u"remainder", "n |> remainder(d) -> Int", "Remainder of the integer division."},
    WordInfo{u"present", "value |> present() -> Truth", "Whether an optional value is there."},
    WordInfo{u"require", "value |> require() -> T",
             "The optional value itself; fails the run when it is absent."},
    WordInfo{u"orElse", "value |> orElse(fallback) -> T",
             "The optional value, or the fallback when it is absent."},
    WordInfo{u"concat", "list |> concat(other) -> T[]", "Two lists one after the other."},
    WordInfo{u"append", "list |> append(item) -> T[]", "The list with one more item at the end."},
    WordInfo{u"at", "list |> at(index) -> T",
             "The item at an index; fails the run when there is none."},
    WordInfo{u"sortBy", "list |> sortBy(key) -> T[]",
             "Orders the list ascending by key(item), stably."},
    WordInfo{u"filter", "list |> filter(test) -> T[]",
             "Keeps the items for which test(item) is yes."},
    WordInfo{u"each", "list |> each(f) -> U[]", "Calls f on every item and lists the results."},
    WordInfo{u"fold", "list |> fold(step, seed) -> S",
             "Threads a state through step(state, item), starting from seed."},
    WordInfo{u"repeat", "count |> repeat(step, seed) -> S",
             "Threads a state through step(state, index) count times."},
    WordInfo{u"keep", "numbers |> keep(> n) -> T[]",
             "Keeps the numbers that compare true (>, >=, <, <=, ==, !=)."},
    WordInfo{u"map", "numbers |> map(+ n) -> T[]",
             "Adds, subtracts or multiplies every number (+, -, *)."},
    WordInfo{u"sum", "numbers |> sum() -> T", "The sum of a numeric list."},
    WordInfo{u"take", "list |> take(n) -> T[]", "The first n items of the list."},
};

// Rows here take every argument inside the parentheses. The keep and map rows carry in their names
// what the stages take as an operator: six for >, >=, <, <=, == and !=, and three for +, - and *.
// With the list 1, 5, 9 and n = 5, keepGt leaves 9 and keepGe leaves 5 and 9. Nothing ties these
// rows to the stage rows, so a change in wording has to be made in both tables.
constexpr std::array BUILTINS = {
    WordInfo{u"sum", "sum(numbers: Int[] | Float[]) -> Int | Float", "The sum of a numeric list."},
    WordInfo{u"len", "len(value: Text | T[]) -> Int",
             "The length of a Text (code units) or a list."},
    WordInfo{u"choose", "choose(test: Truth, ifYes: T, ifNo: T, ifUnknown: T) -> T",
             "Picks one of three branches by a Truth: yes, no or unknown."},
    WordInfo{u"take", "take(list: T[], n: Int) -> T[]", "The first n items of the list."},
    WordInfo{u"keepGt", "keepGt(numbers, n) -> T[]", "Keeps the numbers greater than n."},
    WordInfo{u"keepGe", "keepGe(numbers, n) -> T[]", "Keeps the numbers at least n."},
    WordInfo{u"keepLt", "keepLt(numbers, n) -> T[]", "Keeps the numbers less than n."},
    WordInfo{u"keepLe", "keepLe(numbers, n) -> T[]", "Keeps the numbers at most n."},
    WordInfo{u"keepEq", "keepEq(numbers, n) -> T[]", "Keeps the numbers equal to n."},
    WordInfo{u"keepNe", "keepNe(numbers, n) -> T[]", "Keeps the numbers other than n."},
    WordInfo{u"mapAdd", "mapAdd(numbers, n) -> T[]", "Adds n to every number."},
    WordInfo{u"mapSub", "mapSub(numbers, n) -> T[]", "Subtracts n from every number."},
    WordInfo{u"mapMul", "mapMul(numbers, n) -> T[]", "Multiplies every number by n."},
    WordInfo{u"hasField", "hasField(record: Record, key: Text) -> Truth",
             "Whether the Record has the field."},
    WordInfo{u"readInt", "readInt(record: Record, key: Text) -> Int", "Reads a field as an Int."},
    WordInfo{u"readFloat", "readFloat(record: Record, key: Text) -> Float",
             "Reads a field as a Float."},
    WordInfo{u"readText", "readText(record: Record, key: Text) -> Text",
             "Reads a field as a Text."},
    WordInfo{u"readTruth", "readTruth(record: Record, key: Text) -> Truth",
             "Reads a field as a Truth."},
    WordInfo{u"readRecord", "readRecord(record: Record, key: Text) -> Record",
             "Reads a field as a Record."},
    WordInfo{u"readInts", "readInts(record: Record, key: Text) -> Int[]", "Reads a list of Ints."},
    WordInfo{u"readFloats", "readFloats(record: Record, key: Text) -> Float[]",
             "Reads a list of Floats."},
    WordInfo{u"readTexts", "readTexts(record: Record, key: Text) -> Text[]",
             "Reads a list of Texts."},
    WordInfo{u"readTruths", "readTruths(record: Record, key: Text) -> Truth[]",
             "Reads a list of Truths."},
    WordInfo{u"readRecords", "readRecords(record: Record, key: Text) -> Record[]",
             "Reads a list of Records."},
};

// Besides the declaring words, the table holds the literals yes, no and unknown, the Truth
// operators and five type names, so one lookup covers them all. Names match by exact case: result
// finds its row, but Result finds nothing, and neither does int. An effect function is written
// with two words, and each has its own row, so looking up effect and looking up fn give different
// texts.
constexpr std::array KEYWORDS = {
    WordInfo{u"fn", "fn name(param: Type, ...) -> Type { return expr }",
             "Declares a pure function."},
    WordInfo{u"effect", "effect fn name(...) -> Type { return tools.call(x) }",
             "Declares a function that calls an external interface."},
    WordInfo{u"return", "return expr", "The value of a function."},
    WordInfo{u"let", "let name: Type = expr;", "A named value inside a function."},
    WordInfo{u"kestusky", "kestusky name { use ... input ... derive ... output ... }",
             "The program block of the entry file."},
    WordInfo{u"use", "use tools", "Declares an interface module the program calls."},
    WordInfo{u"input", "input name: Type [= default]", "A typed input of the program."},
    WordInfo{u"derive", "derive name: Type = expr",
             "A named value computed from inputs and other derives."},
    WordInfo{u"output", "output name", "Publishes an input or derive as an output."},
    WordInfo{u"import", "import { a, b } from \"./file.kestu\";",
             "Brings functions, schemas and Results of another file into scope."},
    WordInfo{u"schema", "schema Name { key: Type, ... }", "Declares a named record shape."},
    WordInfo{u"result", "result Name: Type",
             "Declares a named Result: a success of Type or a failure Text."},
    WordInfo{u"yes", "yes", "The true Truth value."},
    WordInfo{u"no", "no", "The false Truth value."},
    WordInfo{u"unknown", "unknown", "The unknown Truth value; also the absent optional value."},
    WordInfo{u"not", "not value", "Negates a Truth (unknown stays unknown)."},
    WordInfo{u"and", "a and b", "Truth conjunction over yes, no and unknown."},
    WordInfo{u"or", "a or b", "Truth disjunction over yes, no and unknown."},
    WordInfo{u"Int", "Int", "A safe integer (magnitude at most 2^53 - 1)."},
    WordInfo{u"Float", "Float", "An IEEE-754 double."},
    WordInfo{u"Text", "Text", "A text of UTF-16 code units."},
    WordInfo{u"Truth", "Truth", "yes, no or unknown."},
    WordInfo{u"Record", "Record", "A record of named values."},
};

// Scans the table from the top and compares whole names, so tak does not find take. The first
// match wins: a second row with the same name in one table would never be returned. The result
// points into the array behind the span, not into the span, so it stays valid after the return.
const WordInfo* find(std::span<const WordInfo> table, std::u16string_view name) {
  // The row is bound by reference because its address is returned; a copy would be gone once the
  // loop ends.
  for (const auto& w : table)
    if (w.name == name) return &w;
  // An unknown or empty name ends here, so callers must test for null before reading a row.
  return nullptr;
}

}  // namespace

// A span shows the rows in the order they are written above, so moving a row changes the order a
// caller walks them in. The arrays have static storage, so a span can be kept for the life of the
// program.
std::span<const WordInfo> stages() { return STAGES; }
std::span<const WordInfo> builtins() { return BUILTINS; }
std::span<const WordInfo> keywords() { return KEYWORDS; }

// The caller chooses the table by how the word is used in the source: findStage(u"take") gives the
// piped signature and findBuiltin(u"take") the called one. filter is found only as a stage and len
// only as a builtin.
const WordInfo* findStage(std::u16string_view name) { return find(STAGES, name); }
const WordInfo* findBuiltin(std::u16string_view name) { return find(BUILTINS, name); }
const WordInfo* findKeyword(std::u16string_view name) { return find(KEYWORDS, name); }

}  // namespace kestu::lsp
