/*
 * Checks how database credentials are sealed into a JSON envelope around a base64 age file and
 * opened again with the agent's communication key. Most tests create an Agent, which puts a fresh
 * key into a temporary folder, then seal with one function and open with another. Some pass
 * through the `/usr/bin/age` program, so that tool must be installed where the tests run. Failure
 * cases compare exact error texts or kinds and also check that no secret shows up in an error or a
 * log line.
 */
#include "agentcmd/envelope.h"

#include <gtest/gtest.h>

#include <mutex>

#include "crypt/crypt.h"
#include "platform/base/base64.h"
#include "identity/identity.h"
#include "platform/age/format.h"
#include "platform/age/testutil.h"

namespace ostrel::agentcmd {
namespace {

using namespace testutil;

// Keeps a copy of every line, since the view passed in need not outlive the call.
class CaptureSink : public log::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The order of the members matters: the folder must exist before the key is generated in it.
// `comm` is the key as first generated and does not follow a later rotation in the folder.
struct Agent {
  TempDir tmp;
  std::string dir = tmp.path().string();
  age::X25519Identity comm = *identity::GenerateCommKey(dir);
};

// An age file with arbitrary plaintext, wrapped as an envelope.
nlohmann::json Seal(const std::string& plain, const std::string& recipient) {
  // The result has only `ciphertext`, without version, algorithm or key id, which is enough for
  // decryption. That allows plaintexts the real encryption functions would never write.
  MemoryWriter out;
  MemoryReader in(std::vector<std::uint8_t>(plain.begin(), plain.end()));
  EXPECT_TRUE(crypt::EncryptStreamToRecipient(in, out, {recipient}));
  return {{"ciphertext", EncodeBase64(out.out)}};
}

// The values cover empty text, characters JSON must escape, and non-ASCII text. The password of
// 100000 bytes exceeds age's 64 KiB chunk, so its payload spans two chunks.
TEST(Envelope, RoundTripsAnyCredentials) {
  Agent agent;
  struct Case {
    std::string user, pass;
  } cases[] = {{"postgres", "s3cr3t"},
               {"", ""},
               {"o'brien \"quoted\"", "back\\slash\n\ttab"},
               {"utilisateur-é", "mot de passe ✓ 密码"},
               {"u", std::string(100000, 'p')}};
  for (const auto& c : cases) {
    auto env = encryptCredentials(agent.dir, c.user, c.pass);
    ASSERT_TRUE(env) << env.error().message();
    auto creds = decryptCredentialEnvelope(agent.dir, *env);
    ASSERT_TRUE(creds) << creds.error().message();
    EXPECT_EQ(creds->Username, c.user);
    EXPECT_EQ(creds->Password, c.pass);
  }
}

TEST(Envelope, FormatIsWhatPeersRead) {
  Agent agent;
  auto env = encryptCredentialsTo("admin", "pa\"ss", agent.comm.Recipient().String());
  ASSERT_TRUE(env);
  // Exactly four members: the three checked next and the ciphertext.
  ASSERT_EQ(env->size(), 4u);
  EXPECT_EQ((*env)["version"], 1);
  EXPECT_TRUE((*env)["version"].is_number());
  EXPECT_EQ((*env)["algorithm"], "age-x25519");
  EXPECT_EQ((*env)["key_id"], "agent-key-v1");
  auto file = DecodeBase64((*env)["ciphertext"].get<std::string>());
  ASSERT_TRUE(file);
  // The expected start is 32 bytes long, 22 for the version line with its newline and 10 for the
  // stanza opening, so the first 40 bytes are enough.
  std::string head(file->begin(), file->begin() + 40);
  EXPECT_TRUE(head.starts_with("age-encryption.org/v1\n-> X25519 "));
  auto header = age::ParseHeader(*file);
  ASSERT_EQ(header.status, age::ParseStatus::kComplete);
  EXPECT_EQ(header.header.stanzas.size(), 1u);

  // The reference tool opens it with the key store's comm.key and finds the JSON.
  WriteFile(agent.tmp / "env.age", *file);
  auto r = RunProgram({"/usr/bin/age", "-d", "-i", identity::CommPrivateKeyPath(agent.dir), "-o",
                       agent.tmp / "plain", agent.tmp / "env.age"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compared as text, which fixes the compact form, username before password, and the escaped
  // quote.
  EXPECT_EQ(ReadText(agent.tmp / "plain"), R"({"username":"admin","password":"pa\"ss"})");
}

TEST(Envelope, OpensWhatAgeSealed) {
  Agent agent;
  WriteFile(agent.tmp / "creds.json", std::string(R"({"password":"p","username":"u","extra":[1,2]})"));
  auto r = RunProgram({"/usr/bin/age", "-r", agent.comm.Recipient().String(), "-o", agent.tmp / "c.age",
                       agent.tmp / "creds.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Version, algorithm and key id are deliberately not what encryption writes: opening depends on
  // the ciphertext alone. The sealed JSON also has its members in another order and one extra,
  // which is ignored.
  nlohmann::json env = {{"version", 2}, {"algorithm", "rot13"}, {"key_id", "other"},
                        {"ciphertext", EncodeBase64(ReadFile(agent.tmp / "c.age"))}};
  auto creds = decryptCredentialEnvelopeWith(env, agent.comm);
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_EQ(creds->Username, "u");
  EXPECT_EQ(creds->Password, "p");
}

TEST(Envelope, FailuresCarryNoCredentials) {
  Agent agent;
  auto stranger = *age::X25519Identity::Generate();
  auto foreign = *encryptCredentialsTo("u", "hunter2", stranger.Recipient().String());
  auto good = *encryptCredentialsTo("u", "hunter2", agent.comm.Recipient().String());
  auto altered = good;
  {
    auto bytes = *DecodeBase64(good["ciphertext"].get<std::string>());
    // The file ends with the authentication tag of its last chunk, so flipping one bit there
    // leaves the header intact and fails only when the payload is read.
    bytes.back() ^= 1;
    altered["ciphertext"] = EncodeBase64(bytes);
  }
  nlohmann::json no_ciphertext = {{"version", 1}};
  nlohmann::json numeric = {{"ciphertext", 5}};
  nlohmann::json not_base64 = {{"ciphertext", "%%%"}};
  std::string rec = agent.comm.Recipient().String();
  struct Case {
    const char* name;
    nlohmann::json envelope;
    std::string want;  // error text start, or kind when it starts with "age_"
  } cases[] = {
      {"sealed to someone else", foreign, "no identity matched any of the recipients"},
      {"no ciphertext", no_ciphertext, "age_not_age"},
      {"numeric ciphertext", numeric, "age_not_age"},
      {"not base64", not_base64, "illegal base64 data"},
      {"last byte changed", altered, "age_damaged_payload"},
      {"not JSON", Seal("hunter2 is not json", rec), "credential envelope: the decrypted content is not valid JSON"},
      {"array", Seal(R"(["hunter2"])", rec), "credential envelope: the decrypted content is not a JSON object"},
      {"password not text", Seal(R"({"username":"hunter2","password":7})", rec),
       "credential envelope: the member \"password\" is not text"},
  };
  for (const auto& c : cases) {
    auto r = decryptCredentialEnvelopeWith(c.envelope, agent.comm);
    ASSERT_FALSE(r) << c.name;
    if (c.want.starts_with("age_")) {
      EXPECT_EQ(r.error().kind(), c.want) << c.name << ": " << r.error().message();
    } else {
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
    }
    // Wherever the plaintext can be decrypted it contains this word, so an error that quoted the
    // content it could not parse would be caught.
    EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos) << c.name;
  }
  // A damaged payload is found while reading, after the header checked out.
  EXPECT_NE(decryptCredentialEnvelopeWith(altered, agent.comm).error().kind(), "age_bad_mac");

  // Null and missing members read as empty.
  auto partial = decryptCredentialEnvelopeWith(Seal(R"({"username":null})", rec), agent.comm);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Username, "");
  EXPECT_EQ(partial->Password, "");

  // A malformed recipient must fail with an error that leaves out the password it was given.
  auto bad_recipient = encryptCredentialsTo("u", "hunter2", "age1bogus");
  ASSERT_FALSE(bad_recipient);
  EXPECT_TRUE(bad_recipient.error().message().starts_with("malformed recipient")) << bad_recipient.error().message();
  EXPECT_EQ(bad_recipient.error().message().find("hunter2"), std::string::npos);
}

TEST(Envelope, UsesTheCurrentCommKey) {
  Agent agent;
  // The recipient comes from the private key, not from comm_public.key.
  WriteFile(identity::CommPublicKeyPath(agent.dir), age::X25519Identity::Generate()->Recipient().String());
  auto before = *encryptCredentials(agent.dir, "u", "p1");
  EXPECT_TRUE(decryptCredentialEnvelopeWith(before, agent.comm));

  auto rot = identity::BeginCommKeyRotation(agent.dir);
  ASSERT_TRUE(rot);
  auto resealed = *encryptCredentialsTo("u", "p1", rot->next.Recipient().String());
  // A begun rotation leaves the current key in force, so stored envelopes can be resealed for the
  // next key first. After the commit the old envelope no longer opens and only the resealed one
  // does.
  EXPECT_TRUE(decryptCredentialEnvelope(agent.dir, before)) << "the old key works until the commit";
  ASSERT_TRUE(identity::CommitCommKeyRotation(agent.dir));
  EXPECT_FALSE(decryptCredentialEnvelope(agent.dir, before));
  EXPECT_EQ(decryptCredentialEnvelope(agent.dir, resealed)->Password, "p1");

  // Without comm.key both directions fail with the key store's error.
  std::filesystem::remove(identity::CommPrivateKeyPath(agent.dir));
  EXPECT_EQ(encryptCredentials(agent.dir, "u", "p").error().sys_errno(), ENOENT);
  EXPECT_EQ(decryptCredentialEnvelope(agent.dir, resealed).error().sys_errno(), ENOENT);
}

TEST(Envelope, FirstDecryptableCredentials) {
  Agent agent;
  auto sink = std::make_shared<CaptureSink>();
  log::Logger logger(sink, log::Level::Debug);
  auto stranger = *age::X25519Identity::Generate();
  auto foreign1 = *encryptCredentialsTo("x", "secret-x", stranger.Recipient().String());
  auto foreign2 = *encryptCredentialsTo("y", "secret-y", stranger.Recipient().String());
  auto good = *encryptCredentials(agent.dir, "u", "secret-u");
  auto later = *encryptCredentials(agent.dir, "v", "secret-v");

  // Envelopes are tried in order and the first that opens wins: the foreign one costs a warning,
  // `good` gives user u, and `later` is not used although it would open too.
  auto creds = firstDecryptableCredentials(agent.dir, {foreign1, good, later}, logger);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->Username, "u");
  ASSERT_EQ(sink->lines.size(), 1u);
  auto line = nlohmann::json::parse(sink->lines[0]);
  EXPECT_EQ(line["level"], "WARN");
  EXPECT_EQ(line["msg"], "failed to decrypt the stored credential envelope");
  EXPECT_EQ(line["error_code"], "DECRYPTION_FAILED");
  EXPECT_EQ(line["error"], "no identity matched any of the recipients");

  sink->lines.clear();
  nlohmann::json empty = nlohmann::json::object();
  auto none = firstDecryptableCredentials(agent.dir, {foreign1, empty}, logger);
  ASSERT_FALSE(none);
  // When none opens, the error carries the last envelope's failure, here the empty object, whose
  // missing ciphertext reads as empty input. Each failed envelope still gets its own log line.
  EXPECT_EQ(none.error().message(),
            "could not decrypt the stored database credentials: not an age file (the input is empty)");
  EXPECT_EQ(sink->lines.size(), 2u);
  auto both_foreign = firstDecryptableCredentials(agent.dir, {foreign1, foreign2}, logger);
  EXPECT_EQ(both_foreign.error().message(),
            "could not decrypt the stored database credentials: no identity matched any of the recipients");
  // The sink was not cleared between the last two calls, so this covers the four lines of both.
  for (const auto& l : sink->lines) EXPECT_EQ(l.find("secret-"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::agentcmd
