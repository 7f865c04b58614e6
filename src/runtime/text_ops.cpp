/*
 * Evaluates five text operations on already evaluated values and returns each result as a typed
 * value. textOperation checks the operands and picks the operation; join and split have helpers of
 * their own, while the three tests are answered in place. Work is charged to the evaluation
 * context in proportion to text length before the search or the building begins. Join adds a UTF-8
 * count by JoinCounter ahead of building, whereas split measures the pieces it has collected.
 */
#include "runtime/text_ops.h"

#include <cstdint>

#include "base/json.h"
#include "base/text.h"
#include "compiler/types.h"
#include "runtime/numbers.h"

namespace kestu::runtime {

namespace {

// The texts of this component.
constexpr std::string_view TEXT_JOIN_BYTES = "TEXT_JOIN_BYTES";
constexpr std::string_view MSG_JOIN_BYTES = "Полный результат join превышает лимит UTF-8.";
constexpr std::string_view TEXT_SPLIT_SEPARATOR = "TEXT_SPLIT_SEPARATOR";
constexpr std::string_view MSG_SPLIT_SEPARATOR = "split требует непустой разделитель.";
constexpr std::string_view TEXT_SPLIT_ITEMS = "TEXT_SPLIT_ITEMS";
constexpr std::string_view MSG_SPLIT_ITEMS = "split содержит слишком много частей.";
constexpr std::string_view TEXT_SPLIT_BYTES = "TEXT_SPLIT_BYTES";
constexpr std::string_view MSG_SPLIT_BYTES = "Полный массив split превышает лимит UTF-8.";
// The evaluator's refusal of operands it did not check; only a malformed
// call reaches it here.
constexpr std::string_view VALUE_TYPE = "VALUE_TYPE";
constexpr std::string_view MSG_OPERANDS = "Text-операция требует известные типизированные данные.";

constexpr auto& LIMITS = compiler::TEXT_OP_LIMITS;

const std::u16string& textOf(const Value& v) {
  if (!v.isText()) fail(VALUE_TYPE, MSG_OPERANDS);
  return v.asText();
}

// The byte counter of textJoinBytes; the pending high surrogate carries over
// from one piece to the next.
class JoinCounter {
 public:
  explicit JoinCounter(EvaluationContext& ctx) : ctx_(ctx) {}

  // Counts UTF-8 bytes straight from UTF-16 units. A high surrogate is held back until the next
  // unit is known, even across pieces: "a" plus a high half, followed by a piece with the low
  // half, costs 1 + 4 = 5 bytes.
  void scan(const std::u16string& piece) {
    ctx_.check();
    for (char16_t u : piece) {
      ctx_.check();
      if (pendingHigh_) {
        pendingHigh_ = false;
        if (base::isLowSurrogate(u)) {
          add(4);
          continue;
        }
        // The held high surrogate turned out to be unpaired and costs 3 bytes. The current unit
        // has not been counted yet, so control falls through to the code below.
        add(3);
      }
      if (base::isHighSurrogate(u))
        pendingHigh_ = true;
      else
        add(u < 0x80 ? 1 : u < 0x800 ? 2 : 3);
    }
  }

  // Must follow the last scan: a high surrogate at the very end has no successor to trigger its 3
  // bytes.
  void finish() {
    if (pendingHigh_) add(3);
    ctx_.check();
  }

 private:
  // Testing after each addition stops the count at the first excess; a total equal to the limit is
  // accepted.
  void add(std::size_t n) {
    bytes_ += n;
    if (bytes_ > LIMITS.joinResultUtf8Bytes) fail(TEXT_JOIN_BYTES, MSG_JOIN_BYTES);
  }

  EvaluationContext& ctx_;
  std::size_t bytes_ = 0;
  bool pendingHigh_ = false;
};

// The first loop both checks that each item is a text and sums the exact length in code units. For
// "ab" and "c" joined by ", " that is 3 + 2 = 5, which is charged as steps and later reserved, so
// the result is built without regrowing.
Typed join(const Value& value, const std::u16string& separator, EvaluationContext& ctx) {
  if (!value.isList()) fail(VALUE_TYPE, MSG_OPERANDS);
  const base::List& items = value.asList();
  std::int64_t units = 0;
  for (const Value& item : items) {
    ctx.step();
    units += static_cast<std::int64_t>(textOf(item).size());
  }
  // The guard keeps size() - 1 from wrapping around on an empty list, which joins to an empty
  // text.
  if (!items.empty())
    units +=
        static_cast<std::int64_t>(items.size() - 1) * static_cast<std::int64_t>(separator.size());
  ctx.step(units);
  textJoinBytes(items, separator, ctx);
  ctx.check();
  std::u16string joined;
  joined.reserve(static_cast<std::size_t>(units));
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += separator;
    joined += items[i].asText();
  }
  ctx.check();
  return ev(Value(std::move(joined)), u"Text");
}

Typed split(const std::u16string& text, const std::u16string& separator, EvaluationContext& ctx) {
  // An empty separator would match at `from` without ever moving it forward.
  if (separator.empty()) fail(TEXT_SPLIT_SEPARATOR, MSG_SPLIT_SEPARATOR);
  ctx.step(static_cast<std::int64_t>(text.size() + separator.size()));
  base::List pieces;
  std::size_t from = 0;
  // Allows one piece beyond the limit, so that the check after the loop can tell too many pieces
  // from exactly enough.
  while (pieces.size() <= LIMITS.splitItems) {
    std::size_t at = text.find(separator, from);
    if (at == std::u16string::npos) {
      pieces.emplace_back(text.substr(from));
      break;
    }
    pieces.emplace_back(text.substr(from, at - from));
    // The search resumes behind the separator, so matches never overlap: "aaa" split by "aa" gives
    // an empty piece and "a". A separator at the end of the text leaves a final empty piece.
    from = at + separator.size();
  }
  ctx.check();
  if (pieces.size() > LIMITS.splitItems) fail(TEXT_SPLIT_ITEMS, MSG_SPLIT_ITEMS);
  for (std::size_t i = 0; i < pieces.size(); ++i) ctx.step();
  // Starts with the two brackets of the JSON array; each piece then adds its quoted size and,
  // after the first, a comma. The pieces "a" and "b" make 2 + 3 + 1 + 3 = 9 bytes.
  std::size_t bytes = 2;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    ctx.check();
    const std::size_t n = base::quotedByteSize(pieces[i].asText());
    ctx.check();
    bytes += n + (i > 0 ? 1 : 0);
    if (bytes > LIMITS.splitResultUtf8Bytes) fail(TEXT_SPLIT_BYTES, MSG_SPLIT_BYTES);
  }
  ctx.check();
  return ev(Value(std::move(pieces)), u"Text[]");
}

}  // namespace

void textJoinBytes(const base::List& values, const std::u16string& separator,
                   EvaluationContext& ctx) {
  JoinCounter counter(ctx);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) counter.scan(separator);
    counter.scan(textOf(values[i]));
  }
  counter.finish();
}

// The argument is checked before the operation name, and an unknown name is refused before `value`
// is looked at.
Typed textOperation(std::u16string_view op, const Value& value, const Value& argument,
                    EvaluationContext& ctx) {
  const std::u16string& arg = textOf(argument);
  if (op == u"join") return join(value, arg, ctx);
  if (op == u"split") return split(textOf(value), arg, ctx);
  const bool contains = op == u"contains", starts = op == u"startsWith", ends = op == u"endsWith";
  if (!contains && !starts && !ends) fail(VALUE_TYPE, MSG_OPERANDS);
  const std::u16string& text = textOf(value);
  ctx.step(static_cast<std::int64_t>(text.size() + arg.size()));
  const std::u16string_view t(text);
  // Compares UTF-16 code units without case folding or normalization. An empty argument makes all
  // three tests true.
  const bool found = contains ? t.find(arg) != std::u16string_view::npos
                     : starts ? t.starts_with(arg)
                              : t.ends_with(arg);
  ctx.check();
  return ev(found ? yesValue() : noValue(), u"Truth");
}

}  // namespace kestu::runtime
