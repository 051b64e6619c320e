// The bounded executor: tasks refused past the queue and weight limits, an
// exception reported without losing the worker, Shutdown draining or
// discarding, and a task that drops the executor's last owner.
#include "platform/base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace ostrel {
namespace {

constexpr auto kLimit = std::chrono::seconds(10);

TEST(Executor, RefusesPastTheQueueAndWeightLimits) {
  struct Case {
    std::string name;
    std::size_t max_queued, max_weight, weight;
    int accepted;  // of 10 posts while the single worker is busy
  } cases[] = {
      {"count", 3, 0, 1, 3},
      {"weight", 100, 50, 20, 1},  // the busy task weighs 20: 20 + 20 fits, a third does not
      {"heavier than the budget, not idle", 100, 10, 20, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Executor ex({"test", 1, c.max_queued, c.max_weight, nullptr});
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> started;
    ASSERT_TRUE(ex.TryPost([&, released] { started.set_value(); released.wait(); }, c.max_weight ? 20 : 0));
    started.get_future().wait();
    std::atomic<int> ran{0};
    int accepted = 0;
    for (int i = 0; i < 10; ++i) accepted += ex.TryPost([&] { ++ran; }, c.weight) ? 1 : 0;
    EXPECT_EQ(accepted, c.accepted);
    release.set_value();
    ex.Shutdown(true);
    EXPECT_EQ(ran.load(), c.accepted);
  }
  // A task heavier than the whole budget still runs on an idle executor.
  Executor idle({"test", 1, 4, 10, nullptr});
  std::promise<void> heavy;
  ASSERT_TRUE(idle.TryPost([&] { heavy.set_value(); }, 1000));
  EXPECT_EQ(heavy.get_future().wait_for(kLimit), std::future_status::ready);
}

TEST(Executor, ExceptionsAreReportedAndTheWorkerGoesOn) {
  std::mutex mu;
  std::vector<std::string> faults;
  Executor ex({"named", 1, 8, 0, [&](std::string_view name, std::string_view what) {
                 std::lock_guard l(mu);
                 faults.push_back(std::string(name) + ": " + std::string(what));
               }});
  ASSERT_TRUE(ex.TryPost([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(ex.TryPost([] { throw 42; }));
  std::promise<void> after;
  ASSERT_TRUE(ex.TryPost([&] { after.set_value(); }));
  EXPECT_EQ(after.get_future().wait_for(kLimit), std::future_status::ready);
  ex.Shutdown();
  EXPECT_EQ(faults, (std::vector<std::string>{"named: boom", "named: unknown exception"}));
}

TEST(Executor, ShutdownDrainsOrDiscardsAndRefusesLaterTasks) {
  for (bool drain : {true, false}) {
    SCOPED_TRACE(drain);
    // No queue limit: only the shutdown refuses a post.
    Executor ex({"test", 1, std::numeric_limits<std::size_t>::max(), 0, nullptr});
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> ran{0};
    ASSERT_TRUE(ex.TryPost([released] { released.wait(); }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(ex.TryPost([&] { ++ran; }));
    auto stopping = std::async(std::launch::async, [&] { ex.Shutdown(drain); });
    // A refused post shows the shutdown has begun (the queue is kept or
    // dropped under the same lock) while the first task still holds the
    // worker. A post that slips in before it is one more queued no-op.
    EXPECT_TRUE(testing::Eventually([&] { return !ex.TryPost([] {}); }));
    release.set_value();
    ASSERT_EQ(stopping.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(ran.load(), drain ? 5 : 0);
    EXPECT_FALSE(ex.TryPost([&] { ++ran; }));
    EXPECT_EQ(ex.pending(), 0u);
  }
}

// The last owner of an executor may be released by one of its own tasks:
// the executor is destroyed on its worker without a deadlock.
TEST(Executor, DestroyedFromItsOwnTask) {
  auto ex = std::make_shared<Executor>(Executor::Options{"test", 2, 8, 0, nullptr});
  std::weak_ptr<Executor> weak = ex;
  std::promise<void> go;
  auto going = go.get_future().share();
  ASSERT_TRUE(ex->TryPost([owner = ex, going] { going.wait(); }));
  ex.reset();  // the task's capture is now the last owner
  go.set_value();
  EXPECT_TRUE(testing::Eventually([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace ostrel
