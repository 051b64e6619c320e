#include "platform/base/deadline.h"

#include <condition_variable>
#include <mutex>

namespace ostrel {

DeadlineStop::DeadlineStop(std::stop_token parent, Clock::time_point deadline) {
  from_parent_.emplace(std::move(parent), Forward{source_});
  if (source_.stop_requested()) return;
  timer_ = std::jthread([this, deadline](std::stop_token own) {
    std::mutex mu;
    std::condition_variable_any cv;
    // The parent's stop ends the wait too (the lock makes the wake-up
    // impossible to miss between the check and the wait).
    std::stop_callback wake(source_.get_token(), [&] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait_until(lock, own, deadline, [&] { return source_.stop_requested(); });
    lock.unlock();  // `wake` runs in request_stop below and takes the lock
    if (own.stop_requested() || source_.stop_requested()) return;
    expired_ = true;
    source_.request_stop();
  });
}

// The timer (declared last) is stopped and joined first, while the source
// it stops still exists.
DeadlineStop::~DeadlineStop() = default;

}  // namespace ostrel
