// The list stages that call a program function per element: each, filter,
// sortBy, fold and repeat. Each stage is a small state machine — prepare,
// one turn per element around the function call, finish — driven by a
// synchronous loop or by a coroutine loop when the function can reach an
// adapter; both drive the same steps and checks in the same order.
#include <cmath>

#include "base/text.h"
#include "runtime/collections.h"
#include "runtime/diagnostic.h"
#include "runtime/evaluator.h"
#include "runtime/evaluator_internal.h"
#include "runtime/named_records.h"
#include "runtime/numbers.h"

namespace kestu::runtime {

using compiler::Node;
using compiler::NodeKind;
using namespace detail;

namespace {

using compiler::FUNCTION_EACH_LIMITS;
using compiler::FUNCTION_FILTER_LIMITS;
using compiler::FUNCTION_FOLD_LIMITS;
using compiler::FUNCTION_REPEAT_LIMITS;

[[noreturn]] void unknownFunction(const std::u16string& name) {
  fail("UNKNOWN_FUNCTION", "Неизвестная функция " + base::toUtf8(name) + ".");
}

// The reference points into `plan`, so it is good for as long as the plan is. A missing name ends
// in UNKNOWN_FUNCTION, which spares callers a null test.
const PlanFunction& requireFunction(const Plan& plan, const std::u16string& name) {
  const PlanFunction* fn = plan.findFunction(name);
  if (!fn) unknownFunction(name);
  return *fn;
}

// Checks a typed list for filter and sortBy: the static types and the value.
std::u16string checkedListLabel(EvaluationContext& ctx, const Node* node, const Typed& array) {
  ctx.check();
  const std::u16string& label = staticType(*ctx.program, node->first);
  // filter and sortBy hand back elements of their input, so the node's own static type must equal
  // the operand's label exactly. The value is tested as well as the labels because the stages call
  // asList() on it right after this.
  if (!isTypedListLabel(label) || staticType(*ctx.program, node) != label || !array->value.isList())
    fail("ARRAY_SCHEMA", "Ожидается проверенный типизированный массив.");
  return label;
}

// The common driver interface: `count()` turns, `argumentsFor(i, args)`
// before the call of turn i (it fills `args` and returns how many),
// `take(i, result)` after it, `finish()` at the end.

struct EachStage {
  EvaluationContext& ctx;
  const Node* node;
  // Borrowed from the array operand, not owned. The caller has to keep that Typed alive until
  // finish() has run.
  const base::List* items;
  std::u16string element;
  base::List out;
  // Running size of the result list: 2 for its delimiters, then each result's size plus 1 for a
  // separator from the second one on. Results of 1 and 3 bytes give 2 + 1 + 1 + 3 = 7.
  std::size_t bytes = 2;

  EachStage(EvaluationContext& c, const Plan&, const Node* n, const Typed& array,
            const PlanFunction& fn)
      : ctx(c), node(n) {
    items = &dense(array->value, FUNCTION_EACH_LIMITS.items);
    const auto& params = fn.declaration->params;
    // The label of an empty array carries no item type, so the function's first parameter supplies
    // one, or Unknown if it has no parameters. Other labels lose their "[]": Int[] gives Int.
    element = baseType(array->type) == TYPE_EMPTY_ARRAY
                  ? (params.empty() ? TYPE_UNKNOWN : params[0].type)
                  : itemType(array->type);
    out.reserve(items->size());
  }
  std::size_t count() const { return items->size(); }
  std::size_t argumentsFor(std::size_t i, Typed* args) {
    // One step is charged before the call, so a spent budget stops the stage before the function
    // runs again.
    ctx.step();
    args[0] = makeTyped((*items)[i], element);
    return 1;
  }
  void take(std::size_t, const Typed& result) {
    // The size is added and tested before the result is stored, so the stage fails at the first
    // result that crosses the limit instead of collecting the rest.
    bytes += (out.empty() ? 0 : 1) + canonicalByteSize(result->value);
    if (bytes > FUNCTION_EACH_LIMITS.resultUtf8Bytes)
      fail("EACH_RESULT_BYTES", "Полный результат each превышает лимит UTF-8.");
    out.push_back(result->value);
  }
  // Moves `out` away, so it can be called once per stage. The list's label is the static type of
  // the node, not something derived from the results.
  Typed finish() { return ev(base::Value(std::move(out)), staticType(*ctx.program, node)); }
};

struct FilterStage {
  EvaluationContext& ctx;
  const base::List* items;
  std::u16string label;
  std::u16string element;
  // Indices into `items` of the elements that passed. Turns run from 0 upwards, so the indices
  // ascend and the result keeps the input order.
  std::vector<std::size_t> selected;

  FilterStage(EvaluationContext& c, const Plan& plan, const Node* node, const Typed& array)
      : ctx(c) {
    label = checkedListLabel(ctx, node, array);
    items = &array->value.asList();
    if (items->size() > FUNCTION_FILTER_LIMITS.items)
      fail("FILTER_ITEMS", "Массив filter содержит слишком много элементов.");
    // The returned reference is dropped on purpose: what matters is the failure on a missing name.
    // The callers dereference plan_.findFunction(node->name) without a test and rely on this line
    // having passed.
    requireFunction(plan, node->name);
    element = itemType(label);
  }
  std::size_t count() const { return items->size(); }
  std::size_t argumentsFor(std::size_t i, Typed* args) {
    ctx.step();
    args[0] = makeTyped((*items)[i], element);
    return 1;
  }
  void take(std::size_t i, const Typed& result) {
    ctx.check();
    const base::Value& v = result->value;
    // Unknown is not treated as "no": it fails the whole stage with its own code. It has to be
    // tested ahead of the yes/no texts, or it would end up as VALUE_TYPE below.
    if (isUnknown(v)) fail("FILTER_PREDICATE_UNKNOWN", "Предикат filter вернул unknown.");
    if (v.isText() && v.asText() == u"yes")
      selected.push_back(i);
    else if (!(v.isText() && v.asText() == u"no"))
      fail("VALUE_TYPE", "Предикат filter требует Truth.");
  }
  // Accessor in the shape listResultBytes takes: a plain function plus an untyped source. `k`
  // counts within the selection, not within the input, so with `selected` = {1, 4}, k = 1 yields
  // items[4].
  static const base::Value& selectedAt(const void* self, std::size_t k) {
    const auto* stage = static_cast<const FilterStage*>(self);
    return (*stage->items)[stage->selected[k]];
  }
  Typed finish() {
    // The cost of the copy is charged first, then the result size is measured over the selected
    // elements in place, and after that the output list is allocated. An oversized result
    // therefore fails before anything is copied.
    ctx.step(static_cast<std::int64_t>(selected.size()));
    if (element == TYPE_RECORD)
      for (std::size_t i : selected) {
        ctx.check();
        ctx.step(static_cast<std::int64_t>(recordWork((*items)[i])));
      }
    listResultBytes(ListResult::Filter, selected.size(), selectedAt, this, ctx);
    ctx.check();
    base::List out;
    out.reserve(selected.size());
    for (std::size_t i : selected) {
      ctx.check();
      // Elements are admitted again at the item type instead of being copied as they stand, so the
      // list matches the label it is given below.
      out.push_back(normalize((*items)[i], element));
    }
    base::Value list(std::move(out));
    ctx.check();
    return ev(std::move(list), label);
  }
};

struct SortByStage {
  EvaluationContext& ctx;
  const base::List* items;
  std::u16string label;
  std::u16string element;
  bool textKeys = false;
  // keys[i] belongs to items[i]. take() appends in turn order, and this pairing lets finish() sort
  // plain indices.
  std::vector<base::Value> keys;
  std::size_t keyBytes = 2;

  SortByStage(EvaluationContext& c, const Plan& plan, const Node* node, const Typed& array)
      : ctx(c) {
    label = checkedListLabel(ctx, node, array);
    items = &array->value.asList();
    if (items->size() > FUNCTION_SORT_BY_LIMITS.items)
      fail("SORT_ITEMS", "Массив sortBy содержит слишком много элементов.");
    const PlanFunction* fn = plan.findFunction(node->name);
    if (!fn) fail("UNKNOWN_FUNCTION", "sortBy требует статическую исходную функцию.");
    const std::u16string& keyType = fn->declaration->returnType;
    // The label has to match exactly, so an optional key such as Int? is refused. compareKeys
    // depends on this: it reads every key with asNumber or asText without looking at what the key
    // holds.
    if (keyType != TYPE_INT && keyType != TYPE_FLOAT && keyType != TYPE_TEXT)
      fail("VALUE_TYPE", "Ключ sortBy требует Int, Float или Text.");
    textKeys = keyType == TYPE_TEXT;
    element = itemType(label);
    keys.reserve(items->size());
  }
  std::size_t count() const { return items->size(); }
  std::size_t argumentsFor(std::size_t i, Typed* args) {
    ctx.step();
    args[0] = makeTyped((*items)[i], element);
    return 1;
  }
  void take(std::size_t i, const Typed& key) {
    ctx.check();
    // Keys are counted as if they formed one list: 2 to start with, then a separator for every key
    // but the first. Keys of 2 and 4 bytes reach 2 + 2 + 1 + 4 = 9.
    keyBytes += (i > 0 ? 1 : 0) + canonicalByteSize(key->value);
    ctx.check();
    if (keyBytes > FUNCTION_SORT_BY_LIMITS.keysUtf8Bytes)
      fail("SORT_KEYS_BYTES", "Полный префикс ключей sortBy превышает лимит UTF-8.");
    keys.push_back(key->value);
  }

  // `a` and `b` are item indices, not positions in the order being sorted. Each comparison costs
  // one step, and text keys cost one more per code unit looked at, so long common prefixes are
  // paid for.
  int compareKeys(std::size_t a, std::size_t b) {
    ctx.step();
    const base::Value& x = keys[a];
    const base::Value& y = keys[b];
    if (!textKeys) {
      const double p = x.asNumber(), q = y.asNumber();
      return p < q ? -1 : (p > q ? 1 : 0);
    }
    const std::u16string& s = x.asText();
    const std::u16string& t = y.asText();
    const std::size_t shorter = s.size() < t.size() ? s.size() : t.size();
    for (std::size_t k = 0; k < shorter; ++k) {
      ctx.step();
      // Text is ordered by UTF-16 code unit, not by character. U+1F600 starts with the unit D83D
      // and so sorts before U+FF21, although its code point is larger.
      if (s[k] != t[k]) return s[k] < t[k] ? -1 : 1;
    }
    // With an equal common prefix the shorter text comes first: "ab" before "abc". Equal lengths
    // mean equal keys.
    return s.size() < t.size() ? -1 : (s.size() > t.size() ? 1 : 0);
  }

  static const base::Value& itemAt(const void* self, std::size_t k) {
    return (*static_cast<const SortByStage*>(self)->items)[k];
  }
  Typed finish() {
    const std::size_t n = items->size();
    ctx.step(static_cast<std::int64_t>(n));
    if (element == TYPE_RECORD)
      for (const base::Value& item : *items) {
        ctx.check();
        ctx.step(static_cast<std::int64_t>(recordWork(item)));
      }
    // Sorting only reorders the elements, so the size measured here in input order also holds for
    // the result, and a list that is too large fails before any comparison.
    listResultBytes(ListResult::SortBy, n, itemAt, this, ctx);
    ctx.check();
    // Stable bottom-up merge sort of the indices.
    std::vector<std::size_t> order(n), buffer(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // Each pass merges neighbouring sorted runs of `width` indices into runs twice as long. Five
    // items take passes of width 1, 2 and 4; the last merges indices [0, 4) with [4, 5).
    for (std::size_t width = 1; width < n; width *= 2) {
      ctx.check();
      for (std::size_t begin = 0; begin < n; begin += 2 * width) {
        // Both bounds are clamped to n. A last run without a partner gets middle == end == n, so
        // the first copy loop below moves it over whole. It must be copied, because `buffer`
        // becomes `order` after the pass.
        const std::size_t middle = std::min(begin + width, n);
        const std::size_t end = std::min(begin + 2 * width, n);
        std::size_t l = begin, r = middle, o = begin;
        while (l < middle && r < end) {
          const int c = compareKeys(order[l], order[r]);
          ctx.check();
          // On equal keys the left run goes first, which keeps the input order of such elements.
          // Using < here would make the sort unstable.
          buffer[o++] = c <= 0 ? order[l++] : order[r++];
        }
        while (l < middle) {
          ctx.check();
          buffer[o++] = order[l++];
        }
        while (r < end) {
          ctx.check();
          buffer[o++] = order[r++];
        }
      }
      // `order` now holds the longer runs. `buffer` keeps the old ones, and the next pass
      // overwrites every position of it.
      order.swap(buffer);
    }
    ctx.check();
    base::List out;
    out.reserve(n);
    for (std::size_t i : order) {
      ctx.check();
      out.push_back(normalize((*items)[i], element));
    }
    base::Value list(std::move(out));
    ctx.check();
    return ev(std::move(list), label);
  }
};

// fold and repeat share the state machine; they differ in what each turn
// passes and in their limits.
struct StateStage {
  EvaluationContext& ctx;
  const PlanFunction* fn;
  bool isFold;
  // Set for fold and left null for repeat, where argumentsFor passes the turn number instead of an
  // element.
  const base::List* items = nullptr;
  std::size_t turns = 0;
  std::u16string element;
  // The accumulated value. It is empty before seed() and again between argumentsFor() and take(),
  // so nothing may read it while a call is running.
  Typed state;

  // The stage is not ready yet: foldStage or repeatStage fills in the turns and, for fold, the
  // items and their type, and then seed() must run before a driver takes over.
  StateStage(EvaluationContext& c, const PlanFunction& f, bool fold)
      : ctx(c), fn(&f), isFold(fold) {}

  void checkState() {
    // A scalar's canonical text is far below the limit (a Text is at most
    // 65,536 bytes, six times that when escaped), so only containers are measured.
    const base::Value& v = state->value;
    const std::size_t limit =
        isFold ? FUNCTION_FOLD_LIMITS.stateUtf8Bytes : FUNCTION_REPEAT_LIMITS.stateUtf8Bytes;
    if ((v.isList() || v.isMap()) && canonicalByteSize(v) > limit) {
      if (isFold) fail("FOLD_STATE_BYTES", "Полное состояние fold превышает лимит UTF-8.");
      fail("REPEAT_STATE_BYTES", "Полное состояние repeat превышает лимит UTF-8.");
    }
  }
  void seed(const Typed& initial) {
    const auto& params = fn->declaration->params;
    const std::u16string& type = params.empty() ? TYPE_UNKNOWN : params[0].type;
    // The seed is normalized to the type of the first parameter and takes on that label. With zero
    // turns finish() returns this normalized seed, not the value as it was evaluated.
    state = ev(normalize(initial->value, type), type);
    checkState();
  }
  std::size_t count() const { return turns; }
  std::size_t argumentsFor(std::size_t i, Typed* args) {
    ctx.step();
    args[0] = std::move(state);  // replaced by the call's result in take()
    // The second argument is the element for fold and the turn number for repeat, counted from 0:
    // three repetitions pass 0, 1 and 2.
    args[1] = isFold ? makeTyped((*items)[i], element)
                     : makeTyped(base::number(static_cast<double>(i)), TYPE_INT);
    return 2;
  }
  void take(std::size_t, const Typed& result) {
    state = result;
    checkState();
  }
  Typed finish() { return state; }
};

// fold: the list is checked and the function found before the seed is
// evaluated.
StateStage foldStage(EvaluationContext& ctx, const Plan& plan, const Node* node,
                     const Typed& array) {
  // The stage keeps a pointer into the array operand. Returning the stage by value leaves that
  // pointer valid, since it refers to the operand's list and not to the stage.
  const base::List& items = dense(array->value, FUNCTION_FOLD_LIMITS.items);
  const PlanFunction& fn = requireFunction(plan, node->name);
  StateStage stage(ctx, fn, true);
  stage.items = &items;
  stage.turns = items.size();
  const auto& params = fn.declaration->params;
  // The element is the second argument of the function, after the state, so for an empty array the
  // second parameter provides the type.
  stage.element = baseType(array->type) == TYPE_EMPTY_ARRAY
                      ? (params.size() > 1 ? params[1].type : TYPE_UNKNOWN)
                      : itemType(array->type);
  return stage;
}

// repeat: the count is checked and the function found before the seed.
StateStage repeatStage(EvaluationContext& ctx, const Plan& plan, const Node* node,
                       const Typed& count) {
  const double n = normalize(count->value, TYPE_INT).asNumber();
  // Both bounds are tested on the double before the conversion to size_t below, which would be
  // undefined for a negative number. Zero is accepted and leaves the seed as the result.
  if (n < 0 || n > static_cast<double>(FUNCTION_REPEAT_LIMITS.iterations))
    fail("REPEAT_COUNT", "Число повторений repeat выходит за допустимые границы.");
  const PlanFunction& fn = requireFunction(plan, node->name);
  StateStage stage(ctx, fn, false);
  stage.turns = static_cast<std::size_t>(n);
  return stage;
}

// Whether one item of a stage calling `fn` can hold work that no check
// sees: measuring or normalising a text, list or record argument or result.
// Items of Ints, Floats and Truths only do what their nodes' checks count.
bool clockPerItem(const PlanFunction& fn) {
  const auto heavy = [](std::u16string_view type) {
    // One trailing "?" is ignored, so Int? counts as light. List labels stay heavy, Int[]
    // included, because just the three bare scalar names are matched.
    if (!type.empty() && type.back() == u'?') type.remove_suffix(1);
    return type != u"Int" && type != u"Float" && type != u"Truth";
  };
  if (heavy(fn.declaration->returnType)) return true;
  for (const auto& param : fn.declaration->params)
    if (heavy(param.type)) return true;
  return false;
}

// Drives a prepared stage: argumentsFor, the call, then take for every turn in index order, and
// finish at the end. A failure in any step leaves the loop at once.
template <class Stage>
Typed driveNow(Evaluator& evaluator, Stage& stage, const PlanFunction& fn) {
  const std::size_t n = stage.count();
  const bool perItem = clockPerItem(fn);
  // Two slots are enough: each and the key and predicate stages fill one, fold and repeat fill
  // two.
  Typed args[2];
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t count = stage.argumentsFor(i, args);
    stage.take(i, evaluator.invokeNow(fn, args, count));
    // The clock is read after take(), so the measuring of the result done there is covered too.
    if (perItem) stage.ctx.checkClock();
  }
  return stage.finish();
}

}  // namespace

Typed Evaluator::listStageNow(const Node* node, const Environment& env) {
  switch (node->kind) {
    case NodeKind::Each: {
      // `array` has to stay in this scope until driveNow returns, because the stage holds a
      // pointer into its list.
      Typed array = evaluateNow(node->first, env);
      // The constructor runs the same check, but by then the function has been looked up. Doing it
      // here makes a bad list fail before an unknown function does.
      dense(array->value, FUNCTION_EACH_LIMITS.items);
      const PlanFunction& fn = requireFunction(plan_, node->name);
      EachStage stage(ctx_, plan_, node, array, fn);
      return driveNow(*this, stage, fn);
    }
    case NodeKind::Filter: {
      Typed array = evaluateNow(node->first, env);
      FilterStage stage(ctx_, plan_, node, array);
      // The dereference relies on the FilterStage constructor, which has already failed if the
      // plan has no such function.
      return driveNow(*this, stage, *plan_.findFunction(node->name));
    }
    case NodeKind::SortBy: {
      Typed array = evaluateNow(node->first, env);
      SortByStage stage(ctx_, plan_, node, array);
      return driveNow(*this, stage, *plan_.findFunction(node->name));
    }
    case NodeKind::Fold: {
      Typed array = evaluateNow(node->first, env);
      StateStage stage = foldStage(ctx_, plan_, node, array);
      // The seed is evaluated once the stage exists, so a bad list or an unknown function fails
      // without running the seed expression.
      stage.seed(evaluateNow(node->second, env));
      return driveNow(*this, stage, *stage.fn);
    }
    // Any other kind is handled as repeat, so callers must route nothing else here.
    default: {
      Typed count = evaluateNow(node->first, env);
      StateStage stage = repeatStage(ctx_, plan_, node, count);
      stage.seed(evaluateNow(node->second, env));
      return driveNow(*this, stage, *stage.fn);
    }
  }
}

namespace {

// Same turn order as driveNow. `stage` is taken by reference and lives in the frame of
// listStageAsync, which awaits this task directly and therefore outlasts it.
template <class Stage>
base::Task<Typed> driveAsync(Evaluator& evaluator, Stage& stage, const PlanFunction& fn,
                             base::Task<Typed> (Evaluator::*invoke)(const PlanFunction*,
                                                                    std::vector<Typed>)) {
  const std::size_t n = stage.count();
  const bool perItem = clockPerItem(fn);
  for (std::size_t i = 0; i < n; ++i) {
    Typed args[2];
    const std::size_t count = stage.argumentsFor(i, args);
    Typed result;
    // Only a function that can reach an adapter needs to suspend; others run as plain calls inside
    // the same loop. The arguments are put in a vector that the task receives by value.
    if (fn.reachesAdapter)
      result = co_await (evaluator.*invoke)(&fn, std::vector<Typed>(args, args + count));
    else
      result = evaluator.invokeNow(fn, args, count);
    stage.take(i, result);
    if (perItem) stage.ctx.checkClock();
  }
  co_return stage.finish();
}

}  // namespace

// `node` and `env` are references used again after suspension points, so the caller must keep both
// alive until the task has finished.
base::Task<Typed> Evaluator::listStageAsync(const Node* node, const Environment& env) {
  auto invoke = &Evaluator::invokeAsync;
  switch (node->kind) {
    case NodeKind::Each: {
      // The operand sits in the coroutine frame, so the list the stage points into survives each
      // suspension of the driver.
      Typed array = co_await operand(node->first, env);
      dense(array->value, FUNCTION_EACH_LIMITS.items);
      const PlanFunction& fn = requireFunction(plan_, node->name);
      EachStage stage(ctx_, plan_, node, array, fn);
      co_return co_await driveAsync(*this, stage, fn, invoke);
    }
    case NodeKind::Filter: {
      Typed array = co_await operand(node->first, env);
      FilterStage stage(ctx_, plan_, node, array);
      co_return co_await driveAsync(*this, stage, *plan_.findFunction(node->name), invoke);
    }
    case NodeKind::SortBy: {
      Typed array = co_await operand(node->first, env);
      SortByStage stage(ctx_, plan_, node, array);
      co_return co_await driveAsync(*this, stage, *plan_.findFunction(node->name), invoke);
    }
    case NodeKind::Fold: {
      Typed array = co_await operand(node->first, env);
      StateStage stage = foldStage(ctx_, plan_, node, array);
      stage.seed(co_await operand(node->second, env));
      co_return co_await driveAsync(*this, stage, *stage.fn, invoke);
    }
    default: {
      Typed count = co_await operand(node->first, env);
      StateStage stage = repeatStage(ctx_, plan_, node, count);
      stage.seed(co_await operand(node->second, env));
      co_return co_await driveAsync(*this, stage, *stage.fn, invoke);
    }
  }
}

}  // namespace kestu::runtime
