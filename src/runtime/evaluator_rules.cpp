// The rules of the kinds whose operands are all evaluated first, in operand
// order: operators, optional data, integer division, text, records, lists
// built from two operands, and the kinds that delegate to the operations of
// the runtime library.
#include <cmath>

#include "base/json.h"
#include "base/text.h"
#include "runtime/collections.h"
#include "runtime/diagnostic.h"
#include "runtime/evaluator.h"
#include "runtime/evaluator_internal.h"
#include "runtime/named_records.h"
#include "runtime/numbers.h"
#include "runtime/record_json.h"
#include "runtime/text_ops.h"

namespace kestu::runtime {

using compiler::Node;
using compiler::NodeKind;
using namespace detail;

namespace {

Typed unary(const Node* node, const Typed& operand) {
  const std::u16string& op = node->op;
  if (op == u"not") {
    const base::Value& v = truthValue(operand->value);
    // The negation of unknown is unknown, labelled Truth.
    if (isUnknown(v)) return ev(unknown(), TYPE_TRUTH);
    return ev(v.asText() == u"yes" ? no() : yes(), TYPE_TRUTH);
  }
  // An unknown operand gives an unknown result labelled Unknown; the operand's own label is not
  // carried over.
  if ((op == u"-" || op == u"+") && isUnknown(operand->value)) return ev(unknown(), TYPE_UNKNOWN);
  if (op == u"-") {
    // A Float is negated directly so that 0 becomes -0. Subtracting from zero, as done below for
    // the other cases, would give +0. The operand's label is kept.
    if (baseType(operand->type) == TYPE_FLOAT && operand->value.isNumber())
      return ev(base::number(-operand->value.asNumber()), operand->type);
    return numeric(u"-", ev(base::number(0), TYPE_INT), operand);
  }
  if (op == u"+") return operand;
  fail("OPERATOR", "Неизвестная унарная операция.");
}

// Int arithmetic on two admitted Ints whose result stays safe; anything
// else (overflow, other labels) goes the long way through numeric.
bool fastIntArithmetic(char16_t op, const Typed& left, const Typed& right, double& out) {
  // Labels must be exactly Int, so an Int? operand takes the long way even when it holds a number.
  if (!isIntLabel(left->type) || !isIntLabel(right->type) || !left->value.isNumber() ||
      !right->value.isNumber())
    return false;
  const double x = left->value.asNumber(), y = right->value.asNumber();
  // A true result within 2^53 is exact in binary64, and a larger one rounds
  // to at least 2^53, so the range test below is exact.
  const double r = op == u'+' ? x + y : op == u'-' ? x - y : x * y;
  // A rejected result is not an error here: the caller falls through to numeric, which decides
  // what happens. The negated form also turns away NaN.
  if (!(r >= -MAX_SAFE_INTEGER && r <= MAX_SAFE_INTEGER)) return false;
  // Products can come out as negative zero, for instance 0 * -5. An Int does not admit -0, so it
  // is replaced by plain zero.
  out = r == 0 ? 0.0 : r;
  return true;
}

}  // namespace

// Both operands are already evaluated, so nothing short-circuits here. The order of the tests
// matters: fast Int arithmetic, then nodes marked as text concatenation, logic, comparison,
// unmarked text "+", and last the general arithmetic.
Typed binaryRule(EvaluationContext& ctx, const Node* node, const Typed& left, const Typed& right) {
  const std::u16string& op = node->op;
  if (!node->textConcat && op.size() == 1 && (op[0] == u'+' || op[0] == u'-' || op[0] == u'*')) {
    double r;
    if (fastIntArithmetic(op[0], left, right, r)) return makeTyped(base::number(r), TYPE_INT);
  }
  if (node->textConcat) {
    if (op != u"+") fail("OPERATOR", "Конкатенация Text требует +.");
    const std::u16string& type = staticType(*ctx.program, node);
    // Unknown is tested before the Text check, so one unknown side makes the result unknown
    // whatever the other side holds.
    if (isUnknown(left->value) || isUnknown(right->value)) return ev(unknown(), type);
    if (!left->value.isText() || !right->value.isText())
      fail("VALUE_TYPE", "Конкатенация требует Text.");
    const std::u16string& a = left->value.asText();
    const std::u16string& b = right->value.asText();
    ctx.step(static_cast<std::int64_t>(a.size() + b.size()));
    // A pair split across the two texts joins into one four-byte character.
    std::size_t bytes = base::utf8Length(a) + base::utf8Length(b);
    // The halves of such a pair were counted as 3 bytes each, while the joined character takes 4,
    // hence 6 - 2. Without the correction a join that just fits would be refused.
    if (!a.empty() && !b.empty() && base::isHighSurrogate(a.back()) &&
        base::isLowSurrogate(b.front()))
      bytes -= 2;
    // The size is known from the two parts alone, so an oversized result fails before the joined
    // text is allocated.
    if (bytes > compiler::TEXT_CONCAT_LIMITS.resultUtf8Bytes)
      fail("TEXT_CONCAT_BYTES", "Полный результат конкатенации превышает лимит UTF-8.");
    std::u16string joined;
    joined.reserve(a.size() + b.size());
    joined.append(a).append(b);
    return ev(base::Value(std::move(joined)), type);
  }
  if (op == u"and" || op == u"or") {
    const base::Value& a = truthValue(left->value);
    const base::Value& b = truthValue(right->value);
    const bool isAnd = op == u"and";
    // The value that settles the operation by itself: "no" for and, "yes" for or. It wins over
    // unknown on the other side, so "no and unknown" is no, while "yes and unknown" stays unknown.
    const std::u16string_view decisive = isAnd ? u"no" : u"yes";
    if ((!isUnknown(a) && a.asText() == decisive) || (!isUnknown(b) && b.asText() == decisive))
      return ev(isAnd ? no() : yes(), TYPE_TRUTH);
    if (isUnknown(a) || isUnknown(b)) return ev(unknown(), TYPE_TRUTH);
    // Neither side was decisive or unknown, so both hold the opposite value: two "yes" for and,
    // two "no" for or.
    return ev(isAnd ? yes() : no(), TYPE_TRUTH);
  }
  if (op == u"==" || op == u"!=" || op == u">" || op == u">=" || op == u"<" || op == u"<=")
    return compare(op, left, right);
  // Covers "+" on texts in nodes not marked textConcat. Optional labels are accepted as long as
  // both values are known; an unknown one goes on to numeric. The result is labelled plain Text.
  if (op == u"+" && baseType(left->type) == TYPE_TEXT && baseType(right->type) == TYPE_TEXT &&
      !isUnknown(left->value) && !isUnknown(right->value) && left->value.isText() &&
      right->value.isText()) {
    base::Value joined(left->value.asText() + right->value.asText());
    boundedText(joined);
    return ev(std::move(joined), TYPE_TEXT);
  }
  if (op == u"+" || op == u"-" || op == u"*" || op == u"/") return numeric(op, left, right);
  fail("OPERATOR", "Неизвестная бинарная операция.");
}

namespace {

Typed integerDivision(EvaluationContext& ctx, const Node* node, const Typed& left,
                      const Typed& right) {
  ctx.check();
  if (left->type != TYPE_INT || right->type != TYPE_INT)
    fail("VALUE_TYPE", "Целочисленное деление требует Int.");
  const std::int64_t a = intOf(admit(left->value, TYPE_INT));
  const std::int64_t b = intOf(admit(right->value, TYPE_INT));
  if (b == 0) fail("INT_DIV_ZERO", "Делитель Int не может быть нулём.");
  // C++ division truncates toward zero and the remainder takes the sign of the dividend: -7 and 2
  // give -3 and -1. Int values stay within 2^53, so the one overflowing case, the smallest int64
  // divided by -1, cannot occur.
  const std::int64_t r = node->kind == NodeKind::Quotient ? a / b : a % b;
  // Going through int64 also rules out negative zero: -4 remainder 2 is plain 0.
  return ev(base::number(static_cast<double>(r)), TYPE_INT);
}

// Start and count are in characters, where a surrogate pair is one. For "a", U+1F600, "b", "c"
// with start 1 and count 2, `first` becomes 1 and `end` 3 at the pair, then 4 at "b", so units 1
// to 3 are cut out.
Typed slice(EvaluationContext& ctx, const Node* node, const Typed& value, const Typed& start,
            const Typed& count) {
  ctx.check();
  const compiler::Program& program = *ctx.program;
  if (staticType(program, node->first) != TYPE_TEXT ||
      staticType(program, node->second) != TYPE_INT || staticType(program, node->third) != TYPE_INT)
    fail("VALUE_TYPE", "slice требует Text и два Int.");
  const base::Value text = normalize(value->value, TYPE_TEXT);
  const double from = normalize(start->value, TYPE_INT).asNumber();
  const double wanted = normalize(count->value, TYPE_INT).asNumber();
  if (from < 0 || wanted < 0)
    fail("TEXT_SLICE_RANGE", "Начало и количество slice должны быть неотрицательными.");
  // A zero count returns before the text is walked, but after the range test, so a negative start
  // still fails.
  if (wanted == 0) return ev(base::Value(std::u16string()), TYPE_TEXT);
  const std::u16string& s = text.asText();
  std::size_t position = 0;
  // The number of the character at `position`. It and `remaining` are doubles because they are
  // compared with Int values, which are held as doubles.
  double number = 0;
  double remaining = wanted;
  bool selected = false;
  std::size_t first = 0, end = 0;
  while (position < s.size()) {
    ctx.step();
    std::size_t width = 1;
    if (base::isHighSurrogate(s[position])) {
      ctx.check();
      // A high surrogate without its partner, including one at the very end of the text, counts as
      // a character of width 1. A real pair costs a second step, so the charge follows code units.
      if (position + 1 < s.size() && base::isLowSurrogate(s[position + 1])) {
        ctx.step();
        width = 2;
      }
    }
    if (number >= from) {
      if (!selected) {
        selected = true;
        first = position;
      }
      // The end moves with every selected character. If the text runs out before the count does,
      // the slice is simply shorter.
      end = position + width;
      remaining -= 1;
    }
    position += width;
    number += 1;
    // Stops once the count is used up, so the cost depends on start plus count and not on the
    // length of the text.
    if (selected && remaining <= 0) break;
  }
  ctx.check();
  // A start at or past the last character gives an empty text, not a failure.
  if (!selected) return ev(base::Value(std::u16string()), TYPE_TEXT);
  return ev(base::Value(s.substr(first, end - first)), TYPE_TEXT);
}

Typed toText(EvaluationContext& ctx, const Node* node, const Typed& value) {
  ctx.check();
  const std::u16string& type = staticType(*ctx.program, node->first);
  // The labels must match exactly, so optional types such as Int? are refused even when a value is
  // present.
  if (type != TYPE_INT && type != TYPE_FLOAT && type != TYPE_TRUTH)
    fail("VALUE_TYPE", "toText требует Int, Float или Truth.");
  const base::Value v = admit(value->value, type);
  base::Value out;
  if (type == TYPE_TRUTH) {
    // A known Truth is already the text "yes" or "no" and is used as it stands; unknown is spelled
    // out as a word.
    out = isUnknown(v) ? base::Value(std::u16string(u"unknown")) : v;
  } else {
    const double x = v.asNumber();
    // Negative zero equals zero in a comparison, so its sign bit is tested to write it as "-0".
    out = base::Value(x == 0 && std::signbit(x) ? std::u16string(u"-0")
                                                : base::u16(base::numberText(x)));
  }
  boundedText(out);
  return ev(std::move(out), TYPE_TEXT);
}

// The labels a new field's value may have: any valid type, plus the Unknown and empty-array
// labels, which are let in explicitly.
bool plainFieldType(std::u16string_view type) {
  return type == compiler::UNKNOWN_TYPE || type == compiler::EMPTY_ARRAY_TYPE ||
         compiler::validType(type);
}

// Serves both adding and removing a field. `value` and the node's third child are read only when
// adding, so removal does not depend on what the third operand holds.
Typed fieldUpdate(EvaluationContext& ctx, const Node* node, const Typed& record, const Typed& key,
                  const Typed& value) {
  ctx.check();
  const compiler::Program& program = *ctx.program;
  const bool adding = node->kind == NodeKind::WithField;
  if (staticType(program, node->first) != TYPE_RECORD ||
      staticType(program, node->second) != TYPE_TEXT || !ownObject(record->value) ||
      !key->value.isText() || (adding && !plainFieldType(staticType(program, node->third))))
    fail("VALUE_TYPE", "Операция поля требует Record, Text и исходные данные поля.");
  // Adding passes the new value and false; removing passes a null value and true. The two
  // arguments must agree.
  return recordFields(record->value, key->value.asText(), adding ? &value->value : nullptr, !adding,
                      ctx);
}

Typed textOp(EvaluationContext& ctx, const Node* node, const Typed& value, const Typed& argument) {
  ctx.check();
  const compiler::Program& program = *ctx.program;
  const std::u16string& op = node->op;
  const bool known = op == u"contains" || op == u"startsWith" || op == u"endsWith" ||
                     op == u"split" || op == u"join";
  // join works on a Text[] receiver and the other four operations on a Text; the second operand is
  // a Text for all five.
  const std::u16string& receiver = op == u"join" ? TYPE_TEXT_LIST : TYPE_TEXT;
  // Static labels and actual values are both tested, since either could disagree with the
  // operation. An unrecognised operator ends in the same VALUE_TYPE failure.
  if (!known || staticType(program, node->first) != receiver ||
      staticType(program, node->second) != TYPE_TEXT || !argument->value.isText() ||
      (op == u"join" ? !value->value.isList() : !value->value.isText()))
    fail("VALUE_TYPE", "Text-операция требует известные типизированные данные.");
  return textOperation(op, value->value, argument->value, ctx);
}

// Builds the result of a list kind: each element re-admitted at the item type.
base::Value buildList(EvaluationContext& ctx, std::size_t count,
                      const base::Value& (*element)(const void*, std::size_t), const void* source,
                      const std::u16string& item) {
  ctx.check();
  base::List out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    ctx.check();
    // `element` returns a reference that has to last just for this call. It does no range check of
    // its own, so `count` must match the source exactly.
    out.push_back(normalize(element(source, i), item));
  }
  base::Value list(std::move(out));
  ctx.check();
  return list;
}

// Presents two lists as one sequence without copying them. The pointers are borrowed from the
// operands, which must outlive it.
struct TwoLists {
  const base::List* left;
  const base::List* right;
};
// Indices past the left list continue in the right one: with two elements on the left, index 3 is
// right[1]. The index must be below the combined length.
const base::Value& twoListsAt(const void* source, std::size_t i) {
  const auto* s = static_cast<const TwoLists*>(source);
  return i < s->left->size() ? (*s->left)[i] : (*s->right)[i - s->left->size()];
}

struct ListAndItem {
  const base::List* list;
  const base::Value* item;
};
// The index one past the list stands for the appended item, which is why append asks for size + 1
// elements.
const base::Value& listAndItemAt(const void* source, std::size_t i) {
  const auto* s = static_cast<const ListAndItem*>(source);
  return i < s->list->size() ? (*s->list)[i] : *s->item;
}

Typed concat(EvaluationContext& ctx, const Node* node, const Typed& left, const Typed& right) {
  ctx.check();
  const compiler::Program& program = *ctx.program;
  const std::u16string& t = staticType(program, node);
  const std::u16string& lt = staticType(program, node->first);
  const std::u16string& rt = staticType(program, node->second);
  // The right side may differ from the result type in two ways: an empty array, or Int[] joined to
  // Float[], whose elements buildList then admits as Float. The left side has no such leeway and
  // must carry the result's label.
  const bool rightOk =
      rt == t || rt == TYPE_EMPTY_ARRAY || (t == TYPE_FLOAT_LIST && rt == TYPE_INT_LIST);
  if (!isTypedListLabel(t) || lt != t || !rightOk || !left->value.isList() ||
      !right->value.isList() || left->value.asList().size() > RUNTIME_LIMITS.arrayLength ||
      right->value.asList().size() > RUNTIME_LIMITS.arrayLength)
    fail("ARRAY_SCHEMA", "Ожидаются проверенные совместимые типизированные массивы.");
  TwoLists source{&left->value.asList(), &right->value.asList()};
  const std::size_t total = source.left->size() + source.right->size();
  if (total > compiler::ARRAY_CONCAT_LIMITS.items)
    fail("CONCAT_ITEMS", "Результат concat содержит слишком много элементов.");
  ctx.step(static_cast<std::int64_t>(total));
  const std::u16string item = itemType(t);
  // Records cost more than the one step per element charged above, so their work is added
  // separately, with a check between elements.
  if (item == TYPE_RECORD)
    for (std::size_t i = 0; i < total; ++i) {
      ctx.check();
      ctx.step(static_cast<std::int64_t>(recordWork(twoListsAt(&source, i))));
    }
  // Measured over the two sources in place, so a result that is too large fails before the joined
  // list is built.
  listResultBytes(ListResult::Concat, total, twoListsAt, &source, ctx);
  return ev(buildList(ctx, total, twoListsAt, &source, item), t);
}

Typed append(EvaluationContext& ctx, const Node* node, const Typed& array, const Typed& item) {
  const std::u16string& t = staticType(*ctx.program, node);
  // Unlike concat, this compares the label the array value carries with the node's static type.
  // The item's label is not looked at; the item is admitted at the element type when buildList
  // normalizes it.
  if (!array->value.isList() || array->value.asList().size() > RUNTIME_LIMITS.arrayLength ||
      array->type != t)
    fail("ARRAY_SCHEMA", "Ожидается проверенный типизированный массив.");
  ListAndItem source{&array->value.asList(), &item->value};
  const std::size_t total = source.list->size() + 1;
  if (total > compiler::ARRAY_APPEND_LIMITS.items)
    fail("APPEND_ITEMS", "Результат append содержит слишком много элементов.");
  ctx.step(static_cast<std::int64_t>(total));
  const std::u16string element = itemType(t);
  if (element == TYPE_RECORD)
    for (std::size_t i = 0; i < total; ++i) {
      ctx.check();
      ctx.step(static_cast<std::int64_t>(recordWork(listAndItemAt(&source, i))));
    }
  listResultBytes(ListResult::Append, total, listAndItemAt, &source, ctx);
  return ev(buildList(ctx, total, listAndItemAt, &source, element), t);
}

// Reads one field of a value that has been admitted under a schema. requireNamed comes first,
// because the field's type is taken from the entry it returns.
Typed schemaField(EvaluationContext& ctx, const Node* node, const Typed& value) {
  const SchemaEntry& entry = requireNamed(value, node->schema, ctx);
  ctx.step();
  auto field = entry.fields.find(node->field);
  if (field == entry.fields.end())
    fail("VALUE_TYPE", "Неизвестное внутреннее поле исходной схемы.");
  // A value that is not a map and a map without the field both leave `member` null and share one
  // failure.
  const base::Value* member =
      value->value.isMap() ? value->value.asMap().find(node->field) : nullptr;
  if (!member) fail("VALUE_TYPE", "Отсутствует проверенное внутреннее поле схемы.");
  // Charged by the size of the member before normalize works through it, so a large nested record
  // is paid for in advance.
  ctx.step(static_cast<std::int64_t>(recordWork(*member)));
  const std::u16string& type = field->second->type;
  base::Value out = normalize(*member, type);
  ctx.check();
  return ev(std::move(out), type);
}

}  // namespace

// `operands` holds the evaluated operands in operand order, and each kind reads as many as it
// needs. The callers must have evaluated them already; nothing here walks a child node.
Typed Evaluator::finishSimple(const Node* node, const Typed* operands) {
  EvaluationContext& ctx = ctx_;
  switch (node->kind) {
    case NodeKind::Unary:
      return unary(node, operands[0]);
    case NodeKind::Binary:
      return binaryRule(ctx, node, operands[0], operands[1]);
    case NodeKind::Present:
      ctx.step();
      // Absence is an answer here, not an error: the result is "no" for a missing value, while
      // Require below fails on the same marker.
      return ev(unknownMarker(operands[0]->value) ? no() : yes(), TYPE_TRUTH);
    case NodeKind::Require:
      ctx.step();
      if (unknownMarker(operands[0]->value))
        fail("OPTIONAL_ABSENT", "Отсутствует обязательное значение DATA.");
      // The value passes through unchanged; what changes is the label, which becomes the static
      // type of the node.
      return ev(operands[0]->value, staticType(*ctx.program, node));
    case NodeKind::Quotient:
    case NodeKind::Remainder:
      return integerDivision(ctx, node, operands[0], operands[1]);
    case NodeKind::ToText:
      return toText(ctx, node, operands[0]);
    case NodeKind::Slice:
      return slice(ctx, node, operands[0], operands[1], operands[2]);
    case NodeKind::Keys:
      ctx.check();
      if (staticType(*ctx.program, node->first) != TYPE_RECORD || !ownObject(operands[0]->value))
        fail("VALUE_TYPE", "keys требует известный Record.");
      return ev(recordKeys(operands[0]->value, ctx), TYPE_TEXT_LIST);
    case NodeKind::TextOp:
      return textOp(ctx, node, operands[0], operands[1]);
    case NodeKind::WithField:
    case NodeKind::WithoutField:
      // A reference to operands[2] is formed for WithoutField as well, so the array needs a third
      // slot even though removal leaves it unread.
      return fieldUpdate(ctx, node, operands[0], operands[1], operands[2]);
    case NodeKind::Concat:
      return concat(ctx, node, operands[0], operands[1]);
    case NodeKind::Append:
      return append(ctx, node, operands[0], operands[1]);
    case NodeKind::ParseInt:
      // Only a text can be a canonical decimal notation.
      if (!operands[0]->value.isText())
        fail("INT_PARSE_SYNTAX", "Ожидается полная каноническая десятичная запись Int.");
      return ev(parseTextInt(operands[0]->value.asText(), ctx), TYPE_INT);
    case NodeKind::ParseFloat:
      return textParseFloat(operands[0], ctx);
    case NodeKind::IntBits:
      return intBits(node->op, operands[0], operands[1], ctx);
    case NodeKind::ToJson:
      ctx.check();
      return ev(encodeRecordJson(operands[0]->value, ctx), TYPE_TEXT);
    case NodeKind::CheckFields:
      ctx.check();
      return ev(checkRecordFields(operands[0]->value, node->checks, ctx), TYPE_RECORD);
    case NodeKind::AsSchema:
      return admitNamed(operands[0], node->schema, ctx);
    case NodeKind::SchemaField:
      return schemaField(ctx, node, operands[0]);
    case NodeKind::ToRecord:
      // Called for its failure on a value not admitted under this schema; the returned entry is
      // not needed. The value itself stays the same and is relabelled as Record.
      requireNamed(operands[0], node->schema, ctx);
      ctx.check();
      return ev(operands[0]->value, TYPE_RECORD);
    case NodeKind::ResultValue:
      return constructResult(operands[0], node->name, node->op, ctx);
    // Kinds that are not finished from ready operands here, such as the list stages, end in this
    // failure if they are routed to this method.
    default:
      fail("EXPRESSION_KIND", "Неизвестный узел выражения.");
  }
}

}  // namespace kestu::runtime
