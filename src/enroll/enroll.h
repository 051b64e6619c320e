// The one-time exchange that makes the dashboard know this agent by its keys:
// a bootstrap-token login, the "enroll" event with the agent's public keys
// and installation id, and the dashboard's Ed25519 public key stored in
// "server_public.key". The key is stored only once everything else has
// succeeded, so a failed enrollment can simply be run again.
#pragma once

#include <cstdint>
#include <stop_token>
#include <vector>

#include "config/config.h"
#include "enroll/reply.h"
#include "identity/identity.h"
#include "platform/base/error.h"
#include "platform/log/log.h"
#include "wsclient/client.h"

namespace ostrel::enroll {

// Returns the dashboard's public key bytes as received (length unchecked).
// `options.deadline`, when set, bounds the whole exchange: once it passes,
// Enroll ends with "enroll: connecting: context deadline exceeded" (or
// "enroll: context deadline exceeded" while waiting for the reply), the
// connection closed and its threads joined.
Result<std::vector<std::uint8_t>> Enroll(std::stop_token stop, config::AgentConfig& cfg,
                                         const identity::Identity& id, const log::Logger& logger,
                                         const wsclient::ConnectOptions& options = {});

}  // namespace ostrel::enroll
