#include "retry/retry.h"

#include <string>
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
  std::vector<nanoseconds> slept;

  Hook hook() {
    return [this](int a, const Error& e, nanoseconds d) {
      hook_attempts.push_back(a);
      hook_errors.push_back(e.message());
      hook_delays.push_back(d);
    };
  }
  Sleeper sleeper() {
    return [this](nanoseconds d) { slept.push_back(d); };
  }
};

TEST(Retry, AlwaysFailingRunsEveryAttemptWithDoublingWaits) {
  Recorder r;
  auto result = Do(
      4, 2s,
      [&](int attempt) -> Result<void> {
        r.attempts.push_back(attempt);
        return Fail("failure " + std::to_string(attempt));
      },
      r.hook(), r.sleeper());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "failure 4");
  EXPECT_EQ(r.attempts, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(r.hook_attempts, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(r.hook_errors, (std::vector<std::string>{"failure 1", "failure 2", "failure 3"}));
  std::vector<nanoseconds> want{2s, 4s, 8s};
  EXPECT_EQ(r.hook_delays, want);
  EXPECT_EQ(r.slept, want);
}

TEST(Retry, StopsAtTheFirstSuccess) {
  Recorder r;
  auto result = Do(
      4, 1s,
      [&](int attempt) -> Result<void> {
        r.attempts.push_back(attempt);
        if (attempt < 2) return Fail("transient");
        return {};
      },
      r.hook(), r.sleeper());
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(r.attempts, (std::vector<int>{1, 2}));
  EXPECT_EQ(r.slept, (std::vector<nanoseconds>{1s}));
}

TEST(Retry, NoAttemptsRunsNothing) {
  for (int attempts : {0, -1}) {
    int calls = 0;
    auto result = Do(attempts, 1s, [&](int) -> Result<void> {
      ++calls;
      return Fail("x");
    });
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(calls, 0);
  }
}

TEST(Retry, DefaultSleeperAndNoHook) {
  int calls = 0;
  auto result = Do(3, 1ms, [&](int) -> Result<void> {
    ++calls;
    return Fail("x", "kind.x");
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is("kind.x"));
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace ostrel::retry
