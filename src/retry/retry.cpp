#include "retry/retry.h"

#include <condition_variable>
#include <mutex>

namespace ostrel::retry {

namespace {

// Waits `delay`, or less when `stop` is requested; true when stopped.
bool WaitStopped(std::stop_token stop, std::chrono::nanoseconds delay) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return cv.wait_for(lock, stop, delay, [] { return false; }) || stop.stop_requested();
}

}  // namespace

Result<void> Do(const Policy& policy, std::stop_token stop, const Operation& op) {
  auto delay = policy.first_wait;
  for (int attempt = 1; attempt <= policy.attempts; ++attempt) {
    auto r = op(attempt);
    if (r) return {};
    if (attempt == policy.attempts) return r;
    if (policy.on_retry) policy.on_retry(attempt, r.error(), delay);
    if (WaitStopped(stop, delay)) return r;
    delay *= 2;
  }
  return {};
}

}  // namespace ostrel::retry
