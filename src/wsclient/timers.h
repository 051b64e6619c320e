// One thread running short callbacks at their due time: the socket's push
// time-outs, channel rejoins and protocol heartbeat.
//
// Thread-safety: After and Cancel may be called from any thread, also from
// inside a callback. Callbacks run one at a time on the timer thread, never
// under the timers' lock; an exception they throw is swallowed.
// Lifetime: the thread's state is shared with the thread, so the owner may
// be destroyed from inside a callback (the thread is then detached and ends
// by itself); otherwise the destructor joins it. Callbacks not yet due when
// the owner goes never run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace ostrel::wsclient::internal {

class Timers {
 public:
  Timers();
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs `fn` once `delay` has passed; returns its id (never 0).
  std::uint64_t After(std::chrono::milliseconds delay, std::function<void()> fn);
  // Forgets a callback not started yet; 0 and unknown ids are ignored.
  void Cancel(std::uint64_t id);

 private:
  using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<Key, std::function<void()>> queue;
    std::map<std::uint64_t, std::chrono::steady_clock::time_point> due;
    std::uint64_t next_id = 0;
    bool stop = false;
  };

  static void Run(std::shared_ptr<State> s);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace ostrel::wsclient::internal
