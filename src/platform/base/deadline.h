// A stop token with a time limit, for bounding a whole exchange made of
// calls that each take a stop token (a connection, then a request and its
// reply).
//
// The token is requested when the deadline passes or when the parent token
// is requested, whichever comes first; Expired() tells the two apart, so
// the caller can report "deadline exceeded" rather than "cancelled". One
// timer thread waits for the deadline; the destructor wakes and joins it,
// so no thread outlives the object.
//
// Thread-safety: token() and Expired() may be called from any thread while
// the object lives. Expired() is true before the token's stop callbacks run.
//
// StopError names why a token was requested: a DeadlineStop's token, while
// the object lives, counts as a deadline when its own time limit passed or
// when its parent was itself such a deadline token; anything else is a
// cancellation. Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>

#include "platform/base/error.h"

namespace ostrel {

// The error of work that `stop` ended: kind kErrDeadlineExceeded with the
// text "context deadline exceeded" when a time limit requested it (see
// above), else kind kErrCancelled with "context canceled".
Error StopError(const std::stop_token& stop);

class DeadlineStop {
 public:
  using Clock = std::chrono::steady_clock;

  DeadlineStop(std::stop_token parent, Clock::time_point deadline);
  ~DeadlineStop();
  DeadlineStop(const DeadlineStop&) = delete;
  DeadlineStop& operator=(const DeadlineStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // The deadline passed (rather than the parent being stopped first).
  bool Expired() const { return expired_.load(); }

 private:
  // Passes the parent's stop on, and with it a deadline as the cause.
  struct Forward {
    std::stop_token parent;
    std::stop_source target;
    void operator()();
  };

  std::stop_source source_;
  std::atomic<bool> expired_{false};
  std::optional<std::stop_callback<Forward>> from_parent_;
  std::jthread timer_;  // last: stopped and joined first
};

}  // namespace ostrel
