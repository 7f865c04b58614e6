// The coroutine walk, for nodes whose subtree can reach an adapter call. It
// awaits the operands that can suspend, walks the others synchronously, and
// hands the values to the same rules as the synchronous walk.
#include "runtime/diagnostic.h"
#include "runtime/evaluator.h"
#include "runtime/evaluator_internal.h"

namespace kestu::runtime {

using compiler::Node;
using compiler::NodeKind;

// Each child is tested on its own, so a node in this walk still has its adapter-free children
// computed by evaluateNow, and only the marked ones start a nested coroutine.
base::Task<Typed> Evaluator::operand(const Node* node, const Environment& env) {
  if (suspends(node)) co_return co_await evaluateAsync(node, env);
  co_return evaluateNow(node, env);
}

// `env` lives in this coroutine's frame, so the references handed to operand() stay valid across
// every suspension below. Parameters are bound first and locals in declaration order, which lets a
// local read the parameters and the locals before it.
base::Task<Typed> Evaluator::invokeAsync(const PlanFunction* planned, std::vector<Typed> args) {
  const compiler::Function& fn = *planned->declaration;
  // Must precede the binding loop, which indexes `args` by parameter position.
  if (args.size() != fn.params.size())
    fail("FUNCTION_ARGUMENTS", "Неверное число параметров функции.");
  Environment env;
  // Both counts are known here, so the overflow vector grows at most once: 4 parameters and 5
  // locals make 9 names, 6 inline and 3 reserved in overflow.
  env.reserve(fn.params.size() + fn.locals.size());
  for (std::size_t i = 0; i < fn.params.size(); ++i)
    env.bind(fn.params[i].name, transition(std::move(args[i]), fn.params[i].type));
  // Control leaves the evaluator here, so the clock is resynced and the context checked again
  // before any local is evaluated.
  co_await base::nextTurn();
  ctx_.resyncClock();
  ctx_.check();
  for (const compiler::Local& local : fn.locals) {
    Typed value = co_await operand(local.expression, env);
    env.bind(local.name, transition(value, local.type));
  }
  Typed body = co_await operand(fn.expression, env);
  co_return transition(body, fn.returnType);
}

base::Task<Typed> Evaluator::evaluateAsync(const Node* node, const Environment& env) {
  ctx_.step(charges::NODE);
  switch (node->kind) {
    case NodeKind::Call:
      co_return co_await callAsync(node, env);
    // The fallback is evaluated, and charged, only when the first value is the unknown marker.
    // Either way the result carries the node's static type, not the operand's own.
    case NodeKind::OrElse: {
      Typed value = co_await operand(node->first, env);
      ctx_.step();
      if (!unknownMarker(value->value)) co_return ev(value->value, staticType(*ctx_.program, node));
      Typed fallback = co_await operand(node->second, env);
      co_return ev(fallback->value, staticType(*ctx_.program, node));
    }
    // The array is checked before the index is evaluated, so a bad array fails without running any
    // adapter call inside the index expression.
    case NodeKind::At: {
      Typed array = co_await operand(node->first, env);
      atCheckArray(*array);
      Typed index = co_await operand(node->second, env);
      co_return atFinish(ctx_, node, *array, *index);
    }
    case NodeKind::Each:
    case NodeKind::Filter:
    case NodeKind::SortBy:
    case NodeKind::Fold:
    case NodeKind::Repeat:
      co_return co_await listStageAsync(node, env);
    case NodeKind::ResultMatch:
      co_return co_await resultMatchAsync(node, env);
    case NodeKind::Array: {
      std::vector<Typed> items;
      items.reserve(node->items.size());
      for (const Node* item : node->items) items.push_back(co_await operand(item, env));
      co_return arrayLiteral(items);
    }
    case NodeKind::Record: {
      std::vector<Typed> fields;
      fields.reserve(node->fields.size());
      for (const compiler::RecordField& field : node->fields)
        fields.push_back(co_await operand(field.expression, env));
      co_return recordLiteral(ctx_, node, fields);
    }
    case NodeKind::Literal:
    case NodeKind::Ref:
      // Leaves never suspend; the step above is theirs, so walk the rule only.
      break;
    // A missing child leaves its slot empty instead of shifting the others, so finishSimple can
    // rely on position: with only a first and a third child, operands[1] stays unset.
    default: {
      Typed operands[3];
      const Node* children[3] = {node->first, node->second, node->third};
      for (int i = 0; i < 3; ++i)
        if (children[i]) operands[i] = co_await operand(children[i], env);
      co_return finishSimple(node, operands);
    }
  }
  // Only the Literal and Ref cases break out of the switch. Getting here means the walk was
  // started on a leaf, which operand() does only if the plan marks that leaf as reaching an
  // adapter.
  throw std::logic_error("a leaf node in the suspending walk");
}

}  // namespace kestu::runtime
