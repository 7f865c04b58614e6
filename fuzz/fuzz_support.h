// Shared by the fuzz targets: splitting an input into parts and driving the
// process-wide loop the way the host does, without a process around it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/interrupt.h"
#include "base/loop.h"

namespace kestu::fuzz {

// 0xFF never occurs in UTF-8, so it separates the parts of an input without
// taking anything away from what a part can hold.
inline constexpr char SEPARATOR = '\xff';

inline std::vector<std::string_view> splitParts(std::string_view data) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = data.find(SEPARATOR);
    parts.push_back(data.substr(0, at));
    if (at == std::string_view::npos) return parts;
    data.remove_prefix(at + 1);
  }
}

[[noreturn]] inline void fault(const char* target, const char* what) {
  std::fprintf(stderr, "%s: %s\n", target, what);
  std::abort();
}

// Runs jobs and due timers until `done` holds and no job is queued. Returns
// false when no job is left and `done` still does not hold: every exchange
// is answered at once here, so only a run's own deadline timer could still
// wake it, and a task that waits for that alone is stuck.
template <class Done>
bool drive(Done done) {
  base::Loop& loop = base::loop();
  for (;;) {
    loop.flushTimers();
    if (loop.runOne()) continue;
    return done();
  }
}

}  // namespace kestu::fuzz
