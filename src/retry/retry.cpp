#include "retry/retry.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace ostrel::retry {

Sleeper UntilStopped(std::stop_token stop) {
  return [stop](std::chrono::nanoseconds delay) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, delay, [] { return false; });
  };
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
