#include "runtime/context.h"

namespace kestu::runtime {

void EvaluationContext::throwAborted() const { std::rethrow_exception(abortReason(*signal)); }

void EvaluationContext::sampleClock() {
  if (now() >= deadlineMs) {
    clockCountdown_ = 1;  // stays expired: the clock never runs back
    throw deadlineDiagnostic();
  }
  clockCountdown_ = CLOCK_SAMPLE_INTERVAL;
}

}  // namespace kestu::runtime
