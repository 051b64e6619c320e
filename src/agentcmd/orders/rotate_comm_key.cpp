// "rotate_comm_key": moves the agent to a new communication key without ever
// throwing away a key the dashboard may hold. The new pair is staged beside
// the live one, every stored envelope the dashboard sent is re-sealed to it,
// and once the dashboard confirms the re-sealed set the staged pair is
// renamed into place. An explicit refusal discards the staged pair; no
// answer (a time-out, a lost connection) keeps it, since the dashboard may
// have stored the new key and lost only its reply: an envelope that later
// opens only with the staged key commits it (envelope.h).
//
// A key replaced by such a commit is kept for opening (identity.h) until a
// rotation is confirmed: its re-sealed set is then all the dashboard holds.
//
// A staged pair is never overwritten. A rotation that finds one first looks
// at the envelopes it carries, which are the ones the dashboard stores now:
// one that opens only with the staged key shows the dashboard holds it (it
// is committed), one that opens only with the live key shows the dashboard
// never took it (it is discarded). Without such evidence the order is
// refused. Two rotations never overlap in this process either (they share
// the staging files): a second one is refused while the first runs.
#include "agentcmd/envelope.h"
#include "agentcmd/orders/internal.h"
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

// Settles a staged key left by an unanswered rotation with the evidence of
// the dashboard's current envelopes. True when nothing is staged any more.
bool resolveKeptCommKey(const OrderContext& ctx, const std::vector<rotationEnvelope>& envelopes) {
  const std::string& dir = ctx.config().IdentityDir;
  auto kept = identity::LoadStagedCommIdentity(dir);
  if (kept && !*kept) return true;
  auto current = identity::LoadCommIdentity(dir);
  if (!kept || !current) return false;
  bool staged_only = false, current_only = false;
  for (const auto& item : envelopes) {
    const bool with_current = decryptCredentialEnvelopeWith(*item.envelope, *current).has_value();
    const bool with_staged = decryptCredentialEnvelopeWith(*item.envelope, **kept).has_value();
    staged_only = staged_only || (with_staged && !with_current);
    current_only = current_only || (with_current && !with_staged);
  }
  if (staged_only) {
    auto committed = identity::CommitStagedCommKey(dir, **kept, identity::EarlierCommKeys::kKeep);
    if (!committed) {
      ctx.logger().Warn(i18n::T("agentcmd.log_rotation_commit_failed"), {{"error", committed.error()}});
      return false;
    }
    ctx.logger().Info(i18n::T("agentcmd.log_kept_comm_key_committed"));
    return true;
  }
  if (current_only) {
    identity::DiscardStagedCommKey(dir, **kept);
    ctx.logger().Info(i18n::T("agentcmd.log_kept_comm_key_discarded"));
    return true;
  }
  return false;
}

}  // namespace

void refuseRotation(const OrderContext& ctx, const Incoming& order, const std::string& event, const std::string& reason) {
  auto sent = ctx.PushAndAck("key_rotation_refused",
                             {{"command_id", order.command_id}, {"event", event}, {"error", reason}});
  if (!sent) {
    ctx.logger().Warn(i18n::T("agentcmd.log_rotation_refusal_push_failed"), {{"error", sent.error()}});
  }
}

void handleRotateCommKey(const OrderContext& ctx, const Incoming& order) {
  const std::string& dir = ctx.config().IdentityDir;
  auto envelopes = parseRotateCommKeyPayload(order.payload);
  if (!envelopes) {
    ctx.logger().Warn(i18n::T("agentcmd.log_invalid_rotation_payload"), {{"command_id", order.command_id}});
    return;
  }
  auto lock = ctx.claims().TryLockRotation(OperationClaims::Rotation::CommKey);
  if (!lock.owns_lock()) {
    ctx.logger().Warn(i18n::T("agentcmd.log_rotation_in_progress"),
                      {{"command_id", order.command_id}, {"event", "rotate_comm_key"}});
    refuseRotation(ctx, order, "rotate_comm_key", i18n::T("agentcmd.log_rotation_in_progress"));
    return;
  }
  (void)identity::CompleteInterruptedRotations(dir);
  if (!resolveKeptCommKey(ctx, *envelopes)) {
    const std::string reason = i18n::T("agentcmd.err_rotation_kept_key_unresolved");
    ctx.logger().Warn(reason, {{"command_id", order.command_id}, {"event", "rotate_comm_key"}});
    refuseRotation(ctx, order, "rotate_comm_key", reason);
    return;
  }

  auto keys = identity::BeginCommKeyRotation(dir);
  if (!keys) {
    ctx.logger().Warn(i18n::T("agentcmd.log_rotation_key_generation_failed"), {{"error", keys.error()}});
    return;
  }
  const std::string recipient = keys->next.Recipient().String();
  // The dashboard's envelopes may be sealed to the live key or, after a
  // rotation whose confirmation was lost, to a key it replaced.
  std::vector<age::X25519Identity> openers{keys->current};
  if (auto earlier = identity::LoadPreviousCommIdentities(dir)) {
    openers.insert(openers.end(), earlier->begin(), earlier->end());
  }

  nlohmann::json resealed = nlohmann::json::array();
  for (const auto& item : *envelopes) {
    auto creds = decryptCredentialEnvelopeWith(*item.envelope, openers.front());
    for (std::size_t i = 1; !creds && i < openers.size(); ++i) {
      if (auto other = decryptCredentialEnvelopeWith(*item.envelope, openers[i])) creds = std::move(other);
    }
    if (!creds) {
      ctx.logger().Warn(i18n::T("agentcmd.log_rotation_decrypt_failed"),
                        {{"database_id", item.databaseID}, {"error_code", "DECRYPTION_FAILED"}, {"error", creds.error()}});
      identity::DiscardStagedCommKey(dir, keys->next);
      return;
    }
    auto sealed = encryptCredentialsTo(creds->Username, creds->Password, recipient);
    if (!sealed) {
      ctx.logger().Warn(i18n::T("agentcmd.log_rotation_encrypt_failed"),
                        {{"database_id", item.databaseID}, {"error", sealed.error()}});
      identity::DiscardStagedCommKey(dir, keys->next);
      return;
    }
    (*sealed)["database_id"] = item.databaseID;
    resealed.push_back(std::move(*sealed));
  }

  auto confirmed = ctx.PushAndAck("comm_key_rotated", {{"comm_public_key", recipient}, {"envelopes", resealed}});
  if (!confirmed) {
    if (confirmed.error().is(kRefused)) {
      ctx.logger().Warn(i18n::T("agentcmd.log_rotation_confirmation_failed"), {{"error", confirmed.error()}});
      identity::DiscardStagedCommKey(dir, keys->next);
    } else {
      ctx.logger().Warn(i18n::T("agentcmd.log_rotation_confirmation_missing"), {{"error", confirmed.error()}});
    }
    return;
  }
  // Confirmed: the dashboard stored the whole set re-sealed to the new key,
  // so no earlier key is needed any more.
  auto committed = identity::CommitStagedCommKey(dir, keys->next, identity::EarlierCommKeys::kDrop);
  if (!committed) {
    ctx.logger().Warn(i18n::T("agentcmd.log_rotation_commit_failed"), {{"error", committed.error()}});
    return;
  }
  // Not staged any more: an envelope sealed to it already committed it,
  // keeping the key it replaced; the confirmation makes that one useless.
  if (!*committed) identity::ForgetEarlierCommKeys(dir, keys->next);
  ctx.logger().Info(i18n::T("agentcmd.log_rotation_done"), {{"envelopes", resealed.size()}});
}

}  // namespace ostrel::agentcmd::orders
