/*
 * Keeps shared agent state behind mutexes: the connection in use, the threads of orders and tasks,
 * the claimed marker files and the count of running orders. Channel calls copy the current
 * connection under the lock and use the copy after releasing it. A thread started here sets its
 * done flag under the same mutex that guards the lists, then wakes waiters; ended threads are
 * joined at the next start or stop. Claims and slots must be given back by whoever took them.
 */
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

// Returns a shared copy, so a caller can finish its call on this connection even if Set replaces
// it meanwhile.
std::shared_ptr<Channel> CurrentChannel::Get() const {
  std::lock_guard lock(mu_);
  return channel_;
}

// Registers on the present connection only: with none the handler is discarded, and a later Set
// does not carry it over.
void CurrentChannel::On(const std::string& event, EventHandler handler) {
  if (auto c = Get()) c->On(event, std::move(handler));
}

void CurrentChannel::OnDropped(const std::string& event, EventHandler handler) {
  if (auto c = Get()) c->OnDropped(event, std::move(handler));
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

BackgroundTasks::~BackgroundTasks() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  tasks_stop_.request_stop();
  orders_stop_.request_stop();
  for (std::list<Thread>* list : {&tasks_, &orders_})
    for (Thread& t : *list) {
      // A thread may drop the last reference itself as it ends (it has
      // marked itself done and touches nothing here any more).
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();
        continue;
      }
      // The thread needs mu_ to set its done flag, so joining with the lock held would deadlock.
      lock.unlock();
      if (t.thread.joinable()) t.thread.join();
      lock.lock();
    }
}

void ProcessControl::Exit(int status) const {
  if (exit_) {
    exit_(status);
    return;
  }
  // _exit does not flush stdio buffers, so output still held there would be lost without this.
  std::fflush(nullptr);
  ::_exit(status);
}

void BackgroundTasks::reapLocked() {
  for (std::list<Thread>* list : {&tasks_, &orders_}) {
    for (auto it = list->begin(); it != list->end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      if (it->thread.get_id() == std::this_thread::get_id()) it->thread.detach();
      else if (it->thread.joinable()) it->thread.join();  // already past its last use of this object
      // Erasing one list node leaves the others in place, so the slot references held by running
      // threads stay valid.
      it = list->erase(it);
    }
  }
}

bool BackgroundTasks::allDoneLocked(const std::list<Thread>& list) const {
  for (const Thread& t : list)
    if (!t.done) return false;
  return true;
}

bool BackgroundTasks::StartOrder(std::function<void(std::stop_token)> order) {
  // Runs before mu_ is taken, so the order may itself call StartTask, which locks it.
  if (inline_orders_.load()) {
    order(orders_stop_.get_token());
    return true;
  }
  std::lock_guard lock(mu_);
  reapLocked();
  Thread& slot = orders_.emplace_back();
  try {
    // What `order` holds (its context, and with it the owner of this
    // object) is released with the thread's callable, after `done` is set.
    slot.thread = std::jthread([this, &slot, order = std::move(order), stop = orders_stop_.get_token()] {
      order(stop);
      // Waits until StartOrder has released mu_, so even an instant order is marked done only
      // after slot.thread is assigned.
      std::lock_guard done_lock(mu_);
      slot.done = true;
      cv_.notify_all();
    });
  } catch (const std::system_error&) {
    // Without its thread this slot would never become done, and Stop would wait out its whole
    // grace.
    orders_.pop_back();
    return false;
  }
  return true;
}

bool BackgroundTasks::StartTask(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  reapLocked();
  Thread& slot = tasks_.emplace_back();
  slot.thread = std::jthread([this, &slot, task = std::move(task), stop = tasks_stop_.get_token()] {
    task(stop);
    std::lock_guard done_lock(mu_);
    slot.done = true;
    cv_.notify_all();
  });
  return true;
}

bool BackgroundTasks::StopTasks(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  tasks_stop_.request_stop();
  // The wait releases mu_, letting tasks mark themselves done. After a timeout the ended ones are
  // still joined, and the rest stay listed.
  const bool all = cv_.wait_for(lock, grace, [&] { return allDoneLocked(tasks_); });
  reapLocked();
  return all;
}

bool BackgroundTasks::Stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  tasks_stop_.request_stop();
  orders_stop_.request_stop();
  // Both lists share one grace period and are reread at each wakeup, so an order started during
  // the wait is waited for too.
  const bool all = cv_.wait_for(lock, grace, [&] { return allDoneLocked(tasks_) && allDoneLocked(orders_); });
  reapLocked();
  return all;
}

// Includes the directory, so equal file names under two trackers are separate claims.
std::string OperationClaims::key(const resilience::Tracker& tracker, const std::string& file) const {
  return fs::JoinPath(tracker.dir(), file);
}

// Checking and reserving under one lock keeps two operations from getting the same name. With n=1
// held and n=2 on disk, the result is the name for n=3.
std::string OperationClaims::ClaimNew(const resilience::Tracker& tracker, std::string_view kind, std::int64_t id) {
  std::lock_guard lock(mu_);
  for (int n = 1;; ++n) {
    std::string file = resilience::MarkerName(kind, id, n);
    // A file left by an earlier run is still to be reported: never reuse it.
    if (held_.contains(key(tracker, file)) || tracker.Exists(file)) continue;
    held_.insert(key(tracker, file));
    return file;
  }
}

bool OperationClaims::Claim(const resilience::Tracker& tracker, const std::string& file) {
  std::lock_guard lock(mu_);
  return held_.insert(key(tracker, file)).second;
}

void OperationClaims::Release(const resilience::Tracker& tracker, const std::string& file) {
  std::lock_guard lock(mu_);
  held_.erase(key(tracker, file));
}

// With 99 running this succeeds and makes 100; the next call returns false and leaves the count
// alone. Call End once per success only.
bool OrderLimits::TryStart() {
  std::lock_guard lock(mu_);
  if (running_ >= kMaxRunningOrders) return false;
  ++running_;
  return true;
}

void OrderLimits::End() {
  std::lock_guard lock(mu_);
  --running_;
}

int OrderLimits::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace ostrel::agentcmd
