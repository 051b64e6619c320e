#include "retry/retry.h"

#include <thread>

#include "platform/base/sleep.h"

namespace ostrel::retry {

Sleeper UntilStopped(std::stop_token stop) {
  // A stop ends the wait early; the operation then sees the stop itself.
  return [stop](std::chrono::nanoseconds delay) { (void)SleepFor(stop, delay); };
}

Result<void> Do(int attempts, std::chrono::nanoseconds first_delay, const Operation& op,
                const Hook& hook, const Sleeper& sleep) {
  auto delay = first_delay;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto r = op(attempt);
    if (r) return {};
    if (attempt == attempts) return r;
    if (hook) hook(attempt, r.error(), delay);
    if (sleep) {
      sleep(delay);
    } else {
      std::this_thread::sleep_for(delay);
    }
    delay *= 2;
  }
  return {};
}

}  // namespace ostrel::retry
