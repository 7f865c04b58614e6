/*
 * Admits the inputs as exact shapes, then walks the plan's derives in order with one Bounder,
 * whose charges and call state carry over from derive to derive while env gains the shape of each
 * derive that succeeds. Once a derive surely fails, the later ones are listed as unreached and no
 * receipt bytes are computed. The receipt step comes after the loop because it takes the finished
 * derive figures.
 */
#include "runtime/cost.h"

#include <algorithm>

#include "runtime/charges.h"
#include "runtime/cost_bounder.h"
#include "runtime/cost_receipt.h"
#include "runtime/options.h"
#include "runtime/plan.h"
#include "runtime/values.h"

namespace kestu::runtime {

using base::Value;
using namespace cost;

CostBound costBound(const compiler::ProgramPtr& program, const Value& inputs,
                    const CostOptions& options) {
  ensureProgram(program);
  base::MapPtr admitted = inputCopy(program, inputs);
  const Plan& plan = planFor(program);

  CostBound out;
  out.budget = options.budget;
  std::int64_t replyBytes = DEFAULT_REPLY_BYTES;
  if (options.maxReplyBytes)
    replyBytes = std::min(replyBytes, std::max<std::int64_t>(0, *options.maxReplyBytes));
  out.replyBytes = replyBytes;
  out.replyShaped = options.replyExample.has_value();
  out.replyScale = options.replyScale;

  // The Bounder keeps references to plan and options, and env points at names inside program, so
  // all three must outlive the walk.
  Bounder b(program, plan, options, replyBytes);
  ShapeEnv env;
  for (const compiler::Input& input : program->inputs)
    env.emplace_back(&input.name, exactShape(plan, ev(*admitted->find(input.name), input.type)));

  bool failed = false;
  std::vector<bool> exactUnknown;  // the trace's `unknown`: true only when known to be
  for (const PlanDerive& planned : plan.derives) {
    const compiler::Derive& derive = *planned.derive;
    DeriveCost dc;
    dc.name = derive.name;
    std::uint32_t offset = derive.expression ? derive.expression->start : 0;
    for (const auto& [name, range] : program->deriveRanges)
      if (name == derive.name) offset = range.start;
    dc.place = placeOf(*program, offset);
    if (failed) {
      // Both vectors still grow for an unreached derive, so index i means the same derive in each.
      dc.reached = false;
      out.derives.push_back(dc);
      exactUnknown.push_back(false);
      continue;
    }
    b.currentDerive = derive.name;
    const std::int64_t before = b.charges.total;
    const bool replyBefore = b.replyDependent;
    // Cleared so that dc.exact judges this derive alone; the earlier flag is merged back once the
    // derive is done.
    b.replyDependent = false;
    dc.afterCall = b.called != Called::No;
    try {
      b.charge(charges::DERIVE);
      Sh value = b.transition(b.evalNode(derive.expression, env), derive.type);
      dc.valueBytes = value->bytes;
      dc.exact = value->exact != nullptr && !b.replyDependent;
      exactUnknown.push_back(value->exact && isUnknown(value->exact->value));
      env.emplace_back(&derive.name, value);
    } catch (SurelyFails&) {
      failed = true;
      exactUnknown.push_back(false);
    }
    dc.steps = b.charges.total - before;
    if (b.called != Called::No) dc.afterCall = true;
    b.replyDependent = b.replyDependent || replyBefore;
    out.derives.push_back(dc);
  }

  out.total.steps = b.charges.total;
  out.afterCall.steps = b.charges.after;
  // Charges after a call also show that one is possible when the branch that made it failed and
  // left no trace in called.
  out.callPossible = b.called != Called::No || b.charges.after > 0;
  out.stepsDependOnReply = b.replyDependent;
  out.dependsOnReply = b.replyDependent;
  for (std::size_t i = 0; i < out.derives.size(); ++i)
    if (out.derives[i].reached && !out.derives[i].exact) out.dependsOnReply = true;
  out.surelyFails = failed;

  // The receipt, when the run can succeed.
  if (!failed) {
    out.total.outputBytes =
        receiptBound(*program, plan, *admitted, options, out, exactUnknown, b.multipleCalls);
    out.afterCall.outputBytes = out.callPossible ? out.total.outputBytes : 0;
  }

  out.canExceedBudget = out.total.steps > options.budget.maxSteps ||
                        out.total.outputBytes > options.budget.maxOutputBytes;
  // The strict comparison keeps the earlier derive on a tie: steps 7, 12, 12 select index 1.
  std::int64_t most = -1;
  for (std::size_t i = 0; i < out.derives.size(); ++i)
    if (out.derives[i].reached && out.derives[i].steps > most) {
      most = out.derives[i].steps;
      out.dominantDerive = i;
    }
  // The map is ordered by node address, which can differ between processes; a tie on steps goes to
  // the smaller source offset, so the choice does not follow the addresses.
  for (const auto& [node, stage] : b.stages)
    if (!out.dominantStage || stage.steps > out.dominantStage->steps ||
        (stage.steps == out.dominantStage->steps &&
         stage.place.offset < out.dominantStage->place.offset))
      out.dominantStage = stage;
  return out;
}

std::int64_t replyBytes(const Value& reply) {
  return static_cast<std::int64_t>(canonical(reply).size());
}

}  // namespace kestu::runtime
