/*
 * Turns a run's budget map into a Budget and back, and settles which failure a cancelled piece of
 * work ends with. One table, FIELDS, drives both directions, so the names budgetCopy accepts and
 * the names toValue writes cannot drift apart. Input errors are raised at once through fail, while
 * the cancellation helpers hand their diagnostic back for the caller to raise or forward.
 */
#include "runtime/budget.h"

#include <array>
#include <string>
#include <string_view>

#include "base/interrupt.h"
#include "runtime/values.h"

namespace kestu::runtime {

namespace {

// The texts of this component.
constexpr std::string_view BUDGET_SCHEMA = "BUDGET_SCHEMA";
constexpr std::string_view MSG_UNKNOWN_FIELD = "Неизвестное поле бюджета.";
constexpr std::string_view MSG_BAD_BOUND_PREFIX = "Неверная граница ";
constexpr std::string_view MSG_EXECUTOR_BOUND = "Превышена граница настройки исполнителя.";
constexpr std::string_view SIGNAL_SCHEMA = "SIGNAL_SCHEMA";
constexpr std::string_view MSG_SIGNAL = "Ожидается AbortSignal.";
constexpr std::string_view CANCELLED = "CANCELLED";
constexpr std::string_view MSG_CANCELLED = "Выполнение отменено.";
constexpr std::string_view DEADLINE = "DEADLINE";
constexpr std::string_view MSG_DEADLINE = "Истёк срок выполнения.";

struct Field {
  std::u16string_view name;
  std::string_view ascii;
  std::int64_t Budget::*member;
  std::int64_t min;
};

// The order here is the order of validation: with two bad values, the earlier row decides which
// name the message carries. The last column is the lowest value accepted, so maxQueued 0 passes
// while maxConcurrent 0 fails.
constexpr std::array<Field, 6> FIELDS = {{
    {u"maxSteps", "maxSteps", &Budget::maxSteps, 0},
    {u"maxAdapterCalls", "maxAdapterCalls", &Budget::maxAdapterCalls, 0},
    {u"maxConcurrent", "maxConcurrent", &Budget::maxConcurrent, 1},
    {u"maxQueued", "maxQueued", &Budget::maxQueued, 0},
    {u"maxOutputBytes", "maxOutputBytes", &Budget::maxOutputBytes, 0},
    {u"deadlineMs", "deadlineMs", &Budget::deadlineMs, 1},
}};

}  // namespace

base::Value Budget::toValue() const {
  base::MapBuilder b;
  for (const Field& f : FIELDS)
    b.set(std::u16string(f.name), base::Value(static_cast<double>(this->*f.member)));
  return base::Value(b.build());
}

Budget budgetCopy(const std::optional<base::Value>& value) {
  Budget result;
  if (!value) return result;
  const base::Map& map = dataKeys(*value, BUDGET_SCHEMA);
  // Unknown names are refused before any value is looked at, so a misspelt bound cannot silently
  // leave its default in force.
  for (const auto& [key, v] : map) {
    bool known = false;
    for (const Field& f : FIELDS) known = known || key == f.name;
    if (!known) fail(BUDGET_SCHEMA, MSG_UNKNOWN_FIELD);
  }
  for (const Field& f : FIELDS) {
    const base::Value* v = map.find(f.name);
    if (!v) continue;
    // The type test must come first, since asNumber is read only for numbers; the integer test
    // then makes the cast below exact.
    if (!v->isNumber() || !isSafeInteger(v->asNumber()) ||
        v->asNumber() < static_cast<double>(f.min))
      fail(BUDGET_SCHEMA, std::string(MSG_BAD_BOUND_PREFIX) + std::string(f.ascii) + ".");
    result.*f.member = static_cast<std::int64_t>(v->asNumber());
  }
  // Upper bounds are tested on the finished record, defaults included, and are inclusive:
  // maxConcurrent 256 passes, 257 fails.
  if (result.maxConcurrent > 256 || result.maxQueued > 10000 || result.deadlineMs > 86400000)
    fail(BUDGET_SCHEMA, MSG_EXECUTOR_BOUND);
  return result;
}

double now() { return base::monotonicMs(); }

std::shared_ptr<base::AbortSignal> validateSignal(const std::optional<base::Value>& signal) {
  if (!signal) return nullptr;
  if (!signal->isObject()) fail(SIGNAL_SCHEMA, MSG_SIGNAL);
  auto s = std::dynamic_pointer_cast<base::AbortSignal>(signal->objectPtr());
  if (!s) fail(SIGNAL_SCHEMA, MSG_SIGNAL);
  return s;
}

std::exception_ptr abortReason(const base::AbortSignal& signal) {
  const std::exception_ptr& reason = signal.reason();
  if (reason) {
    try {
      // Rethrowing is how the type behind an exception_ptr is found; the original pointer is
      // returned, so its identity survives.
      std::rethrow_exception(reason);
    } catch (const RuntimeDiagnostic&) {
      return reason;
    } catch (...) {
      base::rethrowIfInterrupt(std::current_exception());
    }
  }
  return std::make_exception_ptr(cancelledDiagnostic());
}

RuntimeDiagnostic cancelledDiagnostic() {
  return RuntimeDiagnostic(std::string(CANCELLED), std::string(MSG_CANCELLED));
}
RuntimeDiagnostic deadlineDiagnostic() {
  return RuntimeDiagnostic(std::string(DEADLINE), std::string(MSG_DEADLINE));
}

}  // namespace kestu::runtime
