/*
 * Checks how Do repeats a failing call: how often it runs, how long it waits between attempts and
 * which result it returns. The policy carries the limits and a hook that is called after a failed
 * attempt, before the wait; Recorder collects what the hook saw, while the tests record the
 * attempts themselves. Waits are real, so the tests use milliseconds or end the wait through a
 * stop.
 */
#include "retry/retry.h"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::retry {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

struct Recorder {
  std::vector<int> attempts;
  std::vector<std::string> hook_errors;
  std::vector<int> hook_attempts;
  std::vector<nanoseconds> hook_delays;

  // The hook captures this, so the Recorder must outlive the policy and stay at its address. The
  // parameter hides the member attempts, which the test's own callback fills.
  Policy policy(int attempts, nanoseconds first) {
    Policy p;
    p.attempts = attempts;
    p.first_wait = first;
    p.on_retry = [this](int a, const Error& e, nanoseconds d) {
      hook_attempts.push_back(a);
      hook_errors.push_back(e.message());
      hook_delays.push_back(d);
    };
    return p;
  }
};

TEST(Retry, TheDefaultsAreFourAttemptsTwoFourAndEightSecondsApart) {
  const Policy p;
  EXPECT_EQ(p.attempts, 4);
  EXPECT_EQ(p.first_wait, 2s);
}

TEST(Retry, AlwaysFailingRunsEveryAttemptWithDoublingWaits) {
  Recorder r;
  auto result = Do(r.policy(4, 1ms), {}, [&](int attempt) -> Result<void> {
    r.attempts.push_back(attempt);
    return Fail("failure " + std::to_string(attempt));
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "failure 4");
  EXPECT_EQ(r.attempts, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(r.hook_attempts, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(r.hook_errors, (std::vector<std::string>{"failure 1", "failure 2", "failure 3"}));
  // Four attempts have three gaps, so the hook does not run after the last failure.
  EXPECT_EQ(r.hook_delays, (std::vector<nanoseconds>{1ms, 2ms, 4ms}));
}

TEST(Retry, StopsAtTheFirstSuccess) {
  Recorder r;
  auto result = Do(r.policy(4, 1ms), {}, [&](int attempt) -> Result<void> {
    r.attempts.push_back(attempt);
    if (attempt < 2) return Fail("transient");
    return {};
  });
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(r.attempts, (std::vector<int>{1, 2}));
  EXPECT_EQ(r.hook_delays, (std::vector<nanoseconds>{1ms}));
}

TEST(Retry, NoAttemptsRunsNothing) {
  for (int attempts : {0, -1}) {
    Recorder r;
    int calls = 0;
    auto result = Do(r.policy(attempts, 1s), {}, [&](int) -> Result<void> {
      ++calls;
      return Fail("x");
    });
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(calls, 0);
  }
}

TEST(Retry, AStopEndsTheWaitAndNoFurtherAttemptStarts) {
  std::stop_source stop;
  std::promise<void> waiting;
  int calls = 0;
  Policy p;
  // If the stop did not end the wait, this test would hang for an hour.
  p.first_wait = std::chrono::hours(1);
  p.on_retry = [&](int, const Error&, nanoseconds) { waiting.set_value(); };
  std::thread stopper([&] {
    waiting.get_future().wait();  // the first attempt failed; the wait begins
    stop.request_stop();
  });
  auto result = Do(p, stop.get_token(), [&](int) -> Result<void> {
    ++calls;
    return Fail("x", "kind.x");
  });
  // Joined before the assertions: a failed ASSERT returns, and destroying a joinable thread ends
  // the program.
  stopper.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is("kind.x"));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace ostrel::retry
