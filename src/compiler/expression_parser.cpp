/*
 * Turns a token list into a tree of expression nodes by precedence climbing. parseExpression reads
 * one operand and folds the infix operators after it into a left-leaning tree; operand reads
 * literals, names, prefixes and brackets and calls back for nested expressions, and stage reads
 * what follows a pipe. They all move one cursor, pos_, and get their nodes from make, which stores
 * them in the caller's vector, so links inside the tree are plain pointers. Along the way stage
 * sets flags in the caller's StageUse. The first failure throws and ends the parse.
 */
#include "compiler/expression_parser.h"

#include <array>
#include <span>
#include <utility>

#include "base/interrupt.h"
#include "base/text.h"
#include "compiler/diagnostic.h"
#include "compiler/types.h"

namespace kestu::compiler {

namespace {

// Above every binary precedence: a prefix operand takes no binary operator.
constexpr int PREFIX_OPERAND = 8;

struct Operator {
  std::u16string_view spelling;
  bool word;  // `or` / `and` are identifier tokens, the rest symbols
  int precedence;
};

// The one precedence table; a larger number binds tighter, all left-associative.
constexpr std::array<Operator, 13> OPERATORS{{
    {u"|>", false, 1},
    {u"or", true, 2},
    {u"and", true, 3},
    {u"==", false, 4},
    {u"!=", false, 4},
    {u">", false, 5},
    {u">=", false, 5},
    {u"<", false, 5},
    {u"<=", false, 5},
    {u"+", false, 6},
    {u"-", false, 6},
    {u"*", false, 7},
    {u"/", false, 7},
}};

// The switch in stage() has a case for each enumerator, and STAGES has a row for each, so a new
// stage needs both.
enum class Stage : std::uint8_t {
  Ok,
  Err,
  Match,
  BitAnd,
  BitOr,
  BitXor,
  BitNot,
  ShiftLeft,
  ShiftRight,
  AsSchema,
  Field,
  ToRecord,
  ToJson,
  CheckFields,
  Concat,
  WithField,
  WithoutField,
  Contains,
  StartsWith,
  EndsWith,
  Split,
  Join,
  Keys,
  Slice,
  ParseInt,
  ParseFloat,
  ToText,
  Quotient,
  Remainder,
  Present,
  Require,
  OrElse,
  Append,
  At,
  SortBy,
  Filter,
  Each,
  Fold,
  Repeat,
  Keep,
  Map,
  Sum,
  Take,
};

struct StageName {
  std::u16string_view name;
  Stage stage;
};

// Searched from the top for an exact, case-sensitive match. The length is written out: a count
// larger than the rows would leave an entry with an empty name and Stage::Ok.
constexpr std::array<StageName, 43> STAGES{{
    {u"ok", Stage::Ok},
    {u"err", Stage::Err},
    {u"match", Stage::Match},
    {u"bitAnd", Stage::BitAnd},
    {u"bitOr", Stage::BitOr},
    {u"bitXor", Stage::BitXor},
    {u"bitNot", Stage::BitNot},
    {u"shiftLeft", Stage::ShiftLeft},
    {u"shiftRight", Stage::ShiftRight},
    {u"asSchema", Stage::AsSchema},
    {u"field", Stage::Field},
    {u"toRecord", Stage::ToRecord},
    {u"toJson", Stage::ToJson},
    {u"checkFields", Stage::CheckFields},
    {u"concat", Stage::Concat},
    {u"withField", Stage::WithField},
    {u"withoutField", Stage::WithoutField},
    {u"contains", Stage::Contains},
    {u"startsWith", Stage::StartsWith},
    {u"endsWith", Stage::EndsWith},
    {u"split", Stage::Split},
    {u"join", Stage::Join},
    {u"keys", Stage::Keys},
    {u"slice", Stage::Slice},
    {u"parseInt", Stage::ParseInt},
    {u"parseFloat", Stage::ParseFloat},
    {u"toText", Stage::ToText},
    {u"quotient", Stage::Quotient},
    {u"remainder", Stage::Remainder},
    {u"present", Stage::Present},
    {u"require", Stage::Require},
    {u"orElse", Stage::OrElse},
    {u"append", Stage::Append},
    {u"at", Stage::At},
    {u"sortBy", Stage::SortBy},
    {u"filter", Stage::Filter},
    {u"each", Stage::Each},
    {u"fold", Stage::Fold},
    {u"repeat", Stage::Repeat},
    {u"keep", Stage::Keep},
    {u"map", Stage::Map},
    {u"sum", Stage::Sum},
    {u"take", Stage::Take},
}};

// Pairs the operator written inside keep(...) or map(...) with the name of the call it becomes:
// `keep(> 3)` turns into a call of keepGt.
struct Suffix {
  std::u16string_view token;
  std::u16string_view name;
};
constexpr std::array<Suffix, 6> KEEP_NAMES{{
    {u">", u"keepGt"},
    {u">=", u"keepGe"},
    {u"<", u"keepLt"},
    {u"<=", u"keepLe"},
    {u"==", u"keepEq"},
    {u"!=", u"keepNe"},
}};
// Division has no entry, so `map(/ 2)` fails with PIPELINE.
constexpr std::array<Suffix, 3> MAP_NAMES{
    {{u"+", u"mapAdd"}, {u"-", u"mapSub"}, {u"*", u"mapMul"}}};

// Tokens that may not follow a static name (it would be an expression).
constexpr std::array<std::u16string_view, 14> NOT_AFTER_STATIC{
    u".", u"[", u"(", u"+", u"-", u"*", u"/", u"|>", u"==", u"!=", u"<", u">", u"<=", u">="};

}  // namespace

// source_ is a view and list_ and tokens_ are references, so the text and the token list must
// outlive the parser too.
ExpressionParser::ExpressionParser(std::u16string_view source, const TokenList& tokens,
                                   std::vector<std::unique_ptr<Node>>& nodes, StageUse& stages)
    : source_(source), list_(tokens), tokens_(tokens.tokens), nodes_(nodes), stages_(stages) {}

void ExpressionParser::expectFailed(std::u16string_view word) const {
  failAtToken(peek(), "SYNTAX",
              "Expected " + base::toUtf8(word) + ", received " + list_.display(peek()));
}

void ExpressionParser::identifierFailed(const Token& t) const {
  failAtToken(t, "IDENTIFIER", "Expected a non-reserved identifier");
}

void ExpressionParser::fail(std::size_t offset, std::string_view code, std::string message) const {
  failAt(source_, offset, code, std::move(message));
}

Node* ExpressionParser::make(NodeKind kind, std::uint32_t location, std::uint32_t start) {
  // Counted before the test, so exactly NODES nodes fit and the next one fails. The count is kept
  // apart from nodes_.size() because checkFields removes nodes that must still count.
  if (++nodeCount_ > limit::NODES.value) fail(location, limit::NODES.code, limit::NODES.message());
  // The vector owns the node through a pointer, so n stays valid when the vector grows.
  Node* n = nodes_.emplace_back(std::make_unique<Node>()).get();
  n->kind = kind;
  n->offset = location;
  n->start = start;
  // The end comes from the token before the cursor, so callers must read the node's last token,
  // closing bracket included, before they call make.
  n->end = pos_ > 0 ? tokens_[pos_ - 1].end : start;
  return n;
}

// expression := operand { operator operand | "|>" stage }, by precedence
const Node* ExpressionParser::parseExpression(int minimum, std::size_t depth) {
  base::pollInterrupt();
  // Each recursive path comes back through here with depth + 1, so this check also bounds the use
  // of the call stack.
  if (depth > limit::DEPTH.value) failAtToken(peek(), limit::DEPTH.code, limit::DEPTH.message());
  const Node* left = operand(depth);
  for (;;) {
    const Token& t = peek();
    // Text tokens stop here, so a literal whose content is "or" is not taken for the operator.
    if (t.kind != TokenKind::Identifier && t.kind != TokenKind::Symbol) break;
    const std::u16string_view spelling = list_.text(t);
    const Operator* op = nullptr;
    for (const Operator& candidate : OPERATORS) {
      if (candidate.spelling == spelling && candidate.word == (t.kind == TokenKind::Identifier)) {
        op = &candidate;
        break;
      }
    }
    // The token stays unread: an operator that binds too loosely is picked up by an outer call's
    // loop, and whatever else stands here is for the caller to accept or reject.
    if (op == nullptr || op->precedence < minimum) break;
    ++pos_;
    // Only the pipe has precedence 1. Its right side is a stage, not an expression, and the whole
    // left side is the input: in `a + b |> sum()` the stage receives a + b.
    if (op->precedence == 1) {
      left = stage(left, t, depth);
      continue;
    }
    // The + 1 makes operators left-associative. In `a - b - c` the right side of the first minus
    // is read with minimum 7, stops at the second minus (6), and the loop builds (a - b) - c. A
    // long chain is folded by the loop, so it does not add a level of depth per operator.
    const Node* right = parseExpression(op->precedence + 1, depth + 1);
    // Located at the operator but spanning from the left operand's start.
    Node* n = make(NodeKind::Binary, t.offset, left->start);
    n->op = std::u16string(spelling);
    n->first = left;
    n->second = right;
    left = n;
  }
  return left;
}

// operand := "not" operand | "-" operand | "(" expression ")" | record-literal
//          | list-literal | NUMBER | TEXT | "yes" | "no" | "unknown" | name-or-call
const Node* ExpressionParser::operand(std::size_t depth) {
  const Token& t = peek();
  if (at(u"not") || at(u"-")) {
    ++pos_;
    // Precedence 8 is above the table's highest, 7, so `-a * b` is (-a) * b and `not a == b` is
    // (not a) == b. The operand may itself be another prefix.
    const Node* value = parseExpression(PREFIX_OPERAND, depth + 1);
    Node* n = make(NodeKind::Unary, t.offset, t.offset);
    n->op = std::u16string(list_.text(t));
    n->first = value;
    return n;
  }
  if (at(u"(")) {
    ++pos_;
    // Minimum 1 admits all operators again, pipes included. Parentheses leave no node, so the
    // inner node keeps its own span without them.
    const Node* inner = parseExpression(1, depth + 1);
    expect(u")");
    return inner;
  }
  if (at(u"{")) return recordLiteral(depth);
  if (at(u"[")) return listLiteral(depth);
  if (t.kind == TokenKind::Number) {
    ++pos_;
    Node* n = make(NodeKind::Literal, t.offset, t.offset);
    n->value = Value(t.number);
    n->type = t.isFloat ? u"Float" : u"Int";
    return n;
  }
  if (t.kind == TokenKind::Text) {
    ++pos_;
    Node* n = make(NodeKind::Literal, t.offset, t.offset);
    n->value = Value(std::u16string(list_.text(t)));
    n->type = u"Text";
    return n;
  }
  if (at(u"yes") || at(u"no")) {
    ++pos_;
    Node* n = make(NodeKind::Literal, t.offset, t.offset);
    // The value is the word itself as text; only the type Truth tells it from a Text literal.
    n->value = Value(std::u16string(list_.text(t)));
    n->type = u"Truth";
    return n;
  }
  if (at(u"unknown")) {
    ++pos_;
    Node* n = make(NodeKind::Literal, t.offset, t.offset);
    // No value is set here; the type alone marks the literal as unknown.
    n->type = std::u16string(UNKNOWN_TYPE);
    return n;
  }
  // Reserved words with no meaning as an operand fall through to the failure below.
  if (t.kind == TokenKind::Identifier && !isReservedWord(list_.text(t))) return nameOrCall(depth);
  failAtToken(t, "EXPRESSION", "Expected expression, received " + list_.display(t));
}

// record-literal := "{" [ KEY ":" expression { "," KEY ":" expression } ] "}"
const Node* ExpressionParser::recordLiteral(std::size_t depth) {
  const Token& open = peek();
  ++pos_;
  std::vector<RecordField> fields;
  if (!at(u"}")) {
    for (;;) {
      // Tested before the key is read, so a record may hold exactly RECORD_FIELDS fields and the
      // failure points at the first one too many.
      if (fields.size() >= limit::RECORD_FIELDS.value) {
        failAtToken(peek(), limit::RECORD_FIELDS.code, limit::RECORD_FIELDS.message());
      }
      const Token& key = peek();
      // Only the token kind is tested, so a reserved word may be a key. After a comma a key is
      // required, which makes `{a: 1,}` fail at the closing brace.
      if (key.kind != TokenKind::Identifier && key.kind != TokenKind::Text) {
        failAtToken(key, "RECORD_KEY", "Record keys require an identifier or Text literal");
      }
      ++pos_;
      const std::u16string_view keyText = list_.text(key);
      // Keys compare by text whichever way they are written, so `{a: 1, "a": 2}` is a duplicate.
      // The scan is quadratic, but the field limit bounds it.
      for (const RecordField& f : fields) {
        if (f.key == keyText) failAtToken(key, "DUPLICATE", "Duplicate Record literal key");
      }
      expect(u":");
      const Node* value = parseExpression(1, depth + 1);
      fields.push_back(RecordField{std::u16string(keyText), value});
      if (!accept(u",")) break;
    }
  }
  expect(u"}");
  Node* n = make(NodeKind::Record, open.offset, open.offset);
  n->fields = std::move(fields);
  return n;
}

// list-literal := "[" [ expression { "," expression } ] "]"
const Node* ExpressionParser::listLiteral(std::size_t depth) {
  const Token& open = peek();
  ++pos_;
  std::vector<const Node*> items;
  if (!at(u"]")) {
    for (;;) {
      if (items.size() >= limit::ARRAY_ITEMS.value) {
        failAtToken(peek(), limit::ARRAY_ITEMS.code, limit::ARRAY_ITEMS.message());
      }
      // A trailing comma is refused here: in `[1,]` the operand read after the comma is "]", which
      // fails with EXPRESSION.
      items.push_back(parseExpression(1, depth + 1));
      if (!accept(u",")) break;
    }
  }
  expect(u"]");
  Node* n = make(NodeKind::Array, open.offset, open.offset);
  n->items = std::move(items);
  return n;
}

// name-or-call := NAME [ "." NAME ] [ "(" [ expression { "," expression } ] ")" ]
const Node* ExpressionParser::nameOrCall(std::size_t depth) {
  // operand has already checked that this token is a non-reserved identifier.
  const Token& first = peek();
  ++pos_;
  std::u16string name(list_.text(first));
  bool member = false;
  // At most one dot is taken, and the parts are joined as "module.function", the form of the
  // interface table's keys. In `a.b.c()` the second dot is not "(", so the member check below
  // fails.
  if (accept(u".")) {
    member = true;
    name += u'.';
    name += list_.text(identifier());
  }
  if (accept(u"(")) {
    std::vector<const Node*> args;
    if (!at(u")")) {
      for (;;) {
        if (args.size() >= limit::ARGUMENTS.value)
          failAtToken(peek(), limit::ARGUMENTS.code, limit::ARGUMENTS.message());
        args.push_back(parseExpression(1, depth + 1));
        if (!accept(u",")) break;
      }
    }
    expect(u")");
    Node* n = make(NodeKind::Call, first.offset, first.offset);
    n->name = std::move(name);
    n->items = std::move(args);
    return n;
  }
  if (member) failAtToken(first, "UNSUPPORTED", "Module members must be called");
  Node* n = make(NodeKind::Ref, first.offset, first.offset);
  n->name = std::move(name);
  return n;
}

// A name that must stand alone: the next token may not continue an expression.
const Token& ExpressionParser::staticReference() {
  const Token& name = identifier();
  // Only looked at, not consumed. `ok(a.b)` thus fails at the dot with IDENTIFIER instead of the
  // plainer SYNTAX error from the caller's expect; tokens not in the list are left to that expect.
  const Token& next = peek();
  if (next.kind == TokenKind::Symbol) {
    const std::u16string_view spelling = list_.text(next);
    for (std::u16string_view bad : NOT_AFTER_STATIC) {
      if (spelling == bad)
        failAtToken(next, "IDENTIFIER", "Static metadata requires one bare identifier");
    }
  }
  return name;
}

// numeric-literal := [ "-" | "+" ] NUMBER; the sign is folded into the literal.
const Node* ExpressionParser::numericLiteral() {
  // May be the sign, so that the node starts there and not at the digits.
  const Token& t = peek();
  double sign = 1;
  if (accept(u"-")) {
    sign = -1;
  } else {
    // The result is ignored because a plus is optional and changes nothing. One sign at most is
    // read, so `- -3` fails with SYNTAX.
    accept(u"+");
  }
  const Token& number = peek();
  if (number.kind != TokenKind::Number) failAtToken(number, "SYNTAX", "Expected numeric literal");
  ++pos_;
  Node* n = make(NodeKind::Literal, t.offset, t.offset);
  n->value = Value(sign * number.number);
  n->type = number.isFloat ? u"Float" : u"Int";
  return n;
}

// stage := NAME "(" arguments ")", the arguments by the stage's name.
const Node* ExpressionParser::stage(const Node* input, const Token& pipe, std::size_t depth) {
  const Token& nameToken = identifier();
  const std::u16string_view name = list_.text(nameToken);
  // Read before the name is looked up, so `x |> foo` reports the missing parenthesis and `x |>
  // foo()` the unsupported stage.
  expect(u"(");
  // A pointer, so that null can mean an unknown name; Stage has no value for that.
  const Stage* found = nullptr;
  for (const StageName& s : STAGES) {
    if (s.name == name) {
      found = &s.stage;
      break;
    }
  }
  if (found == nullptr) {
    failAtToken(nameToken, "PIPELINE", "Unsupported pipeline stage " + base::toUtf8(name));
  }
  // Nodes made with this location point at the stage name, while their span begins at the input,
  // so a chain's later stages cover the earlier ones.
  const std::uint32_t location = nameToken.offset;
  const std::uint32_t start = input->start;
  // Minimum 1 lets an argument be a whole pipeline of its own.
  auto argument = [&] { return parseExpression(1, depth + 1); };
  auto unaryStage = [&](NodeKind kind) {
    expect(u")");
    Node* n = make(kind, location, start);
    n->first = input;
    return n;
  };
  auto binaryStage = [&](NodeKind kind) {
    const Node* second = argument();
    expect(u")");
    Node* n = make(kind, location, start);
    n->first = input;
    n->second = second;
    return n;
  };
  // The callback is one bare name, not an expression, and the node is located at it. For `xs |>
  // fold(f, 0)` name is f and second is the literal 0; without a seed second stays null.
  auto callbackStage = [&](NodeKind kind, bool seeded) {
    const Token& callback = identifier();
    const Node* initial = nullptr;
    if (seeded) {
      expect(u",");
      initial = argument();
    }
    expect(u")");
    Node* n = make(kind, callback.offset, start);
    n->first = input;
    n->name = std::u16string(list_.text(callback));
    n->second = initial;
    return n;
  };
  // The input becomes the first argument, so `xs |> take(3)` gives a Call with the same name and
  // items as `take(xs, 3)`, but located at the pipe.
  auto builtinCall = [&](std::u16string_view callName, const Node* operand) {
    expect(u")");
    Node* n = make(NodeKind::Call, pipe.offset, start);
    n->name = std::u16string(callName);
    n->items.push_back(input);
    if (operand != nullptr) n->items.push_back(operand);
    return n;
  };
  auto intBits = [&](std::u16string_view op) {
    stages_.hasIntBits = true;
    // "not" works on the input alone, so bitNot takes no argument and second stays null.
    const Node* operand = op == u"not" ? nullptr : argument();
    expect(u")");
    Node* n = make(NodeKind::IntBits, location, start);
    n->op = std::u16string(op);
    n->first = input;
    n->second = operand;
    return n;
  };
  auto textOp = [&] {
    stages_.hasTextOps = true;
    const Node* operand = argument();
    expect(u")");
    Node* n = make(NodeKind::TextOp, location, start);
    // The stage name doubles as the operation, which lets five stages share this node kind.
    n->op = std::u16string(name);
    n->first = input;
    n->second = operand;
    return n;
  };

  switch (*found) {
    case Stage::Ok:
    case Stage::Err: {
      const Token& result = staticReference();
      expect(u")");
      Node* n = make(NodeKind::ResultValue, location, start);
      n->name = std::u16string(list_.text(result));
      // op holds "ok" or "err", the only thing that tells the two stages' nodes apart.
      n->op = std::u16string(name);
      n->first = input;
      return n;
    }
    case Stage::Match: {
      // The order is fixed: the first name goes to ok and the second to err.
      const Token& ok = staticReference();
      expect(u",");
      const Token& err = staticReference();
      expect(u")");
      Node* n = make(NodeKind::ResultMatch, location, start);
      n->first = input;
      n->ok = std::u16string(list_.text(ok));
      n->err = std::u16string(list_.text(err));
      return n;
    }
    case Stage::BitAnd:
      return intBits(u"and");
    case Stage::BitOr:
      return intBits(u"or");
    case Stage::BitXor:
      return intBits(u"xor");
    case Stage::BitNot:
      return intBits(u"not");
    case Stage::ShiftLeft:
      return intBits(u"shl");
    case Stage::ShiftRight:
      return intBits(u"shr");
    case Stage::AsSchema: {
      const Token& schema = identifier();
      expect(u")");
      Node* n = make(NodeKind::AsSchema, location, start);
      n->first = input;
      n->schema = std::u16string(list_.text(schema));
      return n;
    }
    case Stage::Field: {
      const Token& key = peek();
      // The limit applies to the UTF-8 length, so a character outside ASCII counts as two or more
      // bytes.
      if (key.kind != TokenKind::Text || base::utf8Length(list_.text(key)) > LIMITS.textBytes) {
        failAtToken(key, "SCHEMA_FIELD", "field requires one bounded literal Text key");
      }
      ++pos_;
      expect(u")");
      Node* n = make(NodeKind::SchemaField, location, start);
      n->first = input;
      n->field = std::u16string(list_.text(key));
      return n;
    }
    case Stage::ToRecord:
      return unaryStage(NodeKind::ToRecord);
    case Stage::ToJson:
      stages_.hasRecordJson = true;
      return unaryStage(NodeKind::ToJson);
    case Stage::CheckFields: {
      // Marks where the descriptor's nodes begin. The input was parsed earlier, so its nodes lie
      // below this index and survive the resize.
      stages_.hasRecordFieldCheck = true;
      // The descriptor's nodes count against the limit but are not kept.
      const std::size_t firstDescriptorNode = nodes_.size();
      const Node* descriptor = argument();
      expect(u")");
      if (descriptor->kind != NodeKind::Record) {
        fail(descriptor->offset, "FIELD_SCHEMA",
             "checkFields requires a static Record literal descriptor");
      }
      std::vector<FieldType> checks;
      checks.reserve(descriptor->fields.size());
      for (const RecordField& f : descriptor->fields) {
        const Node* v = f.expression;
        // The type is tested as well as the kind because yes and no are also stored as text, and
        // it comes first so that asText() is not called on a number.
        if (v->kind != NodeKind::Literal || v->type != u"Text" ||
            !isReaderDomain(v->value.asText())) {
          fail(v->offset, "FIELD_SCHEMA",
               "checkFields field types require exact required reader-domain Text literals");
        }
        checks.push_back(FieldType{f.key, v->value.asText()});
      }
      // Destroys the descriptor and its fields, so this must follow the copying into checks and
      // come before make, whose node would otherwise be removed as well.
      nodes_.resize(firstDescriptorNode);
      Node* n = make(NodeKind::CheckFields, location, start);
      n->first = input;
      n->checks = std::move(checks);
      return n;
    }
    case Stage::Concat:
      stages_.hasConcat = true;
      return binaryStage(NodeKind::Concat);
    case Stage::WithField: {
      stages_.hasRecordFields = true;
      // Arguments are read in written order: the key goes to second and the value to third.
      const Node* key = argument();
      expect(u",");
      const Node* value = argument();
      expect(u")");
      Node* n = make(NodeKind::WithField, location, start);
      n->first = input;
      n->second = key;
      n->third = value;
      return n;
    }
    case Stage::WithoutField:
      stages_.hasRecordFields = true;
      return binaryStage(NodeKind::WithoutField);
    case Stage::Contains:
    case Stage::StartsWith:
    case Stage::EndsWith:
    case Stage::Split:
    case Stage::Join:
      return textOp();
    case Stage::Keys:
      stages_.hasRecordKeys = true;
      return unaryStage(NodeKind::Keys);
    case Stage::Slice: {
      stages_.hasTextSlice = true;
      const Node* from = argument();
      expect(u",");
      const Node* count = argument();
      expect(u")");
      Node* n = make(NodeKind::Slice, location, start);
      n->first = input;
      n->second = from;
      n->third = count;
      return n;
    }
    case Stage::ParseInt:
      stages_.hasTextParseInt = true;
      return unaryStage(NodeKind::ParseInt);
    case Stage::ParseFloat:
      stages_.hasTextParseFloat = true;
      return unaryStage(NodeKind::ParseFloat);
    case Stage::ToText:
      stages_.hasScalarText = true;
      return unaryStage(NodeKind::ToText);
    case Stage::Quotient:
      // quotient and remainder share one flag, so either of them sets it.
      stages_.hasIntDivision = true;
      return binaryStage(NodeKind::Quotient);
    case Stage::Remainder:
      stages_.hasIntDivision = true;
      return binaryStage(NodeKind::Remainder);
    case Stage::Present:
      stages_.hasOptionalData = true;
      return unaryStage(NodeKind::Present);
    case Stage::Require:
      stages_.hasOptionalData = true;
      return unaryStage(NodeKind::Require);
    case Stage::OrElse:
      stages_.hasOptionalData = true;
      return binaryStage(NodeKind::OrElse);
    case Stage::Append:
      stages_.hasAppend = true;
      return binaryStage(NodeKind::Append);
    case Stage::At:
      stages_.hasAt = true;
      return binaryStage(NodeKind::At);
    case Stage::SortBy:
      stages_.hasSortBy = true;
      return callbackStage(NodeKind::SortBy, false);
    case Stage::Filter:
      stages_.hasFilter = true;
      return callbackStage(NodeKind::Filter, false);
    case Stage::Each:
      stages_.hasEach = true;
      return callbackStage(NodeKind::Each, false);
    case Stage::Fold:
      stages_.hasFold = true;
      return callbackStage(NodeKind::Fold, true);
    case Stage::Repeat:
      // Like fold, repeat requires a second argument after the callback name; `repeat(f)` fails at
      // the missing comma.
      stages_.hasRepeat = true;
      return callbackStage(NodeKind::Repeat, true);
    case Stage::Keep:
    case Stage::Map: {
      const bool keep = *found == Stage::Keep;
      const Token& opToken = peek();
      std::u16string_view callName;
      if (opToken.kind == TokenKind::Symbol) {
        const std::u16string_view spelling = list_.text(opToken);
        for (const Suffix& s :
             keep ? std::span<const Suffix>(KEEP_NAMES) : std::span<const Suffix>(MAP_NAMES)) {
          // The spellings in each table differ, so at most one entry matches and no break is
          // needed.
          if (s.token == spelling) callName = s.name;
        }
      }
      // Still empty when the token is not a symbol or is not in the table.
      if (callName.empty()) {
        failAtToken(opToken, "PIPELINE",
                    keep ? "keep requires a comparison and numeric literal"
                         : "map supports +, -, or * numeric literal");
      }
      ++pos_;
      // The literal is read before builtinCall runs and expects ")". The operator was already
      // consumed, so `map(-2)` is mapSub with 2, and `map(- -2)` is mapSub with -2.
      return builtinCall(callName, numericLiteral());
    }
    case Stage::Sum:
      // With no operand the call has the input as its single item.
      return builtinCall(u"sum", nullptr);
    case Stage::Take:
      return builtinCall(u"take", numericLiteral());
  }
  // Each case above returns or throws, so control gets here only for a Stage value without a case;
  // failing keeps the function from ending without a result.
  failAtToken(nameToken, "PIPELINE", "Unsupported pipeline stage " + base::toUtf8(name));
}

}  // namespace kestu::compiler
