/*
 * Entries sit in a map ordered by due time, then id, while a second map from id to due time lets
 * Cancel rebuild the queue key. Both maps change together under one mutex, and the timer thread
 * sleeps until the first entry is due.
 */
#include "wsclient/timers.h"

namespace ostrel::wsclient::internal {

Timers::Timers() : state_(std::make_shared<State>()) {
  thread_ = std::thread([s = state_] { Run(s); });
}

Timers::~Timers() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

std::uint64_t Timers::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  const std::uint64_t id = ++state_->next_id;
  const auto due = std::chrono::steady_clock::now() + delay;
  // With equal due times the lower id sorts first, so 4 runs before 5.
  state_->queue.emplace(std::make_pair(due, id), std::move(fn));
  state_->due.emplace(id, due);
  // The new entry may be due before the one Run is sleeping towards.
  state_->cv.notify_all();
  return id;
}

void Timers::Cancel(std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(state_->mu);
  auto it = state_->due.find(id);
  if (it == state_->due.end()) return;
  state_->queue.erase(std::make_pair(it->second, id));
  state_->due.erase(it);
}

void Timers::Run(std::shared_ptr<State> s) {
  std::unique_lock lock(s->mu);
  while (!s->stop) {
    if (s->queue.empty()) {
      s->cv.wait(lock);
      continue;
    }
    auto first = s->queue.begin();
    const auto due = first->first.first;  // a copy: the entry may go while we wait
    if (due > std::chrono::steady_clock::now()) {
      s->cv.wait_until(lock, due);
      // Look again from the top: a wake-up may mean stop, a cancelled entry or an earlier one.
      continue;
    }
    auto fn = std::move(first->second);
    // Needs the key, so it precedes the erase that invalidates `first`.
    s->due.erase(first->first.second);
    s->queue.erase(first);
    lock.unlock();
    try {
      fn();
    } catch (...) {
    }
    fn = nullptr;  // captured state released outside the lock
    lock.lock();
  }
}

}  // namespace ostrel::wsclient::internal
