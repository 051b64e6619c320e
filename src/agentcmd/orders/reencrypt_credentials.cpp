// "reencrypt_credentials": hands a database's stored credentials to another
// agent by opening the envelope with this agent's communication key and
// sealing the same user name and password to the target agent's recipient.
// The envelope opens as every other one of the agent's does (envelope.h), so
// one that opens only with a key an unanswered rotation kept commits that
// key; nothing else changes on disk. Failures are only logged.
#include "agentcmd/envelope.h"
#include "agentcmd/orders/orders.h"
#include "agentcmd/payload.h"
#include "i18n/i18n.h"
#include "identity/identity.h"

namespace ostrel::agentcmd::orders {

void handleReencryptCredentials(const OrderContext& ctx, const Incoming& order) {
  const nlohmann::json& body = order.payload;
  const std::int64_t database_id = payload::Integer(body, "database_id");
  const std::int64_t target_agent_id = payload::Integer(body, "target_agent_id");
  const std::string recipient = payload::Text(body, "target_comm_public_key");
  const nlohmann::json* envelope = payload::Object(body, "envelope");
  if (database_id == 0 || target_agent_id == 0 || recipient.empty() || !envelope) {
    ctx.logger().Warn(i18n::T("agentcmd.log_invalid_reencrypt_payload"), {{"command_id", order.command_id}});
    return;
  }
  if (auto key = identity::LoadCommIdentity(ctx.config().IdentityDir); !key) {
    ctx.logger().Warn(i18n::T("agentcmd.log_reencrypt_identity_missing"),
                      {{"database_id", database_id}, {"error_code", "AGENT_KEY_NOT_FOUND"}, {"error", key.error()}});
    return;
  }
  auto creds = decryptCredentialEnvelope(ctx.config().IdentityDir, *envelope, &ctx.logger());
  if (!creds) {
    ctx.logger().Warn(i18n::T("agentcmd.log_reencrypt_decrypt_failed"),
                      {{"database_id", database_id}, {"error_code", "DECRYPTION_FAILED"}, {"error", creds.error()}});
    return;
  }
  auto sealed = encryptCredentialsTo(creds->Username, creds->Password, recipient);
  if (!sealed) {
    ctx.logger().Warn(i18n::T("agentcmd.log_reencrypt_encrypt_failed"),
                      {{"database_id", database_id}, {"error", sealed.error()}});
    return;
  }
  auto pushed = ctx.PushAndAck(
      "credentials_reencrypted",
      {{"database_id", database_id}, {"target_agent_id", target_agent_id}, {"credential_envelope", *sealed}});
  if (!pushed) {
    ctx.logger().Warn(i18n::T("agentcmd.log_reencrypt_push_failed"),
                      {{"database_id", database_id}, {"error", pushed.error()}});
  }
}

}  // namespace ostrel::agentcmd::orders
