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
// Waits for `delay`; the default sleeps the calling thread. Tests and callers
// that must stay interruptible pass their own.
using Sleeper = std::function<void(std::chrono::nanoseconds delay)>;

// Runs `op` up to `attempts` times, doubling the delay after each wait, and
// returns success as soon as one attempt succeeds, else the last error. With
// 0 or fewer attempts `op` is not run and the result is success.
// A Sleeper whose waits end early once `stop` is requested.
Sleeper UntilStopped(std::stop_token stop);

Result<void> Do(int attempts, std::chrono::nanoseconds first_delay, const Operation& op,
                const Hook& hook = nullptr, const Sleeper& sleep = nullptr);

}  // namespace ostrel::retry
