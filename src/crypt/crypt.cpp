/*
 * Keys arrive as text, are parsed first, and only then is an age stage put around the caller's
 * stream. EncryptStreamToRecipient drives the writer from NewEncryptWriter to its end, while
 * decryption is left to whoever reads the returned reader.
 */
#include "crypt/crypt.h"

namespace ostrel::crypt {

Result<std::vector<age::X25519Recipient>> ParseRecipients(const std::vector<std::string>& recipients) {
  if (recipients.empty()) return Fail("no age recipient provided");
  std::vector<age::X25519Recipient> parsed;
  parsed.reserve(recipients.size());
  for (const auto& text : recipients) {
    auto r = age::X25519Recipient::Parse(text);
    if (!r) return Fail(r.error());
    parsed.push_back(*r);
  }
  return parsed;
}

Result<std::unique_ptr<Writer>> NewEncryptWriter(Writer& destination, const std::vector<std::string>& recipients) {
  // Parsing comes before NewEncryptor because that call writes the header; a bad key thus leaves
  // destination untouched.
  auto parsed = ParseRecipients(recipients);
  if (!parsed) return Fail(parsed.error());
  return age::NewEncryptor(destination, *parsed);
}

Result<void> EncryptStreamToRecipient(Reader& source, Writer& destination, const std::vector<std::string>& recipients) {
  auto enc = NewEncryptWriter(destination, recipients);
  if (!enc) return Fail(enc.error());
  if (auto copied = Copy(source, **enc); !copied) return Fail(copied.error());
  // Close writes the final chunk, so its result decides whether the encryption succeeded.
  return (*enc)->Close();
}

Result<std::unique_ptr<Reader>> NewDecryptReader(Reader& source, const std::string& identity_text) {
  auto id = age::X25519Identity::Parse(identity_text);
  if (!id) return Fail(id.error());
  return NewDecryptReader(source, *id);
}

Result<std::unique_ptr<Reader>> NewDecryptReader(Reader& source, const age::X25519Identity& identity) {
  return age::NewDecryptor(source, identity);
}

}  // namespace ostrel::crypt
