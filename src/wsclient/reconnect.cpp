// Back-off after a lost connection: the socket waits before it dials again,
// and a channel whose join failed or timed out, or that the dashboard
// errored, joins again after a delay that grows with its attempts.
#include <chrono>
#include <memory>
#include <mutex>

#include "wsclient/core.h"

namespace ostrel::wsclient {
namespace {

std::chrono::milliseconds DefaultRejoin(int attempt) {
  switch (attempt) {
    case 1: return 1s;
    case 2: return 2s;
    case 3: return 5s;
    default: return 10s;
  }
}

}  // namespace

void SocketCore::WaitBeforeRedial() {
  std::unique_lock lock(mu);
  cv.wait_for(lock, settings.reconnect_after, [&] { return stopping; });
}

void ChannelCore::ScheduleRejoin(const std::shared_ptr<SocketCore>& s) {
  s->timers.Cancel(rejoin_timer);
  ++rejoin_attempts;
  auto delay = s->settings.rejoin_after ? s->settings.rejoin_after(rejoin_attempts) : DefaultRejoin(rejoin_attempts);
  rejoin_timer = s->timers.After(delay, [wc = weak_from_this()] {
    if (auto c = wc.lock()) c->OnRejoinTimer();
  });
}

void ChannelCore::CancelRejoin(const std::shared_ptr<SocketCore>& s) {
  s->timers.Cancel(rejoin_timer);
  rejoin_timer = 0;
}

void ChannelCore::OnRejoinTimer() {
  auto s = socket.lock();
  if (!s) return;
  std::lock_guard lock(mu);
  rejoin_timer = 0;
  if (state == ChannelState::kJoined || state == ChannelState::kJoining || state == ChannelState::kLeaving) return;
  if (!s->IsOpen()) return;
  SendJoin(s);
}

}  // namespace ostrel::wsclient
