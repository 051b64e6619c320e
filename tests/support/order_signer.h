// The dashboard's side of signing for tests: signed order envelopes, as the
// dashboard makes them, with a throwaway key.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/base64.h"
#include "signing/ed25519_test_key.h"
#include "signing/signing.h"

namespace ostrel::testing {

class Signer {
 public:
  std::vector<std::uint8_t> PublicKey() const { return key_.public_key(); }
  // A fresh envelope of `event` (command id "cmd-1", timestamp now).
  nlohmann::json Envelope(const std::string& event, const nlohmann::json& payload, const std::string& nonce) const {
    const std::int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string message = signing::String(event, "cmd-1", ts, nonce, payload);
    return {{"command_id", "cmd-1"}, {"timestamp", ts}, {"nonce", nonce}, {"payload", payload},
            {"signature", signing::EncodeBase64(key_.Sign(message))}};
  }

 private:
  TestKey key_;
};

}  // namespace ostrel::testing
