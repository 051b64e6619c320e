// "rotate_identity": moves the agent to a new Ed25519 authentication key. The
// new pair is staged, the dashboard's nonce is signed with it as proof of
// possession, and the pair is renamed into place once the dashboard has
// confirmed. An explicit refusal discards it; no answer (a time-out, a lost
// connection) keeps it, since the dashboard may hold the new key already.
// The run loop resolves a kept pair at its next login (app/run.h): turned
// down with the live key and accepted with the staged one, it commits it;
// accepted with the live key, it discards it. A staged pair is never
// overwritten: a rotation that finds one is refused until it is resolved.
// The run loop reads the identity afresh for every login, so the next
// reconnection signs its challenge with the key the dashboard now holds.
#include "agentcmd/orders/internal.h"
#include "agentcmd/orders/orders.h"
#include "agentcmd/payload.h"
#include "i18n/i18n.h"
#include "identity/identity.h"
#include "platform/base/base64.h"

namespace ostrel::agentcmd::orders {

void handleRotateIdentity(const OrderContext& ctx, const Incoming& order) {
  const std::string& dir = ctx.config().IdentityDir;
  const std::string nonce = payload::Text(order.payload, "nonce");
  if (nonce.empty()) {
    ctx.logger().Warn(i18n::T("agentcmd.log_invalid_rotation_payload"), {{"command_id", order.command_id}});
    return;
  }
  auto lock = ctx.claims().TryLockRotation(OperationClaims::Rotation::Identity);
  if (!lock.owns_lock()) {
    ctx.logger().Warn(i18n::T("agentcmd.log_rotation_in_progress"),
                      {{"command_id", order.command_id}, {"event", "rotate_identity"}});
    refuseRotation(ctx, order, "rotate_identity", i18n::T("agentcmd.log_rotation_in_progress"));
    return;
  }
  (void)identity::CompleteInterruptedRotations(dir);

  auto next = identity::BeginIdentityRotation(dir);
  if (!next) {
    if (next.error().is(identity::kRotationStaged)) {
      const std::string reason = i18n::T("agentcmd.err_rotation_kept_key_unresolved");
      ctx.logger().Warn(reason, {{"command_id", order.command_id}, {"event", "rotate_identity"}});
      refuseRotation(ctx, order, "rotate_identity", reason);
      return;
    }
    ctx.logger().Warn(i18n::T("agentcmd.log_identity_rotation_keygen_failed"), {{"error", next.error()}});
    return;
  }
  auto signature = next->Sign(Bytes(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()));
  if (!signature) {
    ctx.logger().Warn(i18n::T("agentcmd.log_identity_rotation_confirm_failed"), {{"error", signature.error()}});
    identity::DiscardStagedIdentity(dir, *next);
    return;
  }
  auto confirmed = ctx.PushAndAck("identity_rotated",
                                  {{"public_key", next->Fingerprint()},
                                   {"nonce", nonce},
                                   {"signature", EncodeBase64(Bytes(signature->data(), signature->size()))}});
  if (!confirmed) {
    if (confirmed.error().is(kRefused)) {
      ctx.logger().Warn(i18n::T("agentcmd.log_identity_rotation_confirm_failed"), {{"error", confirmed.error()}});
      identity::DiscardStagedIdentity(dir, *next);
    } else {
      ctx.logger().Warn(i18n::T("agentcmd.log_identity_rotation_confirmation_missing"), {{"error", confirmed.error()}});
    }
    return;
  }
  if (auto committed = identity::CommitStagedIdentity(dir, *next); !committed) {
    ctx.logger().Warn(i18n::T("agentcmd.log_identity_rotation_commit_failed"), {{"error", committed.error()}});
    return;
  }
  ctx.logger().Info(i18n::T("agentcmd.log_identity_rotation_done"));
}

}  // namespace ostrel::agentcmd::orders
