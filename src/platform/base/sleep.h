// Sleeps that a stop request ends at once: the waits between retries, polls
// and ticks of every long-running loop.
//
// Stateless; safe from any thread. A request of `stop` made before or during
// the call wakes it (the token's callback cannot be missed).
#pragma once

#include <chrono>
#include <stop_token>

namespace ostrel {

// Sleeps for `d`, or less when `stop` is requested. True when the whole time
// passed without a stop request; false when stopped (also when the request
// came before the call).
bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d);

// The same until the steady clock reaches `t`.
bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point t);

}  // namespace ostrel
