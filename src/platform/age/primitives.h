// The cryptographic primitives of the age v1 format, over OpenSSL 3:
// X25519, HKDF-SHA256, HMAC-SHA256, ChaCha20-Poly1305 and the system's
// secure random source. Internal to the age layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/stream.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace ostrel::age::detail {

using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNonceSize = 12;

Result<void> RandomBytes(MutableBytes out);

// The X25519 public key (u-coordinate) of a 32-byte secret scalar.
Result<Key32> X25519Public(const Key32& secret);
// X25519(secret, peer). Fails for a low-order peer point (all-zero result).
Result<Key32> X25519Shared(const Key32& secret, const Key32& peer);

// HKDF-SHA256 expanded to out.size() bytes.
Result<void> Hkdf(Bytes ikm, Bytes salt, std::string_view info, MutableBytes out);
Result<Key32> HmacSha256(Bytes key, Bytes data);

// One ChaCha20-Poly1305 key with a reusable cipher context: each call only
// resets the nonce, so sealing many chunks allocates nothing. Input and output
// may be the same buffer (in-place) or disjoint.
class Aead {
 public:
  explicit Aead(const Key32& key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  bool ok() const { return ok_; }
  // Encrypts len bytes of in into out and writes the 16-byte tag to tag.
  bool Seal(const std::uint8_t* nonce, const std::uint8_t* in, std::uint8_t* out, std::size_t len,
            std::uint8_t* tag);
  // Decrypts len bytes and checks the tag; false on any mismatch (out then
  // holds unauthenticated bytes that must not be used).
  bool Open(const std::uint8_t* nonce, const std::uint8_t* in, std::uint8_t* out, std::size_t len,
            const std::uint8_t* tag);

 private:
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  bool ok_ = false;
};

// Overwrites secret material so it does not linger in freed memory.
void Wipe(void* p, std::size_t n);

}  // namespace ostrel::age::detail
