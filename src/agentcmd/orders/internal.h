// What several order handlers share and nothing outside the handlers uses.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agentcmd/dispatcher.h"
#include "platform/base/error.h"

namespace ostrel::agentcmd::orders {

// Sends "recovery_key_result" with "request_id" and `result`'s members;
// a failure is logged, never retried. The secret in `result` is not logged.
void pushRecoveryKeyResult(Dispatcher& d, const std::string& request_id, nlohmann::json result);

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

}  // namespace ostrel::agentcmd::orders
