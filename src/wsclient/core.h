// The shared state behind Socket, Channel and Push (socket.h), used by the
// translation units of the package:
// - socket.cpp: the transport (dialling, reading, the writer's queue, the
//   heartbeat, closing) and the Socket API;
// - channel.cpp: the channel protocol (refs, joins, replies matched to their
//   pushes, push time-outs, events routed to handlers) and the Channel and
//   Push API;
// - reconnect.cpp: the back-off of the socket's re-dial and the channels'
//   rejoins;
// - dispatch.cpp, timers.cpp: the executors and the timer thread.
//
// Locks and threads are as socket.h states. "Caller holds mu" on a member
// means the owner's mu.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/websocket/websocket.h"
#include "wsclient/dispatch.h"
#include "wsclient/frame.h"
#include "wsclient/socket.h"
#include "wsclient/timers.h"

namespace ostrel::wsclient {

struct PushCore {
  std::string event;
  Json payload;
  bool is_join = false;
  bool is_leave = false;

  std::mutex mu;
  std::weak_ptr<SocketCore> socket;  // where its callbacks run
  std::uint64_t ref = 0;
  std::uint64_t timer = 0;
  bool has_reply = false;
  std::string reply_status;
  std::shared_ptr<const Json> reply_response;  // shared by its callbacks
  bool timed_out = false;
  std::chrono::steady_clock::time_point timed_out_at;
  std::vector<std::pair<std::string, Callback>> callbacks;

  // Caller holds mu.
  std::vector<Callback> Matching(const std::string& status);
};

struct SocketCore : std::enable_shared_from_this<SocketCore> {
  enum class State { kIdle, kConnecting, kOpen, kClosing, kClosed };

  // Fills in the default dialer.
  SocketCore(std::string endpoint, Settings settings);

  Settings settings;
  std::string endpoint;
  std::string url;
  std::atomic<std::uint64_t> refs{0};

  mutable std::mutex mu;
  std::condition_variable cv;
  State state = State::kIdle;
  bool started = false;
  bool stopping = false;
  std::shared_ptr<websocket::Connection> conn;
  std::uint64_t gen = 0;
  std::deque<std::string> queue;
  bool writing = false;
  std::vector<std::function<void()>> close_handlers;
  std::vector<std::function<void(const Error&)>> error_handlers;
  std::map<std::string, std::shared_ptr<ChannelCore>> channels;
  std::uint64_t hb_pending = 0;
  std::uint64_t hb_timer = 0;
  std::stop_source dial_stop;
  std::thread manager;
  std::thread writer;
  internal::Timers timers;
  // Last member: destroyed first, so its workers are joined while
  // everything else still exists.
  internal::Dispatch dispatch;

  void RunCallback(std::function<void()> fn) { dispatch.RunCallback(std::move(fn)); }
  bool RunEvent(const std::string& event, std::function<void()> fn, std::size_t weight) {
    return dispatch.RunEvent(event, std::move(fn), weight);
  }
  void RunDropped(std::function<void()> fn, std::size_t weight) { dispatch.RunDropped(std::move(fn), weight); }

  bool IsStopping() const;
  std::uint64_t NextRef() { return ++refs; }
  bool IsOpen() const;
  bool IsStarted() const;

  // Queues a frame for the writer.
  Result<void> Send(const Message& m);
  void RunErrorHandlers(const Error& err);

  // Ends connection `g` (if it is still the open one): closing handshake,
  // then the channels and close handlers are told.
  void Drop(std::uint64_t g, std::optional<Error> err);
  void OnOpen(std::uint64_t g);
  // Caller holds mu.
  void ArmHeartbeat(std::uint64_t g);
  void HeartbeatTick(std::uint64_t g);
  void Route(Message m);
  void ManagerLoop();
  void WriterLoop();
  // Between one connection and the next dial (reconnect.cpp).
  void WaitBeforeRedial();
};

struct ChannelCore : std::enable_shared_from_this<ChannelCore> {
  std::weak_ptr<SocketCore> socket;
  std::string topic;

  mutable std::mutex mu;
  ChannelState state = ChannelState::kClosed;
  bool joined_once = false;
  std::uint64_t join_ref = 0;
  std::shared_ptr<PushCore> join_push = std::make_shared<PushCore>();
  int rejoin_attempts = 0;
  std::uint64_t rejoin_timer = 0;
  std::multimap<std::string, Callback> bindings;
  std::multimap<std::string, Callback> dropped_bindings;  // Channel::OnDropped
  std::map<std::uint64_t, std::shared_ptr<PushCore>> awaiting;

  ChannelCore();

  // Caller holds mu.
  std::vector<Callback> Bound(const std::string& event);
  // Caller holds mu.
  Result<void> SendPush(const std::shared_ptr<PushCore>& push, const std::shared_ptr<SocketCore>& s);
  // Caller holds mu.
  void SendJoin(const std::shared_ptr<SocketCore>& s);
  void OnPushTimeout(const std::shared_ptr<PushCore>& push);
  // Takes the message by value: its payload is moved to the handlers.
  void Deliver(Message m);
  void OnSocketOpen(const std::shared_ptr<SocketCore>& s);
  void OnSocketClosed(SocketCore& s);

  // Rejoin back-off (reconnect.cpp).
  // Caller holds mu.
  void ScheduleRejoin(const std::shared_ptr<SocketCore>& s);
  void CancelRejoin(const std::shared_ptr<SocketCore>& s);
  void OnRejoinTimer();
};

}  // namespace ostrel::wsclient
