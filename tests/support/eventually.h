// Waiting for something another thread or process does, without guessing how
// long it takes: the condition is looked at again and again until it holds,
// and the deadline is only a safety net for a test that would otherwise hang.
#pragma once

#include <chrono>
#include <thread>

namespace ostrel::testing {

// Long enough that only a fault reaches it, even on a loaded machine.
inline constexpr std::chrono::seconds kEventuallyDeadline{30};

// True as soon as `condition()` holds; false once `deadline` has passed
// without it (looked at one last time then).
template <class F>
bool Eventually(F&& condition, std::chrono::steady_clock::duration deadline = kEventuallyDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // paces the looks only
  }
  return true;
}

}  // namespace ostrel::testing
