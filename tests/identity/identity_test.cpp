/*
 * Runs the key store against temporary directories and checks both the returned values and the
 * files left behind: their contents, sizes and permission bits. It covers the Ed25519 identity,
 * the age and communication key pairs, the agent and installation ids and the server's public key.
 * Rotations go through two phases: a begin call stages a new pair in ".new" files beside the live
 * ones, then a commit puts it in place or a discard removes it. OpenSSL and the age command line
 * tools serve as independent judges, so a mistake made alike in writing and reading still shows.
 * Tests that need files create their own TempDir and share nothing.
 */
#include "identity/identity.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>
#include <thread>

#include "platform/base/base64.h"
#include "platform/age/testutil.h"

namespace ostrel::identity {
namespace {

using namespace testutil;
namespace fs = std::filesystem;

// Keeps the permission bits, with setuid, setgid and sticky, and drops the file type, so results
// compare directly with values such as 0600. If stat fails the test is marked failed and the
// zeroed struct gives 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Reads two digits per byte: "4ccd" gives 0x4c, 0xcd. An odd last digit is dropped, since the loop
// needs a full pair.
std::vector<std::uint8_t> Hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// Checks a signature with OpenSSL alone, from the raw public key bytes, so that Sign() is not
// judged by the code under test.
bool Verify(const std::vector<std::uint8_t>& pub, Bytes msg, const std::array<std::uint8_t, 64>& sig) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL refuses a
  // separate digest for it. The result is stored first so that both objects are freed whatever the
  // outcome.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

TEST(Base64, StandardPaddedWithLineBreaksSkipped) {
  // The lengths cover every remainder modulo 3, and so zero, one and two padding characters. The
  // length doubles as the seed for the data.
  for (std::size_t n : {0, 1, 2, 3, 31, 32, 33}) {
    auto data = RandomData(n, static_cast<std::uint32_t>(n));
    auto text = EncodeBase64(data);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(*DecodeBase64(text), data);
    EXPECT_EQ(*DecodeBase64(text + "\r\n"), data);
  }
  // Four bytes are one full group, "foo" as "Zm9v", and one byte left over, "b" as "Yg==".
  EXPECT_EQ(EncodeBase64(Bytes(reinterpret_cast<const std::uint8_t*>("foob"), 4)), "Zm9vYg==");
  // Spaces are refused although line breaks are skipped. The other cases have short or misplaced
  // padding, data after the padding, or characters outside the alphabet.
  for (std::string bad : {"Zm9vYg== ", " Zm9v", "Zm9vYg=", "Zm9vY", "Zm=vYg==", "Zm9vYg==Zm9v", "Zm9v!A==", "%%%"}) {
    auto r = DecodeBase64(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("illegal base64 data at input byte ")) << r.error().message();
  }
}

TEST(Identity, GenerateWritesFilesAndLoadsBack) {
  TempDir tmp;
  // None of these directories exists yet. Generate() has to create the whole path, and the parents
  // it creates are as private as the last one.
  std::string dir = tmp / "a/b/keys";
  EXPECT_FALSE(Exists(dir));
  auto id = Generate(dir);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(Exists(dir));
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(tmp / "a"), 0700u);
  EXPECT_EQ(Mode(dir + "/private.key"), 0600u);
  EXPECT_EQ(Mode(dir + "/public.key"), 0644u);
  // The private file is 64 raw bytes: the 32-byte seed followed by the 32-byte public key.
  auto priv = ReadFile(dir + "/private.key");
  ASSERT_EQ(priv.size(), 64u);
  EXPECT_TRUE(std::equal(priv.begin() + 32, priv.end(), id->PublicKey.begin()));
  std::string pub = ReadText(dir + "/public.key");
  // 32 bytes make 11 groups of four base64 characters, 44 in all, so the file has no line break at
  // the end. The same text serves as the fingerprint.
  EXPECT_EQ(pub.size(), 44u);
  EXPECT_EQ(id->Fingerprint(), pub);
  EXPECT_FALSE(fs::exists(dir + "/private.key.tmp"));

  auto loaded = Load(dir);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Fingerprint(), pub);
  EXPECT_EQ(loaded->PrivateKey, id->PrivateKey);
  std::string msg = "challenge";
  // Signing with the loaded key and verifying with the generated one shows that the files carry a
  // working pair.
  auto sig = loaded->Sign(Bytes(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(Verify(id->PublicKey, Bytes(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()), *sig));
}

TEST(Identity, SignMatchesRfc8032) {
  // RFC 8032 section 7.1, test 2.
  TempDir tmp;
  auto seed = Hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  auto pub = Hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  // The published seed and public key are joined in the layout of private.key, so the test goes
  // through Load() like any stored identity.
  auto priv = seed;
  priv.insert(priv.end(), pub.begin(), pub.end());
  fs::create_directories(tmp.path());
  WriteFile(tmp / "private.key", priv);
  WriteFile(tmp / "public.key", EncodeBase64(pub) + "\n");
  auto id = Load(tmp.path());
  ASSERT_TRUE(id) << id.error().message();
  std::uint8_t msg = 0x72;
  auto sig = id->Sign(Bytes(&msg, 1));
  ASSERT_TRUE(sig);
  // Ed25519 signatures are deterministic: the same key and message give the same 64 bytes, so an
  // exact comparison is possible.
  auto want = Hex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(std::equal(sig->begin(), sig->end(), want.begin()));
}

TEST(Identity, LoadChecks) {
  TempDir tmp;
  std::string dir = tmp.path();
  auto pub = EncodeBase64(RandomData(32));
  // Sizes 63 and 65 sit on either side of the one accepted size. The expected text is only the
  // start of the message, because base64 errors go on with the position of the bad byte.
  struct Case {
    std::size_t priv_size;
    std::string pub_text;
    std::string want;  // empty: loads
  } cases[] = {
      {63, pub, "identity: invalid private key size"},
      {65, pub, "identity: invalid private key size"},
      {0, pub, "identity: invalid private key size"},
      {64, pub, ""},
      {64, pub + "\n", ""},
      {64, pub + "\r\n", ""},
      {64, EncodeBase64(RandomData(7)), ""},  // length not checked
      {64, pub + " ", "illegal base64 data"},
      {64, "not base64!", "illegal base64 data"},
  };
  for (const auto& c : cases) {
    // Both files are rewritten in each round, so a case never depends on the one before it.
    WriteFile(dir + "/private.key", RandomData(c.priv_size));
    WriteFile(dir + "/public.key", c.pub_text);
    auto r = Load(dir);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.pub_text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    }
  }
  // The last round left a private key of valid size, so the missing public file is the only reason
  // left to fail. One half alone does not count as an identity.
  fs::remove(dir + "/public.key");
  EXPECT_FALSE(Exists(dir));
  auto missing = Load(dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
}

TEST(Identity, FailedPublicWriteLeavesNoIdentity) {
  TempDir tmp;
  // Permission bits would not stop a test run as root, but a directory at the file's name makes
  // the write fail for any user, with EISDIR.
  fs::create_directories(tmp / "public.key");  // a directory where the file must go
  fs::create_directories(tmp / "public.key.new");
  auto made = Generate(tmp.path());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().sys_errno(), EISDIR) << made.error().message();
  EXPECT_TRUE(fs::exists(tmp / "private.key")) << "the private half is written first";
  // It is enough that one of the two refuses: the entries may look complete to Exists(), but then
  // Load() has to fail.
  EXPECT_FALSE(Exists(tmp.path()) && Load(tmp.path()));
  // Staging writes in the same order, so the private ".new" file is already there when the public
  // one fails.
  auto staged = BeginIdentityRotation(tmp.path());
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().sys_errno(), EISDIR) << staged.error().message();
  EXPECT_TRUE(fs::exists(tmp / "private.key.new"));
}

TEST(Identity, Rotation) {
  TempDir tmp;
  std::string dir = tmp.path();
  auto old_id = Generate(dir);
  ASSERT_TRUE(old_id);

  // Nothing staged: the commit fails at once, the discard is silent.
  auto nothing = CommitIdentityRotation(dir);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().sys_errno(), ENOENT) << nothing.error().message();
  DiscardIdentityRotation(dir);
  EXPECT_EQ(Load(dir)->Fingerprint(), old_id->Fingerprint());

  auto next = BeginIdentityRotation(dir);
  ASSERT_TRUE(next);
  EXPECT_EQ(Load(dir)->Fingerprint(), old_id->Fingerprint()) << "the live files are untouched";
  EXPECT_EQ(Mode(dir + "/private.key.new"), 0600u);
  EXPECT_EQ(Mode(dir + "/public.key.new"), 0644u);
  DiscardIdentityRotation(dir);
  EXPECT_FALSE(fs::exists(dir + "/private.key.new"));
  EXPECT_FALSE(fs::exists(dir + "/public.key.new"));

  // After a discard the staging names are free again, and a new begin creates a fresh pair for the
  // commit.
  next = BeginIdentityRotation(dir);
  ASSERT_TRUE(CommitIdentityRotation(dir));
  auto now = Load(dir);
  EXPECT_EQ(now->Fingerprint(), next->Fingerprint());
  EXPECT_EQ(now->PrivateKey, next->PrivateKey);
  EXPECT_FALSE(fs::exists(dir + "/public.key.new"));

  // What the replaced keys signed stays checkable: the live key first, then
  // the earlier ones, newest first, through either way of committing.
  auto third = BeginIdentityRotation(dir);
  ASSERT_TRUE(third);
  // This commit is handed the identity that should be staged. value_or(false) turns an error and a
  // false result alike into a failed assertion.
  ASSERT_TRUE(CommitStagedIdentity(dir, *third).value_or(false));
  auto keys = LoadPublicKeys(dir);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(*keys, (std::vector<std::vector<std::uint8_t>>{third->PublicKey, next->PublicKey, old_id->PublicKey}));
  // The list holds public keys only, so others may read it, unlike previous_comm.keys, which is
  // 0600.
  EXPECT_EQ(Mode(dir + "/previous_public.keys"), 0644u);
}

TEST(AgeKeys, GenerateLoadAndTrim) {
  TempDir tmp;
  std::string dir = tmp / "d";
  EXPECT_FALSE(AgeKeyExists(dir));
  EXPECT_FALSE(CommKeyExists(dir));
  // Both pairs live in the same directory under different names, and each is generated
  // independently.
  auto age_key = GenerateAgeKey(dir);
  auto comm_key = GenerateCommKey(dir);
  ASSERT_TRUE(age_key && comm_key);
  EXPECT_TRUE(AgeKeyExists(dir) && CommKeyExists(dir));
  EXPECT_EQ(Mode(AgePrivateKeyPath(dir)), 0600u);
  EXPECT_EQ(Mode(AgePublicKeyPath(dir)), 0644u);
  EXPECT_EQ(Mode(CommPrivateKeyPath(dir)), 0600u);
  EXPECT_EQ(Mode(CommPublicKeyPath(dir)), 0644u);
  EXPECT_EQ(ReadText(AgePrivateKeyPath(dir)), age_key->String());  // no trailing newline
  EXPECT_EQ(ReadText(AgePublicKeyPath(dir)), age_key->Recipient().String());
  EXPECT_NE(age_key->String(), comm_key->String());

  // Surrounding white space is tolerated in all four files.
  WriteFile(AgePrivateKeyPath(dir), "\n  " + age_key->String() + " \n");
  WriteFile(CommPrivateKeyPath(dir), "\t" + comm_key->String() + "\r\n");
  WriteFile(AgePublicKeyPath(dir), " " + age_key->Recipient().String() + "\n\n");
  WriteFile(CommPublicKeyPath(dir), comm_key->Recipient().String() + "\n");
  EXPECT_EQ(LoadAgeIdentity(dir)->String(), age_key->String());
  EXPECT_EQ(LoadCommIdentity(dir)->String(), comm_key->String());
  EXPECT_EQ(*LoadAgePublicKey(dir), age_key->Recipient().String());
  EXPECT_EQ(*LoadCommPublicKey(dir), comm_key->Recipient().String());

  // A damaged key names the key and the parse error, never the key text.
  std::string damaged = age_key->String();
  // Q and P both belong to the key's Bech32 alphabet, so the swap breaks the checksum and not the
  // character check. Choosing P when the character is already Q guarantees a change.
  damaged[30] = damaged[30] == 'Q' ? 'P' : 'Q';
  WriteFile(AgePrivateKeyPath(dir), damaged);
  // This is the fixed prefix with no key data after it.
  WriteFile(CommPrivateKeyPath(dir), "AGE-SECRET-KEY-1");
  auto a = LoadAgeIdentity(dir);
  auto c = LoadCommIdentity(dir);
  ASSERT_FALSE(a);
  ASSERT_FALSE(c);
  EXPECT_EQ(a.error().message(), "identity: invalid local age key: malformed secret key: invalid checksum");
  EXPECT_TRUE(c.error().message().starts_with("identity: invalid local communication key: malformed secret key"));
  // The first 16 characters are the public prefix "AGE-SECRET-KEY-1", so the search is for the
  // secret part alone.
  EXPECT_EQ(a.error().message().find(damaged.substr(16)), std::string::npos);
  // The public file is still in place, and it does not count as a key by itself.
  fs::remove(AgePrivateKeyPath(dir));
  EXPECT_FALSE(AgeKeyExists(dir));
  EXPECT_EQ(LoadAgeIdentity(dir).error().sys_errno(), ENOENT);
}

TEST(AgeKeys, InteroperateWithAgeTools) {
  TempDir tmp;
  std::string dir = tmp.path();
  // A key from age-keygen, stored as the key store stores keys, loads.
  auto gen = RunProgram({"/usr/bin/age-keygen", "-o", tmp / "kg.txt"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  std::string kg = ReadText(tmp / "kg.txt");
  // age-keygen writes comment lines before the key. The text is cut from the key onward, and the
  // line break after it is left for the loader to trim.
  auto at = kg.find("AGE-SECRET-KEY-1");
  WriteFile(AgePrivateKeyPath(dir), kg.substr(at));
  auto loaded = LoadAgeIdentity(dir);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // 14 is the length of "# public key: ". The recipient derived from the loaded key must equal the
  // one age-keygen printed.
  auto pub_at = kg.find("# public key: ") + 14;
  EXPECT_EQ(loaded->Recipient().String(), kg.substr(pub_at, kg.find('\n', pub_at) - pub_at));

  // Our generated comm key file is an identity file for age.
  auto comm = GenerateCommKey(dir);
  WriteFile(tmp / "plain", std::string("secret payload"));
  // Encrypting to our public file and decrypting with our private one shows that age accepts both
  // formats and that the two halves belong together.
  auto enc = RunProgram({"/usr/bin/age", "-r", *LoadCommPublicKey(dir), "-o", tmp / "f.age", tmp / "plain"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  auto dec = RunProgram({"/usr/bin/age", "-d", "-i", CommPrivateKeyPath(dir), "-o", tmp / "out", tmp / "f.age"});
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(ReadText(tmp / "out"), "secret payload");
}

TEST(AgeKeys, CommKeyRotation) {
  TempDir tmp;
  std::string dir = tmp.path();
  // A rotation hands back the current key along with the next one, so it cannot start without a
  // current key, and it must find that out before it writes.
  auto none = BeginCommKeyRotation(dir);
  ASSERT_FALSE(none);
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "nothing is written without a current key";

  auto current = GenerateCommKey(dir);
  auto nothing = CommitCommKeyRotation(dir);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().sys_errno(), ENOENT) << nothing.error().message();
  DiscardCommKeyRotation(dir);
  auto rot = BeginCommKeyRotation(dir);
  ASSERT_TRUE(rot);
  EXPECT_EQ(rot->current.String(), current->String());
  EXPECT_NE(rot->next.String(), current->String());
  EXPECT_EQ(ReadText(CommPrivateKeyPath(dir) + ".new"), rot->next.String());
  EXPECT_EQ(ReadText(CommPublicKeyPath(dir) + ".new"), rot->next.Recipient().String());
  EXPECT_EQ(Mode(CommPrivateKeyPath(dir) + ".new"), 0600u);
  // Until the commit, loading still gives the current key, even with a complete new pair on disk.
  EXPECT_EQ(LoadCommIdentity(dir)->String(), current->String());
  ASSERT_TRUE(CommitCommKeyRotation(dir));
  EXPECT_EQ(LoadCommIdentity(dir)->String(), rot->next.String());
  EXPECT_EQ(*LoadCommPublicKey(dir), rot->next.Recipient().String());
  EXPECT_FALSE(fs::exists(CommPrivateKeyPath(dir) + ".new"));

  // A staged pair the dashboard may hold is never overwritten: the next
  // rotation is refused until it is committed or discarded.
  auto first = BeginCommKeyRotation(dir);
  ASSERT_TRUE(first);
  auto again = BeginCommKeyRotation(dir);
  ASSERT_FALSE(again);
  // The refusal has a kind of its own, so a caller can tell a pending rotation from a failed file
  // operation.
  EXPECT_EQ(again.error().kind(), kRotationStaged);
  EXPECT_EQ(ReadText(CommPrivateKeyPath(dir) + ".new"), first->next.String());
  DiscardCommKeyRotation(dir);
  EXPECT_FALSE(fs::exists(CommPublicKeyPath(dir) + ".new"));
}

// A key replaced by a commit whose re-sealed set was never confirmed is
// kept for opening, newest first and bounded; a confirmed commit forgets them.
TEST(AgeKeys, EarlierCommKeysAreKeptUntilAConfirmedCommit) {
  TempDir tmp;
  std::string dir = tmp.path();
  ASSERT_TRUE(GenerateCommKey(dir));
  // Having no earlier keys is a normal state and gives an empty list, not an error.
  EXPECT_TRUE(LoadPreviousCommIdentities(dir)->empty());
  std::vector<std::string> replaced;  // oldest first
  // Three more rotations than the limit, so the three oldest keys must drop out.
  for (std::size_t i = 0; i < kPreviousCommKeysKept + 3; ++i) {
    // The live key is noted before the commit replaces it.
    replaced.push_back(LoadCommIdentity(dir)->String());
    auto rot = BeginCommKeyRotation(dir);
    ASSERT_TRUE(rot);
    ASSERT_TRUE(CommitStagedCommKey(dir, rot->next, EarlierCommKeys::kKeep).value_or(false));
  }
  auto earlier = LoadPreviousCommIdentities(dir);
  ASSERT_TRUE(earlier);
  ASSERT_EQ(earlier->size(), kPreviousCommKeysKept);
  for (std::size_t i = 0; i < earlier->size(); ++i) {
    // The two lists run in opposite directions. With a limit of N, replaced has N + 3 entries:
    // earlier[0] is replaced[N + 2] and the last one kept is replaced[3].
    EXPECT_EQ((*earlier)[i].String(), replaced[replaced.size() - 1 - i]);
  }
  EXPECT_EQ(Mode(dir + "/previous_comm.keys"), 0600u);
  EXPECT_FALSE(fs::exists(dir + "/previous_comm.keys.tmp"));

  auto confirmed = BeginCommKeyRotation(dir);
  // kDrop forgets the key being replaced as well as the older ones, so the file itself goes away.
  ASSERT_TRUE(CommitStagedCommKey(dir, confirmed->next, EarlierCommKeys::kDrop).value_or(false));
  EXPECT_FALSE(fs::exists(dir + "/previous_comm.keys"));
  EXPECT_TRUE(LoadPreviousCommIdentities(dir)->empty());
}

TEST(Identifiers, AgentID) {
  TempDir tmp;
  // The directory does not exist yet; loading reports ENOENT and the first save creates it.
  std::string dir = tmp / "x";
  auto absent = LoadAgentID(dir);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().sys_errno(), ENOENT) << absent.error().message();
  ASSERT_TRUE(SaveAgentID(dir, 42));
  EXPECT_EQ(ReadText(AgentIDPath(dir)), "42");
  EXPECT_EQ(Mode(AgentIDPath(dir)), 0644u);
  // White space around the number and a sign are accepted, but the whole remaining text must be
  // decimal. The 20-digit number exceeds the int64 maximum of 9223372036854775807 and is refused,
  // not clamped.
  struct Case {
    std::string text;
    bool ok;
    std::int64_t want;
  } cases[] = {{"42\n", true, 42},  {"  -7 \n", true, -7}, {"+5", true, 5},  {"abc", false, 0},
               {"", false, 0},      {"4 2", false, 0},     {"0x10", false, 0}, {"99999999999999999999", false, 0}};
  for (const auto& c : cases) {
    WriteFile(AgentIDPath(dir), c.text);
    auto r = LoadAgentID(dir);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Identifiers, InstallationIDIsStable) {
  TempDir tmp;
  std::string dir = tmp / "y";
  auto first = InstallationID(dir);
  ASSERT_TRUE(first) << first.error().message();
  // The first call created the id and stored it, and this one has to read it back.
  EXPECT_EQ(*InstallationID(dir), *first);
  std::string path = dir + "/agent.json";
  EXPECT_EQ(Mode(path), 0600u);
  std::regex layout(R"(\{"installation_id":"[0-9a-f-]{36}","created_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})");
  EXPECT_TRUE(std::regex_match(ReadText(path), layout)) << ReadText(path);

  // An existing id is kept whatever else the file holds.
  WriteFile(path, std::string(R"({"installation_id":"kept","extra":1})"));
  EXPECT_EQ(*InstallationID(dir), "kept");
  EXPECT_EQ(ReadText(path), R"({"installation_id":"kept","extra":1})") << "nothing is written";

  // None of these holds a usable id: it is empty, of the wrong type, or not in a JSON object at
  // all. Each is replaced by a fresh id that is also saved, so the next call returns the same one.
  for (std::string unusable : {R"({"installation_id":""})", "not json", R"({"installation_id":5})", "[]", ""}) {
    WriteFile(path, unusable);
    auto id = InstallationID(dir);
    ASSERT_TRUE(id);
    EXPECT_NE(*id, *first);
    EXPECT_EQ(id->size(), 36u) << unusable;
    EXPECT_EQ(*InstallationID(dir), *id);
  }
  // The id lives only in this file; once it is removed, a new one is made.
  fs::remove(path);
  EXPECT_NE(*InstallationID(dir), *first);
}

TEST(Identifiers, UUIDv7Layout) {
  // The third group starts with the version, 7, and the fourth with the two variant bits 10, which
  // leaves 8, 9, a or b as its first digit.
  std::regex layout("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string prev;
  for (int i = 0; i < 5; ++i) {
    auto id = GenerateUUIDv7();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, layout)) << *id;
    if (!prev.empty()) {
      // The time comes first as fixed-width lower case hex, so plain string order is time order.
      EXPECT_LT(prev, *id);
    }
    prev = *id;
    // Moves the clock past the current millisecond, because ids made within the same one need not
    // be ordered by time.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The time prefix is now in milliseconds.
  auto id = *GenerateUUIDv7();
  // The time is the first 48 bits, or 12 hex digits: eight before the dash at index 8 and four
  // after it.
  std::string hex = id.substr(0, 8) + id.substr(9, 4);
  auto ms = std::stoull(hex, nullptr, 16);
  auto now = static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
  // The clock is read after the id is made, so the difference is small and not negative. An id
  // from the future would wrap around to a huge unsigned number and fail as well.
  EXPECT_LE(now - ms, 1000u);
}

TEST(Identifiers, ServerPublicKeyAndEnrollment) {
  TempDir tmp;
  std::string dir = tmp / "z";
  EXPECT_FALSE(Enrolled(dir));
  auto absent = LoadServerPublicKey(dir);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().sys_errno(), ENOENT) << absent.error().message();
  auto key = RandomData(32);
  ASSERT_TRUE(SaveServerPublicKey(dir, key));
  EXPECT_TRUE(Enrolled(dir));
  EXPECT_EQ(ReadText(ServerPublicKeyPath(dir)), EncodeBase64(key));
  EXPECT_EQ(Mode(ServerPublicKeyPath(dir)), 0644u);
  EXPECT_EQ(*LoadServerPublicKey(dir), key);
  // A line break at the end is tolerated as in public.key, while the space written further down is
  // an error.
  WriteFile(ServerPublicKeyPath(dir), EncodeBase64(key) + "\n");
  EXPECT_EQ(*LoadServerPublicKey(dir), key);
  WriteFile(ServerPublicKeyPath(dir), EncodeBase64(key) + " ");
  auto damaged = LoadServerPublicKey(dir);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().message().starts_with("illegal base64 data at input byte ")) << damaged.error().message();
  EXPECT_TRUE(Enrolled(dir)) << "a damaged key still counts as enrolled";
  EXPECT_EQ(ServerPublicKeyPath("/var/lib/ostrel"), "/var/lib/ostrel/server_public.key");
  // A directory that already ends in a slash does not get a second one.
  EXPECT_EQ(AgentIDPath("/d/"), "/d/agent_id");
}

}  // namespace
}  // namespace ostrel::identity
