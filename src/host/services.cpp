/*
 * Checks and stores the single response, passes tool bodies to the bridge, reads the clock, and at
 * teardown drops the request text so that its view reads as empty.
 */
#include "host/services.h"

#include <time.h>

#include <cmath>
#include <stdexcept>

#include "base/text.h"

namespace kestu::host {

std::optional<double> readMonotonic() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return std::nullopt;
  const double ms =
      std::fma(static_cast<double>(ts.tv_sec), 1000.0, static_cast<double>(ts.tv_nsec) / 1e6);
  // The negated comparison also refuses NaN, which `ms < 0` would let through.
  if (!(ms >= 0)) return std::nullopt;
  return ms;
}

void ProcessServices::emit(std::string line) {
  if (response_) throw driver::ServiceTypeError("One response");
  if (line.empty() || line.size() > RESPONSE_LIMIT || line.back() != '\n' ||
      !base::isStrictUtf8(line))
    throw driver::ServiceRangeError("Response limit");
  response_.emplace(std::move(line));
}

base::Future<std::string> ProcessServices::toolExchange(std::string body) {
  return bridge_.toolExchange(body);
}

double ProcessServices::monotonic() const {
  auto ms = readMonotonic();
  if (!ms) throw std::runtime_error("Clock");
  return *ms;
}

void ProcessServices::releaseRequest() {
  // The view points into one of the two stores released next, so it is cleared first.
  request_ = {};
  buffer_.reset();
  std::string().swap(owned_);
  requestError_.reset();
}

}  // namespace kestu::host
