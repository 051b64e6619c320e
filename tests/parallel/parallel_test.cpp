#include "parallel/parallel.h"

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::parallel {
namespace {

using namespace std::chrono_literals;

// Counts how many calls are inside the function at once. Each call waits a
// moment so that workers overlap; the assertion is on the count, not on time.
struct Concurrency {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  void Enter() {
    int n = ++now;
    for (int p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void Leave() { --now; }
};

TEST(Parallel, MapKeepsOrderAndHonoursTheLimit) {
  for (int limit : {1, 3, 8}) {
    std::vector<int> items(20);
    for (int i = 0; i < 20; ++i) items[i] = i;
    Concurrency c;
    auto results = Map(items, limit, [&](const int& v) {
      c.Enter();
      std::string s = "item-" + std::to_string(v * v);
      c.Leave();
      return s;
    });
    ASSERT_EQ(results.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(results[i], "item-" + std::to_string(i * i));
    EXPECT_LE(c.peak.load(), limit);
    EXPECT_GE(c.peak.load(), 1);
  }
}

TEST(Parallel, DefaultLimitIsEight) {
  for (int limit : {0, -5}) {
    std::vector<int> items(40, 1);
    Concurrency c;
    // Every call holds its worker until eight are inside at once (or a few
    // seconds have passed), so the peak shows the real limit: fewer workers
    // never reach eight, more would exceed it.
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    auto results = Map(items, limit, [&](const int& v) {
      c.Enter();
      {
        std::unique_lock lock(mu);
        ++inside;
        cv.notify_all();
        cv.wait_until(lock, give_up, [&] { return inside >= kDefaultLimit; });
      }
      c.Leave();
      return v;
    });
    EXPECT_EQ(results.size(), 40u);
    EXPECT_EQ(c.peak.load(), 8) << "limit " << limit;
  }
}

TEST(Parallel, EmptyAndFewerItemsThanWorkers) {
  std::vector<std::string> none;
  int calls = 0;
  EXPECT_TRUE(Map(none, 4, [&](const std::string& s) { ++calls; return s; }).empty());
  EXPECT_EQ(calls, 0);

  std::vector<std::string> two{"a", "b"};
  std::mutex mu;
  std::set<std::thread::id> threads;
  auto out = Map(two, 8, [&](const std::string& s) {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    return s + s;
  });
  EXPECT_EQ(out, (std::vector<std::string>{"aa", "bb"}));
  EXPECT_LE(threads.size(), 2u);
}

TEST(Parallel, EachVisitsEveryItemOnce) {
  std::vector<int> items(100);
  for (int i = 0; i < 100; ++i) items[i] = i;
  std::vector<std::atomic<int>> seen(100);
  Each(items, 3, [&](const int& v) { seen[v]++; });
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
}

struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

TEST(Parallel, ResultsNeedNoDefaultConstructor) {
  std::vector<int> items{3, 1, 2};
  auto out = Map(items, 2, [](const int& v) { return NoDefault(v * 10); });
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].value, 30);
  EXPECT_EQ(out[1].value, 10);
  EXPECT_EQ(out[2].value, 20);
}

}  // namespace
}  // namespace ostrel::parallel
