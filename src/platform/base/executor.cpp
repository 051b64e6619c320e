/*
 * Runs posted functions on worker threads that share one State, guarded by a single mutex. TryPost
 * admits a task under the lock and wakes one worker; the worker pops it, runs it unlocked, then
 * gives back its count and weight. Stop sets the flag the workers wait on, and Shutdown adds the
 * joining.
 */
#include "platform/base/executor.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel {

// Each worker holds a shared_ptr to this, so a detached worker can still lock `mu` after the
// Executor is gone.
struct Executor::State {
  Options options;
  mutable std::mutex mu;
  std::condition_variable cv;
  struct Task {
    std::function<void()> fn;
    std::size_t weight = 0;
  };
  std::deque<Task> queue;
  std::size_t running = 0;
  std::size_t weight = 0;  // queued and running
  bool stopping = false;
  bool drain = true;
  std::vector<std::thread> threads;

  // Swallows what the handler throws, because an exception leaving a thread's function ends the
  // process.
  void Report(const char* what) {
    if (!options.on_fault) return;
    try {
      options.on_fault(options.name, what);
    } catch (...) {
    }
  }

  static void Work(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mu);
    for (;;) {
      s->cv.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
      // An empty queue gets past the wait only when stopping, so a draining worker leaves once
      // nothing is queued.
      if (s->queue.empty() || (s->stopping && !s->drain)) return;
      Task task = std::move(s->queue.front());
      s->queue.pop_front();
      ++s->running;
      lock.unlock();
      try {
        task.fn();
      } catch (const std::exception& e) {
        s->Report(e.what());
      } catch (...) {
        s->Report("unknown exception");
      }
      // What the task captured is released outside the lock: it may own the
      // executor's owner.
      task.fn = nullptr;
      lock.lock();
      --s->running;
      s->weight -= task.weight;
    }
  }
};

Executor::Executor(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (state_->options.workers == 0) state_->options.workers = 1;
  std::lock_guard lock(state_->mu);
  for (std::size_t i = 0; i < state_->options.workers; ++i) {
    // If a thread cannot be started the pool is simply smaller; with none at
    // all every TryPost is refused.
    try {
      state_->threads.emplace_back([s = state_] { State::Work(s); });
    } catch (const std::exception&) {
      break;
    }
  }
  if (state_->threads.empty()) state_->stopping = true;
}

Executor::~Executor() { Shutdown(false); }

bool Executor::TryPost(std::function<void()> fn, std::size_t weight) {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return false;
    if (s.queue.size() >= s.options.max_queued) return false;
    const bool idle = s.queue.empty() && s.running == 0;
    // With max_weight 100 and 60 in use, a task of 40 fits and one of 50 is refused; an idle pool
    // accepts even 150.
    if (s.options.max_weight != 0 && !idle && s.weight + weight > s.options.max_weight) return false;
    s.queue.push_back({std::move(fn), weight});
    s.weight += weight;
  }
  s.cv.notify_one();
  return true;
}

void Executor::Stop(bool drain) {
  std::deque<State::Task> discarded;
  {
    std::lock_guard lock(state_->mu);
    // The first Stop decides: Stop(true) followed by the destructor's Shutdown(false) still
    // drains.
    if (!state_->stopping) state_->drain = drain;
    state_->stopping = true;
    if (!state_->drain) {
      discarded.swap(state_->queue);
      for (const auto& t : discarded) state_->weight -= t.weight;
    }
  }
  state_->cv.notify_all();
  discarded.clear();  // destroyed outside the lock
}

void Executor::Shutdown(bool drain) {
  Stop(drain);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    // Taking the threads out under the lock means no two calls join the same one.
    threads.swap(state_->threads);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

std::size_t Executor::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size() + state_->running;
}

}  // namespace ostrel
