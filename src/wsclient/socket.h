// The client side of the Phoenix channels protocol over one WebSocket.
//
// A Socket owns the connection and its background tasks: a manager that
// dials and then reads, a writer fed by a bounded queue, a timer thread for
// push time-outs, rejoins and the protocol heartbeat. Every event handler
// and reply callback runs in a task of its own, so a slow handler never
// blocks the reader, and receivers must be safe for concurrent calls.
//
// Whatever arrives from the network, the reader never throws and never
// stops for a bad frame: undecodable frames, replies for unknown refs and
// messages for a stale join are dropped; only a binary frame, a close frame
// or a transport failure end the connection.
//
// Durations are settings so that tests can shrink them; the agent uses the
// defaults below.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/websocket/websocket.h"
#include "wsclient/frame.h"

namespace ostrel::wsclient {

using namespace std::chrono_literals;
using Callback = std::function<void(const Json&)>;
using Dialer = std::function<Result<std::unique_ptr<websocket::Connection>>(const std::string& url,
                                                                            std::chrono::milliseconds timeout)>;

struct Settings {
  std::chrono::milliseconds connect_timeout = 10s;
  std::chrono::milliseconds heartbeat_interval = 30s;
  std::chrono::milliseconds push_timeout = 10s;
  std::chrono::milliseconds reconnect_after = 1h;
  std::chrono::milliseconds close_write_timeout = 2s;
  std::chrono::milliseconds close_wait_timeout = 2s;
  // Rejoin delay by attempt (1-based): 1 s, 2 s, 5 s, then 10 s.
  std::function<std::chrono::milliseconds(int attempt)> rejoin_after;
  std::size_t send_queue_limit = 1000;
  // How long a push whose time-out fired still waits for a late reply before
  // its bookkeeping is dropped.
  std::chrono::milliseconds late_reply_window = 10min;
  Dialer dialer;  // default: websocket::Dial
};

enum class ChannelState { kClosed, kErrored, kJoined, kJoining, kLeaving };

struct SocketCore;
struct ChannelCore;
struct PushCore;

class Push {
 public:
  // Runs `cb` with the reply's "response" when a reply of `status` arrives
  // ("ok", "error", or the local "timeout" with null). When such a reply is
  // already in, `cb` runs at once (in a task of its own).
  Push& Receive(const std::string& status, Callback cb);
  std::uint64_t ref() const;

  explicit Push(std::shared_ptr<PushCore> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<PushCore> core_;
};

class Channel {
 public:
  Result<Push> Join();
  Result<Push> Leave();
  Result<Push> Send(const std::string& event, Json payload);
  // Registers a handler for an event on this channel's topic.
  void On(const std::string& event, Callback cb);
  ChannelState state() const;
  std::uint64_t join_ref() const;
  const std::string& topic() const;

  explicit Channel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<ChannelCore> core_;
};

class Socket {
 public:
  Socket(std::string endpoint, Settings settings);
  ~Socket();  // disconnects
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Starts the connection in the background. The URL's scheme may be ws,
  // wss, http or https; "/websocket" is appended to the path and "vsn" is
  // set to "2.0.0".
  Result<void> Connect();
  // Closing handshake (code 1000), then stops every background task.
  Result<void> Disconnect();
  bool IsConnected() const;

  void OnClose(std::function<void()> cb);
  void OnError(std::function<void(const Error&)> cb);

  // The one channel object for `topic`.
  Channel GetChannel(const std::string& topic);

  // The URL actually dialled (after Connect).
  std::string endpoint_url() const;

 private:
  std::shared_ptr<SocketCore> core_;
};

// Builds the dialled URL from an endpoint (exposed for tests).
Result<std::string> EndpointURL(const std::string& endpoint);

}  // namespace ostrel::wsclient
