// The two bounded executors that run what the socket hands to its users
// (socket.h describes both), and the report of what they had to drop.
//
// Nothing here blocks: a task that does not fit is dropped and a warning is
// logged, at most one line a second with the count, unless the socket is
// going away (then nothing is reported). A task that throws is caught and
// logged by the executor.
//
// Thread-safety: every member may be called from any thread.
// Lifetime: the executors are destroyed first (their workers joined, or
// detached when that runs on one of them), before anything else here; the
// `stopping` function must stay callable until then.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/executor.h"
#include "platform/log/log.h"
#include "wsclient/socket.h"

namespace ostrel::wsclient::internal {

// Counts what had to be dropped and says so at most once a second, so that
// a flood costs one log line a second, not one per frame.
class DropCounter {
 public:
  // The count to report now, 0 when the last report is less than a second old.
  std::size_t Note();

 private:
  std::mutex mu_;
  bool reported_ = false;
  std::chrono::steady_clock::time_point last_;
  std::size_t count_ = 0;
};

class Dispatch {
 public:
  // `stopping` tells whether the socket is going away.
  Dispatch(const Settings& settings, std::function<bool()> stopping);
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;

  // Runs a reply callback, a close or error handler or a reserved-event
  // handler on the callback executor.
  void RunCallback(std::function<void()> fn);
  // Runs the handler of an incoming event on the event executor; `weight`
  // is the estimated memory its payload holds. False when it was dropped for
  // a full queue (not when the socket is going away).
  bool RunEvent(const std::string& event, std::function<void()> fn, std::size_t weight);
  // Runs what answers an event RunEvent had to drop, on an executor of its
  // own (one thread, bounded in count and in the weight of the payloads it
  // holds, so a flood costs neither memory nor the replies' executor).
  // Dropped in turn when that is full too.
  void RunDropped(std::function<void()> fn, std::size_t weight);
  // Reports a frame the reader could not decode.
  void NoteFrameDropped(std::size_t size);
  // At disconnection: events not started are discarded and running handlers
  // are left to finish (their workers are joined on destruction); callbacks
  // already queued run, then the callback workers are joined.
  void Stop();

 private:
  log::Logger logger_;
  std::function<bool()> stopping_;
  DropCounter dropped_events_, dropped_callbacks_, dropped_frames_;
  // Last members: destroyed first, so their workers are joined while
  // everything else still exists.
  std::unique_ptr<Executor> callbacks_;
  std::unique_ptr<Executor> events_;
  std::unique_ptr<Executor> dropped_;
};

}  // namespace ostrel::wsclient::internal
