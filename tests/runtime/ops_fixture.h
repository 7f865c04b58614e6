// Shared helpers of the runtime operation tests: a run context over a fresh
// ledger, and capture of the diagnostic an operation raises.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "base/text.h"
#include "base/value.h"
#include "runtime/context.h"
#include "runtime/diagnostic.h"
#include "runtime/values.h"

namespace kestu::runtime::testing {

struct RunContext {
  explicit RunContext(std::int64_t maxSteps = 10000000)
      : ledger(budget(maxSteps)), ctx(nullptr, &ledger, controller.signal(), now() + 3600000) {}
  static Budget budget(std::int64_t maxSteps) {
    Budget b;
    b.maxSteps = maxSteps;
    return b;
  }
  std::int64_t steps() const { return ledger.steps(); }

  base::AbortController controller;
  Ledger ledger;
  EvaluationContext ctx;
};

using Failure = std::pair<std::string, std::string>;

// The (code, message) an operation raises, or ("", "") when it returns.
inline Failure failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const RuntimeDiagnostic& d) {
    return {d.code(), d.message()};
  }
  return {"", ""};
}

inline base::Value txt(std::string_view utf8) { return base::text(utf8); }
inline base::Value num(double d) { return base::Value(d); }
inline base::Value list(std::initializer_list<base::Value> items) {
  return base::Value(base::List(items));
}
inline base::Value map(std::initializer_list<std::pair<std::string_view, base::Value>> entries) {
  base::MapBuilder b;
  for (const auto& [k, v] : entries) b.set(base::u16(k), v);
  return base::Value(b.build());
}

}  // namespace kestu::runtime::testing
