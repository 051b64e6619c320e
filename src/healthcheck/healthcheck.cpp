/*
 * Probes targets by opening TCP connections and reports changes through a callback. Loop sleeps
 * until an absolute deadline, fetches the current targets, probes them one after another and
 * compares each result with a map local to that call.
 */
#include "healthcheck/healthcheck.h"
#include "platform/base/net.h"
#include "platform/base/sleep.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace ostrel::healthcheck {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Dial TryConnect(const std::string& host, std::int64_t port, std::chrono::milliseconds limit) {
  auto fd = net::DialTCP(host, port, Clock::now() + limit);
  if (fd) return Dial::kOpen;
  return fd.error().deadline_exceeded() ? Dial::kTimedOut : Dial::kFailed;
}

bool Reachable(const std::string& host, std::int64_t port, std::chrono::milliseconds limit) {
  return TryConnect(host, port, limit) == Dial::kOpen;
}

void Loop(std::stop_token done, std::chrono::nanoseconds interval, const TargetsFn& targets,
          const ChangeFn& on_change, const ProbeFn& probe) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::seconds(15);
  const ProbeFn check = probe ? probe : [](const std::string& h, std::int64_t p) { return Reachable(h, p); };

  // Entries stay after a target leaves the list, so one that returns in the same state is not
  // reported again.
  std::map<std::int64_t, bool> last;
  auto next = Clock::now() + interval;
  for (;;) {
    if (!SleepUntil(done, next)) return;
    // Like a ticker: the next tick keeps its cadence, and ticks missed during
    // a long pass are dropped rather than run back to back.
    next += interval;
    // With a 15 s interval, a pass from 0 s to 40 s is followed by one at 40 s; next would be 30
    // s, already past, so it becomes 55 s.
    if (auto now = Clock::now(); next <= now) next = now + interval;
    for (const Target& t : targets()) {
      bool up = check(t.Host, t.Port);
      auto it = last.find(t.DatabaseID);
      if (it == last.end() || it->second != up) {
        last[t.DatabaseID] = up;
        on_change(t.DatabaseID, up);
      }
    }
  }
}

}  // namespace ostrel::healthcheck
