/*
 * Hands the socket's work to three separate bounded executors: reply callbacks, incoming events
 * and the answers to events that found no room. Posting never waits for space. A false result from
 * RunEvent tells the caller that the event was dropped, and RunDropped can then run the answer.
 * The drop counters turn repeated losses into occasional warnings.
 */
#include "wsclient/dispatch.h"

#include <string_view>
#include <utility>

#include "i18n/i18n.h"

namespace ostrel::wsclient::internal {

using i18n::T;

// The first drop is reported at once and returns 1. If five more follow within a second, each
// returns 0; the next one after that second returns 6 and the count restarts.
std::size_t DropCounter::Note() {
  std::lock_guard lock(mu_);
  ++count_;
  const auto now = std::chrono::steady_clock::now();
  if (reported_ && now - last_ < std::chrono::seconds(1)) return 0;
  reported_ = true;
  last_ = now;
  return std::exchange(count_, 0);
}

Dispatch::Dispatch(const Settings& settings, std::function<bool()> stopping)
    : logger_(settings.logger), stopping_(std::move(stopping)) {
  auto fault = [logger = settings.logger](std::string_view name, std::string_view what) {
    logger.Warn(T("wsclient.log_handler_failed"), {{"executor", name}, {"error", what}});
  };
  callbacks_ = std::make_unique<Executor>(Executor::Options{"wsclient callbacks", 2, 1024, 0, fault});
  events_ = std::make_unique<Executor>(Executor::Options{"wsclient events", settings.handler_workers,
                                                         settings.handler_queue, settings.handler_budget, fault});
  // A burst of dropped orders is answered whole: the queue is long (each
  // answer is short), and bounded by what the payloads weigh.
  dropped_ = std::make_unique<Executor>(
      Executor::Options{"wsclient dropped events", 1, 1024, settings.handler_budget / 4, fault});
}

void Dispatch::RunCallback(std::function<void()> fn) {
  if (callbacks_->TryPost(std::move(fn))) return;
  if (stopping_()) return;  // the socket is going away: nothing to report
  if (auto n = dropped_callbacks_.Note()) {
    logger_.Warn(T("wsclient.log_callback_dropped"), {{"dropped", n}});
  }
}

bool Dispatch::RunEvent(const std::string& event, std::function<void()> fn, std::size_t weight) {
  if (events_->TryPost(std::move(fn), weight)) return true;
  // Reported as accepted although it was not queued, so that no drop answer is started for a
  // socket that is going away.
  if (stopping_()) return true;
  if (auto n = dropped_events_.Note()) {
    logger_.Warn(T("wsclient.log_event_dropped"), {{"event", event}, {"dropped", n}});
  }
  return false;
}

void Dispatch::RunDropped(std::function<void()> fn, std::size_t weight) {
  (void)dropped_->TryPost(std::move(fn), weight);  // RunEvent has said so already
}

void Dispatch::NoteFrameDropped(std::size_t size) {
  if (auto n = dropped_frames_.Note()) {
    logger_.Warn(T("wsclient.log_frame_dropped"), {{"size", size}, {"dropped", n}});
  }
}

void Dispatch::Stop() {
  events_->Stop(false);
  dropped_->Stop(false);
  callbacks_->Shutdown(true);
}

}  // namespace ostrel::wsclient::internal
