// The long-lived agent: `ostrel-agent run`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agentcmd/channel.h"
#include "agentcmd/order_state.h"
#include "config/config.h"
#include "guard/client.h"
#include "identity/identity.h"
#include "platform/base/error.h"
#include "platform/base/signals.h"
#include "platform/log/log.h"

namespace ostrel::app {

// The logger of `run` and of the guard companion: JSON lines on standard
// output when `path` is empty, else appended to the file (created 0644; its
// directory is not created).
struct RunLogger {
  log::Logger logger;
  std::function<void()> close;
  std::shared_ptr<log::Sink> sink;  // Close() waits for a line being written, then drops later ones
};
Result<RunLogger> newLogger(const std::string& path, const std::string& level);
// Makes SIGHUP reopen the run logger's file (a rotation moved it away) and
// log that it did, or why it could not (the old file then stays in use).
void ReopenOnHangup(SignalStop& signals, const RunLogger& run_logger, const log::Logger& logger);

// One live dashboard connection as the run loop sees it.
class DashboardConnection : public agentcmd::Channel {
 public:
  // Requested when the connection has ended.
  virtual std::stop_token Done() = 0;
  virtual void Close() = 0;
};

// Opens one dashboard connection. An error of kind kErrAgentAlreadyConnected
// means the dashboard says another agent holds this agent's channel.
using Connector = std::function<Result<std::shared_ptr<DashboardConnection>>()>;
inline constexpr const char* kErrAgentAlreadyConnected = "wsclient.agent_already_connected";

struct LoopTiming {
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds max_backoff{60000};
  std::chrono::milliseconds already_connected_wait{300000};
  // At shutdown, the longest wait for the stopped orders and tasks to end
  // (one acknowledgement wait fits in it).
  std::chrono::milliseconds shutdown_grace{20000};
};

// What the loop attaches each connection to; all outlive connections.
struct ConnectionHooks {
  std::function<void(std::shared_ptr<agentcmd::Channel>)> attach;  // called with nullptr to detach
  // The order state of the process (current connection, nonce memory,
  // running operations); the loop makes one when null.
  std::shared_ptr<agentcmd::OrderState> orders;
};

// Keeps one dashboard connection alive until `stop` is requested: connect
// with back-off, make it the current connection, build a dispatcher, report
// engines and interrupted operations, wait for the end of the connection,
// start over. Before returning, requests the stop of the running orders and
// background tasks (their stop tokens) and waits up to
// timing.shutdown_grace for them; an order stopped this way leaves its
// marker for the next start. One still running past the wait goes on: its
// handler owns shares of `cfg`, `safety` and the order state, so it may
// finish (or be cut by the process's end) after the loop and its caller are
// gone.
void runConnectionLoop(std::stop_token stop, std::shared_ptr<const config::AgentConfig> cfg,
                       const Connector& connect, const log::Logger& logger, const ConnectionHooks& hooks,
                       std::shared_ptr<guard::SafetyApplier> safety, const LoopTiming& timing = {});

// The connector of the real dashboard: challenge or bootstrap-token login,
// join, status heartbeat. A request of `stop` (the run's stop) ends a
// connection attempt and every wait for a reply at once.
//
// A login turned down with the current identity is tried once more with a
// staged identity that an unanswered rotation left behind: accepted, that
// identity is committed (the dashboard holds it). A login accepted with the
// current identity shows the dashboard never took the staged one, which is
// then discarded; neither happens while a rotation of the identity runs
// (`orders` holds that lock).
Connector MakeDashboardConnector(const config::AgentConfig& cfg, const identity::Identity& id,
                                 const std::string& installation_id,
                                 const log::Logger& logger, std::stop_token stop,
                                 std::shared_ptr<agentcmd::OrderState> orders);

// The `run` command body. At shutdown the connection loop stops the running
// orders and waits for them within its bound; their markers report them at
// the next start.
Result<void> RunAgentCommand(const std::string& config_path);

}  // namespace ostrel::app
