#include "wsclient/socket.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "i18n/i18n.h"
#include "platform/base/executor.h"
#include "platform/http/url.h"

namespace ostrel::wsclient {
namespace {

using i18n::T;

bool Reserved(const std::string& event) {
  return event == "phx_join" || event == "phx_close" || event == "phx_error" || event == "phx_reply";
}

// Counts what had to be dropped and says so at most once a second, so that
// a flood costs one log line a second, not one per frame.
class DropCounter {
 public:
  // The count to report now, 0 when the last report is less than a second old.
  std::size_t Note() {
    std::lock_guard lock(mu_);
    ++count_;
    const auto now = std::chrono::steady_clock::now();
    if (reported_ && now - last_ < std::chrono::seconds(1)) return 0;
    reported_ = true;
    last_ = now;
    return std::exchange(count_, 0);
  }

 private:
  std::mutex mu_;
  bool reported_ = false;
  std::chrono::steady_clock::time_point last_;
  std::size_t count_ = 0;
};

std::chrono::milliseconds DefaultRejoin(int attempt) {
  switch (attempt) {
    case 1: return 1s;
    case 2: return 2s;
    case 3: return 5s;
    default: return 10s;
  }
}

// One thread running short callbacks at their due time. Its state is shared
// with the thread, so the owner may be destroyed from inside a callback.
class Timers {
 public:
  Timers() : state_(std::make_shared<State>()) {
    thread_ = std::thread([s = state_] { Run(s); });
  }
  ~Timers() {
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

  std::uint64_t After(std::chrono::milliseconds delay, std::function<void()> fn) {
    std::lock_guard lock(state_->mu);
    const std::uint64_t id = ++state_->next_id;
    const auto due = std::chrono::steady_clock::now() + delay;
    state_->queue.emplace(std::make_pair(due, id), std::move(fn));
    state_->due.emplace(id, due);
    state_->cv.notify_all();
    return id;
  }

  void Cancel(std::uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(state_->mu);
    auto it = state_->due.find(id);
    if (it == state_->due.end()) return;
    state_->queue.erase(std::make_pair(it->second, id));
    state_->due.erase(it);
  }

 private:
  using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<Key, std::function<void()>> queue;
    std::map<std::uint64_t, std::chrono::steady_clock::time_point> due;
    std::uint64_t next_id = 0;
    bool stop = false;
  };

  static void Run(std::shared_ptr<State> s) {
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
        continue;
      }
      auto fn = std::move(first->second);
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

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace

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

  std::vector<Callback> Matching(const std::string& status) {
    std::vector<Callback> out;
    for (auto& [s, cb] : callbacks) {
      if (s == status) out.push_back(cb);
    }
    return out;
  }
};

struct SocketCore : std::enable_shared_from_this<SocketCore> {
  enum class State { kIdle, kConnecting, kOpen, kClosing, kClosed };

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
  Timers timers;
  DropCounter dropped_events, dropped_callbacks, dropped_frames;
  // Last members: destroyed first, so their workers are joined while
  // everything else still exists.
  std::unique_ptr<Executor> callbacks;
  std::unique_ptr<Executor> events;

  void MakeExecutors() {
    auto fault = [logger = settings.logger](std::string_view name, std::string_view what) {
      logger.Warn(T("wsclient.log_handler_failed"), {{"executor", name}, {"error", what}});
    };
    callbacks = std::make_unique<Executor>(Executor::Options{"wsclient callbacks", 2, 1024, 0, fault});
    events = std::make_unique<Executor>(Executor::Options{"wsclient events", settings.handler_workers,
                                                          settings.handler_queue, settings.handler_budget, fault});
  }

  // Runs a reply callback, a close or error handler or a reserved-event
  // handler on the callback executor.
  void RunCallback(std::function<void()> fn) {
    if (callbacks->TryPost(std::move(fn))) return;
    if (IsStopping()) return;  // the socket is going away: nothing to report
    if (auto n = dropped_callbacks.Note()) {
      settings.logger.Warn(T("wsclient.log_callback_dropped"), {{"dropped", n}});
    }
  }

  // Runs the handler of an incoming event on the event executor; `weight`
  // is the estimated memory its payload holds.
  void RunEvent(const std::string& event, std::function<void()> fn, std::size_t weight) {
    if (events->TryPost(std::move(fn), weight)) return;
    if (IsStopping()) return;
    if (auto n = dropped_events.Note()) {
      settings.logger.Warn(T("wsclient.log_event_dropped"), {{"event", event}, {"dropped", n}});
    }
  }

  void NoteFrameDropped(std::size_t size) {
    if (auto n = dropped_frames.Note()) {
      settings.logger.Warn(T("wsclient.log_frame_dropped"), {{"size", size}, {"dropped", n}});
    }
  }

  bool IsStopping() const {
    std::lock_guard lock(mu);
    return stopping;
  }

  std::uint64_t NextRef() { return ++refs; }

  bool IsOpen() const {
    std::lock_guard lock(mu);
    return state == State::kOpen;
  }
  bool IsStarted() const {
    std::lock_guard lock(mu);
    return started && !stopping;
  }

  Result<void> Send(const Message& m) {
    std::lock_guard lock(mu);
    if (state == State::kClosing) return Fail("cannot Send when closing connection");
    if (state != State::kConnecting && state != State::kOpen) return Fail("cannot Send when not connected or connecting");
    if (queue.size() >= settings.send_queue_limit) return Fail("cannot Send: send queue full");
    queue.push_back(EncodeFrame(m));
    cv.notify_all();
    return {};
  }

  void RunErrorHandlers(const Error& err) {
    std::vector<std::function<void(const Error&)>> hs;
    {
      std::lock_guard lock(mu);
      hs = error_handlers;
    }
    for (auto& h : hs) RunCallback([h, err] { h(err); });
  }

  void Drop(std::uint64_t g, std::optional<Error> err);
  void OnOpen(std::uint64_t g);
  void HeartbeatTick(std::uint64_t g);
  void Route(Message m);
  void ManagerLoop();
  void WriterLoop();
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
  std::map<std::uint64_t, std::shared_ptr<PushCore>> awaiting;

  ChannelCore() {
    join_push->event = "phx_join";
    join_push->payload = nullptr;
    join_push->is_join = true;
  }

  std::vector<Callback> Bound(const std::string& event) {
    std::vector<Callback> out;
    auto [b, e] = bindings.equal_range(event);
    for (auto it = b; it != e; ++it) out.push_back(it->second);
    return out;
  }

  // Caller holds mu.
  Result<void> SendPush(const std::shared_ptr<PushCore>& push, const std::shared_ptr<SocketCore>& s) {
    // Bookkeeping of pushes that timed out long ago and never got a reply.
    const auto now = std::chrono::steady_clock::now();
    for (auto it = awaiting.begin(); it != awaiting.end();) {
      std::lock_guard plock(it->second->mu);
      if (it->second->timed_out && now - it->second->timed_out_at > s->settings.late_reply_window) {
        it = awaiting.erase(it);
      } else {
        ++it;
      }
    }
    const std::uint64_t ref = s->NextRef();
    if (push->is_join) join_ref = ref;
    {
      std::lock_guard plock(push->mu);
      push->socket = s;
      push->ref = ref;
      push->has_reply = false;
      push->timed_out = false;
      push->timer = s->timers.After(s->settings.push_timeout,
                                    [wc = weak_from_this(), wp = std::weak_ptr<PushCore>(push)] {
                                      auto c = wc.lock();
                                      auto p = wp.lock();
                                      if (c && p) c->OnPushTimeout(p);
                                    });
    }
    awaiting[ref] = push;
    auto r = s->Send(Message{join_ref, ref, topic, push->event, push->payload});
    if (!r) {
      awaiting.erase(ref);
      std::lock_guard plock(push->mu);
      s->timers.Cancel(push->timer);
    }
    return r;
  }

  // Caller holds mu.
  void SendJoin(const std::shared_ptr<SocketCore>& s) {
    state = ChannelState::kJoining;
    if (!SendPush(join_push, s)) state = ChannelState::kErrored;
  }

  // Caller holds mu.
  void ScheduleRejoin(const std::shared_ptr<SocketCore>& s) {
    s->timers.Cancel(rejoin_timer);
    ++rejoin_attempts;
    auto delay = s->settings.rejoin_after ? s->settings.rejoin_after(rejoin_attempts) : DefaultRejoin(rejoin_attempts);
    rejoin_timer = s->timers.After(delay, [wc = weak_from_this()] {
      if (auto c = wc.lock()) c->OnRejoinTimer();
    });
  }

  void CancelRejoin(const std::shared_ptr<SocketCore>& s) {
    s->timers.Cancel(rejoin_timer);
    rejoin_timer = 0;
  }

  void OnRejoinTimer() {
    auto s = socket.lock();
    if (!s) return;
    std::lock_guard lock(mu);
    rejoin_timer = 0;
    if (state == ChannelState::kJoined || state == ChannelState::kJoining || state == ChannelState::kLeaving) return;
    if (!s->IsOpen()) return;
    SendJoin(s);
  }

  void OnPushTimeout(const std::shared_ptr<PushCore>& push) {
    auto s = socket.lock();
    std::vector<Callback> run;
    {
      std::lock_guard lock(mu);
      std::lock_guard plock(push->mu);
      if (push->has_reply || push->timed_out) return;
      push->timed_out = true;
      push->timed_out_at = std::chrono::steady_clock::now();
      if (push->is_join) {
        awaiting.erase(push->ref);
        if (state == ChannelState::kJoining && join_ref == push->ref && s) {
          (void)s->Send(Message{join_ref, s->NextRef(), topic, "phx_leave", nullptr});
          state = ChannelState::kErrored;
          ScheduleRejoin(s);
        }
      }
      run = push->Matching("timeout");
    }
    if (s) {
      for (auto& cb : run) s->RunCallback([cb] { cb(nullptr); });
    }
  }

  // Takes the message by value: its payload is moved to the handlers.
  void Deliver(Message m) {
    auto s = socket.lock();
    if (!s) return;
    std::vector<std::pair<Callback, std::shared_ptr<const Json>>> run;  // callback executor
    std::vector<Callback> handlers;                                        // event executor
    std::shared_ptr<const Json> payload;
    {
      std::lock_guard lock(mu);
      if (m.join_ref != 0 && m.join_ref != join_ref) return;  // from an earlier join
      if (m.event == "phx_reply") {
        auto it = awaiting.find(m.ref);
        if (it != awaiting.end()) {
          auto push = it->second;
          awaiting.erase(it);
          std::lock_guard plock(push->mu);
          s->timers.Cancel(push->timer);
          Json* status = m.payload.is_object() && m.payload.contains("status") ? &m.payload["status"] : nullptr;
          if (status != nullptr && status->is_string()) {
            push->has_reply = true;
            push->reply_status = std::move(status->get_ref<std::string&>());
            Json response;
            if (m.payload.contains("response")) response = std::move(m.payload["response"]);
            push->reply_response = std::make_shared<const Json>(std::move(response));
            if (push->is_join && push->ref == join_ref) {
              if (push->reply_status == "ok") {
                state = ChannelState::kJoined;
                rejoin_attempts = 0;
                CancelRejoin(s);
                for (auto& cb : Bound("phx_join")) run.emplace_back(cb, push->reply_response);
              } else if (push->reply_status == "error") {
                state = ChannelState::kErrored;
                join_ref = 0;
                ScheduleRejoin(s);
              }
            }
            if (push->is_leave && (push->reply_status == "ok" || push->reply_status == "error")) {
              state = ChannelState::kClosed;
              rejoin_attempts = 0;
              CancelRejoin(s);
              for (auto& cb : Bound("phx_close")) run.emplace_back(cb, push->reply_response);
            }
            for (auto& cb : push->Matching(push->reply_status)) run.emplace_back(cb, push->reply_response);
          }
        }
      } else {
        if (m.event == "phx_error") {
          if (state == ChannelState::kJoining) awaiting.erase(join_push->ref);
          state = ChannelState::kErrored;
          ScheduleRejoin(s);
        } else if (m.event == "phx_close") {
          state = ChannelState::kClosed;
          rejoin_attempts = 0;
          CancelRejoin(s);
        }
        auto bound = Bound(m.event);
        if (!bound.empty()) {
          payload = std::make_shared<const Json>(std::move(m.payload));
          if (Reserved(m.event)) {
            for (auto& cb : bound) run.emplace_back(cb, payload);
          } else {
            handlers = std::move(bound);
          }
        }
      }
    }
    for (auto& [cb, value] : run) s->RunCallback([cb, value] { cb(*value); });
    for (auto& cb : handlers) s->RunEvent(m.event, [cb, payload] { cb(*payload); }, m.cost);
  }

  void OnSocketOpen(const std::shared_ptr<SocketCore>& s) {
    std::lock_guard lock(mu);
    rejoin_attempts = 0;
    CancelRejoin(s);
    if (state == ChannelState::kErrored) SendJoin(s);
  }

  void OnSocketClosed(SocketCore& s) {
    std::vector<Callback> run;
    {
      std::lock_guard lock(mu);
      if (state != ChannelState::kJoined && state != ChannelState::kJoining) return;
      state = ChannelState::kErrored;
      run = Bound("phx_error");
    }
    for (auto& cb : run) s.RunCallback([cb] { cb(nullptr); });
  }
};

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
  c->Close(1000, settings.close_write_timeout, settings.close_wait_timeout);
  std::vector<std::shared_ptr<ChannelCore>> chans;
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(mu);
    state = State::kClosed;
    conn.reset();
    for (auto& [_, ch] : channels) chans.push_back(ch);
    closers = close_handlers;
  }
  cv.notify_all();
  for (auto& ch : chans) ch->OnSocketClosed(*this);
  for (auto& h : closers) RunCallback(h);
}

void SocketCore::OnOpen(std::uint64_t g) {
  std::vector<std::shared_ptr<ChannelCore>> chans;
  {
    std::lock_guard lock(mu);
    for (auto& [_, ch] : channels) chans.push_back(ch);
    hb_pending = 0;
    hb_timer = timers.After(settings.heartbeat_interval, [w = weak_from_this(), g] {
      if (auto s = w.lock()) s->HeartbeatTick(g);
    });
  }
  for (auto& ch : chans) ch->OnSocketOpen(shared_from_this());
}

void SocketCore::HeartbeatTick(std::uint64_t g) {
  std::unique_lock lock(mu);
  if (g != gen || state != State::kOpen) return;
  if (hb_pending != 0) {
    // The previous heartbeat went unanswered for a whole interval: the
    // connection is dead. Dropped without the error handlers.
    lock.unlock();
    RunCallback([s = shared_from_this(), g] { s->Drop(g, std::nullopt); });
    return;
  }
  hb_pending = NextRef();
  queue.push_back(EncodeFrame(Message{0, hb_pending, "phoenix", "heartbeat", nullptr}));
  cv.notify_all();
  hb_timer = timers.After(settings.heartbeat_interval, [w = weak_from_this(), g] {
    if (auto s = w.lock()) s->HeartbeatTick(g);
  });
}

void SocketCore::Route(Message m) {
  std::shared_ptr<ChannelCore> ch;
  {
    std::lock_guard lock(mu);
    if (m.topic == "phoenix" && hb_pending != 0 && m.ref == hb_pending) {
      hb_pending = 0;
      timers.Cancel(hb_timer);
      const std::uint64_t g = gen;
      hb_timer = timers.After(settings.heartbeat_interval, [w = weak_from_this(), g] {
        if (auto s = w.lock()) s->HeartbeatTick(g);
      });
      return;
    }
    auto it = channels.find(m.topic);
    if (it == channels.end()) return;
    ch = it->second;
  }
  ch->Deliver(std::move(m));
}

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
      if (!stopping) {
        conn = c;
        state = State::kOpen;
        g = ++gen;
      }
    }
    if (!dialed) {
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        state = State::kClosed;
      }
      RunErrorHandlers(dialed.error());
    } else if (g == 0) {
      c->Abort();
      break;
    } else {
      cv.notify_all();
      OnOpen(g);
      for (;;) {
        auto msg = c->Read();
        if (!msg) {
          bool local;
          {
            std::lock_guard lock(mu);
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
          NoteFrameDropped(size);
        }
      }
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, settings.reconnect_after, [&] { return stopping; });
  }
  std::lock_guard lock(mu);
  state = State::kClosed;
}

void SocketCore::WriterLoop() {
  std::unique_lock lock(mu);
  for (;;) {
    cv.wait(lock, [&] { return stopping || (state == State::kOpen && conn && !queue.empty()); });
    if (state != State::kOpen || !conn || queue.empty()) {
      if (stopping) return;
      continue;
    }
    std::string frame = std::move(queue.front());
    queue.pop_front();
    auto c = conn;
    const std::uint64_t g = gen;
    writing = true;
    lock.unlock();
    auto r = c->WriteText(frame);
    lock.lock();
    writing = false;
    cv.notify_all();
    if (!r) {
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
  q["vsn"] = {"2.0.0"};
  u->query = http::EncodeQuery(q);
  return u->String();
}

Push& Push::Receive(const std::string& status, Callback cb) {
  std::lock_guard lock(core_->mu);
  core_->callbacks.emplace_back(status, cb);
  auto s = core_->socket.lock();
  if (!s) return *this;
  if (core_->has_reply && core_->reply_status == status) {
    s->RunCallback([cb, r = core_->reply_response] { cb(r ? *r : Json()); });
  } else if (status == "timeout" && core_->timed_out) {
    s->RunCallback([cb] { cb(nullptr); });
  }
  return *this;
}

std::uint64_t Push::ref() const {
  std::lock_guard lock(core_->mu);
  return core_->ref;
}

Result<Push> Channel::Join() {
  auto s = core_->socket.lock();
  if (!s) return Fail("channel removed, create a new Channel");
  std::lock_guard lock(core_->mu);
  if (core_->state == ChannelState::kJoined) return Fail("already joined");
  if (core_->state == ChannelState::kJoining) return Fail("join already in progress");
  if (!s->IsStarted()) return Fail("cannot join before connecting the socket");
  core_->joined_once = true;
  core_->SendJoin(s);
  return Push(core_->join_push);
}

Result<Push> Channel::Leave() {
  auto s = core_->socket.lock();
  if (!s) return Fail("channel removed, create a new Channel");
  std::lock_guard lock(core_->mu);
  if (core_->state == ChannelState::kClosed) return Fail("cannot leave closed channel");
  if (core_->state == ChannelState::kLeaving) return Fail("leave already in progress");
  core_->CancelRejoin(s);
  auto leave = std::make_shared<PushCore>();
  leave->socket = s;
  leave->event = "phx_leave";
  leave->payload = nullptr;
  leave->is_leave = true;
  core_->state = ChannelState::kLeaving;
  if (!s->IsOpen() || !core_->SendPush(leave, s)) {
    core_->state = ChannelState::kClosed;
    std::lock_guard plock(leave->mu);
    leave->has_reply = true;
    leave->reply_status = "ok";
  }
  return Push(leave);
}

Result<Push> Channel::Send(const std::string& event, Json payload) {
  auto s = core_->socket.lock();
  if (!s) return Fail("channel removed, create a new Channel");
  std::lock_guard lock(core_->mu);
  if (!core_->joined_once) return Fail("cannot push before calling Join");
  auto push = std::make_shared<PushCore>();
  push->event = event;
  push->payload = std::move(payload);
  if (auto r = core_->SendPush(push, s); !r) return Fail(r.error());
  return Push(push);
}

void Channel::On(const std::string& event, Callback cb) {
  std::lock_guard lock(core_->mu);
  core_->bindings.emplace(event, std::move(cb));
}

ChannelState Channel::state() const {
  std::lock_guard lock(core_->mu);
  return core_->state;
}

std::uint64_t Channel::join_ref() const {
  std::lock_guard lock(core_->mu);
  return core_->join_ref;
}

const std::string& Channel::topic() const { return core_->topic; }

Socket::Socket(std::string endpoint, Settings settings) : core_(std::make_shared<SocketCore>()) {
  core_->endpoint = std::move(endpoint);
  core_->settings = std::move(settings);
  if (!core_->settings.dialer) {
    core_->settings.dialer = [](const std::string& url, const websocket::DialOptions& o) {
      return websocket::Dial(url, o);
    };
  }
  core_->MakeExecutors();
}

Socket::~Socket() { (void)Disconnect(); }

Result<void> Socket::Connect() {
  std::unique_lock lock(core_->mu);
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
    lock.unlock();
    core_->cv.notify_all();
    if (core_->manager.joinable()) core_->manager.join();
    return Fail(fmt::format("cannot start the connection: {}", e.what()));
  }
  core_->started = true;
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
  core_->Drop(g, std::nullopt);
  for (auto* t : {&core_->manager, &core_->writer}) {
    if (t->joinable()) {
      if (t->get_id() == std::this_thread::get_id()) {
        t->detach();
      } else {
        t->join();
      }
    }
  }
  // Events not started are dropped; running handlers are joined when the
  // shared state goes. The close handlers queued by Drop still run.
  core_->events->Stop(false);
  core_->callbacks->Shutdown(true);
  return {};
}

bool Socket::IsConnected() const { return core_->IsOpen(); }

void Socket::OnClose(std::function<void()> cb) {
  std::lock_guard lock(core_->mu);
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
