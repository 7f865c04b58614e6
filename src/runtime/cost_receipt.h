// The receipt stand-in of the cost bound: the receipt of a successful run,
// built by the receipt writer's own value model with every figure at its
// largest and each derive value at the largest size the bound allows.
#pragma once

#include <cstdint>
#include <vector>

#include "base/value.h"
#include "compiler/program.h"
#include "runtime/cost.h"
#include "runtime/plan.h"

namespace kestu::runtime::cost {

// The largest receipt (JSON bytes) a successful run can write, for the
// bound's derives (their value sizes and whether they are reached),
// `exactUnknown` (a derive known to be unknown) and whether more than one
// tool call can be reached.
std::int64_t receiptBound(const compiler::Program& program, const Plan& plan,
                          const base::Map& admitted, const CostOptions& options,
                          const CostBound& out, const std::vector<bool>& exactUnknown,
                          bool multipleCalls);

}  // namespace kestu::runtime::cost
