// What outlives one dashboard connection inside the agent process and is
// shared by the dispatchers of every connection, one piece per concern:
//
// - CurrentChannel: the connection in use now. Handlers push through it, so
//   the progress and final events of an operation started on a connection
//   that has since dropped go to the one that replaced it. With no
//   connection a push fails at once.
// - the nonce memory of the order check, so an order accepted on one
//   connection is refused as a replay on the next;
// - OrderLimits: the running-order slots, at most kMaxRunningOrders at a
//   time: a protection far above what a dashboard sends, never a queue (an
//   order over it is refused with its failure event, never left waiting to
//   go stale);
// - OperationClaims: the operations running in this process, by marker file
//   (reporting left-over markers skips them, and two operations never share
//   a marker), the count of running backups, restores and key rotations
//   (Busy), and one rotation at a time per kind of key (the communication
//   key and the authentication identity each have one set of staging files);
// - BackgroundTasks: the threads owned here and joined: each verified
//   order's handler, and the tasks that outlive the order that started them
//   (an update or a decommission waiting for an idle moment). Both are
//   stopped through their stop tokens at shutdown;
// - ProcessControl: whether new orders are accepted at all (a decommission
//   closes the intake before it wipes the keys), how the process ends on an
//   order's request (after an update or a decommission), and the running
//   version.
//
// OrderState aggregates them. Thread-safety: every member may be called from
// any thread. Lifetime: owned jointly (shared_ptr) by the run loop, every
// dispatcher and every running handler's context.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "agentcmd/channel.h"
#include "resilience/resilience.h"
#include "signing/verifier.h"
#include "platform/base/version.h"

namespace ostrel::agentcmd {

class CurrentChannel final : public Channel {
 public:
  // Replaces the connection in use (null: none).
  void Set(std::shared_ptr<Channel> channel);
  std::shared_ptr<Channel> Get() const;

  // Each call goes to the connection current at that moment.
  void On(const std::string& event, EventHandler handler) override;
  void OnDropped(const std::string& event, EventHandler handler) override;
  Result<void> Push(const std::string& event, const nlohmann::json& payload) override;
  Result<nlohmann::json> PushAndWait(const std::string& event, const nlohmann::json& payload,
                                     std::chrono::milliseconds timeout) override;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Channel> channel_;
};

// The running-order slots.
class OrderLimits {
 public:
  static constexpr int kMaxRunningOrders = 100;

  // A handler slot: false when kMaxRunningOrders handlers already run.
  bool TryStart();
  void End();
  int Running() const;

 private:
  mutable std::mutex mu_;
  int running_ = 0;
};

// Marker files held by the operations of this process, the count of running
// operations, and the rotation locks.
class OperationClaims {
 public:
  // Reserves the marker file of a new operation: the first name
  // MarkerName(kind, id, 1, 2, ...) that no operation of this process holds
  // and no file of the tracker's directory has. Release it when done.
  std::string ClaimNew(const resilience::Tracker& tracker, std::string_view kind, std::int64_t id);
  // Takes the marker file for reporting; false while someone holds it.
  bool Claim(const resilience::Tracker& tracker, const std::string& file);
  void Release(const resilience::Tracker& tracker, const std::string& file);

  // Backups, restores and key rotations running in this process, whichever
  // connection ordered them (the update and uninstall orders wait for none).
  void BeginOperation() { operations_.fetch_add(1); }
  void EndOperation() { operations_.fetch_sub(1); }
  int ActiveOperations() const { return operations_.load(); }

  // Held for the whole of one key rotation, from staging to commit or
  // discard. Does not wait: the lock is not owned when a rotation of that
  // kind already runs in this process. While owned, the rotation counts as
  // a running operation (ActiveOperations), so an update or a decommission
  // waits for it as for a backup.
  enum class Rotation { CommKey, Identity };
  class RotationLock {
   public:
    RotationLock(OperationClaims& c, Rotation kind)
        : c_(c), lock_(kind == Rotation::CommKey ? c.commRotation_ : c.identityRotation_, std::try_to_lock) {
      if (lock_.owns_lock()) c_.BeginOperation();
    }
    ~RotationLock() {
      if (lock_.owns_lock()) c_.EndOperation();
    }
    RotationLock(const RotationLock&) = delete;
    RotationLock& operator=(const RotationLock&) = delete;
    bool owns_lock() const { return lock_.owns_lock(); }

   private:
    OperationClaims& c_;
    std::unique_lock<std::mutex> lock_;
  };
  RotationLock TryLockRotation(Rotation kind) { return RotationLock(*this, kind); }

 private:
  std::string key(const resilience::Tracker& tracker, const std::string& file) const;

  mutable std::mutex mu_;  // guards held_
  std::set<std::string> held_;
  std::atomic<int> operations_{0};
  std::mutex commRotation_;
  std::mutex identityRotation_;
};

// The threads of the orders and of the background tasks, owned and joined
// here. Orders get the orders' stop token, tasks the tasks' one; Stop
// requests both (the process is stopping).
class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  // Requests both stop tokens and joins every thread. A thread that drops
  // the last reference to what owns this itself is detached and ends right
  // after, touching nothing here.
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Runs one verified order's handler on a thread of its own, owned here and
  // joined once it has ended (or by Stop or the destructor); `order` gets
  // the orders' stop token. False, and nothing runs, when no thread can be
  // started. With RunOrdersInline (tests that deliver orders and look at
  // the outcome right after), `order` runs on the caller's thread before
  // this returns.
  bool StartOrder(std::function<void(std::stop_token)> order);
  void RunOrdersInline(bool inline_orders) { inline_orders_ = inline_orders; }

  // Runs `task` on a thread owned here. Its stop token is requested by
  // StopTasks or Stop (the process is stopping): the task then ends
  // promptly. False, and nothing runs, once either was called.
  bool StartTask(std::function<void(std::stop_token)> task);
  // Requests every task to stop and waits up to `grace` for them; true when
  // all have ended (and were joined). A task still busy past `grace` keeps
  // running; the caller calls again or lets it be.
  bool StopTasks(std::chrono::milliseconds grace);
  // Requests every task and every running order to stop and waits up to
  // `grace` for all of them; true when all have ended (and were joined).
  // Orders started afterwards get a token already requested.
  bool Stop(std::chrono::milliseconds grace);

 private:
  struct Thread {
    std::jthread thread;
    bool done = false;
  };
  // Joins the threads that have ended; mu_ held.
  void reapLocked();
  bool allDoneLocked(const std::list<Thread>& list) const;

  std::mutex mu_;  // guards tasks_, orders_ and stopping_
  std::condition_variable cv_;
  std::list<Thread> tasks_;
  std::list<Thread> orders_;
  bool stopping_ = false;
  std::atomic<bool> inline_orders_{false};
  std::stop_source tasks_stop_;
  std::stop_source orders_stop_;
};

// The intake of orders, the running version and how an order ends the
// process.
class ProcessControl {
 public:
  // The intake of new orders. A decommission stops it before it wipes the
  // keys; every order verified afterwards is refused with its failure
  // event. ResumeAccepting reopens it when the decommission gave up.
  void StopAccepting() { accepting_.store(false); }
  void ResumeAccepting() { accepting_.store(true); }
  bool Accepting() const { return accepting_.load(); }

  // The version of the running executable (AgentVersion() unless a test sets
  // another). Set it before the first dispatcher is made.
  void SetVersion(std::string version) { version_ = std::move(version); }
  const std::string& Version() const { return version_; }

  // How an order ends the process. The run loop installs its own (the log
  // closed first, so no line is cut); the default flushes the standard
  // streams and ends the process at once, without running destructors that
  // other threads may still depend on. Set it before the first dispatcher.
  void SetExit(std::function<void(int status)> exit) { exit_ = std::move(exit); }
  void Exit(int status) const;

 private:
  std::atomic<bool> accepting_{true};
  std::string version_ = AgentVersion();
  std::function<void(int)> exit_;
};

class OrderState {
 public:
  static constexpr int kMaxRunningOrders = OrderLimits::kMaxRunningOrders;

  OrderState() = default;
  OrderState(const OrderState&) = delete;
  OrderState& operator=(const OrderState&) = delete;

  const std::shared_ptr<CurrentChannel>& channel() const { return channel_; }
  const std::shared_ptr<signing::NonceCache>& nonces() const { return nonces_; }
  OrderLimits& limits() { return limits_; }
  OperationClaims& claims() { return claims_; }
  ProcessControl& process() { return process_; }
  BackgroundTasks& tasks() { return tasks_; }

  // Tests that deliver orders and look at the outcome right after.
  void RunOrdersInline(bool inline_orders) { tasks_.RunOrdersInline(inline_orders); }

 private:
  std::shared_ptr<CurrentChannel> channel_ = std::make_shared<CurrentChannel>();
  std::shared_ptr<signing::NonceCache> nonces_ = std::make_shared<signing::NonceCache>();
  OrderLimits limits_;
  OperationClaims claims_;
  ProcessControl process_;
  // Last: destroyed first, so its threads are joined while the rest lives.
  BackgroundTasks tasks_;
};

}  // namespace ostrel::agentcmd
