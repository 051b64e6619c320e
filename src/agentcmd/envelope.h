// Credential envelopes: database credentials sealed to an age X25519
// recipient, as the dashboard stores them and hands them back in orders.
//
//   {"version":1,"algorithm":"age-x25519","key_id":"agent-key-v1",
//    "ciphertext":"<standard base64 of a binary age file>"}
//
// The age file encrypts {"username":...,"password":...} to the agent's own
// communication key. Opening reads only "ciphertext". Every plaintext buffer is wiped after use, and no error text
// or log line carries a credential.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/age/age.h"
#include "platform/base/error.h"
#include "platform/log/log.h"

namespace ostrel::agentcmd {

// A user name and password opened from an envelope; wiped when destroyed.
struct DatabaseCredentials {
  std::string Username;
  std::string Password;

  DatabaseCredentials() = default;
  DatabaseCredentials(const DatabaseCredentials&) = default;
  DatabaseCredentials(DatabaseCredentials&&) = default;
  DatabaseCredentials& operator=(const DatabaseCredentials&) = default;
  DatabaseCredentials& operator=(DatabaseCredentials&&) = default;
  ~DatabaseCredentials();
};

// Seals the credentials to one recipient ("age1..."). An unparsable
// recipient fails with the age parse error.
Result<nlohmann::json> encryptCredentialsTo(const std::string& username, const std::string& password,
                                            const std::string& recipient);

// Opens an envelope with one identity. A missing or non-text "ciphertext"
// reads as empty (and fails as a file that is not age); a wrong key, a
// damaged header or payload, or a plaintext that is not a credentials object
// fails.
Result<DatabaseCredentials> decryptCredentialEnvelopeWith(const nlohmann::json& envelope,
                                                          const age::X25519Identity& identity);

// The agent's own envelopes, with the communication key of identity_dir read
// afresh on every call (so a committed rotation takes effect at once). The
// recipient is derived from the private key, never read from
// "comm_public.key". Key store errors are returned unchanged.
//
// Sealing uses the live key only. Opening tries the live key, then a new key
// an unanswered rotation keeps staged (an envelope that opens only with it
// commits it, since the dashboard holds it; the key it replaces joins the
// earlier ones; the commit, or its failure, is logged on `logger` when one
// is given), then the earlier keys such commits kept (identity.h), so an
// envelope the dashboard sealed to either key of a rotation whose
// confirmation was lost keeps opening.
Result<nlohmann::json> encryptCredentials(const std::string& identity_dir, const std::string& username,
                                          const std::string& password);
Result<DatabaseCredentials> decryptCredentialEnvelope(const std::string& identity_dir,
                                                      const nlohmann::json& envelope,
                                                      const log::Logger* logger = nullptr);

// Opens the first envelope of the list that works, in order, logging each
// failure as a warning. When all fail: "could not decrypt the stored database
// credentials: " followed by the last error.
Result<DatabaseCredentials> firstDecryptableCredentials(const std::string& identity_dir,
                                                        const std::vector<nlohmann::json>& envelopes,
                                                        const log::Logger& logger);

}  // namespace ostrel::agentcmd
