// The cost bound as data (costBoundValue) and as a curve of the reply's size
// (costCurve).
#include <algorithm>

#include "base/json.h"
#include "runtime/cost.h"

namespace kestu::runtime {

using base::Value;

// Every top-level key is set on each call, with null where a figure does not apply, so a reader
// sees the same keys whatever the bound holds. The 64-bit counts become doubles, which are exact
// up to 2^53.
Value costBoundValue(const CostBound& bound) {
  auto figures = [](const CostFigures& f) {
    base::MapBuilder m;
    m.set("steps", Value(static_cast<double>(f.steps)));
    m.set("outputBytes", Value(static_cast<double>(f.outputBytes)));
    return Value(m.build());
  };
  // Writes into the caller's builder, so a derive's or stage's offset, line and column sit flat
  // beside its other keys, not in a nested record.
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
  // The scale is reported only when replyShaped is set; otherwise null.
  m.set("replyScale", bound.replyShaped ? Value(bound.replyScale) : Value());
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
  // dominantDerive is an index into bound.derives and must be in range. The name is read from
  // there because the local list has just been moved from.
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

// Runs the whole bound once per curve size and three more times to classify growth. options is
// taken by value because the steps below overwrite its fields.
CostCurve costCurve(const compiler::ProgramPtr& program, const Value& inputs, CostOptions options) {
  CostCurve curve;
  // With an example set, replyShape takes the reply's shape from it; without one, the shape
  // follows the declared result type and the byte limit varied here.
  options.replyExample.reset();
  auto at = [&](std::int64_t size) {
    // Sizes above DEFAULT_REPLY_BYTES are cut to it, so such sizes all run with the same limit.
    options.maxReplyBytes = std::min(size, DEFAULT_REPLY_BYTES);
    return costBound(program, inputs, options);
  };
  for (std::int64_t size : CURVE_SIZES) {
    const CostBound b = at(size);
    // Records the reply size the bound reports, which need not be the size asked for.
    curve.points.push_back({b.replyBytes, b.total, b.afterCall});
  }
  // The order of growth from replies doubling in size, small enough that no
  // list nor text reaches its limit yet: steps that follow the reply grow
  // about twice from one to the next when linear, a little more when
  // n log n, four times when quadratic.
  const CostBound b0 = at(512), b1 = at(1024), b2 = at(2048);
  const double d1 = static_cast<double>(b1.total.steps - b0.total.steps);
  const double d2 = static_cast<double>(b2.total.steps - b1.total.steps);
  // Halving the ratio puts linear growth at 1. Steps of n log2 n give 4608, 10240 and 22528, so d1
  // = 5632, d2 = 12288 and q is about 1.09; n squared gives 2. Growth that starts only in the
  // second doubling has no ratio and gets 4, hence "quadratic".
  const double q = d1 > 0 ? d2 / d1 / 2 : (d2 > 0 ? 4 : 0);
  curve.growth = d2 <= 0 && d1 <= 0 ? "constant"
                 : q <= 1.04        ? "linear"
                 : q <= 1.5         ? "n log n"
                                    : "quadratic";
  std::int64_t most = 0;
  // Derives are paired by index across the two bounds, up to the shorter list.
  for (std::size_t i = 0; i < b2.derives.size() && i < b0.derives.size(); ++i) {
    const std::int64_t grew = b2.derives[i].steps - b0.derives[i].steps;
    // On a tie the earlier derive stays, and if none grew the name stays empty, which
    // costCurveValue writes as null.
    if (grew > most) {
      most = grew;
      curve.growthDerive = b2.derives[i].name;
    }
  }
  return curve;
}

Value costCurveValue(const CostCurve& curve) {
  base::List points;
  for (const CostCurvePoint& p : curve.points) {
    base::MapBuilder m;
    m.set("replyBytes", Value(static_cast<double>(p.replyBytes)));
    m.set("steps", Value(static_cast<double>(p.total.steps)));
    m.set("outputBytes", Value(static_cast<double>(p.total.outputBytes)));
    m.set("afterCallSteps", Value(static_cast<double>(p.afterCall.steps)));
    points.push_back(Value(m.build()));
  }
  base::MapBuilder m;
  m.set("points", Value(std::move(points)));
  m.set("growth", base::text(curve.growth));
  m.set("growthDerive", curve.growthDerive.empty() ? Value() : Value(curve.growthDerive));
  return Value(m.build());
}

}  // namespace kestu::runtime
