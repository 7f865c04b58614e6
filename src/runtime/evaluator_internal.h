// Pieces the evaluator's files share: label helpers and the rules that both
// the synchronous and the coroutine walk hand over to once their operands
// are known.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "compiler/program.h"
#include "compiler/types.h"
#include "runtime/charges.h"
#include "runtime/context.h"
#include "runtime/values.h"

namespace kestu::runtime {

namespace detail {

extern const std::u16string TYPE_INT;
extern const std::u16string TYPE_FLOAT;
extern const std::u16string TYPE_TEXT;
extern const std::u16string TYPE_TRUTH;
extern const std::u16string TYPE_RECORD;
extern const std::u16string TYPE_UNKNOWN;
extern const std::u16string TYPE_EMPTY_ARRAY;
extern const std::u16string TYPE_TEXT_LIST;
extern const std::u16string TYPE_INT_LIST;
extern const std::u16string TYPE_FLOAT_LIST;
extern const std::u16string TYPE_TRUTH_LIST;

const base::Value& yes();
const base::Value& no();

// One of Int[], Float[], Text[], Truth[], Record[].
bool isTypedListLabel(std::u16string_view label);
// The label without one "?" and then without "[]".
std::u16string itemType(std::u16string_view label);
std::int64_t intOf(const base::Value& v);

// Names and labels are short: compared inline, unit by unit.
inline bool sameText(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

inline bool isIntLabel(const std::u16string& t) {
  return t.size() == 3 && t[0] == u'I' && t[1] == u'n' && t[2] == u't';
}

// True when normalize(v, type) would return `v` itself, for Int, Float,
// Truth and Text; false when that is not known without normalizing.
inline bool admittedScalar(const base::Value& v, const std::u16string& type) {
  if (v.isNumber()) {
    const double x = v.asNumber();
    if (isIntLabel(type)) return isSafeInteger(x) && !(x == 0 && std::signbit(x));
    if (type.size() == 5 && type == TYPE_FLOAT) return std::isfinite(x);
    return false;
  }
  if (type.size() == 5 && type == TYPE_TRUTH)
    return isUnknown(v) || (v.isText() && (v.asText() == u"yes" || v.asText() == u"no"));
  if (type.size() == 4 && type == TYPE_TEXT && v.isText()) {
    // Every code unit writes at most 3 UTF-8 bytes, so short texts need no count.
    const std::u16string& t = v.asText();
    constexpr std::size_t LIMIT = RUNTIME_LIMITS.textBytes;
    return t.size() <= LIMIT / 3 || (t.size() <= LIMIT && base::utf8Length(t) <= LIMIT);
  }
  return false;
}

}  // namespace detail

// Typed values are the evaluator's most frequent allocation (one or two per
// node); blocks of the one size they need are recycled through a free list
// instead of going back to malloc. The runtime runs on one thread.
class TypedBlocks {
 public:
  static void* take(std::size_t bytes);
  static void give(void* block, std::size_t bytes) noexcept;
};

template <class T>
struct TypedAllocator {
  using value_type = T;
  TypedAllocator() = default;
  template <class U>
  TypedAllocator(const TypedAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(TypedBlocks::take(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { TypedBlocks::give(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const TypedAllocator<U>&) const {
    return true;
  }
};

// ev(value, type), allocated from the recycled blocks.
inline Typed makeTyped(base::Value value, const std::u16string& type) {
  return std::allocate_shared<const TypedValueRecord>(TypedAllocator<TypedValueRecord>(),
                                                      TypedValueRecord{std::move(value), type});
}

Typed arrayLiteral(const std::vector<Typed>& items);
Typed recordLiteral(EvaluationContext& ctx, const compiler::Node* node,
                    const std::vector<Typed>& fields);

// The `binary` rule once both operands are known.
Typed binaryRule(EvaluationContext& ctx, const compiler::Node* node, const Typed& left,
                 const Typed& right);

void atCheckArray(const TypedValueRecord& array);
Typed atFinish(EvaluationContext& ctx, const compiler::Node* node, const TypedValueRecord& array,
               const TypedValueRecord& index);

}  // namespace kestu::runtime
