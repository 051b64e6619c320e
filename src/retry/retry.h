// Bounded retry with a doubling delay. The callers (backup upload, backup
// download) use 4 attempts from 2 s, so the waits are 2 s, 4 s and 8 s.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "platform/base/error.h"

namespace ostrel::retry {

// One attempt; `attempt` counts from 1.
using Operation = std::function<Result<void>(int attempt)>;
// Called before each wait with the failed attempt's number, its error and the
// delay about to be slept.
using Hook = std::function<void(int attempt, const Error& err, std::chrono::nanoseconds delay)>;

// How often and how patiently an operation is tried. Copyable; the hook is
// called on the thread running the operation.
struct Policy {
  int attempts = 4;
  std::chrono::nanoseconds first_wait = std::chrono::seconds(2);
  Hook on_retry;  // may be empty
};

// Runs `op` up to policy.attempts times, doubling the wait after each one,
// and returns success as soon as one attempt succeeds, else the last error.
// A stop request ends a wait at once and no further attempt starts; the last
// error is returned. With 0 or fewer attempts `op` is not run and the
// result is success.
Result<void> Do(const Policy& policy, std::stop_token stop, const Operation& op);

}  // namespace ostrel::retry
