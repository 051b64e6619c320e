// The guard companion, `ostrel-agent guard`: loads the kernel program (or
// falls back to fail-open), serves the guard socket to the agent, applies
// every policy it sends and relays every kernel decision back.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "config/config.h"
#include "guard/protocol.h"
#include "platform/base/error.h"
#include "platform/log/log.h"

namespace ostrel::guard {

struct GuardOptions {
  std::string socket_path = kSocketPath;
  std::chrono::milliseconds watch_interval{30000};
};

// Runs until `stop` is requested. No error when the host cannot block (it
// returns at once, fail-open) nor on a normal stop; the listen error when the
// socket cannot be created.
Result<void> RunGuard(std::stop_token stop, const config::AgentConfig& cfg, const log::Logger& logger,
                      const GuardOptions& options = {});

// Every `interval`, until `stop`: when the running executable was replaced on
// disk, exit with status 1 if the service manager relaunches the unit, else
// warn once and stop watching.
void watchBinaryReplacement(std::stop_token stop, const log::Logger& logger, std::chrono::milliseconds interval);

}  // namespace ostrel::guard
