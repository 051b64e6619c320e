#include "platform/base/deadline.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace ostrel {

namespace {

// The tokens of living DeadlineStops that ended by a time limit. Tokens
// compare equal when they share their stop state, so any copy of one is
// recognised.
struct ExpiredTokens {
  std::mutex mu;
  std::vector<std::stop_token> tokens;
};

ExpiredTokens& Expired() {
  static ExpiredTokens registry;
  return registry;
}

bool IsDeadline(const std::stop_token& stop) {
  if (!stop.stop_possible()) return false;
  ExpiredTokens& r = Expired();
  std::lock_guard lock(r.mu);
  return std::find(r.tokens.begin(), r.tokens.end(), stop) != r.tokens.end();
}

void MarkDeadline(const std::stop_token& stop) {
  ExpiredTokens& r = Expired();
  std::lock_guard lock(r.mu);
  if (std::find(r.tokens.begin(), r.tokens.end(), stop) == r.tokens.end()) r.tokens.push_back(stop);
}

void Unmark(const std::stop_token& stop) {
  ExpiredTokens& r = Expired();
  std::lock_guard lock(r.mu);
  std::erase(r.tokens, stop);
}

}  // namespace

Error StopError(const std::stop_token& stop) {
  if (IsDeadline(stop)) return Error("context deadline exceeded", kErrDeadlineExceeded);
  return Error("context canceled", kErrCancelled);
}

void DeadlineStop::Forward::operator()() {
  // Marked before the stop so that whoever wakes on it reads the cause.
  if (IsDeadline(parent)) MarkDeadline(target.get_token());
  target.request_stop();
}

DeadlineStop::DeadlineStop(std::stop_token parent, Clock::time_point deadline) {
  from_parent_.emplace(parent, Forward{parent, source_});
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
    MarkDeadline(source_.get_token());
    source_.request_stop();
  });
}

// The timer is stopped and joined first, while the source it stops still
// exists; then the token stops counting as a deadline.
DeadlineStop::~DeadlineStop() {
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
  from_parent_.reset();
  Unmark(source_.get_token());
}

}  // namespace ostrel
