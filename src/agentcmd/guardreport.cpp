/*
 * Pushes guard events and the guard status to whichever dashboard connection is attached at that
 * moment. Forward puts events in a bounded queue, and one sender thread takes them out, pushes
 * each and pauses, while a status is pushed directly on the thread that reports it or attaches a
 * connection. The connection has a lock of its own, apart from the queue's and the status's, and
 * none of the three is held during a push, so a slow connection does not block Forward.
 */
#include "agentcmd/guardreport.h"

#include "i18n/i18n.h"
#include "platform/base/sleep.h"

namespace ostrel::agentcmd {

void guardPusher::setClient(std::shared_ptr<Channel> client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

bool guardPusher::push(const std::string& event, const nlohmann::json& payload) {
  std::shared_ptr<Channel> client;
  {
    std::lock_guard lock(mu_);
    // The copied share keeps the channel alive through the push even if setClient replaces it
    // meanwhile.
    client = client_;
  }
  if (!client) return false;
  auto pushed = client->Push(event, payload);
  if (!pushed) {
    logger_.Warn(i18n::T("agentcmd.log_guard_push_failed"), {{"event", event}, {"error", pushed.error()}});
    return false;
  }
  return true;
}

bool guardPusher::attached() {
  std::lock_guard lock(mu_);
  return client_ != nullptr;
}

GuardEventForwarder::GuardEventForwarder(log::Logger logger) : GuardEventForwarder(std::move(logger), Options{}) {}

GuardEventForwarder::GuardEventForwarder(log::Logger logger, Options options)
    : guardPusher(std::move(logger)), options_(std::move(options)) {
  // The default must be in place before the thread below starts, since senderLoop calls pace
  // without checking it.
  if (!options_.pace) {
    options_.pace = [](std::stop_token stop) { return SleepFor(stop, std::chrono::milliseconds(100)); };
  }
  sender_ = std::jthread([this](std::stop_token stop) { senderLoop(stop); });
}

GuardEventForwarder::~GuardEventForwarder() {
  sender_.request_stop();
  if (sender_.joinable()) sender_.join();
}

void GuardEventForwarder::SetClient(std::shared_ptr<Channel> client) {
  // Read before the move below, which leaves client null either way.
  const bool detached = client == nullptr;
  setClient(std::move(client));
  if (!detached) return;
  std::lock_guard lock(queue_mu_);
  dropped_ += static_cast<std::int64_t>(queue_.size());
  queue_.clear();
  queue_cv_.notify_all();
}

void GuardEventForwarder::Forward(const std::string& op, const std::string& path, std::int64_t pid, std::int64_t uid,
                                  const std::string& decision, std::int64_t suppressed) {
  if (!attached()) {
    logger_.Warn(i18n::T("agentcmd.log_guard_event_dropped"), {{"op", op}, {"path", path}, {"decision", decision}});
    return;
  }
  std::lock_guard lock(queue_mu_);
  if (queue_.size() >= options_.queue_limit) {
    // One line when dropping starts; the count travels with the next event.
    if (dropped_ == 0) logger_.Warn(i18n::T("agentcmd.log_guard_events_queue_full"), {{"limit", queue_.size()}});
    // Counts this event and those it stood for: one refused with suppressed 3 adds 4.
    dropped_ += 1 + suppressed;
    return;
  }
  queue_.push_back(Queued{op, path, decision, pid, uid, suppressed});
  queue_cv_.notify_all();
}

void GuardEventForwarder::Drain() {
  std::unique_lock lock(queue_mu_);
  // An empty queue is not enough, as the last event may be popped but still on its way out.
  queue_cv_.wait(lock, [this] { return queue_.empty() && !sending_; });
}

void GuardEventForwarder::senderLoop(std::stop_token stop) {
  for (;;) {
    Queued e;
    {
      std::unique_lock lock(queue_mu_);
      // Returns false only when stop is requested and the queue is empty; with events waiting, one
      // more is sent and pace then ends the loop.
      if (!queue_cv_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      e = std::move(queue_.front());
      queue_.pop_front();
      // An event with suppressed 2 sent after 5 drops reports 7; the reset also lets the
      // queue-full warning appear again.
      e.suppressed += dropped_;
      dropped_ = 0;
      // Set under the same lock as the pop, so Drain cannot see an empty queue and an idle sender
      // in between.
      sending_ = true;
    }
    nlohmann::json payload = {{"op", e.op}, {"path", e.path}, {"pid", e.pid}, {"uid", e.uid}, {"decision", e.decision}};
    if (e.suppressed > 0) payload["suppressed"] = e.suppressed;
    if (!push("safety_guard_event", payload)) {
      logger_.Warn(i18n::T("agentcmd.log_guard_event_dropped"),
                   {{"op", e.op}, {"path", e.path}, {"decision", e.decision}});
    }
    {
      std::lock_guard lock(queue_mu_);
      sending_ = false;
      queue_cv_.notify_all();
    }
    if (!options_.pace(stop)) return;
  }
}

void GuardStatusReporter::SetClient(std::shared_ptr<Channel> client) {
  const bool attached = client != nullptr;
  setClient(std::move(client));
  if (attached) publish();
}

void GuardStatusReporter::Report(const guard::Status& status) {
  {
    std::lock_guard lock(status_mu_);
    // Stored even with no connection, so that the next SetClient can publish it.
    status_ = status;
  }
  publish();
}

void GuardStatusReporter::ReportUnsupportedHost(const std::string& detail) {
  Report(guard::Status{false, "none", "unsupported_host", detail});
}

void GuardStatusReporter::publish() {
  std::optional<guard::Status> status;
  {
    std::lock_guard lock(status_mu_);
    status = status_;
  }
  // Nothing has been reported yet, so a new connection gets no status.
  if (!status) return;
  nlohmann::json payload = {{"enforcing", status->Enforcing},
                            {"mechanism", status->Mechanism},
                            {"reason", status->Reason},
                            {"detail", status->Detail}};
  if (!push("safety_guard_status", payload)) {
    logger_.Warn(i18n::T("agentcmd.log_guard_status_dropped"),
                 {{"enforcing", status->Enforcing}, {"reason", status->Reason}});
  }
}

}  // namespace ostrel::agentcmd
