/*
 * Converts X25519 keys between raw 32-byte arrays and their Bech32 texts. Parsing decodes the
 * text, then checks the prefix, then the length, and only then copies into a fixed-size array.
 * Generated and parsed secrets both pass through FromSecret, which derives the public half, so an
 * identity made here holds a matching pair. Temporary raw secrets are wiped on the way.
 */
#include "platform/age/age.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/age/bech32.h"
#include "platform/age/primitives.h"

namespace ostrel::age {
namespace {

constexpr std::string_view kRecipientHrp = "age";
// The upper-case letters make Bech32Encode write the whole text in upper case. The '1' after the
// last dash is the Bech32 separator, so it is not part of the prefix.
constexpr std::string_view kSecretHrp = "AGE-SECRET-KEY-";

}  // namespace

Result<X25519Recipient> X25519Recipient::Parse(std::string_view text) {
  // A secret key given where a recipient belongs must not end up in an error
  // text (and from there in a log).
  std::string prefix(text.substr(0, kSecretHrp.size()));
  // Comparing in upper case catches a secret key typed in lower or mixed case too, before any
  // input is quoted in an error.
  for (auto& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (prefix == kSecretHrp) return Fail("malformed recipient: this is a secret key, not a recipient");
  auto decoded = Bech32Decode(text);
  std::string quoted = "\"" + std::string(text.substr(0, 128)) + "\"";
  if (!decoded) return Fail("malformed recipient " + quoted + ": " + decoded.error().message());
  // Bech32Decode keeps the prefix in its written case, so an otherwise valid "AGE1..." text is
  // refused here.
  if (decoded->hrp != kRecipientHrp) {
    return Fail("malformed recipient " + quoted + ": unknown type \"" + decoded->hrp + "\"");
  }
  if (decoded->data.size() != 32) return Fail("malformed recipient " + quoted + ": invalid key length");
  std::array<std::uint8_t, 32> key{};
  std::copy(decoded->data.begin(), decoded->data.end(), key.begin());
  return X25519Recipient(key);
}

std::string X25519Recipient::String() const {
  // Encoding 32 bytes under a valid prefix cannot fail.
  return Bech32Encode(kRecipientHrp, key_).value_or(std::string());
}

// Copies of an identity own separate arrays, so each one wipes its own on destruction.
X25519Identity::~X25519Identity() { detail::Wipe(secret_.data(), secret_.size()); }

// The caller's array is zeroed on success and on failure, so it must not be used afterwards; the
// returned identity has its own copy.
Result<X25519Identity> X25519Identity::FromSecret(std::array<std::uint8_t, 32>& secret) {
  auto pub = detail::X25519Public(secret);
  if (!pub) {
    detail::Wipe(secret.data(), secret.size());
    return Fail(pub.error());
  }
  X25519Identity id(secret, X25519Recipient::FromPublicKey(*pub));
  detail::Wipe(secret.data(), secret.size());
  return id;
}

Result<X25519Identity> X25519Identity::Generate() {
  std::array<std::uint8_t, 32> secret{};
  if (auto r = detail::RandomBytes(secret); !r) return Fail(r.error());
  return FromSecret(secret);
}

Result<X25519Identity> X25519Identity::Parse(std::string_view text) {
  auto decoded = Bech32Decode(text);
  if (!decoded) return Fail("malformed secret key: " + decoded.error().message());
  // Declared after decoded, so it is destroyed first, while the vector still exists. It wipes the
  // decoded key on each return below.
  struct WipeData {
    std::vector<std::uint8_t>& d;
    ~WipeData() { detail::Wipe(d.data(), d.size()); }
  } wipe{decoded->data};
  if (decoded->hrp != kSecretHrp) {
    // The type is safe to show: it is the text before the key material.
    return Fail("malformed secret key: unknown type \"" + decoded->hrp.substr(0, 64) + "\"");
  }
  if (decoded->data.size() != 32) return Fail("malformed secret key: invalid key length");
  std::array<std::uint8_t, 32> secret{};
  std::copy(decoded->data.begin(), decoded->data.end(), secret.begin());
  return FromSecret(secret);
}

std::string X25519Identity::String() const {
  return Bech32Encode(kSecretHrp, secret_).value_or(std::string());
}

}  // namespace ostrel::age
