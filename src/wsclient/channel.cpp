// The channel protocol: refs, joins, replies matched to the pushes that wait
// for them, push time-outs and incoming events handed to their handlers.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "wsclient/core.h"
#include "wsclient/socket.h"

namespace ostrel::wsclient {
namespace {

// Runs the channel's state machine on top of the socket. SendPush files each outgoing push in
// awaiting under a fresh ref, and Deliver finds it again by the ref of the phx_reply, moves the
// state and picks the callbacks. Channel and Push are handles over shared cores: Channel locks the
// core before calling SendPush or SendJoin, which take no channel lock themselves, and where both
// locks are held the channel's comes before the push's. ChannelCore collects callbacks under the
// lock and hands them to the socket's executors after releasing it.
bool Reserved(const std::string& event) {
  return event == "phx_join" || event == "phx_close" || event == "phx_error" || event == "phx_reply";
}

}  // namespace

// The caller holds the push's lock. Callbacks are copied in the order they were registered, so
// they can run after it is released.
std::vector<Callback> PushCore::Matching(const std::string& status) {
  std::vector<Callback> out;
  for (auto& [s, cb] : callbacks) {
    if (s == status) out.push_back(cb);
  }
  return out;
}

// The one join push is sent again on every rejoin, so callbacks registered on it apply to later
// joins as well.
ChannelCore::ChannelCore() {
  join_push->event = "phx_join";
  join_push->payload = nullptr;
  join_push->is_join = true;
}

std::vector<Callback> ChannelCore::Bound(const std::string& event) {
  std::vector<Callback> out;
  auto [b, e] = bindings.equal_range(event);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

Result<void> ChannelCore::SendPush(const std::shared_ptr<PushCore>& push, const std::shared_ptr<SocketCore>& s) {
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
  // A join uses its own ref as the join ref, set before the message is built. A join with ref 5
  // goes out as join ref 5, ref 5; a following push carries join ref 5, ref 6.
  const std::uint64_t ref = s->NextRef();
  if (push->is_join) join_ref = ref;
  {
    std::lock_guard plock(push->mu);
    push->socket = s;
    push->ref = ref;
    // Cleared on each send because the join push is reused and may still hold the outcome of its
    // last round.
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
    // A failed send undoes the bookkeeping: no reply can come, and the timer must not report a
    // time-out for a push whose error was already returned.
    awaiting.erase(ref);
    std::lock_guard plock(push->mu);
    s->timers.Cancel(push->timer);
  }
  return r;
}

// Called with the channel's lock held. A failed send is not returned to the caller; it shows only
// as the errored state, from which OnSocketOpen joins again.
void ChannelCore::SendJoin(const std::shared_ptr<SocketCore>& s) {
  state = ChannelState::kJoining;
  if (!SendPush(join_push, s)) state = ChannelState::kErrored;
}

void ChannelCore::OnPushTimeout(const std::shared_ptr<PushCore>& push) {
  auto s = socket.lock();
  std::vector<Callback> run;
  {
    std::lock_guard lock(mu);
    std::lock_guard plock(push->mu);
    // The reply may have been handled between the timer firing and the locks being taken; it then
    // wins.
    if (push->has_reply || push->timed_out) return;
    push->timed_out = true;
    push->timed_out_at = std::chrono::steady_clock::now();
    // An ordinary push stays in awaiting after its time-out, so a late reply can still be matched
    // until SendPush sweeps it out. A join is removed at once, so a late acceptance cannot mark
    // the channel joined.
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

void ChannelCore::Deliver(Message m) {
  auto s = socket.lock();
  if (!s) return;
  std::vector<std::pair<Callback, std::shared_ptr<const Json>>> run;  // callback executor
  std::vector<Callback> handlers;                                        // event executor
  std::vector<Callback> if_dropped;                                      // callback executor
  std::shared_ptr<const Json> payload;
  {
    std::lock_guard lock(mu);
    // Zero means the message names no join. After a rejoin under ref 9, a message still marked 5
    // is dropped here.
    if (m.join_ref != 0 && m.join_ref != join_ref) return;  // from an earlier join
    if (m.event == "phx_reply") {
      auto it = awaiting.find(m.ref);
      if (it != awaiting.end()) {
        auto push = it->second;
        // Taken out on the first reply, so a repeated one finds nothing.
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
          // Only the answer to the current join may change the channel's state.
          if (push->is_join && push->ref == join_ref) {
            if (push->reply_status == "ok") {
              state = ChannelState::kJoined;
              rejoin_attempts = 0;
              CancelRejoin(s);
              for (auto& cb : Bound("phx_join")) run.emplace_back(cb, push->reply_response);
            } else if (push->reply_status == "error") {
              state = ChannelState::kErrored;
              // With the join ref at zero, anything still marked with an earlier join is ignored
              // until the next attempt.
              join_ref = 0;
              ScheduleRejoin(s);
            }
          }
          // The channel closes whether the server accepts or refuses the leave.
          if (push->is_leave && (push->reply_status == "ok" || push->reply_status == "error")) {
            state = ChannelState::kClosed;
            rejoin_attempts = 0;
            CancelRejoin(s);
            for (auto& cb : Bound("phx_close")) run.emplace_back(cb, push->reply_response);
          }
          // A reply that comes after the time-out still runs its callbacks, so one push can report
          // both "timeout" and "ok".
          for (auto& cb : push->Matching(push->reply_status)) run.emplace_back(cb, push->reply_response);
        }
      }
    } else {
      if (m.event == "phx_error") {
        // The join's reply is no longer awaited, so one that comes later cannot move the channel
        // to joined.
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
        // All handlers share one constant payload instead of each holding a copy.
        payload = std::make_shared<const Json>(std::move(m.payload));
        // Protocol events go to the callback executor. Ordinary events go to the event executor,
        // which may turn them away, so the handlers for dropped events are collected only for
        // those.
        if (Reserved(m.event)) {
          for (auto& cb : bound) run.emplace_back(cb, payload);
        } else {
          handlers = std::move(bound);
          auto [b, e] = dropped_bindings.equal_range(m.event);
          for (auto it = b; it != e; ++it) if_dropped.push_back(it->second);
        }
      }
    }
  }
  for (auto& [cb, value] : run) s->RunCallback([cb, value] { cb(*value); });
  bool dropped = false;
  for (auto& cb : handlers) {
    if (!s->RunEvent(m.event, [cb, payload] { cb(*payload); }, m.cost)) dropped = true;
  }
  // Once per event, however many of its handlers did not fit.
  if (dropped) {
    for (auto& cb : if_dropped) s->RunDropped([cb, payload] { cb(*payload); }, m.cost);
  }
}

// Only an errored channel is joined again; one that was closed or never joined stays as it is. The
// pending rejoin is cancelled first, so the two do not both send a join.
void ChannelCore::OnSocketOpen(const std::shared_ptr<SocketCore>& s) {
  std::lock_guard lock(mu);
  rejoin_attempts = 0;
  CancelRejoin(s);
  if (state == ChannelState::kErrored) SendJoin(s);
}

void ChannelCore::OnSocketClosed(SocketCore& s) {
  std::vector<Callback> run;
  {
    std::lock_guard lock(mu);
    // No rejoin is scheduled here: the errored state is what makes OnSocketOpen join again once
    // the connection is back.
    if (state != ChannelState::kJoined && state != ChannelState::kJoining) return;
    state = ChannelState::kErrored;
    run = Bound("phx_error");
  }
  for (auto& cb : run) s.RunCallback([cb] { cb(nullptr); });
}

// The callback is stored and the outcome checked under the same lock, so a reply that arrived
// before registration is neither missed nor run twice.
Push& Push::Receive(const std::string& status, Callback cb) {
  std::lock_guard lock(core_->mu);
  core_->callbacks.emplace_back(status, cb);
  auto s = core_->socket.lock();
  if (!s) return *this;
  if (core_->has_reply && core_->reply_status == status) {
    // A leave completed locally has no response, so its callback gets a null value.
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
  // Set before the join is sent, so Send is allowed even while the join is pending or after it
  // failed.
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
  // A rejoin left pending could bring the channel back after it was left.
  core_->CancelRejoin(s);
  auto leave = std::make_shared<PushCore>();
  // Set here because SendPush may not be reached, and Receive needs the socket to run a callback.
  leave->socket = s;
  leave->event = "phx_leave";
  leave->payload = nullptr;
  leave->is_leave = true;
  core_->state = ChannelState::kLeaving;
  // Without a connection, or when sending fails, nobody will answer. The channel closes at once
  // and the push is given an "ok" reply, so a callback registered for "ok" afterwards still runs.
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
  // Asks whether Join was ever called, not whether the channel is joined now.
  if (!core_->joined_once) return Fail("cannot push before calling Join");
  auto push = std::make_shared<PushCore>();
  push->event = event;
  push->payload = std::move(payload);
  if (auto r = core_->SendPush(push, s); !r) return Fail(r.error());
  return Push(push);
}

// Handlers add up: binding the same event again keeps the earlier ones.
void Channel::On(const std::string& event, Callback cb) {
  std::lock_guard lock(core_->mu);
  core_->bindings.emplace(event, std::move(cb));
}

void Channel::OnDropped(const std::string& event, Callback cb) {
  std::lock_guard lock(core_->mu);
  core_->dropped_bindings.emplace(event, std::move(cb));
}

ChannelState Channel::state() const {
  std::lock_guard lock(core_->mu);
  return core_->state;
}

std::uint64_t Channel::join_ref() const {
  std::lock_guard lock(core_->mu);
  return core_->join_ref;
}

// Returns a reference into the core, valid only as long as the core lives.
const std::string& Channel::topic() const { return core_->topic; }

}  // namespace ostrel::wsclient
