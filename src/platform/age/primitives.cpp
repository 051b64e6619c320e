/*
 * Wraps OpenSSL calls so that failures come back as a Result or false and handles are freed on
 * every path. The key functions are stateless and build a fresh OpenSSL object per call. Aead is
 * the exception: its constructor sets cipher and key once in two contexts, one per direction, and
 * later calls change only the nonce. A constructor cannot return an error, so its outcome is kept
 * in ok_, which Seal and Open test first.
 */
#include "platform/age/primitives.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace ostrel::age::detail {
namespace {

// With these deleters the early returns below need no cleanup code of their own.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// Fetched once: an implicit fetch on every cipher init is a measurable cost
// when a context is re-initialised for each 64 KiB chunk.
const EVP_CIPHER* ChaCha() {
  // The static is initialised once even when threads race, and the cipher is kept until the
  // process ends. A failed fetch is remembered as null, which the Aead constructor checks.
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed.
void Wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

Result<void> RandomBytes(MutableBytes out) {
  // RAND_bytes takes an int length, so the size is checked before the cast. Results other than 1
  // are failures.
  if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Fail("age: the system random source failed");
  }
  return {};
}

Result<Key32> X25519Public(const Key32& secret) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  Key32 pub{};
  // On input the length is the room in pub, on output the bytes written; a result that is not 32
  // bytes is refused.
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return Fail("age: X25519 key computation failed");
  }
  return pub;
}

// Either side gets the same value from its own secret and the other's public key, which is how the
// encryptor and decryptor reach one wrap key.
Result<Key32> X25519Shared(const Key32& secret, const Key32& peer) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  PkeyPtr other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!key || !other) return Fail("age: X25519 key computation failed");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  Key32 shared{};
  std::size_t len = shared.size();
  // OpenSSL refuses a low-order peer (all-zero shared secret) in derive.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    return Fail("age: invalid X25519 point");
  }
  return shared;
}

// The chain stops at the first failing step, and its order matters: the context must be
// initialised before its digest, key, salt and info are set, and derivation comes last. The final
// length must match the size of out.
Result<void> Hkdf(Bytes ikm, Bytes salt, std::string_view info, MutableBytes out) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::size_t len = out.size();
  // An empty salt means a zero-filled HashLen salt in RFC 5869, which is what
  // OpenSSL does when no salt is set.
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) == 1 &&
            (salt.empty() ||
             EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) == 1) &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())) == 1 &&
            EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out.size();
  if (!ok) return Fail("age: HKDF failed");
  return {};
}

Result<Key32> HmacSha256(Bytes key, Bytes data) {
  Key32 mac{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(),
            &len) ||
      len != mac.size()) {
    return Fail("age: HMAC failed");
  }
  return mac;
}

Aead::Aead(const Key32& key) {
  enc_ = EVP_CIPHER_CTX_new();
  dec_ = EVP_CIPHER_CTX_new();
  if (!enc_ || !dec_ || !ChaCha()) return;
  // The nonce here is a placeholder that fills the init call; Seal and Open set the real one
  // before they process data.
  static const std::uint8_t zero[kNonceSize] = {};
  ok_ = EVP_EncryptInit_ex2(enc_, ChaCha(), key.data(), zero, nullptr) == 1 &&
        EVP_DecryptInit_ex2(dec_, ChaCha(), key.data(), zero, nullptr) == 1;
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

// Passing null for cipher and key keeps those already in the context. The context is changed by
// the call, so one Aead must not be used from two threads at once. A nonce must not be used for
// two different messages under one key.
bool Aead::Seal(const std::uint8_t* nonce, const std::uint8_t* in, std::uint8_t* out, std::size_t len,
                std::uint8_t* tag) {
  if (!ok() || len > INT_MAX) return false;
  int n = 0;
  if (EVP_EncryptInit_ex2(enc_, nullptr, nullptr, nonce, nullptr) != 1) return false;
  // With len 0 the update is skipped and the result is just a tag, as happens for the final chunk
  // of an empty stream.
  if (len > 0 && EVP_EncryptUpdate(enc_, out, &n, in, static_cast<int>(len)) != 1) return false;
  int fin = 0;
  if (EVP_EncryptFinal_ex(enc_, out + n, &fin) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
}

// Plaintext is written to out during the update, before the tag is compared in the final step, so
// the output means nothing until this returns true.
bool Aead::Open(const std::uint8_t* nonce, const std::uint8_t* in, std::uint8_t* out, std::size_t len,
                const std::uint8_t* tag) {
  if (!ok() || len > INT_MAX) return false;
  int n = 0;
  if (EVP_DecryptInit_ex2(dec_, nullptr, nullptr, nonce, nullptr) != 1) return false;
  // The control call takes a non-const pointer although it only reads the tag, hence the cast. The
  // tag must be set before the final step that compares it.
  if (EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<std::uint8_t*>(tag)) != 1) {
    return false;
  }
  if (len > 0 && EVP_DecryptUpdate(dec_, out, &n, in, static_cast<int>(len)) != 1) return false;
  int fin = 0;
  return EVP_DecryptFinal_ex(dec_, out + n, &fin) == 1;
}

}  // namespace ostrel::age::detail
