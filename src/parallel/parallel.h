// A bounded parallel map: the function runs on at most `limit` items at a
// time (8 when the limit is 0 or less), and results come back in the order of
// the items whatever order the work finishes in. The function must be safe to
// call from several threads at once; an exception escaping it ends the
// process, as any uncaught exception on a worker thread does.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace ostrel::parallel {

inline constexpr int kDefaultLimit = 8;

namespace detail {

// Runs body(i) for every i in [0, count) on min(count, limit) threads. Each
// worker takes the next position from a shared counter, so positions are
// handed out one at a time in increasing order.
inline void Run(std::size_t count, int limit, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  std::size_t workers = static_cast<std::size_t>(limit > 0 ? limit : kDefaultLimit);
  if (workers > count) workers = count;
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) body(i);
  };
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(worker);
}  // jthreads join here

}  // namespace detail

template <class T, class F, class R = std::invoke_result_t<F&, const T&>>
std::vector<R> Map(const std::vector<T>& items, int limit, F&& fn) {
  std::vector<std::optional<R>> slots(items.size());
  detail::Run(items.size(), limit, [&](std::size_t i) { slots[i].emplace(fn(items[i])); });
  std::vector<R> results;
  results.reserve(items.size());
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

template <class T, class F>
void Each(const std::vector<T>& items, int limit, F&& fn) {
  detail::Run(items.size(), limit, [&](std::size_t i) { fn(items[i]); });
}

}  // namespace ostrel::parallel
