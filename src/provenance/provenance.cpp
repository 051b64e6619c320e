/*
 * Decides whether an executable's digest is vouched for, and reads and writes the files behind
 * that decision. Verify drives it: the pin is tried first, and only when it does not match are
 * ReadRecord, LoadPublicKey and VerifyRecord used. HashFile strips the algorithm prefix because a
 * pin is compared as bare hex. Nothing is cached, so each call sees the files as they stand.
 */
#include "provenance/provenance.h"

#include <algorithm>
#include <cctype>

#include "platform/base/base64.h"
#include "platform/base/fs.h"
#include "platform/base/stages.h"
#include "platform/base/strings.h"
#include "signing/signing.h"

namespace ostrel::provenance {

namespace {

constexpr std::size_t kMaxFile = 1 << 20;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

Result<std::string> HashFile(const std::string& path) {
  // The qualified name is needed: plain HashFile would call this function again without end.
  // "sha256:ab12" becomes "ab12"; text without the prefix passes unchanged.
  auto digest = ostrel::HashFile(path);
  if (!digest) return Fail(digest.error());
  std::string_view text = *digest;
  constexpr std::string_view kPrefix = "sha256:";
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return std::string(text);
}

Result<std::string> SelfHash() { return HashFile("/proc/self/exe"); }

Result<std::string> ReadPin(const std::string& path) {
  auto data = fs::ReadFile(path, kMaxFile);
  if (!data) {
    if (data.error().sys_errno() == ENOENT) return std::string();
    return Fail(data.error());
  }
  return Lower(Trim(*data));
}

std::string RecordText(const Record& r) {
  // ordered_json keeps insertion order; plain json would sort the keys and put command_id first.
  nlohmann::ordered_json j;
  j["event"] = r.Event;
  j["command_id"] = r.CommandID;
  j["timestamp"] = r.Timestamp;
  j["nonce"] = r.Nonce;
  j["payload"] = r.Payload;
  j["signature"] = r.Signature;
  return j.dump(2);
}

Result<void> WriteRecord(const std::string& path, const std::string& event, const std::string& command_id,
                         std::int64_t timestamp, const std::string& nonce, const nlohmann::json& payload,
                         const std::string& signature) {
  return fs::WriteFileAtomic(path, RecordText({event, command_id, timestamp, nonce, payload, signature}), 0640);
}

Result<ReadResult> ReadRecord(const std::string& path) {
  auto data = fs::ReadFile(path, kMaxFile);
  if (!data) {
    if (data.error().sys_errno() == ENOENT) return ReadResult{};
    return Fail(data.error());
  }
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("provenance record: invalid JSON");
  Record r;
  auto str = [&](const char* key, std::string& out) {
    // A missing or mistyped field keeps its default instead of failing the read; VerifyRecord
    // judges the result.
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  str("event", r.Event);
  str("command_id", r.CommandID);
  str("nonce", r.Nonce);
  str("signature", r.Signature);
  if (auto it = j.find("timestamp"); it != j.end()) {
    if (auto ts = signing::TruncatedInteger(*it)) r.Timestamp = *ts;
  }
  if (auto it = j.find("payload"); it != j.end()) r.Payload = *it;
  return ReadResult{std::move(r), true};
}

Result<std::vector<std::uint8_t>> LoadPublicKey(const std::string& path) {
  auto data = fs::ReadFile(path, kMaxFile);
  if (!data) return Fail(data.error());
  auto key = DecodeBase64(Trim(*data));
  if (!key) return Fail(key.error());
  if (key->size() != 32) return Fail("invalid ed25519 public key size");
  return *key;
}

Outcome VerifyRecord(const std::vector<std::uint8_t>& key, const std::string& expected_event,
                     const std::string& digest, const Record& record) {
  // Starts as managed but not ok, so each early return below means a record exists but does not
  // vouch.
  Outcome out{true, false, kSourceRecord};
  // A validly signed order of another kind must not vouch for an executable.
  if (record.Event != expected_event) return out;
  auto sig = DecodeBase64(record.Signature);
  if (!sig) return out;
  if (!signing::Verify(key, record.Event, record.CommandID, record.Timestamp, record.Nonce, record.Payload, *sig)) {
    return out;
  }
  if (!record.Payload.is_object()) return out;
  auto it = record.Payload.find("sha256");
  if (it == record.Payload.end() || !it->is_string()) return out;
  const std::string named = it->get<std::string>();
  out.ok = !named.empty() && Lower(named) == Lower(digest);
  return out;
}

Result<Outcome> Verify(const std::string& pin_path, const std::string& record_path, const std::string& key_path,
                       const std::string& digest) {
  auto pin = ReadPin(pin_path);
  if (!pin) return Fail(pin.error());
  // A missing pin reads as "", so the empty check keeps an empty digest from matching it.
  if (!pin->empty() && *pin == Lower(digest)) return Outcome{true, true, kSourcePin};
  bool found = false;
  if (auto rec = ReadRecord(record_path); rec && rec->found) {
    // Set before the key is loaded: a record whose key cannot be read still makes the result
    // managed, with ok false.
    found = true;
    if (auto key = LoadPublicKey(key_path); key) {
      Outcome v = VerifyRecord(*key, kUpdateEvent, digest, rec->record);
      // A failed check is not returned as it is, because its source already says "update-record";
      // the result below leaves the source empty.
      if (v.ok) return v;
    }
  }
  if (!pin->empty() || found) return Outcome{true, false, ""};
  return Outcome{};
}

}  // namespace ostrel::provenance
