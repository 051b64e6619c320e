#include "agentcmd/guardreport.h"

#include "i18n/i18n.h"

namespace ostrel::agentcmd {

void guardPusher::setClient(std::shared_ptr<Channel> client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

bool guardPusher::push(const std::string& event, const nlohmann::json& payload) {
  std::shared_ptr<Channel> client;
  {
    std::lock_guard lock(mu_);
    client = client_;
  }
  if (!client) return false;
  auto pushed = client->Push(event, payload);
  if (!pushed) {
    logger_.Warn(i18n::T("agentcmd.log_guard_push_failed"), {{"event", event}, {"error", pushed.error()}});
    return false;
  }
  return true;
}

void GuardEventForwarder::Forward(const std::string& op, const std::string& path, std::int64_t pid, std::int64_t uid,
                                  const std::string& decision) {
  nlohmann::json payload = {{"op", op}, {"path", path}, {"pid", pid}, {"uid", uid}, {"decision", decision}};
  if (!push("safety_guard_event", payload)) {
    logger_.Warn(i18n::T("agentcmd.log_guard_event_dropped"), {{"op", op}, {"path", path}, {"decision", decision}});
  }
}

void GuardStatusReporter::SetClient(std::shared_ptr<Channel> client) {
  const bool attached = client != nullptr;
  setClient(std::move(client));
  if (attached) publish();
}

void GuardStatusReporter::Report(const guard::Status& status) {
  {
    std::lock_guard lock(status_mu_);
    status_ = status;
  }
  publish();
}

void GuardStatusReporter::ReportUnsupportedHost(const std::string& detail) {
  Report(guard::Status{false, "none", "unsupported_host", detail});
}

void GuardStatusReporter::publish() {
  std::optional<guard::Status> status;
  {
    std::lock_guard lock(status_mu_);
    status = status_;
  }
  if (!status) return;
  nlohmann::json payload = {{"enforcing", status->Enforcing},
                            {"mechanism", status->Mechanism},
                            {"reason", status->Reason},
                            {"detail", status->Detail}};
  if (!push("safety_guard_status", payload)) {
    logger_.Warn(i18n::T("agentcmd.log_guard_status_dropped"),
                 {{"enforcing", status->Enforcing}, {"reason", status->Reason}});
  }
}

}  // namespace ostrel::agentcmd
