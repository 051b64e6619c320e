#include "enroll/enroll.h"

#include "i18n/i18n.h"
#include "platform/base/base64.h"
#include "platform/base/deadline.h"

namespace ostrel::enroll {

using i18n::T;

Result<std::vector<std::uint8_t>> Enroll(std::stop_token stop, config::AgentConfig& cfg,
                                         const identity::Identity& id, const log::Logger& logger,
                                         const wsclient::ConnectOptions& options) {
  // The deadline bounds the whole exchange: one timer for the connection
  // and the reply; a wait it cut reads as such (StopError on its token).
  std::optional<DeadlineStop> limit;
  wsclient::ConnectOptions connect = options;
  if (options.deadline) {
    limit.emplace(stop, *options.deadline);
    stop = limit->token();
    connect.deadline.reset();
  }
  auto client = wsclient::Connect(stop, cfg, id, logger, connect);
  if (!client) return Fail(T("enroll.err_connect", {{"Error", client.error()}}));
  // The connection closes on every path out of here (Client's destructor).

  auto comm = identity::LoadCommPublicKey(cfg.IdentityDir);
  if (!comm) return Fail(T("enroll.err_missing_comm_key", {{"Error", comm.error()}}));
  auto installation_id = identity::InstallationID(cfg.IdentityDir);
  if (!installation_id) return Fail(T("enroll.err_installation_id", {{"Error", installation_id.error()}}));

  const wsclient::Json payload{{"public_key", id.Fingerprint()},
                               {"comm_public_key", *comm},
                               {"installation_id", *installation_id}};
  auto reply = (*client)->PushAndWait(stop, "enroll", payload, std::chrono::seconds(15));
  if (!reply) return Fail(T("enroll.err_generic", {{"Error", reply.error()}}));
  auto key = ParseEnrollReply(*reply);
  if (!key) return Fail(key.error());
  if (auto r = identity::SaveServerPublicKey(cfg.IdentityDir, Bytes(key->data(), key->size())); !r) {
    return Fail(r.error());
  }
  return std::move(*key);
}

}  // namespace ostrel::enroll
