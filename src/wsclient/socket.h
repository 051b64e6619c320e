// The client side of the Phoenix channels protocol over one WebSocket.
//
// A Socket owns the connection and its background tasks: a manager that
// dials and then reads, a writer fed by a bounded queue, a timer thread for
// push time-outs, rejoins and the protocol heartbeat, and three bounded
// executors that run what the socket hands to its users:
// - the callback executor (2 threads): reply callbacks (Push::Receive),
//   close and error handlers, and handlers of the reserved events
//   "phx_join", "phx_close", "phx_error". These must be short; they never
//   wait behind an event handler, so a handler that pushes and waits for the
//   reply cannot starve its own reply.
// - the event executor (Settings::handler_workers threads): handlers of
//   every other event (the dashboard's orders). Each runs in a task of its
//   own, so a slow handler never blocks the reader; receivers must be safe
//   for concurrent calls. A handler must hand long work to threads of its
//   own and return (the dashboard's orders are checked here and then run on
//   threads of the dispatcher's): while all workers are busy, further events
//   wait in the queue.
// - the dropped-event executor (1 thread): the Channel::OnDropped callbacks
//   of events the event executor's full queue could not take, so that they
//   can still be answered.
//
// Memory is bounded by what messages cost, not by a small fixed size: the
// reader holds one message at a time (its text, at most max_message, then
// its decoded value, at most frame.h's kMaxValues tokens, estimated as
// Message::cost before it is built); the payloads waiting for or inside
// event handlers weigh at most handler_budget together (or one heavier
// payload alone); a reply is decoded only to be handed to the push that
// waits for it and is dropped otherwise.
//
// Both queues are bounded, in count and, for events, in the estimated
// memory of the payloads waiting (Message::cost). When a queue is full the
// new task is dropped and a warning is logged (at most one line a second,
// with the count); an event dropped so runs its OnDropped callbacks
// instead, on a bounded worker of their own: the reader never blocks on a handler and memory never
// grows with a peer that sends faster than the handlers keep up. Blocking
// the reader instead would stop the replies that running handlers wait for.
// A handler or callback that throws is caught and logged; nothing a peer
// sends can take the process down or start a thread.
//
// Whatever arrives from the network, the reader never throws and never
// stops for a bad frame: undecodable frames, frames over the decoding
// limits (frame.h), replies for unknown refs and messages for a stale join
// are dropped; only a binary frame, a message over Settings::max_message, a
// close frame or a transport failure end the connection. Decoded payloads
// are moved, never copied, from the reader to the handlers (one payload is
// shared by the handlers of its event).
//
// Threading contract: every public member of Socket, Channel and Push may
// be called from any thread, also from inside a handler or callback.
// Disconnect abandons a dial in progress, stops the manager and writer,
// lets the callback executor run what is queued (the close handlers) and
// joins it; events not started yet are discarded, and nothing registered
// afterwards runs. The timer thread ends with the shared state. Event handlers still running are not waited
// for (an order may outlive its connection; it keeps what it uses alive):
// their workers are joined when the Socket's shared state is released by
// its last owner. Called from inside one of the socket's own tasks,
// Disconnect cannot join that task's thread; it then ends by itself.
//
// Lock order (a lock may be taken while holding only locks to its left):
//   channel -> push -> socket -> timers -> executor queues.
// Handlers, callbacks and the dialer are never called with any of these
// locks held.
//
// Durations and limits are settings so that tests can shrink them; the
// agent uses the defaults below.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/log/log.h"
#include "platform/websocket/websocket.h"
#include "wsclient/frame.h"

namespace ostrel::wsclient {

using namespace std::chrono_literals;
using Callback = std::function<void(const Json&)>;
// Opens the connection: `options` carries the connect time-out, the message
// limit and a stop token that Disconnect requests.
using Dialer = std::function<Result<std::unique_ptr<websocket::Connection>>(const std::string& url,
                                                                            const websocket::DialOptions& options)>;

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
  // Largest message read; a larger one ends the connection. The largest
  // the dashboard sends is a backup list (about 360 bytes an entry: a long
  // history of 20,000 entries is about 7 MiB), so this leaves room for twice
  // that. What a message may cost once decoded is bounded separately, by its
  // count of JSON tokens (frame.h), before anything is built.
  std::size_t max_message = 16 << 20;
  // The event executor: threads, events waiting, and the estimated memory
  // of the payloads waiting or being handled.
  std::size_t handler_workers = 8;
  std::size_t handler_queue = 64;
  std::size_t handler_budget = 64 << 20;
  // Where dropped tasks and handler exceptions are reported (default: nowhere).
  log::Logger logger;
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
  // already in, `cb` runs at once (in a task of its own). `cb` runs on the
  // callback executor and must be short.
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
  // Registers what runs instead of the handlers of `event` when the event
  // executor could not take them (its queue full), so the event can still
  // be answered: on a worker of its own, bounded in count (1024) and in
  // the payloads' weight (a quarter of handler_budget). It must be short. When that is full as
  // well, the event is only reported as dropped.
  void OnDropped(const std::string& event, Callback cb);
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
  // Closing handshake (code 1000), then stops the background tasks (see the
  // threading contract above). A dial in progress is abandoned at once.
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
