#include "agentcmd/envelope.h"

#include <openssl/crypto.h>

#include "crypt/crypt.h"
#include "i18n/i18n.h"
#include "platform/base/base64.h"
#include "identity/identity.h"

namespace ostrel::agentcmd {
namespace {

// Memory stream stages for the small, whole-buffer age files of envelopes.
class BufferWriter : public Writer {
 public:
  Result<void> Write(Bytes data) override {
    out.insert(out.end(), data.begin(), data.end());
    return {};
  }
  Result<void> Close() override { return {}; }
  std::vector<std::uint8_t> out;
};

class BufferReader : public Reader {
 public:
  explicit BufferReader(const std::vector<std::uint8_t>& data) : data_(data) {}
  Result<std::size_t> Read(MutableBytes buf) override {
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  const std::vector<std::uint8_t>& data_;
  std::size_t pos_ = 0;
};

void Wipe(std::vector<std::uint8_t>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
}

// The whole capacity: a short string keeps its characters in an inline
// buffer that a move or a clear does not overwrite.
void Wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.capacity()); }

// Wipes the text members of a parsed plaintext before it is freed.
void WipeJson(nlohmann::json& j) {
  if (j.is_string()) {
    Wipe(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (auto& v : j) WipeJson(v);
  }
}

Result<DatabaseCredentials> ParseCredentials(std::vector<std::uint8_t>& plain) {
  auto doc = nlohmann::json::parse(plain.begin(), plain.end(), nullptr, false);
  Result<DatabaseCredentials> result = Fail("credential envelope: the decrypted content is not valid JSON");
  if (doc.is_object()) {
    DatabaseCredentials creds;
    bool ok = true;
    for (auto [name, field] : {std::pair{"username", &creds.Username}, std::pair{"password", &creds.Password}}) {
      auto it = doc.find(name);
      if (it == doc.end() || it->is_null()) continue;
      if (!it->is_string()) {
        ok = false;
        result = Fail(std::string("credential envelope: the member \"") + name + "\" is not text");
        break;
      }
      *field = it->get_ref<const std::string&>();
    }
    if (ok) result = std::move(creds);
  } else if (!doc.is_discarded()) {
    result = Fail("credential envelope: the decrypted content is not a JSON object");
  }
  WipeJson(doc);
  return result;
}

}  // namespace

DatabaseCredentials::~DatabaseCredentials() {
  Wipe(Username);
  Wipe(Password);
}

namespace {

Result<nlohmann::json> sealTo(const std::string& username, const std::string& password,
                              const std::vector<std::string>& recipients) {
  BufferWriter sealed;
  auto enc = crypt::NewEncryptWriter(sealed, recipients);
  if (!enc) return Fail(enc.error());

  nlohmann::ordered_json plain_doc;
  plain_doc["username"] = username;
  plain_doc["password"] = password;
  // Invalid UTF-8 is replaced rather than thrown on.
  std::string plain = plain_doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Wipe(plain_doc["username"].get_ref<std::string&>());
  Wipe(plain_doc["password"].get_ref<std::string&>());
  auto written = (*enc)->Write(Bytes(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  Wipe(plain);
  if (!written) return Fail(written.error());
  if (auto r = (*enc)->Close(); !r) return Fail(r.error());

  nlohmann::json envelope = nlohmann::json::object();
  envelope["version"] = 1;
  envelope["algorithm"] = "age-x25519";
  envelope["key_id"] = "agent-key-v1";
  envelope["ciphertext"] = EncodeBase64(sealed.out);
  return envelope;
}

}  // namespace

Result<nlohmann::json> encryptCredentialsTo(const std::string& username, const std::string& password,
                                            const std::string& recipient) {
  return sealTo(username, password, {recipient});
}

Result<DatabaseCredentials> decryptCredentialEnvelopeWith(const nlohmann::json& envelope,
                                                          const age::X25519Identity& identity) {
  std::string text;
  if (envelope.is_object()) {
    auto it = envelope.find("ciphertext");
    if (it != envelope.end() && it->is_string()) text = it->get<std::string>();
  }
  auto sealed = DecodeBase64(text);
  if (!sealed) return Fail(sealed.error());

  BufferReader source(*sealed);
  auto dec = crypt::NewDecryptReader(source, identity);
  if (!dec) return Fail(dec.error());

  // The plaintext is shorter than the file, so this buffer never reallocates
  // and leaves no unwiped copy behind.
  std::vector<std::uint8_t> plain;
  plain.reserve(sealed->size());
  std::uint8_t buf[4096];
  for (;;) {
    auto n = (*dec)->Read(MutableBytes(buf, sizeof buf));
    if (!n) {
      OPENSSL_cleanse(buf, sizeof buf);
      Wipe(plain);
      return Fail(n.error());
    }
    if (*n == 0) break;
    plain.insert(plain.end(), buf, buf + *n);
  }
  OPENSSL_cleanse(buf, sizeof buf);
  auto creds = ParseCredentials(plain);
  Wipe(plain);
  return creds;
}

Result<nlohmann::json> encryptCredentials(const std::string& identity_dir, const std::string& username,
                                          const std::string& password) {
  auto id = identity::LoadCommIdentity(identity_dir);
  if (!id) return Fail(id.error());
  // The live key only: a staged key the dashboard never took is discarded,
  // and once a staged key is committed the live one is kept for opening.
  return sealTo(username, password, {id->Recipient().String()});
}

Result<DatabaseCredentials> decryptCredentialEnvelope(const std::string& identity_dir,
                                                      const nlohmann::json& envelope, const log::Logger* logger) {
  auto id = identity::LoadCommIdentity(identity_dir);
  if (!id) return Fail(id.error());
  auto creds = decryptCredentialEnvelopeWith(envelope, *id);
  if (creds) return creds;
  // A rotation left its new key staged without an answer: an envelope that
  // opens only with it shows the dashboard holds it, so it becomes the live
  // key (unless a rotation has replaced or settled it meanwhile). The key it
  // replaces is kept: the dashboard may still hold envelopes sealed to it.
  if (auto kept = identity::LoadStagedCommIdentity(identity_dir); kept && *kept) {
    if (auto with_kept = decryptCredentialEnvelopeWith(envelope, **kept)) {
      auto committed = identity::CommitStagedCommKey(identity_dir, **kept, identity::EarlierCommKeys::kKeep);
      if (logger && !committed) {
        logger->Warn(i18n::T("agentcmd.log_rotation_commit_failed"), {{"error", committed.error()}});
      } else if (logger && *committed) {
        logger->Info(i18n::T("agentcmd.log_kept_comm_key_committed"));
      }
      return with_kept;
    }
  }
  // Keys replaced by such a commit still open what the dashboard sealed to
  // them before it stored the re-sealed set.
  if (auto earlier = identity::LoadPreviousCommIdentities(identity_dir)) {
    for (const auto& key : *earlier) {
      if (auto with_earlier = decryptCredentialEnvelopeWith(envelope, key)) return with_earlier;
    }
  }
  return creds;
}

Result<DatabaseCredentials> firstDecryptableCredentials(const std::string& identity_dir,
                                                        const std::vector<nlohmann::json>& envelopes,
                                                        const log::Logger& logger) {
  Error last;
  for (const auto& envelope : envelopes) {
    auto creds = decryptCredentialEnvelope(identity_dir, envelope, &logger);
    if (creds) return creds;
    logger.Warn(i18n::T("agentcmd.log_credential_decryption_failed"),
                {{"error_code", "DECRYPTION_FAILED"}, {"error", creds.error()}});
    last = creds.error();
  }
  std::string text = i18n::T("agentcmd.err_credential_decryption_failed");
  if (!envelopes.empty()) text += ": " + last.message();
  return Fail(Error(std::move(text), last.kind(), last.sys_errno()));
}

}  // namespace ostrel::agentcmd
