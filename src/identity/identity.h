// The key store: stateless functions over the identity directory (by default
// /var/lib/ostrel). It holds the agent's Ed25519 authentication identity, the
// age key that backups are encrypted to, the communication key that opens
// credential envelopes, and the agent's identifiers.
//
// Guarantees:
// - Nothing is cached: every call reads or writes the files afresh.
// - Each file is written whole through a ".tmp" sibling that is synced and
//   renamed into place, so a reader never sees half a key. Private files are
//   0600, public ones 0644, and any directory created is 0700.
// - Generators write the private half before the public half, and commits
//   rename the private half first, so a public key never exists without its
//   private half being at least as new.
// - No error text contains key material.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/age/age.h"
#include "platform/base/error.h"
#include "platform/base/stream.h"

namespace ostrel::identity {

// The Ed25519 authentication identity.
struct Identity {
  std::vector<std::uint8_t> PublicKey;      // 32 bytes when generated; as read from "public.key" when loaded
  std::array<std::uint8_t, 64> PrivateKey{};  // RFC 8032 form: 32-byte seed, then the public key

  Identity() = default;
  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  ~Identity();

  // Standard base64 (padded) of PublicKey: the content of "public.key".
  std::string Fingerprint() const;
  // A pure Ed25519 signature (no pre-hashing) of message.
  Result<std::array<std::uint8_t, 64>> Sign(Bytes message) const;
};

// Authentication identity.
bool Exists(const std::string& dir);
Result<Identity> Generate(const std::string& dir);
Result<Identity> Load(const std::string& dir);
// The public keys whose signatures are this agent's: the live one first,
// then those a rotation replaced, newest first ("previous_public.keys").
Result<std::vector<std::vector<std::uint8_t>>> LoadPublicKeys(const std::string& dir);
Result<Identity> BeginIdentityRotation(const std::string& dir);
Result<void> CommitIdentityRotation(const std::string& dir);
void DiscardIdentityRotation(const std::string& dir);

// Backup encryption key.
bool AgeKeyExists(const std::string& dir);
Result<age::X25519Identity> GenerateAgeKey(const std::string& dir);
Result<age::X25519Identity> LoadAgeIdentity(const std::string& dir);
Result<std::string> LoadAgePublicKey(const std::string& dir);

// Communication key.
bool CommKeyExists(const std::string& dir);
Result<age::X25519Identity> GenerateCommKey(const std::string& dir);
Result<age::X25519Identity> LoadCommIdentity(const std::string& dir);
Result<std::string> LoadCommPublicKey(const std::string& dir);

// Creates only the missing keys (authentication, age, communication, in
// this order; an existing key is never replaced), then loads the identity.
Result<Identity> EnsureKeys(const std::string& dir);

struct CommKeyRotation {
  age::X25519Identity current;  // opens the envelopes sealed so far
  age::X25519Identity next;     // staged in "comm.key.new"
};
Result<CommKeyRotation> BeginCommKeyRotation(const std::string& dir);
// Commits a confirmed rotation: the staged pair becomes the live one and
// every earlier communication key is forgotten (EarlierCommKeys::kDrop).
Result<void> CommitCommKeyRotation(const std::string& dir);
void DiscardCommKeyRotation(const std::string& dir);

// Earlier communication keys. A key replaced by a commit whose re-sealed
// envelopes the dashboard never confirmed storing (the rotation's reply was
// lost) is kept in "previous_comm.keys" (0600, one secret-key text a line,
// newest first, at most kPreviousCommKeysKept): the dashboard may still hold
// envelopes sealed to it, and they must keep opening. Earlier keys only ever
// open envelopes; nothing is sealed to them. A commit of a confirmed
// rotation (whose reply carried the whole re-sealed set the dashboard
// stores) forgets them all.
inline constexpr std::size_t kPreviousCommKeysKept = 16;
enum class EarlierCommKeys {
  kKeep,  // the live key joins the earlier ones
  kDrop,  // the live key and every earlier one are forgotten
};
// The earlier keys, newest first; none when the file is missing. A line that
// is not a key is skipped.
Result<std::vector<age::X25519Identity>> LoadPreviousCommIdentities(const std::string& dir);
// Forgets every earlier key when `live` is the live communication key (a
// confirmed rotation whose key an envelope had committed first); otherwise
// changes nothing.
void ForgetEarlierCommKeys(const std::string& dir, const age::X25519Identity& live);

// A rotation whose confirmation never came (time-out, lost connection,
// process stopped) stays staged: the dashboard may hold the new key. It is
// resolved by evidence (a credential envelope that opens only with the
// staged key, a login accepted only with it) or by an explicit refusal.
// The Begin functions never overwrite a complete staged pair: they fail with
// kind kRotationStaged. The functions below work under one process-wide lock
// and act only when the staged key is still the one the caller names, so a
// commit or discard decided on one staged key never hits its successor.
inline constexpr const char* kRotationStaged = "rotation_staged";

// The staged pair, or nullopt when none is complete (both halves present).
Result<std::optional<Identity>> LoadStagedIdentity(const std::string& dir);
Result<std::optional<age::X25519Identity>> LoadStagedCommIdentity(const std::string& dir);
// Commits the staged pair when it is still `staged`: true when committed,
// false when another (or none) is staged now.
Result<bool> CommitStagedIdentity(const std::string& dir, const Identity& staged);
// `earlier`: what becomes of the key it replaces and of the earlier ones.
Result<bool> CommitStagedCommKey(const std::string& dir, const age::X25519Identity& staged,
                                 EarlierCommKeys earlier);
// Removes the staged pair when it is still `staged`; true when removed.
bool DiscardStagedIdentity(const std::string& dir, const Identity& staged);
bool DiscardStagedCommKey(const std::string& dir, const age::X25519Identity& staged);

// Finishes a commit that stopped between its two renames (a crash, a failed
// second rename): a staged public half ("public.key.new",
// "comm_public.key.new") whose private half is already gone is renamed into
// place when it matches the live private key, so the live pair agrees again.
// A staged public half that does not match is left alone. Nothing else is
// touched; a rotation that was staged but not committed stays staged.
Result<void> CompleteInterruptedRotations(const std::string& dir);

// Paths of files in dir.
std::string AgePrivateKeyPath(const std::string& dir);
std::string AgePublicKeyPath(const std::string& dir);
std::string CommPrivateKeyPath(const std::string& dir);
std::string CommPublicKeyPath(const std::string& dir);
std::string AgentIDPath(const std::string& dir);
std::string ServerPublicKeyPath(const std::string& dir);
// Every file of the key store in dir (staged rotation files aside),
// whether it exists or not.
std::vector<std::string> StoreFilePaths(const std::string& dir);

// Identifiers.
Result<std::int64_t> LoadAgentID(const std::string& dir);
Result<void> SaveAgentID(const std::string& dir, std::int64_t id);
// The agent's stable installation id from "agent.json", made and stored on
// first use or when that file is missing or unusable.
Result<std::string> InstallationID(const std::string& dir);
bool Enrolled(const std::string& dir);
Result<std::vector<std::uint8_t>> LoadServerPublicKey(const std::string& dir);
Result<void> SaveServerPublicKey(const std::string& dir, Bytes key);

// A version 7 UUID (millisecond Unix time, then random bits) in lower-case
// 8-4-4-4-12 form.
Result<std::string> GenerateUUIDv7();

}  // namespace ostrel::identity
