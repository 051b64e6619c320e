// What outlives one dashboard connection inside the agent process and is
// shared by the dispatchers of every connection:
//
// - CurrentChannel: the connection in use now. Handlers push through it, so
//   the progress and final events of an operation started on a connection
//   that has since dropped go to the one that replaced it. With no
//   connection a push fails at once.
// - the nonce memory of the order check, so an order accepted on one
//   connection is refused as a replay on the next;
// - the operations running in this process, by marker file: reporting
//   left-over markers skips them, and two operations never share a marker;
// - the limits on orders: a few signature checks at a time, and at most
//   kMaxRunningOrders handlers running;
// - one rotation at a time per kind of key: the communication key and the
//   authentication identity each have one set of staging files, so a second
//   rotation of the same kind is refused while one runs.
//
// Thread-safety: every member may be called from any thread. Lifetime: owned
// jointly (shared_ptr) by the run loop and every dispatcher; a running
// handler keeps its dispatcher, and with it this state, alive.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>

#include "agentcmd/channel.h"
#include "resilience/resilience.h"
#include "signing/verifier.h"

namespace ostrel::agentcmd {

class CurrentChannel final : public Channel {
 public:
  // Replaces the connection in use (null: none).
  void Set(std::shared_ptr<Channel> channel);
  std::shared_ptr<Channel> Get() const;

  // Each call goes to the connection current at that moment.
  void On(const std::string& event, EventHandler handler) override;
  Result<void> Push(const std::string& event, const nlohmann::json& payload) override;
  Result<nlohmann::json> PushAndWait(const std::string& event, const nlohmann::json& payload,
                                     std::chrono::milliseconds timeout) override;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Channel> channel_;
};

class OrderState {
 public:
  static constexpr int kMaxRunningOrders = 8;
  static constexpr int kVerifyWorkers = 2;

  OrderState();

  const std::shared_ptr<CurrentChannel>& channel() const { return channel_; }
  const std::shared_ptr<signing::NonceCache>& nonces() const { return nonces_; }

  // Reserves the marker file of a new operation: the first name
  // MarkerName(kind, id, 1, 2, ...) that no operation of this process holds
  // and no file of the tracker's directory has. Release it when done.
  std::string ClaimNew(const resilience::Tracker& tracker, std::string_view kind, std::int64_t id);
  // Takes the marker file for reporting; false while someone holds it.
  bool Claim(const resilience::Tracker& tracker, const std::string& file);
  void Release(const resilience::Tracker& tracker, const std::string& file);

  // One of the kVerifyWorkers signature-check slots, waited for.
  class VerifySlot {
   public:
    explicit VerifySlot(OrderState& s) : s_(s) { s_.verify_.acquire(); }
    ~VerifySlot() { s_.verify_.release(); }
    VerifySlot(const VerifySlot&) = delete;
    VerifySlot& operator=(const VerifySlot&) = delete;

   private:
    OrderState& s_;
  };

  // A handler slot: false when kMaxRunningOrders handlers already run.
  bool TryStartOrder();
  void EndOrder();
  int RunningOrders() const;

  // Held for the whole of one key rotation, from staging to commit or
  // discard. Does not wait: the lock is not owned when a rotation of that
  // kind already runs in this process.
  enum class Rotation { CommKey, Identity };
  std::unique_lock<std::mutex> TryLockRotation(Rotation kind) {
    return std::unique_lock<std::mutex>(kind == Rotation::CommKey ? commRotation_ : identityRotation_,
                                        std::try_to_lock);
  }

  // Backups and restores running in this process, whichever connection
  // ordered them (the update and uninstall orders wait for none).
  void BeginOperation() { operations_.fetch_add(1); }
  void EndOperation() { operations_.fetch_sub(1); }
  int ActiveOperations() const { return operations_.load(); }

 private:
  std::string key(const resilience::Tracker& tracker, const std::string& file) const;

  std::shared_ptr<CurrentChannel> channel_ = std::make_shared<CurrentChannel>();
  std::shared_ptr<signing::NonceCache> nonces_ = std::make_shared<signing::NonceCache>();
  std::counting_semaphore<kVerifyWorkers> verify_{kVerifyWorkers};
  mutable std::mutex mu_;  // guards held_ and running_
  std::set<std::string> held_;
  int running_ = 0;
  std::atomic<int> operations_{0};
  std::mutex commRotation_;
  std::mutex identityRotation_;
};

}  // namespace ostrel::agentcmd
