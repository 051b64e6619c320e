// Watches database servers named by the dashboard with a bare TCP connect at a
// fixed interval and reports only changes between reachable and unreachable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace ostrel::healthcheck {

struct Target {
  std::int64_t DatabaseID = 0;
  std::string Host;
  std::int64_t Port = 0;
};

// The outcome of one TCP connection attempt: open, out of time (the network
// stayed silent), or failed otherwise (refused, no route, unknown name, bad
// port).
enum class Dial { kOpen, kTimedOut, kFailed };

// Tries to open a TCP connection to host:port within `limit`. Nothing is
// sent; the connection is closed at once.
Dial TryConnect(const std::string& host, std::int64_t port, std::chrono::milliseconds limit);

// True when a TCP connection to host:port opens within `limit` (3 s by
// default).
bool Reachable(const std::string& host, std::int64_t port,
               std::chrono::milliseconds limit = std::chrono::seconds(3));

using TargetsFn = std::function<std::vector<Target>()>;
using ChangeFn = std::function<void(std::int64_t database_id, bool up)>;
using ProbeFn = std::function<bool(const std::string& host, std::int64_t port)>;

// Runs until `done` is requested. The first pass runs one interval after the
// start (15 s when `interval` is zero or negative); each pass checks the
// current targets in order and calls on_change for every target whose
// reachability is new or differs from the last one reported by this loop.
// A pass that has started is finished before the loop returns.
void Loop(std::stop_token done, std::chrono::nanoseconds interval, const TargetsFn& targets,
          const ChangeFn& on_change, const ProbeFn& probe = {});

}  // namespace ostrel::healthcheck
