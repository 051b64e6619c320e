#include "platform/base/sleep.h"

#include <condition_variable>
#include <mutex>

namespace ostrel {

bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point t) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing else notifies: only the stop request or the time ends the wait.
  (void)cv.wait_until(lock, stop, t, [] { return false; });
  return !stop.stop_requested();
}

bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d) {
  return SleepUntil(std::move(stop), std::chrono::steady_clock::now() + d);
}

}  // namespace ostrel
