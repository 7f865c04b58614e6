// Calls: `choose`, program functions, adapter calls through the task pool,
// and the built-in functions; and the `resultMatch` handler call.
#include <cmath>
#include <stdexcept>

#include "base/text.h"
#include "runtime/collections.h"
#include "runtime/diagnostic.h"
#include "runtime/evaluator.h"
#include "runtime/evaluator_internal.h"
#include "runtime/named_records.h"
#include "runtime/numbers.h"
#include "runtime/task_pool.h"

namespace kestu::runtime {

using compiler::Node;
using namespace detail;

namespace {

// One row ties a read function to the type its field is normalized to. The views point at string
// literals, so the table owns nothing.
struct ReadBuiltin {
  std::u16string_view name;
  std::u16string_view type;
};
constexpr ReadBuiltin READ_BUILTINS[] = {
    {u"readInt", u"Int"},          {u"readFloat", u"Float"},   {u"readText", u"Text"},
    {u"readTruth", u"Truth"},      {u"readRecord", u"Record"}, {u"readInts", u"Int[]"},
    {u"readFloats", u"Float[]"},   {u"readTexts", u"Text[]"},  {u"readTruths", u"Truth[]"},
    {u"readRecords", u"Record[]"},
};

// A high surrogate followed by a low one counts once; a lone surrogate counts as one too. For "a",
// a surrogate pair and "b" the loop visits units 0, 1 and 3 and returns 3 for 4 units. The bound
// on i + 1 keeps a trailing high surrogate from reading past the end.
std::size_t codePoints(const std::u16string& text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i, ++n)
    if (base::isHighSurrogate(text[i]) && i + 1 < text.size() && base::isLowSurrogate(text[i + 1]))
      ++i;
  return n;
}

// Returns the node, not its value, so that the caller evaluates the selected branch alone. The
// items are condition, yes, otherwise, unknown: an unknown condition takes items[3], and any text
// but "yes" takes items[2].
const Node* chooseBranch(const Node* node, const Typed& condition) {
  if (node->items.size() != 4) throw std::invalid_argument("choose requires four arguments");
  const base::Value& c = truthValue(condition->value);
  if (isUnknown(c)) return node->items[3];
  return c.asText() == u"yes" ? node->items[1] : node->items[2];
}

// Runs one adapter invocation as a pool task; the reply is kept beside the
// pool's own result so that a plain value and an envelope stay apart.
base::Task<base::Value> runAdapter(std::shared_ptr<AdapterFunction> function, base::ListPtr args,
                                   AdapterCallContext context,
                                   std::shared_ptr<std::optional<AdapterReply>> slot) {
  // The by-value parameters keep the function, the arguments and the slot alive in this frame
  // while the adapter is pending. If the invocation throws, the slot stays empty.
  AdapterReply reply = co_await function->invoke(args, context);
  *slot = std::move(reply);
  co_return base::Value();
}

}  // namespace

// A schema type, or a Result type from the RESULTS level on, has to go through typedTransition.
// Any other value is just relabelled with the static type of the `choose` node, whichever branch
// it came from.
Typed Evaluator::chooseResult(const Node* node, const Typed& selected) {
  const std::u16string& type = staticType(*ctx_.program, node);
  if ((plan_.version >= compiler::level::RESULTS && plan_.findResult(type)) ||
      plan_.findSchema(type))
    return typedTransition(selected, type, ctx_);
  return ev(selected->value, type);
}

// `choose` is handled before the argument loop because that loop would evaluate all its branches.
// After that a program function is looked up ahead of the interfaces and built-ins, so one named
// `len` would hide the built-in.
Typed Evaluator::callNow(const Node* node, const Environment& env) {
  if (node->name == u"choose") {
    Typed condition = evaluateNow(node->items.at(0), env);
    const Node* branch = chooseBranch(node, condition);
    return chooseResult(node, evaluateNow(branch, env));
  }
  std::vector<Typed> args;
  args.reserve(node->items.size());
  for (const Node* arg : node->items) args.push_back(evaluateNow(arg, env));
  if (const PlanFunction* fn = functionFor(node->name)) return invokeNow(*fn, args);
  // An adapter call has to be awaited, which this synchronous path cannot do. The plan's marking
  // must have sent such a node through callAsync.
  if (ctx_.program->findInterface(node->name))
    throw std::logic_error("an adapter call outside the suspending walk");
  return builtin(node, args);
}

// Names are resolved in the same order as in callNow; keep the two in step, or a call would change
// meaning depending on whether its subtree can suspend.
base::Task<Typed> Evaluator::callAsync(const Node* node, const Environment& env) {
  if (node->name == u"choose") {
    Typed condition = co_await operand(node->items.at(0), env);
    const Node* branch = chooseBranch(node, condition);
    Typed selected = co_await operand(branch, env);
    co_return chooseResult(node, selected);
  }
  std::vector<Typed> args;
  args.reserve(node->items.size());
  for (const Node* arg : node->items) args.push_back(co_await operand(arg, env));
  if (const PlanFunction* fn = functionFor(node->name)) {
    // The call may be in this walk only because an argument reaches an adapter. If the function
    // itself does not, it runs synchronously and without the scheduler turn of invokeAsync.
    if (fn->reachesAdapter) co_return co_await invokeAsync(fn, std::move(args));
    co_return invokeNow(*fn, args);
  }
  if (const compiler::Interface* signature = ctx_.program->findInterface(node->name))
    co_return co_await adapterCall(node, *signature, std::move(args));
  co_return builtin(node, args);
}

// Capabilities, adapter, argument count and argument types are checked in that order, all before
// the ledger is told of the call, so a refused call is not entered there.
base::Task<Typed> Evaluator::adapterCall(const Node* node, const compiler::Interface& signature,
                                         std::vector<Typed> args) {
  const std::u16string& name = node->name;
  for (const std::u16string& capability : signature.effects)
    if (!capabilitySet_.count(capability))
      fail("CAPABILITY_REQUIRED",
           "Для " + base::toUtf8(name) + " требуется capability " + base::toUtf8(capability) + ".");
  // A null adapter table is treated like a table without this name: both end in MISSING_ADAPTER.
  const Adapter* adapter = adapters_ ? adapters_->find(name) : nullptr;
  if (!adapter) fail("MISSING_ADAPTER", "Не подключён адаптер " + base::toUtf8(name) + ".");
  if (args.size() != signature.params.size())
    fail("ADAPTER_ARGUMENTS", "Неверное число параметров адаптера.");
  base::List values;
  values.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i)
    values.push_back(normalize(args[i]->value, signature.params[i]));
  // The arguments become a shared constant list, so the task and the adapter's coroutine can hold
  // them without copying and without altering them.
  auto frozen = std::make_shared<const base::List>(std::move(values));

  ctx_.check();
  ctx_.ledger->call();

  // Shared with the pool task, which writes the adapter's reply here; the value returned by the
  // pool itself is ignored below.
  auto slot = std::make_shared<std::optional<AdapterReply>>();
  Ledger* ledger = ctx_.ledger;
  AdapterCallContext callContext;
  callContext.programSourceHash = ctx_.programSourceHash;
  callContext.capabilities = capabilityList_;
  std::shared_ptr<AdapterFunction> function = adapter->invoke;
  // The captures are copies, so the task does not refer to this frame. The ledger is a raw pointer
  // and must outlive the task. Limits and counters are read when the pool calls the lambda, so the
  // adapter sees the ledger as it stands then.
  TaskPool::Task task = [function, frozen, callContext, ledger,
                         slot](const std::shared_ptr<base::AbortSignal>& signal) {
    AdapterCallContext context = callContext;
    context.signal = signal;
    context.maxSteps = static_cast<double>(ledger->limits().maxSteps);
    context.stepsUsed = static_cast<double>(ledger->steps());
    context.maxAdapterCalls = static_cast<double>(ledger->limits().maxAdapterCalls);
    context.adapterCallsUsed = static_cast<double>(ledger->adapterCalls());
    return base::Future<base::Value>(runAdapter(function, frozen, std::move(context), slot));
  };
  co_await ctx_.pool->run(std::move(task),
                          base::Value(std::static_pointer_cast<base::HostObject>(ctx_.signal)));
  // Time has passed while the adapter was pending. The check comes before the reply is read, so a
  // run that fails it records neither usage nor a trace entry.
  ctx_.resyncClock();
  ctx_.check();

  base::Value payload;
  std::optional<base::Value> usage;
  // An envelope supplies the payload and its usage field; a plain value leaves `usage` empty,
  // which the trace shows as usageReported being no. With an empty slot the payload stays a
  // default Value and still has to pass normalize.
  if (slot->has_value()) {
    if (auto* envelope = std::get_if<AdapterEnvelope>(&**slot)) {
      payload = envelope->value;
      usage = envelope->usage;
    } else {
      payload = std::get<base::Value>(**slot);
    }
  }
  // Usage is recorded before the payload is normalized, so it is accounted for even when the reply
  // has the wrong type. The trace entry comes after, so "type-checked" is written only for replies
  // that passed.
  ctx_.ledger->usage(usage);
  base::Value result = normalize(payload, signature.result);

  base::MapBuilder entry;
  entry.set("adapter", base::Value(name));
  entry.set("version", base::Value(adapter->version));
  entry.set("status", base::text("type-checked"));
  entry.set("usageReported", base::boolean(usage.has_value()));
  trace_.push_back(base::Value(entry.build()));
  co_return ev(std::move(result), signature.result);
}

// An unknown argument makes the result unknown before the name is even looked at, so no later
// branch has to handle one as a direct argument. `first` and `second` are null when the call has
// too few arguments, hence the pointer tests throughout.
Typed Evaluator::builtin(const Node* node, const std::vector<Typed>& args) {
  for (const Typed& arg : args)
    if (isUnknown(arg->value)) return ev(unknown(), TYPE_UNKNOWN);
  const std::u16string& name = node->name;
  const TypedValueRecord* first = args.size() > 0 ? args[0].get() : nullptr;
  const TypedValueRecord* second = args.size() > 1 ? args[1].get() : nullptr;

  // Arguments of the wrong shape answer no instead of failing.
  if (name == u"hasField") {
    const bool has = first && second && first->value.isMap() && second->value.isText() &&
                     first->value.asMap().contains(second->value.asText());
    return ev(has ? yes() : no(), TYPE_TRUTH);
  }
  for (const ReadBuiltin& read : READ_BUILTINS) {
    if (name != read.name) continue;
    const std::u16string key =
        second && second->value.isText() ? second->value.asText() : std::u16string();
    // A first argument that is not a map gives a null member, and so the same RECORD_FIELD failure
    // as an absent key. Otherwise the pointer refers into the map held by `args`, which outlives
    // its use here.
    const base::Value* member =
        first && first->value.isMap() ? first->value.asMap().find(key) : nullptr;
    if (!member) fail("RECORD_FIELD", "Missing Record field " + base::toUtf8(key) + ".");
    // The work is charged by the size of the field, before normalize walks it, so an exhausted
    // budget stops the read first.
    ctx_.step(static_cast<std::int64_t>(recordWork(*member)));
    std::u16string type(read.type);
    base::Value value = normalize(*member, type);
    return ev(std::move(value), std::move(type));
  }
  if (name == u"len") {
    if (first && first->value.isText())
      return ev(base::number(static_cast<double>(codePoints(first->value.asText()))), TYPE_INT);
    if (first && first->value.isList())
      return ev(base::number(static_cast<double>(first->value.asList().size())), TYPE_INT);
    throw std::invalid_argument("len requires a text or a list");
  }
  if (name == u"take") {
    const bool countOk = second && second->value.isNumber() &&
                         isSafeInteger(second->value.asNumber()) && second->value.asNumber() >= 0;
    if (!countOk) fail("TAKE_COUNT", "take требует неотрицательный Int.");
    if (!first || !first->value.isList()) throw std::invalid_argument("take requires a list");
    const base::List& items = first->value.asList();
    const double count = second->value.asNumber();
    // The comparison is made on doubles and only a count below the list size is cast, so a huge
    // count never reaches the conversion. Taking 5 from a list of 3 gives n = 3, and 3 steps are
    // charged.
    const std::size_t n =
        count < static_cast<double>(items.size()) ? static_cast<std::size_t>(count) : items.size();
    ctx_.step(static_cast<std::int64_t>(n));
    return ev(
        base::Value(base::List(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n))),
        first->type);
  }

  // The numeric list operations; the precondition comes before the name.
  std::u16string element;
  // An empty array literal has no item type of its own and is treated as Int, so its `sum` is the
  // Int 0.
  if (first) element = baseType(first->type) == TYPE_EMPTY_ARRAY ? TYPE_INT : itemType(first->type);
  if (!first || (element != TYPE_INT && element != TYPE_FLOAT) || !first->value.isList())
    fail("VALUE_TYPE", "Числовая операция требует числовой массив.");
  const base::List& items = first->value.asList();

  // The total starts as a zero of the element type and goes through numeric() for each item, so
  // the rules of `+` hold at every addition: [2, 3, 4] runs 0, 2, 5, 9 and costs 3 steps.
  if (name == u"sum") {
    Typed total = ev(base::number(0), element);
    for (const base::Value& item : items) {
      ctx_.step();
      total = numeric(u"+", total, ev(item, element));
    }
    return total;
  }
  static constexpr std::pair<std::u16string_view, std::u16string_view> KEEP[] = {
      {u"keepGt", u">"},  {u"keepGe", u">="}, {u"keepLt", u"<"},
      {u"keepLe", u"<="}, {u"keepEq", u"=="}, {u"keepNe", u"!="},
  };
  // The item is the left operand: keepGt on [1, 5, 3] with 2 keeps [5, 3], in list order. Any
  // verdict other than "yes" drops the item, and the result keeps the type of the input list.
  for (const auto& [keepName, op] : KEEP) {
    if (name != keepName) continue;
    Typed against = args.size() > 1 ? args[1] : ev(base::Value(), TYPE_UNKNOWN);
    base::List kept;
    for (const base::Value& item : items) {
      ctx_.step();
      Typed verdict = compare(op, ev(item, element), against);
      if (verdict->value.isText() && verdict->value.asText() == u"yes") kept.push_back(item);
    }
    return ev(base::Value(std::move(kept)), first->type);
  }
  static constexpr std::pair<std::u16string_view, std::u16string_view> MAP[] = {
      {u"mapAdd", u"+"},
      {u"mapSub", u"-"},
      {u"mapMul", u"*"},
  };
  // The item is again on the left, which matters for mapSub: [5, 7] with 2 gives [3, 5].
  for (const auto& [mapName, op] : MAP) {
    if (name != mapName) continue;
    Typed operand = args.size() > 1 ? args[1] : ev(base::Value(), TYPE_UNKNOWN);
    base::List mapped;
    mapped.reserve(items.size());
    for (const base::Value& item : items) {
      ctx_.step();
      mapped.push_back(numeric(op, ev(item, element), operand)->value);
    }
    // The result type comes from the operand types, not from the computed items, so an empty Int
    // list mapped with a Float operand is still a Float list.
    const bool floating = element == TYPE_FLOAT || baseType(operand->type) == TYPE_FLOAT;
    return ev(base::Value(std::move(mapped)), floating ? TYPE_FLOAT_LIST : TYPE_INT_LIST);
  }
  // Reached only with a numeric list as first argument; for anything else an unmatched name has
  // already failed with VALUE_TYPE above.
  fail("UNKNOWN_FUNCTION", "Неизвестная функция " + base::toUtf8(name) + ".");
}

// ---------------------------------------------------------------------------
// resultMatch: the handler named by the evidence's tag, with the payload.

Typed Evaluator::resultMatchNow(const Node* node, const Environment& env) {
  // The item is evaluated first because its tag decides the handler. Handlers are picked, not
  // evaluated as operands, so only the matching one runs.
  Typed item = evaluateNow(node->first, env);
  ResultMatch call = matchResult(item, *node, ctx_);
  std::vector<Typed> args{call.argument};
  Typed result = invokeNow(*call.handler, args);
  ctx_.check();
  return result;
}

// Either the item or a handler can bring the node into this walk, so the chosen handler is tested
// again: one that reaches no adapter is invoked synchronously, as in resultMatchNow.
base::Task<Typed> Evaluator::resultMatchAsync(const Node* node, const Environment& env) {
  Typed item = co_await operand(node->first, env);
  ResultMatch call = matchResult(item, *node, ctx_);
  Typed result;
  std::vector<Typed> args;
  args.push_back(call.argument);
  if (call.handler->reachesAdapter)
    result = co_await invokeAsync(call.handler, std::move(args));
  else
    result = invokeNow(*call.handler, args);
  // The context is checked after the handler on both paths, so a result is handed on only if the
  // run may still continue.
  ctx_.check();
  co_return result;
}

}  // namespace kestu::runtime
