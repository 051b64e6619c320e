// "rotate_comm_key": moves the agent to a new communication key without ever
// holding a key the dashboard has not accepted. The new pair is staged beside
// the live one, every stored envelope the dashboard sent is re-sealed to it,
// and only once the dashboard confirms the re-sealed set is the staged pair
// renamed into place. Any failure before the confirmation discards the staged
// pair and keeps the old key. Two rotations never overlap (they share the
// staging files): a second one is refused while the first runs.
#include "agentcmd/envelope.h"
#include "agentcmd/orders/orders.h"
#include "agentcmd/payload.h"
#include "i18n/i18n.h"
#include "identity/identity.h"

namespace ostrel::agentcmd::orders {

namespace {

struct rotationEnvelope {
  std::int64_t databaseID = 0;
  const nlohmann::json* envelope = nullptr;
};

std::optional<std::vector<rotationEnvelope>> parseRotateCommKeyPayload(const nlohmann::json& body) {
  const nlohmann::json* list = payload::List(body, "envelopes");
  if (!list) return std::nullopt;
  std::vector<rotationEnvelope> out;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    const std::int64_t id = payload::Integer(item, "database_id");
    if (id == 0) continue;
    out.push_back({id, &item});
  }
  return out;
}

}  // namespace

void handleRotateCommKey(Dispatcher& d, const Incoming& order) {
  const std::string& dir = d.config().IdentityDir;
  auto envelopes = parseRotateCommKeyPayload(order.payload);
  if (!envelopes) {
    d.logger().Warn(i18n::T("agentcmd.log_invalid_rotation_payload"), {{"command_id", order.command_id}});
    return;
  }
  auto lock = d.orders().TryLockRotation(OrderState::Rotation::CommKey);
  if (!lock.owns_lock()) {
    d.logger().Warn(i18n::T("agentcmd.log_rotation_in_progress"),
                    {{"command_id", order.command_id}, {"event", "rotate_comm_key"}});
    return;
  }
  (void)identity::CompleteInterruptedRotations(dir);

  auto keys = identity::BeginCommKeyRotation(dir);
  if (!keys) {
    d.logger().Warn(i18n::T("agentcmd.log_rotation_key_generation_failed"), {{"error", keys.error()}});
    return;
  }
  const std::string recipient = keys->next.Recipient().String();

  nlohmann::json resealed = nlohmann::json::array();
  for (const auto& item : *envelopes) {
    auto creds = decryptCredentialEnvelopeWith(*item.envelope, keys->current);
    if (!creds) {
      d.logger().Warn(i18n::T("agentcmd.log_rotation_decrypt_failed"),
                      {{"database_id", item.databaseID}, {"error_code", "DECRYPTION_FAILED"}, {"error", creds.error()}});
      identity::DiscardCommKeyRotation(dir);
      return;
    }
    auto sealed = encryptCredentialsTo(creds->Username, creds->Password, recipient);
    if (!sealed) {
      d.logger().Warn(i18n::T("agentcmd.log_rotation_encrypt_failed"),
                      {{"database_id", item.databaseID}, {"error", sealed.error()}});
      identity::DiscardCommKeyRotation(dir);
      return;
    }
    (*sealed)["database_id"] = item.databaseID;
    resealed.push_back(std::move(*sealed));
  }

  auto confirmed = d.client()->PushAndWait(
      "comm_key_rotated", {{"comm_public_key", recipient}, {"envelopes", resealed}}, std::chrono::seconds(15));
  if (!confirmed) {
    d.logger().Warn(i18n::T("agentcmd.log_rotation_confirmation_failed"), {{"error", confirmed.error()}});
    identity::DiscardCommKeyRotation(dir);
    return;
  }
  if (auto committed = identity::CommitCommKeyRotation(dir); !committed) {
    d.logger().Warn(i18n::T("agentcmd.log_rotation_commit_failed"), {{"error", committed.error()}});
    return;
  }
  d.logger().Info(i18n::T("agentcmd.log_rotation_done"), {{"envelopes", resealed.size()}});
}

}  // namespace ostrel::agentcmd::orders
