// A fixed pool of worker threads fed by a bounded queue.
//
// Guarantees:
// - Memory and threads are bounded: `workers` threads are started once, and
//   the queue holds at most `max_queued` tasks whose weights (a caller's
//   estimate of what each task holds, e.g. bytes) add up to at most
//   `max_weight` together with the tasks running. TryPost never blocks and
//   never grows the queue beyond that: when a task does not fit it is refused
//   (false) and the caller decides what to do (drop and say so, usually).
//   A single task heavier than `max_weight` is accepted only when nothing
//   else is queued or running, so a heavy task cannot starve for ever and
//   the bound is at most one such task.
// - A task that throws does not take the worker or the process down: the
//   exception is caught and reported through `on_fault` (with the
//   executor's name), and the worker goes on with the next task.
// - Tasks start in the order they were posted; with more than one worker
//   they may run at the same time and end in any order.
//
// Lifetime: Shutdown (also run by the destructor, which discards what is
// queued) stops accepting tasks, runs or discards what is queued (`drain`),
// then joins every worker, so no thread of the executor outlives it. Stop
// does the same without waiting, for an owner that must not wait for long
// tasks now and joins them later. Called from inside one of its own
// tasks (the task dropped the last reference to the executor's owner), it
// cannot join that worker: that worker is detached and ends right after its
// task returns, touching only state it shares with nothing else.
//
// Thread-safety: every member may be called from any thread at any time.
// `on_fault` is called from the worker threads, never under the executor's
// lock.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel {

class Executor {
 public:
  struct Options {
    std::string name = "executor";
    std::size_t workers = 1;
    std::size_t max_queued = 64;
    // 0: no limit on the total weight.
    std::size_t max_weight = 0;
    // Called with a description of an exception a task threw.
    std::function<void(std::string_view name, std::string_view what)> on_fault;
  };

  explicit Executor(Options options);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `fn`; false (and `fn` destroyed here) when the executor is shut
  // down or the task does not fit in the queue.
  bool TryPost(std::function<void()> fn, std::size_t weight = 0);

  // Stops accepting tasks; queued tasks are run (`drain`) or destroyed
  // unrun. Does not wait: tasks already running go on.
  void Stop(bool drain);
  // Stop, then waits for the workers. Later calls do nothing.
  void Shutdown(bool drain = true);

  // Tasks queued or running (for tests and diagnostics).
  std::size_t pending() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ostrel
