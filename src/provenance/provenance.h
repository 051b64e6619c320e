// Binary provenance: is the running executable one that an administrator
// installed (the install pin, written by root) or that the dashboard announced
// in a signed update order (the update record, checked against a root-owned
// copy of the dashboard's key)? Missing files are normal states, never errors.
// Every function is stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/base/host_layout.h"

namespace ostrel::provenance {

inline constexpr const char* kPinPath = host::kProvenancePinFile;
inline constexpr const char* kKeyPath = host::kProvenanceKeyFile;
inline constexpr const char* kRecordPath = host::kProvenanceRecordFile;
inline constexpr const char* kUpdateEvent = "agent_update_available";
inline constexpr const char* kSourcePin = "install-pin";
inline constexpr const char* kSourceRecord = "update-record";

// A signed update order as the agent kept it after applying it.
struct Record {
  std::string Event;
  std::string CommandID;
  std::int64_t Timestamp = 0;
  std::string Nonce;
  nlohmann::json Payload = nlohmann::json::object();
  std::string Signature;  // standard base64
};

struct Outcome {
  bool managed = false;  // a pin or a record claims to vouch for an executable
  bool ok = false;       // and one of them vouches for this one
  std::string source;    // "install-pin" or "update-record" when ok
};

// SHA-256 of the whole file as 64 lower-case hex digits.
Result<std::string> HashFile(const std::string& path);
// HashFile of the running executable.
Result<std::string> SelfHash();
// The pin trimmed and lower-cased; "" when the file does not exist.
Result<std::string> ReadPin(const std::string& path);
// The record as its file holds it (two-space indented JSON, keys in order).
std::string RecordText(const Record& record);
// Writes the record (two-space indented JSON), replacing an existing file
// atomically; mode 0640.
Result<void> WriteRecord(const std::string& path, const std::string& event, const std::string& command_id,
                         std::int64_t timestamp, const std::string& nonce, const nlohmann::json& payload,
                         const std::string& signature);
// found false without error when the file does not exist; found false with
// the error when it cannot be read or parsed.
struct ReadResult {
  Record record;
  bool found = false;
};
Result<ReadResult> ReadRecord(const std::string& path);
// The 32-byte Ed25519 key from a base64 file.
Result<std::vector<std::uint8_t>> LoadPublicKey(const std::string& path);
// Whether the record is a valid signed `expected_event` order naming `digest`.
Outcome VerifyRecord(const std::vector<std::uint8_t>& key, const std::string& expected_event,
                     const std::string& digest, const Record& record);
// The pin first, then the record; only an unreadable pin is an error.
Result<Outcome> Verify(const std::string& pin_path, const std::string& record_path, const std::string& key_path,
                       const std::string& digest);

}  // namespace ostrel::provenance
