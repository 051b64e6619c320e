// A throwaway Ed25519 key pair for tests that need envelopes signed the way
// the dashboard signs them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

namespace ostrel::testing {

// Each object generates its own pair, so a signature made by one does not verify under another's
// key. The object owns key_ and frees it once, which is why copying is deleted.
class TestKey {
 public:
  TestKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
    // Goes in as the buffer size and comes out as the bytes written; a raw Ed25519 public key has
    // 32.
    std::size_t len = 32;
    public_key_.resize(32);
    EVP_PKEY_get_raw_public_key(key_, public_key_.data(), &len);
  }
  ~TestKey() { EVP_PKEY_free(key_); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  const std::vector<std::uint8_t>& public_key() const { return public_key_; }

  std::vector<std::uint8_t> Sign(std::string_view message) const {
    std::vector<std::uint8_t> sig(64);
    std::size_t len = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The digest stays null because Ed25519 does its own hashing, and it signs in one call,
    // without update steps.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(md, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(md);
    return sig;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  std::vector<std::uint8_t> public_key_;
};

}  // namespace ostrel::testing
