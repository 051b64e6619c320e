// The sync screen: the dashboard answers, and receives the recent log lines.
//
// The model is a plain value; the runner works on a framework thread with
// its own copy of the configuration, under a deadline (see program.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

#include "config/config.h"
#include "platform/base/error.h"
#include "tui/program.h"

namespace ostrel::tui::internal {

struct syncResult {
  std::int64_t logsSent = 0;
  std::optional<Error> err;
};
struct syncDoneMsg {
  syncResult result;
};

// How the sync screen reaches the dashboard; tests replace it.
using SyncRunner = std::function<syncResult(std::stop_token, const config::AgentConfig&)>;
syncResult runSync(std::stop_token stop, const config::AgentConfig& cfg);

struct syncModel {
  config::AgentConfig cfg;
  bool loading = true;
  syncResult result;
  SyncRunner run = runSync;

  Cmd Init() const;
  std::pair<syncModel, Cmd> Update(const Msg& msg) const;
  Screen View() const;
};

}  // namespace ostrel::tui::internal
