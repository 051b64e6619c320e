/*
 * Retries an operation on the calling thread, sleeping between failed attempts.
 */
#include "retry/retry.h"

#include "platform/base/sleep.h"

namespace ostrel::retry {

Result<void> Do(const Policy& policy, std::stop_token stop, const Operation& op) {
  auto delay = policy.first_wait;
  for (int attempt = 1; attempt <= policy.attempts; ++attempt) {
    auto r = op(attempt);
    if (r) return {};
    // Leaves before the hook and the sleep, so four attempts have three waits.
    if (attempt == policy.attempts) return r;
    if (policy.on_retry) policy.on_retry(attempt, r.error(), delay);
    if (!SleepFor(stop, delay)) return r;  // stopped: no further attempt
    delay *= 2;
  }
  return {};
}

}  // namespace ostrel::retry
