// What several order handlers share and nothing outside the handlers uses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agentcmd/order_context.h"
#include "agentcmd/internal.h"
#include "agentcmd/orders/orders.h"
#include "platform/base/error.h"
#include "platform/base/sleep.h"
#include "retry/retry.h"
#include "storage/storage.h"

namespace ostrel::agentcmd::orders {

// Sends "recovery_key_result" with "request_id" and `result`'s members;
// a failure is logged, never retried. The secret in `result` is not logged.
void pushRecoveryKeyResult(const OrderContext& ctx, const std::string& request_id, nlohmann::json result);

// The failure reply of a key rotation order that was turned down before it
// staged anything: "key_rotation_refused" with "command_id", "event" (the
// order's) and "error" = reason. A failed push is logged.
void refuseRotation(const OrderContext& ctx, const Incoming& order, const std::string& event, const std::string& reason);

// The dashboard's store over the connection current at each request,
// retrying as `retry` says; no request starts once the context's stop is
// requested. The store refers to `ctx`, which must outlive it.
storage::DashboardStore dashboardStore(const OrderContext& ctx, retry::Policy retry);

// The recipient of the first X25519 identity in an age identity text (one
// identity per line, blank lines and "#" comments skipped, surrounding white
// space ignored). A line that is not an identity, or no identity at all, is
// an error whose text never repeats the input.
Result<std::string> deriveRecoveryRecipient(std::string_view secret);

// "configured" (bool) and "version" (text) of a settings sync payload, read
// strictly: a member of the wrong type is an error, a missing one keeps its
// zero value.
inline Result<void> readSyncMeta(const nlohmann::json& body, bool& configured, std::string& version) {
  if (auto it = body.find("configured"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail("\"configured\" is not a boolean");
    configured = it->get<bool>();
  }
  if (auto it = body.find("version"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("\"version\" is not a string");
    version = it->get<std::string>();
  }
  return {};
}

// Waits until no backup or restore runs (OrderContext::Busy), looking again
// every idle_poll, giving up after idle_limit (the context's lifecycle()
// values). Idle at the first look proceeds at once; a request of the
// context's stop ends the wait at once.
enum class IdleWait { kIdle, kTimedOut, kStopped };
inline IdleWait waitUntilIdle(const OrderContext& ctx) {
  const std::stop_token stop = ctx.stop();
  const internal::Lifecycle& lc = ctx.lifecycle();
  const auto deadline = std::chrono::steady_clock::now() + lc.idle_limit;
  for (;;) {
    if (stop.stop_requested()) return IdleWait::kStopped;
    if (!ctx.Busy()) return IdleWait::kIdle;
    if (lc.on_busy) lc.on_busy();
    if (std::chrono::steady_clock::now() > deadline) return IdleWait::kTimedOut;
    (void)SleepFor(stop, lc.idle_poll);  // a stop is seen at the top
  }
}

}  // namespace ostrel::agentcmd::orders
