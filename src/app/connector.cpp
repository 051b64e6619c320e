// The run loop's view of a real dashboard connection: the wsclient Client
// behind the small channel interface the order handlers use.
//
// Everything that may wait here ends promptly once the run's stop token is
// requested: the challenge request, the dial, the join wait and every
// push-and-wait. The host probe of the status heartbeat runs on the
// heartbeat's own thread and ends when its connection is closed.
#include "app/run.h"
#include "i18n/i18n.h"
#include "guard/capability.h"
#include "service/state.h"
#include "wsclient/client.h"

namespace ostrel::app {

namespace {

class WsConnection : public DashboardConnection {
 public:
  WsConnection(std::shared_ptr<wsclient::Client> client, std::stop_token stop)
      : client_(std::move(client)), stop_(std::move(stop)) {}

  void On(const std::string& event, EventHandler handler) override { client_->On(event, std::move(handler)); }
  void OnDropped(const std::string& event, EventHandler handler) override {
    client_->OnDropped(event, std::move(handler));
  }
  Result<void> Push(const std::string& event, const nlohmann::json& payload) override {
    auto pushed = client_->Push(event, payload);
    if (!pushed) return Fail(pushed.error());
    return {};
  }
  Result<nlohmann::json> PushAndWait(const std::string& event, const nlohmann::json& payload,
                                     std::chrono::milliseconds timeout) override {
    auto reply = client_->PushAndWait(stop_, event, payload, timeout);
    if (!reply && reply.error().is(wsclient::kPushRefused)) {
      return Fail(Error(reply.error().message(), agentcmd::kRefused));
    }
    return reply;
  }
  std::stop_token Done() override { return client_->Done(); }
  void Close() override { client_->Close(); }

 private:
  std::shared_ptr<wsclient::Client> client_;
  std::stop_token stop_;
};

// One login with `current`, and the resolution of an identity rotation that
// was staged but never answered (see MakeDashboardConnector).
Result<std::shared_ptr<wsclient::Client>> loginWithKeptIdentity(
    const config::AgentConfig& cfg, const identity::Identity& current, const log::Logger& logger,
    const std::shared_ptr<agentcmd::OrderState>& orders,
    const std::function<Result<std::shared_ptr<wsclient::Client>>(const identity::Identity&)>& login) {
  const std::string& dir = cfg.IdentityDir;
  std::optional<identity::Identity> kept;
  if (identity::Enrolled(dir)) {
    if (auto staged = identity::LoadStagedIdentity(dir); staged && *staged) kept = **staged;
  }
  auto client = login(current);
  if (!kept) return client;
  auto lock = orders->claims().TryLockRotation(agentcmd::OperationClaims::Rotation::Identity);
  if (!lock.owns_lock()) return client;
  if (client) {
    if (identity::DiscardStagedIdentity(dir, *kept)) logger.Info(i18n::T("app.log_kept_identity_discarded"));
    return client;
  }
  if (!client.error().is(wsclient::kLoginRefused)) return client;
  logger.Info(i18n::T("app.log_login_retry_kept_identity"), {{"error", client.error()}});
  auto second = login(*kept);
  if (!second) return client;
  if (auto committed = identity::CommitStagedIdentity(dir, *kept); !committed) {
    logger.Warn(i18n::T("agentcmd.log_identity_rotation_commit_failed"), {{"error", committed.error()}});
  } else if (*committed) {
    logger.Info(i18n::T("app.log_kept_identity_committed"));
  }
  return second;
}

}  // namespace

Connector MakeDashboardConnector(const config::AgentConfig& cfg, const identity::Identity& id,
                                 const std::string& installation_id,
                                 const log::Logger& logger, std::stop_token stop,
                                 std::shared_ptr<agentcmd::OrderState> orders) {
  wsclient::SetInstallationID(installation_id);
  wsclient::ConnectOptions options;
  options.host_status = [](std::stop_token closed) {
    const guard::Capability cap = guard::Detect();
    const service::State state = service::Status(service::SystemHost(closed));
    wsclient::HostStatus host;
    host.block_available = cap.BlockAvailable();
    host.mechanism = cap.Mechanism();
    host.kernel = cap.KernelRelease;
    host.managed = state.Managed;
    host.running = state.Running;
    host.method = state.Method;
    return host;
  };
  // Connect may record the agent id the dashboard hands out in the join
  // reply, so the loop works on its own copy of the configuration.
  auto conf = std::make_shared<config::AgentConfig>(cfg);
  // A key rotation commits a new identity while the agent runs and the
  // dashboard then expects it: every login reads the key files afresh, and
  // only falls back to the identity loaded at start when they cannot be read.
  return [conf, id, logger, options, stop, orders]() -> Result<std::shared_ptr<DashboardConnection>> {
    auto current = identity::Load(conf->IdentityDir);
    auto client = loginWithKeptIdentity(*conf, current ? *current : id, logger, orders, [&](const identity::Identity& as) {
      return wsclient::Connect(stop, *conf, as, logger, options);
    });
    if (!client) {
      if (client.error().is(wsclient::kAlreadyConnected)) {
        return Fail(Error(client.error().message(), kErrAgentAlreadyConnected));
      }
      return Fail(client.error());
    }
    return std::shared_ptr<DashboardConnection>(std::make_shared<WsConnection>(*client, stop));
  };
}

}  // namespace ostrel::app
