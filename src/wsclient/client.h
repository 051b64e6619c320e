// The authenticated connection to the dashboard: challenge or bootstrap
// login, the agent's channel, push and push-and-wait, and the periodic
// status heartbeat.
//
// A Client lives for one connection. When the socket closes or fails, Done()
// fires once; the owner then calls Close() and, if it wants, Connect again
// (each connection needs a fresh challenge). Once Connect has returned a
// Client, Done() fires whenever its socket is dead, also when the
// connection dropped while Connect was finishing.
//
// "Context" here is a std::stop_token: a stop request cancels a pending
// Connect (challenge request, dial, join wait), Challenge or PushAndWait
// with the error "context canceled", within a fraction of a second. The end
// of the connection ends a PushAndWait as well ("EVENT: connection lost
// before the reply"). A deadline (ConnectOptions::deadline) ends Connect
// the same way, with "context deadline exceeded".
//
// A WebSocket opening that fails (the dashboard refused it, the address is
// unreachable, the handshake timed out) ends Connect at once with
// "websocket connection: " and the cause: the socket would not try again
// before the join wait is over anyway.
//
// Threading contract: On, Push, PushAndWait, Done and Close may be called
// from any thread at once, also from inside a handler (Close from a handler
// does not wait for that handler). Handlers registered with On run on the
// socket's event executor (socket.h) with the decoded payload, each in a
// task of its own; they should return promptly and hand long work to
// threads of their own. The status heartbeat runs on one thread per Client,
// which builds its payload (host_status) when it starts and is joined by
// Close. Close takes the Client's one lock (close_mu_) and, under it, the
// socket's locks (socket.h gives their order); no handler or callback runs
// under close_mu_.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "config/config.h"
#include "identity/identity.h"
#include "platform/base/error.h"
#include "platform/log/log.h"
#include "wsclient/socket.h"

namespace ostrel::wsclient {

// Error kind of Connect when the dashboard refuses the join because another
// connection holds this agent's channel; its text is
// "another agent is already connected for this server".
inline constexpr const char* kAlreadyConnected = "agent_already_connected";
// Error kind of PushAndWait when the dashboard replied "error".
inline constexpr const char* kPushRefused = "push_refused";
// Error kind of Connect when the dashboard turned the login down (the
// socket's opening refused with HTTP 401 or 403, or the join refused).
inline constexpr const char* kLoginRefused = "login_refused";
// Error kind of a cancelled wait ("context canceled").
inline constexpr const char* kCancelled = kErrCancelled;
// Error kind of a wait cut by a time limit (ConnectOptions::deadline or a
// DeadlineStop the caller's token came from); its text is
// "context deadline exceeded".
inline constexpr const char* kDeadlineExceeded = kErrDeadlineExceeded;

// The installation id the status heartbeat carries (its version is
// ostrel::AgentVersion()), set by the run command at start; until then "".
void SetInstallationID(std::string id);
std::string CurrentInstallationID();

// What the status heartbeat reports about the host. The dashboard link sits
// below the guard and service packages, so the caller provides this (from
// guard::Detect and service::Status).
struct HostStatus {
  bool block_available = false;
  std::string mechanism = "none";
  std::string kernel;
  bool managed = false;
  bool running = false;
  std::string method = "manual";
};

struct ConnectOptions {
  Settings settings;  // socket settings; tests shorten the durations
  std::chrono::milliseconds join_wait = std::chrono::seconds(15);
  std::chrono::milliseconds challenge_timeout = std::chrono::seconds(10);
  // Asked once per connection, by the status heartbeat task when it starts;
  // the token is requested when the connection is closed, and the probe
  // should then give up at once. None: nothing available, not installed.
  std::function<HostStatus(std::stop_token)> host_status;
  std::string ca_file;                      // extra trust anchor, for tests
  // When set, Connect gives up once it passes, with kDeadlineExceeded, also
  // while the peer accepts the connection and then says nothing: every
  // wait is cut, the socket closed and its threads joined. Enroll applies
  // it to its whole exchange (the connection and the reply it waits for).
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The status heartbeat payload (built once per connection).
Json HeartbeatPayload(const HostStatus& host);

Result<std::string> Challenge(std::stop_token stop, const std::string& api_base_url, std::int64_t agent_id,
                              const ConnectOptions& options = {});

// The socket URL with its login query (signed challenge when enrolled, else
// bootstrap token and installation id).
Result<std::string> SocketURL(std::stop_token stop, const config::AgentConfig& cfg,
                              const identity::Identity& id, const ConnectOptions& options = {});

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void On(const std::string& event, Callback handler);
  // Runs instead of the event's handlers when the event queue is full
  // (Channel::OnDropped).
  void OnDropped(const std::string& event, Callback handler);
  Result<wsclient::Push> Push(const std::string& event, Json payload);
  Result<Json> PushAndWait(std::stop_token stop, const std::string& event, Json payload,
                           std::chrono::milliseconds timeout);
  // Leaves the channel, then disconnects. Harmless when already closed.
  void Close();
  // Fires when the socket closes or fails.
  std::stop_token Done() const;

  const std::string& topic() const { return topic_; }
  std::chrono::milliseconds heartbeat_interval() const { return interval_; }

 private:
  friend Result<std::shared_ptr<Client>> Connect(std::stop_token, config::AgentConfig&, const identity::Identity&,
                                                 const log::Logger&, const ConnectOptions&);
  Client() = default;
  void HeartbeatLoop(std::function<HostStatus(std::stop_token)> host_status);

  std::unique_ptr<Socket> socket_;
  std::optional<Channel> channel_;
  log::Logger logger_;
  std::string topic_;
  std::chrono::milliseconds interval_{30000};
  std::stop_source done_;
  std::thread heartbeat_;
  std::mutex close_mu_;
  bool closed_ = false;
};

// The Client is shared: order handlers that outlive the connection keep it
// (their late pushes then fail with a clear error instead of touching freed
// memory).
Result<std::shared_ptr<Client>> Connect(std::stop_token stop, config::AgentConfig& cfg, const identity::Identity& id,
                                        const log::Logger& logger, const ConnectOptions& options = {});

}  // namespace ostrel::wsclient
