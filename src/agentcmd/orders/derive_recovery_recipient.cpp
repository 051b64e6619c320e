// "derive_recovery_recipient": turns a recovery secret the user kept back
// into its public recipient, so the dashboard can check or re-register it.
// The secret is read, never stored or logged.
#include "agentcmd/orders/orders.h"
#include "agentcmd/orders/internal.h"
#include "agentcmd/payload.h"
#include "i18n/i18n.h"

#include <openssl/crypto.h>

namespace ostrel::agentcmd::orders {

void handleDeriveRecoveryRecipient(const OrderContext& ctx, const Incoming& order) {
  const std::string request_id = payload::Text(order.payload, "request_id");
  if (request_id.empty()) {
    ctx.logger().Warn(i18n::T("agentcmd.log_invalid_recovery_key_payload"), {{"command_id", order.command_id}});
    return;
  }
  std::string secret = payload::Text(order.payload, "secret");
  auto recipient = deriveRecoveryRecipient(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!recipient) {
    pushRecoveryKeyResult(ctx, request_id, {{"success", false}, {"error", "invalid_secret"}});
    return;
  }
  pushRecoveryKeyResult(ctx, request_id, {{"success", true}, {"recipient", *recipient}});
}

}  // namespace ostrel::agentcmd::orders
