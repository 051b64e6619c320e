// The dashboard's side of signing for tests: an Ed25519 key and signed
// order envelopes, as the dashboard makes them.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/base64.h"
#include "signing/signing.h"

namespace ostrel::testing {

class Signer {
 public:
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Signer() { EVP_PKEY_free(key_); }
  std::vector<std::uint8_t> PublicKey() const {
    std::vector<std::uint8_t> pub(32);
    std::size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(key_, pub.data(), &len);
    return pub;
  }
  nlohmann::json Envelope(const std::string& event, const nlohmann::json& payload, const std::string& nonce) const {
    const std::int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string message = signing::String(event, "cmd-1", ts, nonce, payload);
    std::vector<std::uint8_t> sig(64);
    std::size_t len = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(md, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(md);
    return {{"command_id", "cmd-1"}, {"timestamp", ts}, {"nonce", nonce}, {"payload", payload},
            {"signature", signing::EncodeBase64(sig)}};
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace ostrel::testing
