// The agent's log for the length of one command run by an operator (a
// screen, verify): AgentConfig::OpenLogger, closed when this goes. When the
// file cannot be opened the logger drops its lines: the command still runs.
//
// Thread-safety: the logger may be used from any thread while this lives.
#pragma once

#include <functional>

#include "config/config.h"
#include "platform/log/log.h"

namespace ostrel::config {

class CommandLogger {
 public:
  explicit CommandLogger(const AgentConfig& cfg);
  ~CommandLogger();
  CommandLogger(const CommandLogger&) = delete;
  CommandLogger& operator=(const CommandLogger&) = delete;
  const log::Logger& logger() const { return logger_; }

 private:
  log::Logger logger_;
  std::function<void()> close_;
};

}  // namespace ostrel::config
