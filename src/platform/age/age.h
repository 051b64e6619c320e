// age v1 encryption (age-encryption.org/v1) with X25519 recipients: key texts,
// a streaming encryptor (a Writer) and a streaming decryptor (a Reader).
//
// Files are binary (never armored). The payload is the STREAM construction:
// ChaCha20-Poly1305 over 64 KiB chunks with a big-endian chunk counter and a
// last-chunk flag in the nonce, so truncation, reordering and trailing bytes
// are all detected. Each stream stage keeps one working buffer of at most
// about 1 MiB (less for short files) whatever the size of the stream, and
// allocates nothing per chunk.
//
// Error texts are meant for people: they name what is wrong with the file
// ("no identity matched any of the recipients", "bad header MAC", "the
// encrypted payload is truncated", ...) and never contain key material.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/stream.h"

namespace ostrel::age {

inline constexpr std::size_t kChunkSize = 64 * 1024;

// The public half: "age1" + Bech32 of the 32-byte X25519 public key.
class X25519Recipient {
 public:
  // Accepts only the lower-case "age1..." form with a valid checksum.
  static Result<X25519Recipient> Parse(std::string_view text);
  static X25519Recipient FromPublicKey(const std::array<std::uint8_t, 32>& key) { return X25519Recipient(key); }

  std::string String() const;
  const std::array<std::uint8_t, 32>& PublicKey() const { return key_; }

 private:
  explicit X25519Recipient(const std::array<std::uint8_t, 32>& key) : key_(key) {}
  std::array<std::uint8_t, 32> key_{};
};

// The secret half: "AGE-SECRET-KEY-1" + upper-case Bech32 of the 32-byte
// scalar. The secret is wiped when the object goes away.
class X25519Identity {
 public:
  static Result<X25519Identity> Generate();
  // Accepts only the upper-case "AGE-SECRET-KEY-1..." form with a valid
  // checksum. The error text never repeats the input.
  static Result<X25519Identity> Parse(std::string_view text);

  X25519Identity(const X25519Identity& other) = default;
  X25519Identity& operator=(const X25519Identity& other) = default;
  ~X25519Identity();

  // The secret-key text. Handle with care: it is the private key.
  std::string String() const;
  const X25519Recipient& Recipient() const { return recipient_; }
  const std::array<std::uint8_t, 32>& SecretKey() const { return secret_; }

 private:
  // The identity of `secret`, which is wiped in every case.
  static Result<X25519Identity> FromSecret(std::array<std::uint8_t, 32>& secret);
  X25519Identity(const std::array<std::uint8_t, 32>& secret, const X25519Recipient& recipient)
      : secret_(secret), recipient_(recipient) {}
  std::array<std::uint8_t, 32> secret_{};
  X25519Recipient recipient_;
};

// Starts an age file to the recipients (one X25519 stanza each, in order) and
// writes its header to destination at once. Write encrypts as data arrives;
// Close seals the final chunk and writes everything still held, but does not
// close destination, which stays the caller's. A writer dropped without Close
// leaves a file that every reader rejects as truncated.
// Fails with no recipients.
Result<std::unique_ptr<Writer>> NewEncryptor(Writer& destination, std::span<const X25519Recipient> recipients);

// Reads and checks the header from source (stanza matching, header MAC,
// payload nonce) before returning, so a file for another key or with a damaged
// header fails here. The payload is decrypted and authenticated chunk by chunk
// as it is read: a chunk that fails to authenticate is an error, never data,
// and truncation and trailing bytes are errors instead of an end of stream.
// Errors carry a kind: "age_not_age", "age_bad_header",
// "age_no_identity_match", "age_bad_mac", "age_truncated",
// "age_damaged_payload", "age_trailing_data".
// identity is used only during this call; source must outlive the reader.
Result<std::unique_ptr<Reader>> NewDecryptor(Reader& source, const X25519Identity& identity);

}  // namespace ostrel::age
