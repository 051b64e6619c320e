/*
 * Creates, stores, loads and replaces the key files of one data directory, along with the agent
 * id, the installation id and the server's public key. Replacing the signing or communication pair
 * takes two steps: a Begin call writes the new pair beside the live one under the kNew suffix,
 * then a commit renames it into place or a discard deletes it. Commits rename the private file
 * first, so an interruption leaves a lone staged public file that CompleteInterruptedRotations can
 * recognise and move. Rotation functions share one process-wide mutex, and helpers ending in
 * Locked expect the caller to hold it.
 */
#include "identity/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "i18n/i18n.h"
#include "platform/base/base64.h"
#include "platform/base/fs.h"
#include "platform/base/utc.h"
#include "platform/base/strings.h"

namespace ostrel::identity {
namespace {

constexpr const char* kPrivateKey = "private.key";
constexpr const char* kPublicKey = "public.key";
constexpr const char* kAgeKey = "age.key";
constexpr const char* kAgePublicKey = "age_public.key";
constexpr const char* kCommKey = "comm.key";
constexpr const char* kCommPublicKey = "comm_public.key";
constexpr const char* kAgentID = "agent_id";
constexpr const char* kAgentInfo = "agent.json";
constexpr const char* kServerPublicKey = "server_public.key";
// Suffix of a file that waits for its commit. The Begin functions and the staged lookups treat a
// rotation as staged only when both the private and the public file carry it.
constexpr const char* kNew = ".new";
constexpr const char* kPreviousPublicKeys = "previous_public.keys";
constexpr const char* kPreviousCommKeys = "previous_comm.keys";
// Earlier public keys kept: enough for years of rotations.
constexpr std::size_t kPreviousKeysKept = 64;

// An empty dir gives the bare name, relative to the working directory. A trailing slash is not
// doubled: "/data/" and "agent_id" give "/data/agent_id".
std::string Join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Follows links and accepts any file type. False covers every stat error, a denied path as well as
// a missing one.
bool Stat(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<void> MkdirAll(const std::string& path) {
  // An empty dir means the working directory, as in Join, so there is nothing to create.
  if (path.empty()) return {};
  return fs::MkdirAll(path, 0700);
}

// Every file here lives in the data directory, which the service user owns:
// root reads them without following a link, never waiting on a pipe.
Result<std::string> ReadFile(const std::string& path) { return fs::ReadRegularFile(path, 1 << 20); }

// Writes through "path.tmp" with exactly `mode`, synced, renamed over path
// and the directory synced: a crash leaves the old key or the new one.
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return fs::WriteFileAtomic(path, data, mode);
}

Result<void> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return FailErrno(errno, "rename " + from + " " + to);
  // Syncing the directory makes the new name survive a crash. An error from here is returned
  // although the rename has already taken place.
  return fs::SyncDir(fs::DirName(to));
}

// Serialises staging, commits and discards of rotations in this process.
std::mutex& RotationMutex() {
  // Not recursive: code that holds it must call the Locked helpers, since a public function such
  // as LoadStagedIdentity would try to lock it again.
  static std::mutex mu;
  return mu;
}

// Views the bytes without copying them, so the buffer must outlive the result.
std::string_view AsText(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// A fresh Ed25519 key pair from the secure random source.
Result<Identity> NewIdentity() {
  Identity id;
  if (RAND_bytes(id.PrivateKey.data(), 32) != 1) return Fail("identity: the system random source failed");
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, id.PrivateKey.data(), 32);
  std::size_t len = 32;
  id.PublicKey.resize(32);
  // The && chain skips the OpenSSL call when no key was created; EVP_PKEY_free accepts the null
  // pointer.
  bool ok = key && EVP_PKEY_get_raw_public_key(key, id.PublicKey.data(), &len) == 1 && len == 32;
  EVP_PKEY_free(key);
  if (!ok) return Fail("identity: Ed25519 key generation failed");
  // PrivateKey is the 32-byte seed followed by the 32-byte public key. Sign therefore passes
  // OpenSSL the first half only, and CompleteInterruptedRotations can read the public key back
  // from the second half.
  std::memcpy(id.PrivateKey.data() + 32, id.PublicKey.data(), 32);
  return id;
}

// Writes the private file first, as 64 raw bytes, then the public one as base64 text. A failure in
// between can leave a lone private file, which neither Exists nor the staged lookups take for a
// pair.
Result<void> WriteIdentity(const std::string& dir, const Identity& id, std::string_view suffix) {
  if (auto r = MkdirAll(dir); !r) return r;
  if (auto r = WriteFile(Join(dir, std::string(kPrivateKey) + std::string(suffix)),
                         AsText(id.PrivateKey.data(), id.PrivateKey.size()), 0600);
      !r) {
    return r;
  }
  return WriteFile(Join(dir, std::string(kPublicKey) + std::string(suffix)), id.Fingerprint(), 0644);
}

Result<void> WriteAgeKey(const std::string& priv_path, const std::string& pub_path, const age::X25519Identity& key) {
  std::string secret = key.String();
  auto r = WriteFile(priv_path, secret, 0600);
  // Wiped before the result is looked at, so the secret text is cleared when the write fails too.
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!r) return r;
  return WriteFile(pub_path, key.Recipient().String(), 0644);
}

// `message_key` names the catalog text used when the file was read but holds no valid key; a read
// error is passed on without it.
Result<age::X25519Identity> LoadX25519(const std::string& path, std::string_view message_key) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  auto id = age::X25519Identity::Parse(Trim(*text));
  // The wipe has to come after Parse, which reads the key out of this same buffer.
  OPENSSL_cleanse(text->data(), text->size());
  if (!id) return Fail(i18n::T(message_key, {{"Error", id.error()}}));
  return id;
}

Result<std::string> LoadTrimmed(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  return std::string(Trim(*text));
}

// DecodeBase64 skips line breaks, so a final newline in the file does no harm, but a blank is an
// error. The length of the key is not checked here.
Result<std::vector<std::uint8_t>> LoadBase64(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  return DecodeBase64(*text);
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset on memory about to be released may be optimised
// away.
Identity::~Identity() { OPENSSL_cleanse(PrivateKey.data(), PrivateKey.size()); }

// The whole public key in base64, not a hash of it, and the same text that WriteIdentity stores:
// 32 bytes give 44 characters.
std::string Identity::Fingerprint() const { return EncodeBase64(PublicKey); }

Result<std::array<std::uint8_t, 64>> Identity::Sign(Bytes message) const {
  std::array<std::uint8_t, 64> sig{};
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, PrivateKey.data(), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = sig.size();
  // Ed25519 hashes internally and takes the message in one piece, so no digest is named and there
  // is no update step. A null key or context ends the chain early, and both free calls below
  // accept null.
  bool ok = key && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1 && len == sig.size();
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return Fail("identity: Ed25519 signing failed");
  return sig;
}

// Both files must be there. A lone private or public file counts as no identity, and EnsureKeys
// then generates a new pair over it.
bool Exists(const std::string& dir) { return Stat(Join(dir, kPrivateKey)) && Stat(Join(dir, kPublicKey)); }

// Writes straight to the live names and replaces a pair already there without keeping its public
// key. EnsureKeys calls it only after Exists has returned false.
Result<Identity> Generate(const std::string& dir) {
  auto id = NewIdentity();
  if (!id) return id;
  if (auto r = WriteIdentity(dir, *id, ""); !r) return Fail(r.error());
  return id;
}

namespace {

// The pair stored under `priv_name` and `pub_name` in `dir`.
Result<Identity> LoadPair(const std::string& dir, const std::string& priv_name, const std::string& pub_name) {
  auto priv = ReadFile(Join(dir, priv_name));
  if (!priv) return Fail(priv.error());
  // Clears the raw key on every return below, the error returns included.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{*priv};
  // The file is raw bytes, so it is not trimmed: a key may begin or end with a byte that looks
  // like a blank. The check also guarantees the 64 bytes that memcpy reads.
  if (priv->size() != 64) return Fail(i18n::T("identity.err_invalid_private_key_size"));
  auto pub = LoadBase64(Join(dir, pub_name));
  if (!pub) return Fail(pub.error());
  Identity id;
  std::memcpy(id.PrivateKey.data(), priv->data(), 64);
  id.PublicKey = std::move(*pub);
  return id;
}

}  // namespace

Result<Identity> Load(const std::string& dir) { return LoadPair(dir, kPrivateKey, kPublicKey); }

Result<Identity> BeginIdentityRotation(const std::string& dir) {
  std::lock_guard lock(RotationMutex());
  // A complete staged pair is never overwritten; the kRotationStaged code lets a caller tell this
  // refusal from other errors. A half-written pair does not count and is replaced.
  if (Stat(Join(dir, std::string(kPrivateKey) + kNew)) && Stat(Join(dir, std::string(kPublicKey) + kNew))) {
    return Fail(i18n::T("identity.err_rotation_staged"), kRotationStaged);
  }
  auto id = NewIdentity();
  if (!id) return id;
  if (auto r = WriteIdentity(dir, *id, kNew); !r) return Fail(r.error());
  return id;
}

namespace {

// The views point into `text`, which must stay alive. A final newline adds no empty line: "a\nb\n"
// gives "a" and "b". Blank lines in the middle come out as empty views.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Adds the live public key to the earlier ones before a rotation replaces
// it, so what it signed can still be checked. Newest first, one base64 key a
// line; the oldest drop out beyond kPreviousKeysKept.
Result<void> KeepLivePublicKey(const std::string& dir) {
  auto live = fs::ReadRegularFile(Join(dir, kPublicKey), 4096);
  // Without a live public key there is nothing to keep, so ENOENT is a success. Any other error
  // stops the commit before its first rename.
  if (!live) return live.error().sys_errno() == ENOENT ? Result<void>{} : Fail(live.error());
  std::vector<std::string> keys{std::string(Trim(*live))};
  if (auto old = fs::ReadRegularFile(Join(dir, kPreviousPublicKeys), 1 << 20)) {
    for (std::string_view line : Lines(*old)) {
      std::string key(Trim(line));
      // Skipping known keys makes a repeat harmless: a commit retried after a failed rename does
      // not list the same key twice.
      if (key.empty() || std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
      // The live key counts towards the limit: when 64 different earlier keys are stored, it takes
      // the first place and the 63 newest stay.
      if (keys.size() >= kPreviousKeysKept) break;
      keys.push_back(std::move(key));
    }
  }
  std::string text;
  for (const auto& k : keys) text += k + "\n";
  return WriteFile(Join(dir, kPreviousPublicKeys), text, 0644);
}

}  // namespace

// Gives the live key first, then the earlier ones, newest first. The live key must load, while a
// line of the list that does not decode to 32 bytes is skipped. The live key can appear twice if a
// commit stopped after saving it but before the rename.
Result<std::vector<std::vector<std::uint8_t>>> LoadPublicKeys(const std::string& dir) {
  std::vector<std::vector<std::uint8_t>> out;
  auto live = LoadBase64(Join(dir, kPublicKey));
  if (!live) return Fail(live.error());
  out.push_back(std::move(*live));
  if (auto old = fs::ReadRegularFile(Join(dir, kPreviousPublicKeys), 1 << 20)) {
    for (std::string_view line : Lines(*old)) {
      auto key = DecodeBase64(Trim(line));
      if (key && key->size() == 32) out.push_back(std::move(*key));
    }
  }
  return out;
}

Result<void> CommitIdentityRotation(const std::string& dir) {
  std::lock_guard lock(RotationMutex());
  // With no staged private key the rename below fails, so the list of earlier keys is left alone
  // in that case.
  if (Stat(Join(dir, std::string(kPrivateKey) + kNew))) {
    if (auto r = KeepLivePublicKey(dir); !r) return r;
  }
  // The private file goes first because the live private key contains its public half: if the
  // second rename is lost, CompleteInterruptedRotations can tell that the staged public file
  // belongs to it.
  if (auto r = Rename(Join(dir, std::string(kPrivateKey) + kNew), Join(dir, kPrivateKey)); !r) return r;
  return Rename(Join(dir, std::string(kPublicKey) + kNew), Join(dir, kPublicKey));
}

// Deletes whatever identity is staged, without asking which one; DiscardStagedIdentity removes
// only the pair it is given. Files that are already gone are not an error.
void DiscardIdentityRotation(const std::string& dir) {
  std::lock_guard lock(RotationMutex());
  ::unlink(Join(dir, std::string(kPrivateKey) + kNew).c_str());
  ::unlink(Join(dir, std::string(kPublicKey) + kNew).c_str());
  (void)fs::SyncDir(dir.empty() ? "." : dir);
}

std::string AgePrivateKeyPath(const std::string& dir) { return Join(dir, kAgeKey); }
std::string AgePublicKeyPath(const std::string& dir) { return Join(dir, kAgePublicKey); }
std::string CommPrivateKeyPath(const std::string& dir) { return Join(dir, kCommKey); }
std::string CommPublicKeyPath(const std::string& dir) { return Join(dir, kCommPublicKey); }
std::string AgentIDPath(const std::string& dir) { return Join(dir, kAgentID); }
std::string ServerPublicKeyPath(const std::string& dir) { return Join(dir, kServerPublicKey); }
// Lists the live names whether or not the files exist. Staged files and the two lists of earlier
// keys are not included.
std::vector<std::string> StoreFilePaths(const std::string& dir) {
  std::vector<std::string> out;
  for (const char* name : {kPrivateKey, kPublicKey, kAgeKey, kAgePublicKey, kCommKey, kCommPublicKey, kAgentID,
                           kAgentInfo, kServerPublicKey}) {
    out.push_back(Join(dir, name));
  }
  return out;
}

// Looks at the private file alone, unlike Exists, so a missing public file does not make
// EnsureKeys replace the key.
bool AgeKeyExists(const std::string& dir) { return Stat(AgePrivateKeyPath(dir)); }

Result<age::X25519Identity> GenerateAgeKey(const std::string& dir) {
  auto key = age::X25519Identity::Generate();
  if (!key) return key;
  if (auto r = MkdirAll(dir); !r) return Fail(r.error());
  if (auto r = WriteAgeKey(AgePrivateKeyPath(dir), AgePublicKeyPath(dir), *key); !r) return Fail(r.error());
  return key;
}

Result<age::X25519Identity> LoadAgeIdentity(const std::string& dir) {
  return LoadX25519(AgePrivateKeyPath(dir), "identity.err_invalid_age_key");
}

// Returns the stored text as it is, without checking that it parses or matches the private key.
Result<std::string> LoadAgePublicKey(const std::string& dir) { return LoadTrimmed(AgePublicKeyPath(dir)); }

bool CommKeyExists(const std::string& dir) { return Stat(CommPrivateKeyPath(dir)); }

// Writes directly to the live names, which suits a first key. To replace one in use,
// BeginCommKeyRotation stages the new key beside it.
Result<age::X25519Identity> GenerateCommKey(const std::string& dir) {
  auto key = age::X25519Identity::Generate();
  if (!key) return key;
  if (auto r = MkdirAll(dir); !r) return Fail(r.error());
  if (auto r = WriteAgeKey(CommPrivateKeyPath(dir), CommPublicKeyPath(dir), *key); !r) return Fail(r.error());
  return key;
}

Result<age::X25519Identity> LoadCommIdentity(const std::string& dir) {
  return LoadX25519(CommPrivateKeyPath(dir), "identity.err_invalid_comm_key");
}

Result<std::string> LoadCommPublicKey(const std::string& dir) { return LoadTrimmed(CommPublicKeyPath(dir)); }

// Creates only what is missing, so a repeated call keeps the existing keys and a first run that
// was cut short is carried on. The identity is read back from disk, which also brings out an
// existing pair that cannot be loaded.
Result<Identity> EnsureKeys(const std::string& dir) {
  if (!Exists(dir)) {
    if (auto r = Generate(dir); !r) return Fail(r.error());
  }
  if (!AgeKeyExists(dir)) {
    if (auto r = GenerateAgeKey(dir); !r) return Fail(r.error());
  }
  if (!CommKeyExists(dir)) {
    if (auto r = GenerateCommKey(dir); !r) return Fail(r.error());
  }
  return Load(dir);
}

namespace {

void WipeText(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

// Adds the live communication key to the earlier ones before a commit
// replaces it: newest first, one secret-key text a line, the oldest dropped
// beyond kPreviousCommKeysKept. The caller holds RotationMutex.
Result<void> KeepLiveCommKey(const std::string& dir) {
  auto live = ReadFile(CommPrivateKeyPath(dir));
  if (!live) return live.error().sys_errno() == ENOENT ? Result<void>{} : Fail(live.error());
  std::vector<std::string> keys{std::string(Trim(*live))};
  WipeText(*live);
  auto old = ReadFile(Join(dir, kPreviousCommKeys));
  // A list that exists but cannot be read stops the commit, because writing a new one would lose
  // the keys in it. Only ENOENT counts as an empty list.
  if (!old && old.error().sys_errno() != ENOENT) {
    WipeText(keys.front());
    return Fail(old.error());
  }
  if (old) {
    for (std::string_view line : Lines(*old)) {
      std::string key(Trim(line));
      // Each line was copied into its own string, so a skipped one is wiped before it is released.
      // The live key already takes one of the kPreviousCommKeysKept places.
      if (key.empty() || keys.size() >= kPreviousCommKeysKept ||
          std::find(keys.begin(), keys.end(), key) != keys.end()) {
        WipeText(key);
        continue;
      }
      keys.push_back(std::move(key));
    }
    WipeText(*old);
  }
  std::string text;
  for (auto& k : keys) {
    text += k + "\n";
    WipeText(k);
  }
  // The result is held back so that the joined secrets are wiped whether or not the write
  // succeeded.
  auto written = WriteFile(Join(dir, kPreviousCommKeys), text, 0600);
  WipeText(text);
  return written;
}

// Forgets every earlier communication key. The caller holds RotationMutex.
void ForgetEarlierCommKeysLocked(const std::string& dir) {
  // The directory is synced only when a file was really removed; a missing list is not an error.
  if (::unlink(Join(dir, kPreviousCommKeys).c_str()) == 0) (void)fs::SyncDir(dir.empty() ? "." : dir);
}

}  // namespace

// Returns the keys in file order, newest first. A missing file gives an empty list, other read
// errors are returned, and a line that does not parse is skipped so that it does not cost the
// remaining keys.
Result<std::vector<age::X25519Identity>> LoadPreviousCommIdentities(const std::string& dir) {
  std::vector<age::X25519Identity> out;
  auto text = ReadFile(Join(dir, kPreviousCommKeys));
  if (!text) {
    if (text.error().sys_errno() == ENOENT) return out;
    return Fail(text.error());
  }
  for (std::string_view line : Lines(*text)) {
    line = Trim(line);
    if (line.empty()) continue;
    if (auto key = age::X25519Identity::Parse(line)) out.push_back(std::move(*key));
  }
  WipeText(*text);
  return out;
}

void ForgetEarlierCommKeys(const std::string& dir, const age::X25519Identity& live) {
  std::lock_guard lock(RotationMutex());
  auto now = LoadCommIdentity(dir);
  // `live` must still be the key on disk. If another rotation was committed after the caller
  // loaded it, the list may hold a key that is still needed and is kept.
  if (now && now->Recipient().String() == live.Recipient().String()) ForgetEarlierCommKeysLocked(dir);
}

Result<CommKeyRotation> BeginCommKeyRotation(const std::string& dir) {
  std::lock_guard lock(RotationMutex());
  if (Stat(CommPrivateKeyPath(dir) + kNew) && Stat(CommPublicKeyPath(dir) + kNew)) {
    return Fail(i18n::T("identity.err_rotation_staged"), kRotationStaged);
  }
  // Loaded before anything is written, so a missing or damaged live key leaves no staged files
  // behind.
  auto current = LoadCommIdentity(dir);
  if (!current) return Fail(current.error());
  auto next = age::X25519Identity::Generate();
  if (!next) return Fail(next.error());
  if (auto r = WriteAgeKey(CommPrivateKeyPath(dir) + kNew, CommPublicKeyPath(dir) + kNew, *next); !r) {
    return Fail(r.error());
  }
  return CommKeyRotation{*current, *next};
}

// Commits whatever is staged and drops the earlier keys. CommitStagedCommKey instead checks which
// key is staged and lets the caller choose what happens to the earlier ones.
Result<void> CommitCommKeyRotation(const std::string& dir) {
  std::lock_guard lock(RotationMutex());
  if (auto r = Rename(CommPrivateKeyPath(dir) + kNew, CommPrivateKeyPath(dir)); !r) return r;
  if (auto r = Rename(CommPublicKeyPath(dir) + kNew, CommPublicKeyPath(dir)); !r) return r;
  // Comes after both renames, so a failed commit keeps the earlier keys.
  ForgetEarlierCommKeysLocked(dir);
  return {};
}

void DiscardCommKeyRotation(const std::string& dir) {
  std::lock_guard lock(RotationMutex());
  ::unlink((CommPrivateKeyPath(dir) + kNew).c_str());
  ::unlink((CommPublicKeyPath(dir) + kNew).c_str());
  (void)fs::SyncDir(dir.empty() ? "." : dir);
}

namespace {

// The staged pairs as they are now; the caller holds RotationMutex.
Result<std::optional<Identity>> StagedIdentityLocked(const std::string& dir) {
  if (!Stat(Join(dir, std::string(kPrivateKey) + kNew)) || !Stat(Join(dir, std::string(kPublicKey) + kNew))) {
    return std::optional<Identity>();
  }
  auto id = LoadPair(dir, std::string(kPrivateKey) + kNew, std::string(kPublicKey) + kNew);
  if (!id) return Fail(id.error());
  return std::optional<Identity>(std::move(*id));
}

// Only the private file is read; the public one just has to exist for the key to count as staged.
Result<std::optional<age::X25519Identity>> StagedCommLocked(const std::string& dir) {
  if (!Stat(CommPrivateKeyPath(dir) + kNew) || !Stat(CommPublicKeyPath(dir) + kNew)) {
    return std::optional<age::X25519Identity>();
  }
  auto key = LoadX25519(CommPrivateKeyPath(dir) + kNew, "identity.err_invalid_comm_key");
  if (!key) return Fail(key.error());
  return std::optional<age::X25519Identity>(std::move(*key));
}

bool SameIdentity(const std::optional<Identity>& now, const Identity& named) {
  return now && now->PrivateKey == named.PrivateKey && now->PublicKey == named.PublicKey;
}

bool SameComm(const std::optional<age::X25519Identity>& now, const age::X25519Identity& named) {
  // The recipient is derived from the secret key, so comparing recipients identifies the key
  // without printing the secret as text.
  return now && now->Recipient().String() == named.Recipient().String();
}

}  // namespace

Result<std::optional<Identity>> LoadStagedIdentity(const std::string& dir) {
  std::lock_guard lock(RotationMutex());
  return StagedIdentityLocked(dir);
}

Result<std::optional<age::X25519Identity>> LoadStagedCommIdentity(const std::string& dir) {
  std::lock_guard lock(RotationMutex());
  return StagedCommLocked(dir);
}

// Commits only if the staged pair is still the one the caller holds; false means that it is gone,
// different or unreadable, and that nothing was changed. After an error from the second rename a
// retry also gives false, because the private file is no longer staged;
// CompleteInterruptedRotations can finish that commit.
Result<bool> CommitStagedIdentity(const std::string& dir, const Identity& staged) {
  std::lock_guard lock(RotationMutex());
  auto now = StagedIdentityLocked(dir);
  if (!now || !SameIdentity(*now, staged)) return false;
  if (auto r = KeepLivePublicKey(dir); !r) return Fail(r.error());
  if (auto r = Rename(Join(dir, std::string(kPrivateKey) + kNew), Join(dir, kPrivateKey)); !r) return Fail(r.error());
  if (auto r = Rename(Join(dir, std::string(kPublicKey) + kNew), Join(dir, kPublicKey)); !r) return Fail(r.error());
  return true;
}

Result<bool> CommitStagedCommKey(const std::string& dir, const age::X25519Identity& staged,
                                 EarlierCommKeys earlier) {
  std::lock_guard lock(RotationMutex());
  auto now = StagedCommLocked(dir);
  if (!now || !SameComm(*now, staged)) return false;
  // Kept before the live key is replaced: a crash in between leaves it in
  // both places, never in neither.
  if (earlier == EarlierCommKeys::kKeep) {
    if (auto r = KeepLiveCommKey(dir); !r) return Fail(r.error());
  }
  if (auto r = Rename(CommPrivateKeyPath(dir) + kNew, CommPrivateKeyPath(dir)); !r) return Fail(r.error());
  if (auto r = Rename(CommPublicKeyPath(dir) + kNew, CommPublicKeyPath(dir)); !r) return Fail(r.error());
  // The earlier keys go only once the new key is live under both names.
  if (earlier == EarlierCommKeys::kDrop) ForgetEarlierCommKeysLocked(dir);
  return true;
}

// Comparing under the lock keeps a late discard from deleting a pair that a newer rotation has
// staged. False means that nothing was deleted.
bool DiscardStagedIdentity(const std::string& dir, const Identity& staged) {
  std::lock_guard lock(RotationMutex());
  auto now = StagedIdentityLocked(dir);
  if (!now || !SameIdentity(*now, staged)) return false;
  ::unlink(Join(dir, std::string(kPrivateKey) + kNew).c_str());
  ::unlink(Join(dir, std::string(kPublicKey) + kNew).c_str());
  (void)fs::SyncDir(dir.empty() ? "." : dir);
  return true;
}

bool DiscardStagedCommKey(const std::string& dir, const age::X25519Identity& staged) {
  std::lock_guard lock(RotationMutex());
  auto now = StagedCommLocked(dir);
  if (!now || !SameComm(*now, staged)) return false;
  ::unlink((CommPrivateKeyPath(dir) + kNew).c_str());
  ::unlink((CommPublicKeyPath(dir) + kNew).c_str());
  (void)fs::SyncDir(dir.empty() ? "." : dir);
  return true;
}

// Looks for a staged public file without its private file, the state between the two renames of a
// commit. A discard cut short after its first unlink looks the same, so the public file is moved
// only if it matches the live private key; otherwise it stays where it is.
Result<void> CompleteInterruptedRotations(const std::string& dir) {
  std::lock_guard lock(RotationMutex());
  const std::string id_pub_new = Join(dir, std::string(kPublicKey) + kNew);
  if (!Stat(Join(dir, std::string(kPrivateKey) + kNew)) && Stat(id_pub_new)) {
    auto live = ReadFile(Join(dir, kPrivateKey));
    auto staged = ReadFile(id_pub_new);
    if (live && staged && live->size() == 64) {
      Identity half;
      // Bytes 32 to 63 of the private file are the public key. Only this half is filled in, which
      // is enough for Fingerprint to give the text to compare with the staged file.
      half.PublicKey.assign(live->begin() + 32, live->end());
      if (half.Fingerprint() == Trim(*staged)) {
        if (auto r = Rename(id_pub_new, Join(dir, kPublicKey)); !r) return r;
      }
    }
    if (live) OPENSSL_cleanse(live->data(), live->size());
  }
  const std::string comm_pub_new = CommPublicKeyPath(dir) + kNew;
  if (!Stat(CommPrivateKeyPath(dir) + kNew) && Stat(comm_pub_new)) {
    auto live = LoadCommIdentity(dir);
    auto staged = LoadTrimmed(comm_pub_new);
    if (live && staged && live->Recipient().String() == *staged) {
      if (auto r = Rename(comm_pub_new, CommPublicKeyPath(dir)); !r) return r;
    }
  }
  return {};
}

Result<std::int64_t> LoadAgentID(const std::string& dir) {
  auto text = LoadTrimmed(AgentIDPath(dir));
  if (!text) return Fail(text.error());
  std::string_view digits = *text;
  // std::from_chars accepts a minus sign but no plus, so one leading plus is removed first: "+42"
  // gives 42, while "++42" is refused.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The number must reach the end of the text, so "42x" is an error and not 42. The message quotes
  // at most 64 characters of the file.
  if (digits.empty() || digits[0] == '+' || ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail(fmt::format("parsing agent id \"{}\": {}", text->substr(0, 64),
                            ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  }
  return id;
}

Result<void> SaveAgentID(const std::string& dir, std::int64_t id) {
  if (auto r = MkdirAll(dir); !r) return r;
  return WriteFile(AgentIDPath(dir), std::to_string(id), 0644);
}

Result<std::string> InstallationID(const std::string& dir) {
  std::string path = Join(dir, kAgentInfo);
  if (auto text = ReadFile(path)) {
    // With exceptions turned off, a parse error gives a discarded value, for which is_object() is
    // false, so damaged JSON leads to a new id.
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_object()) {
      auto it = doc.find("installation_id");
      // A member of the wrong type makes the file unusable, like a parse error.
      if (it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        auto created = doc.find("created_at");
        // created_at may be absent or null; only a value of another type makes the file unusable.
        if (created == doc.end() || created->is_string() || created->is_null()) return it->get<std::string>();
      }
    }
  }
  auto id = GenerateUUIDv7();
  if (!id) return id;
  // The ordered variant writes the members in the order they are set here, not sorted by name.
  nlohmann::ordered_json info;
  info["installation_id"] = *id;
  info["created_at"] = FormatUTC(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  if (auto r = MkdirAll(dir); !r) return Fail(r.error());
  if (auto r = WriteFile(path, info.dump(), 0600); !r) return Fail(r.error());
  return id;
}

// The presence of the server key file is the whole test; its content is not read, so
// LoadServerPublicKey can still fail when this is true.
bool Enrolled(const std::string& dir) { return Stat(ServerPublicKeyPath(dir)); }

Result<std::vector<std::uint8_t>> LoadServerPublicKey(const std::string& dir) {
  return LoadBase64(ServerPublicKeyPath(dir));
}

Result<void> SaveServerPublicKey(const std::string& dir, Bytes key) {
  if (auto r = MkdirAll(dir); !r) return r;
  return WriteFile(ServerPublicKeyPath(dir), EncodeBase64(key), 0644);
}

Result<std::string> GenerateUUIDv7() {
  std::uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Fail("identity: the system random source failed");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  auto t = static_cast<std::uint64_t>(ms);
  // Puts the low 48 bits of the millisecond time over the first six random bytes, highest byte
  // first (shifts of 40 down to 0), so ids from different milliseconds sort by time even as text.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(t >> (8 * (5 - i)));
  // Sets the version, 7, in the high half of byte 6 and the variant, binary 10, in the top two
  // bits of byte 8: 0xff there becomes 0xbf. The other 74 bits after the time stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x70);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

}  // namespace ostrel::identity
