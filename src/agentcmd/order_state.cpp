#include "agentcmd/order_state.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "i18n/i18n.h"
#include "platform/base/fs.h"

namespace ostrel::agentcmd {

void CurrentChannel::Set(std::shared_ptr<Channel> channel) {
  std::lock_guard lock(mu_);
  channel_ = std::move(channel);
}

std::shared_ptr<Channel> CurrentChannel::Get() const {
  std::lock_guard lock(mu_);
  return channel_;
}

void CurrentChannel::On(const std::string& event, EventHandler handler) {
  if (auto c = Get()) c->On(event, std::move(handler));
}

Result<void> CurrentChannel::Push(const std::string& event, const nlohmann::json& payload) {
  auto c = Get();
  if (!c) return Fail(i18n::T("agentcmd.err_not_connected"));
  return c->Push(event, payload);
}

Result<nlohmann::json> CurrentChannel::PushAndWait(const std::string& event, const nlohmann::json& payload,
                                                   std::chrono::milliseconds timeout) {
  auto c = Get();
  if (!c) return Fail(i18n::T("agentcmd.err_not_connected"));
  return c->PushAndWait(event, payload, timeout);
}

OrderState::OrderState() = default;

OrderState::~OrderState() {
  std::unique_lock lock(tasks_mu_);
  stopping_ = true;
  tasks_stop_.request_stop();
  for (std::list<Task>* list : {&tasks_, &orderThreads_})
  for (Task& t : *list) {
    // A task may drop the last reference itself as its thread ends (it has
    // marked itself done and touches nothing here any more).
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();
      continue;
    }
    lock.unlock();
    if (t.thread.joinable()) t.thread.join();
    lock.lock();
  }
}

void OrderState::Exit(int status) const {
  if (exit_) {
    exit_(status);
    return;
  }
  std::fflush(nullptr);
  ::_exit(status);
}

void OrderState::reapLocked() {
  for (std::list<Task>* list : {&tasks_, &orderThreads_}) {
    for (auto it = list->begin(); it != list->end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      if (it->thread.get_id() == std::this_thread::get_id()) it->thread.detach();
      else if (it->thread.joinable()) it->thread.join();  // already past its last use of this state
      it = list->erase(it);
    }
  }
}

bool OrderState::StartOrder(std::function<void()> order) {
  if (inline_orders_.load()) {
    order();
    return true;
  }
  std::lock_guard lock(tasks_mu_);
  reapLocked();
  Task& slot = orderThreads_.emplace_back();
  try {
    // What `order` holds (its dispatcher, and with it this state) is
    // released with the thread's callable, after `done` is set.
    slot.thread = std::jthread([this, &slot, order = std::move(order)] {
      order();
      std::lock_guard done_lock(tasks_mu_);
      slot.done = true;
    });
  } catch (const std::system_error&) {
    orderThreads_.pop_back();
    return false;
  }
  return true;
}

bool OrderState::StartTask(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(tasks_mu_);
  if (stopping_) return false;
  reapLocked();
  Task& slot = tasks_.emplace_back();
  slot.thread = std::jthread([this, &slot, task = std::move(task), stop = tasks_stop_.get_token()] {
    task(stop);
    std::lock_guard done_lock(tasks_mu_);
    slot.done = true;
    tasks_cv_.notify_all();
  });
  return true;
}

bool OrderState::StopTasks(std::chrono::milliseconds grace) {
  std::unique_lock lock(tasks_mu_);
  stopping_ = true;
  tasks_stop_.request_stop();
  const bool all = tasks_cv_.wait_for(lock, grace, [&] {
    for (const Task& t : tasks_)
      if (!t.done) return false;
    return true;
  });
  reapLocked();
  return all;
}

std::string OrderState::key(const resilience::Tracker& tracker, const std::string& file) const {
  return fs::JoinPath(tracker.dir(), file);
}

std::string OrderState::ClaimNew(const resilience::Tracker& tracker, std::string_view kind, std::int64_t id) {
  std::lock_guard lock(mu_);
  for (int n = 1;; ++n) {
    std::string file = resilience::MarkerName(kind, id, n);
    // A file left by an earlier run is still to be reported: never reuse it.
    if (held_.contains(key(tracker, file)) || tracker.Exists(file)) continue;
    held_.insert(key(tracker, file));
    return file;
  }
}

bool OrderState::Claim(const resilience::Tracker& tracker, const std::string& file) {
  std::lock_guard lock(mu_);
  return held_.insert(key(tracker, file)).second;
}

void OrderState::Release(const resilience::Tracker& tracker, const std::string& file) {
  std::lock_guard lock(mu_);
  held_.erase(key(tracker, file));
}

bool OrderState::TryStartOrder() {
  std::lock_guard lock(mu_);
  if (running_ >= kMaxRunningOrders) return false;
  ++running_;
  return true;
}

void OrderState::EndOrder() {
  std::lock_guard lock(mu_);
  --running_;
}

int OrderState::RunningOrders() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace ostrel::agentcmd
