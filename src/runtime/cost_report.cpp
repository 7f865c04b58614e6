// The cost bound as data (costBoundValue).
#include "base/json.h"
#include "runtime/cost.h"

namespace kestu::runtime {

using base::Value;

Value costBoundValue(const CostBound& bound) {
  auto figures = [](const CostFigures& f) {
    base::MapBuilder m;
    m.set("steps", Value(static_cast<double>(f.steps)));
    m.set("outputBytes", Value(static_cast<double>(f.outputBytes)));
    return Value(m.build());
  };
  auto place = [](base::MapBuilder& m, const CostPlace& p) {
    m.set("offset", Value(static_cast<double>(p.offset)));
    m.set("line", Value(static_cast<double>(p.line)));
    m.set("column", Value(static_cast<double>(p.column)));
  };
  base::MapBuilder m;
  m.set("total", figures(bound.total));
  m.set("afterCall", figures(bound.afterCall));
  m.set("callPossible", Value(bound.callPossible));
  m.set("dependsOnReply", Value(bound.dependsOnReply));
  m.set("stepsDependOnReply", Value(bound.stepsDependOnReply));
  m.set("surelyFails", Value(bound.surelyFails));
  m.set("replyBytes", Value(static_cast<double>(bound.replyBytes)));
  base::MapBuilder budget;
  budget.set("maxSteps", Value(static_cast<double>(bound.budget.maxSteps)));
  budget.set("maxOutputBytes", Value(static_cast<double>(bound.budget.maxOutputBytes)));
  m.set("budget", Value(budget.build()));
  m.set("canExceedBudget", Value(bound.canExceedBudget));
  base::List derives;
  for (const DeriveCost& d : bound.derives) {
    base::MapBuilder e;
    e.set("name", Value(d.name));
    place(e, d.place);
    e.set("steps", Value(static_cast<double>(d.steps)));
    e.set("valueBytes", Value(static_cast<double>(d.valueBytes)));
    e.set("exact", Value(d.exact));
    e.set("afterCall", Value(d.afterCall));
    e.set("reached", Value(d.reached));
    derives.push_back(Value(e.build()));
  }
  m.set("derives", Value(std::move(derives)));
  m.set("dominantDerive",
        bound.dominantDerive ? Value(bound.derives[*bound.dominantDerive].name) : Value());
  if (bound.dominantStage) {
    base::MapBuilder s;
    s.set("kind", base::text(bound.dominantStage->kind));
    s.set("name", Value(bound.dominantStage->name));
    s.set("derive", Value(bound.dominantStage->derive));
    place(s, bound.dominantStage->place);
    s.set("steps", Value(static_cast<double>(bound.dominantStage->steps)));
    m.set("dominantStage", Value(s.build()));
  } else {
    m.set("dominantStage", Value());
  }
  return Value(m.build());
}

}  // namespace kestu::runtime
