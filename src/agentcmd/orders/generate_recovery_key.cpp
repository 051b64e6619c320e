// "generate_recovery_key": a fresh age key pair for the user's recovery
// copy. The secret goes to the dashboard in the reply and nowhere else: it is
// neither stored nor logged here.
#include "agentcmd/orders/orders.h"
#include "agentcmd/orders/internal.h"
#include "agentcmd/payload.h"
#include "i18n/i18n.h"
#include "platform/age/age.h"
#include "platform/base/strings.h"

#include <openssl/crypto.h>

namespace ostrel::agentcmd::orders {

void pushRecoveryKeyResult(const OrderContext& ctx, const std::string& request_id, nlohmann::json result) {
  result["request_id"] = request_id;
  auto pushed = ctx.PushAndAck("recovery_key_result", result);
  // Wiped only after the push, which needs the text, and whether or not it succeeded. Replies
  // without a secret, such as failures, skip this step.
  if (auto it = result.find("secret"); it != result.end() && it->is_string()) {
    // A reference into the JSON value is needed here: a copy would be wiped while the original
    // stayed in memory.
    auto& text = it->get_ref<std::string&>();
    OPENSSL_cleanse(text.data(), text.size());
  }
  if (!pushed) {
    ctx.logger().Warn(i18n::T("agentcmd.log_recovery_key_push_failed"),
                      {{"request_id", request_id}, {"error", pushed.error()}});
  }
}

Result<std::string> deriveRecoveryRecipient(std::string_view secret) {
  std::string_view rest = Trim(secret);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, end));
    // On the last line find gives npos, and npos + 1 would wrap to 0 and read the same line again,
    // so rest is emptied to end the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    auto id = age::X25519Identity::Parse(line);
    // The first line that is neither blank nor a comment decides the outcome. With "# note", then
    // a key, the first is skipped and the second parsed; later lines are not tried.
    if (!id) return Fail(id.error());
    return id->Recipient().String();
  }
  return Fail("no X25519 identity in input");
}

void handleGenerateRecoveryKey(const OrderContext& ctx, const Incoming& order) {
  const std::string request_id = payload::Text(order.payload, "request_id");
  if (request_id.empty()) {
    ctx.logger().Warn(i18n::T("agentcmd.log_invalid_recovery_key_payload"), {{"command_id", order.command_id}});
    return;
  }
  auto key = age::X25519Identity::Generate();
  if (!key) {
    ctx.logger().Warn(i18n::T("agentcmd.log_recovery_key_generation_failed"),
                      {{"request_id", request_id}, {"error", key.error()}});
    // The request id is known by now, so the failure is answered as well as logged.
    pushRecoveryKeyResult(ctx, request_id, {{"success", false}, {"error", "generation_failed"}});
    return;
  }
  pushRecoveryKeyResult(ctx, request_id,
                        {{"success", true}, {"secret", key->String()}, {"recipient", key->Recipient().String()}});
}

}  // namespace ostrel::agentcmd::orders
