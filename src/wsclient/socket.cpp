// The transport of the channels client: dialling, the reader that routes
// what arrives, the writer fed by the send queue, the protocol heartbeat and
// the closing handshake; and the Socket API.
#include "wsclient/socket.h"

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/http/url.h"
#include "wsclient/core.h"

namespace ostrel::wsclient {

// The dispatch object reads the stop flag through a callback that locks mu, so it must not be
// invoked by a thread already holding mu.
SocketCore::SocketCore(std::string endpoint_arg, Settings settings_arg)
    : settings(std::move(settings_arg)),
      endpoint(std::move(endpoint_arg)),
      dispatch(settings, [this] { return IsStopping(); }) {
  if (!settings.dialer) {
    settings.dialer = [](const std::string& url, const websocket::DialOptions& o) {
      return websocket::Dial(url, o);
    };
  }
}

bool SocketCore::IsStopping() const {
  std::lock_guard lock(mu);
  return stopping;
}

bool SocketCore::IsOpen() const {
  std::lock_guard lock(mu);
  return state == State::kOpen;
}

bool SocketCore::IsStarted() const {
  std::lock_guard lock(mu);
  return started && !stopping;
}

Result<void> SocketCore::Send(const Message& m) {
  std::lock_guard lock(mu);
  if (state == State::kClosing) return Fail("cannot Send when closing connection");
  // Frames are accepted while still dialling and wait in the queue until the writer sees an open
  // connection. Drop does not clear the queue.
  if (state != State::kConnecting && state != State::kOpen) return Fail("cannot Send when not connected or connecting");
  if (queue.size() >= settings.send_queue_limit) return Fail("cannot Send: send queue full");
  queue.push_back(EncodeFrame(m));
  cv.notify_all();
  return {};
}

void SocketCore::RunErrorHandlers(const Error& err) {
  std::vector<std::function<void(const Error&)>> hs;
  {
    std::lock_guard lock(mu);
    // Copied so that the handlers run without mu and may register others; one added meanwhile
    // first sees the next error.
    hs = error_handlers;
  }
  for (auto& h : hs) RunCallback([h, err] { h(err); });
}

// Ends connection number g once, whoever notices first: reader, writer, heartbeat or Disconnect.
// The state test turns later calls away, and the number keeps a late caller from closing a newer
// connection. Must be called without mu, which it locks itself.
void SocketCore::Drop(std::uint64_t g, std::optional<Error> err) {
  std::shared_ptr<websocket::Connection> c;
  {
    std::lock_guard lock(mu);
    if (g != gen || state != State::kOpen) return;
    state = State::kClosing;
    c = conn;
    timers.Cancel(hb_timer);
    hb_timer = 0;
    hb_pending = 0;
  }
  cv.notify_all();
  if (err) RunErrorHandlers(*err);
  // Runs without mu because the handshake may wait; the local pointer keeps the connection alive,
  // and kClosing already makes Send fail.
  c->Close(1000, settings.close_write_timeout, settings.close_wait_timeout);
  std::vector<std::shared_ptr<ChannelCore>> chans;
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(mu);
    state = State::kClosed;
    conn.reset();
    // The channels are copied because their locks come before mu in the lock order, so they must
    // be called after mu is released.
    for (auto& [_, ch] : channels) chans.push_back(ch);
    closers = close_handlers;
  }
  cv.notify_all();
  for (auto& ch : chans) ch->OnSocketClosed(*this);
  for (auto& h : closers) RunCallback(h);
}

// Runs on the manager thread before the first Read, so replies to what the channels send here are
// read only afterwards.
void SocketCore::OnOpen(std::uint64_t g) {
  std::vector<std::shared_ptr<ChannelCore>> chans;
  {
    std::lock_guard lock(mu);
    for (auto& [_, ch] : channels) chans.push_back(ch);
    hb_pending = 0;
    ArmHeartbeat(g);
  }
  for (auto& ch : chans) ch->OnSocketOpen(shared_from_this());
}

// Callers hold mu, which guards hb_timer. The weak pointer keeps a pending timer from prolonging
// the core's life.
void SocketCore::ArmHeartbeat(std::uint64_t g) {
  hb_timer = timers.After(settings.heartbeat_interval, [w = weak_from_this(), g] {
    if (auto s = w.lock()) s->HeartbeatTick(g);
  });
}

void SocketCore::HeartbeatTick(std::uint64_t g) {
  std::unique_lock lock(mu);
  // A timer left over from an earlier connection ends here.
  if (g != gen || state != State::kOpen) return;
  if (hb_pending != 0) {
    // The previous heartbeat went unanswered for a whole interval: the
    // connection is dead. Dropped without the error handlers.
    lock.unlock();
    // Handed to the callback executor because Drop may wait in Close, which would hold up the
    // other timers.
    RunCallback([s = shared_from_this(), g] { s->Drop(g, std::nullopt); });
    return;
  }
  hb_pending = NextRef();
  // Queued directly rather than through Send, which would lock mu again; the queue limit therefore
  // does not apply. With the default 30 s interval, a heartbeat sent at 30 s and still unanswered
  // at 60 s ends the connection.
  queue.push_back(EncodeFrame(Message{0, hb_pending, "phoenix", "heartbeat", nullptr}));
  cv.notify_all();
  ArmHeartbeat(g);
}

void SocketCore::Route(Message m) {
  std::shared_ptr<ChannelCore> ch;
  {
    std::lock_guard lock(mu);
    if (m.topic == "phoenix" && hb_pending != 0 && m.ref == hb_pending) {
      hb_pending = 0;
      timers.Cancel(hb_timer);
      // The interval restarts at the reply: one that arrives at 31 s puts the next heartbeat at 61
      // s.
      ArmHeartbeat(gen);
      return;
    }
    auto it = channels.find(m.topic);
    if (it == channels.end()) return;
    ch = it->second;
  }
  // Called after mu is released, for the same lock order; the shared pointer keeps the channel
  // alive meanwhile.
  ch->Deliver(std::move(m));
}

// Each round dials, reads until the connection ends, then waits before the next dial. Only
// stopping ends the loop.
void SocketCore::ManagerLoop() {
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (stopping) break;
      state = State::kConnecting;
    }
    websocket::DialOptions options;
    options.timeout = settings.connect_timeout;
    options.max_message = settings.max_message;
    options.stop = dial_stop.get_token();
    auto dialed = settings.dialer(url, options);
    std::shared_ptr<websocket::Connection> c;
    std::uint64_t g = 0;
    if (dialed) {
      c = std::move(*dialed);
      std::lock_guard lock(mu);
      // If stopping was set during the dial, g stays 0, which marks a connection to abort unused.
      // An opened one gets a number of at least 1.
      if (!stopping) {
        conn = c;
        state = State::kOpen;
        g = ++gen;
      }
    }
    if (!dialed) {
      {
        std::lock_guard lock(mu);
        // A dial that fails because of Disconnect ends quietly, without the error handlers.
        if (stopping) break;
        state = State::kClosed;
      }
      RunErrorHandlers(dialed.error());
    } else if (g == 0) {
      c->Abort();
      break;
    } else {
      // Wakes the writer, which may already have frames queued from the dialling phase.
      cv.notify_all();
      OnOpen(g);
      for (;;) {
        auto msg = c->Read();
        if (!msg) {
          bool local;
          {
            std::lock_guard lock(mu);
            // A failed read after another thread has dropped the connection is the expected result
            // of that close, so it is not reported as an error.
            local = g != gen || state != State::kOpen;
          }
          if (!local) Drop(g, msg.error());
          break;
        }
        if (msg->type == websocket::MessageType::kBinary) {
          Drop(g, Error("Got unsupported websocket message type 2"));
          break;
        }
        auto m = DecodeFrame(msg->data);
        const std::size_t size = msg->data.size();
        msg->data = std::string();  // the text is no longer needed while the message is routed
        if (m) {
          Route(std::move(*m));
        } else {
          // An undecodable frame is only counted, and reading goes on.
          dispatch.NoteFrameDropped(size);
        }
      }
    }
    // Also reached after a failed dial; it returns at once when stopping is set.
    WaitBeforeRedial();
  }
  std::lock_guard lock(mu);
  state = State::kClosed;
}

void SocketCore::WriterLoop() {
  std::unique_lock lock(mu);
  for (;;) {
    cv.wait(lock, [&] { return stopping || (state == State::kOpen && conn && !queue.empty()); });
    // Nothing can be sent, so the wait ended because of stopping. While the connection is open,
    // queued frames still go out after stopping is set.
    if (state != State::kOpen || !conn || queue.empty()) {
      if (stopping) return;
      continue;
    }
    std::string frame = std::move(queue.front());
    queue.pop_front();
    auto c = conn;
    const std::uint64_t g = gen;
    // Marks a frame that has left the queue but is not yet written; Disconnect waits for this as
    // well as for an empty queue.
    writing = true;
    lock.unlock();
    auto r = c->WriteText(frame);
    lock.lock();
    writing = false;
    cv.notify_all();
    if (!r) {
      // Drop locks mu itself. The frame that failed is not put back.
      lock.unlock();
      Drop(g, r.error());
      lock.lock();
    }
  }
}

Result<std::string> EndpointURL(const std::string& endpoint) {
  auto u = http::ParseUrl(endpoint);
  if (!u) return Fail(u.error());
  if (u->scheme == "http") u->scheme = "ws";
  if (u->scheme == "https") u->scheme = "wss";
  if (u->scheme != "ws" && u->scheme != "wss") {
    return Fail("invalid scheme for websocket transport, must be 'ws://' or 'wss://'");
  }
  u->path += "/websocket";
  auto q = http::ParseQuery(u->query);
  // Replaces any vsn the endpoint already carries; its other query parameters are kept.
  q["vsn"] = {"2.0.0"};
  u->query = http::EncodeQuery(q);
  return u->String();
}

Socket::Socket(std::string endpoint, Settings settings)
    : core_(std::make_shared<SocketCore>(std::move(endpoint), std::move(settings))) {}

Socket::~Socket() { (void)Disconnect(); }

Result<void> Socket::Connect() {
  std::unique_lock lock(core_->mu);
  // Disconnect leaves started set, so a Socket connects only once. A bad URL fails before that and
  // may be followed by another call.
  if (core_->started) return Fail("connect was already called");
  auto url = EndpointURL(core_->endpoint);
  if (!url) return Fail(url.error());
  core_->url = *url;
  // The threads wait for this lock before they look at anything.
  try {
    core_->manager = std::thread([c = core_.get()] { c->ManagerLoop(); });
    core_->writer = std::thread([c = core_.get()] { c->WriterLoop(); });
  } catch (const std::system_error& e) {
    // Out of threads: whatever started is stopped again, and the socket
    // stays unstarted.
    core_->stopping = true;
    core_->dial_stop.request_stop();
    // The manager needs mu to see stopping, so joining it with the lock held would deadlock.
    lock.unlock();
    core_->cv.notify_all();
    if (core_->manager.joinable()) core_->manager.join();
    return Fail(fmt::format("cannot start the connection: {}", e.what()));
  }
  core_->started = true;
  // Set here so that Send accepts frames as soon as Connect returns, even before the manager runs.
  core_->state = SocketCore::State::kConnecting;
  return {};
}

Result<void> Socket::Disconnect() {
  std::uint64_t g;
  {
    std::unique_lock lock(core_->mu);
    if (!core_->started) return Fail("not connected");
    if (core_->stopping) return {};
    // Frames already queued (a final leave) get their chance to go out.
    core_->cv.wait_for(lock, core_->settings.close_write_timeout, [&] {
      return core_->state != SocketCore::State::kOpen || (core_->queue.empty() && !core_->writing);
    });
    core_->stopping = true;
    g = core_->gen;
  }
  core_->dial_stop.request_stop();
  core_->cv.notify_all();
  // Comes before the joins, because the manager may be blocked in Read until the connection
  // closes.
  core_->Drop(g, std::nullopt);
  for (auto* t : {&core_->manager, &core_->writer}) {
    if (t->joinable()) {
      // A thread cannot join itself, so a call from one of these two detaches it.
      if (t->get_id() == std::this_thread::get_id()) {
        t->detach();
      } else {
        t->join();
      }
    }
  }
  // Events not started are dropped; running handlers are joined when the
  // shared state goes. The close handlers queued by Drop still run.
  core_->dispatch.Stop();
  return {};
}

bool Socket::IsConnected() const { return core_->IsOpen(); }

void Socket::OnClose(std::function<void()> cb) {
  std::lock_guard lock(core_->mu);
  // Handlers add up and run each time an open connection ends; a failed dial runs only the error
  // handlers.
  core_->close_handlers.push_back(std::move(cb));
}

void Socket::OnError(std::function<void(const Error&)> cb) {
  std::lock_guard lock(core_->mu);
  core_->error_handlers.push_back(std::move(cb));
}

Channel Socket::GetChannel(const std::string& topic) {
  std::lock_guard lock(core_->mu);
  auto& ch = core_->channels[topic];
  if (!ch) {
    ch = std::make_shared<ChannelCore>();
    // The channel refers back weakly, as the core already owns its channels and a strong pointer
    // would keep both alive forever.
    ch->socket = core_;
    ch->topic = topic;
  }
  return Channel(ch);
}

std::string Socket::endpoint_url() const {
  std::lock_guard lock(core_->mu);
  return core_->url;
}

}  // namespace ostrel::wsclient
