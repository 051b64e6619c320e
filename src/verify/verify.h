// Proof that a backup restores, without restoring it: the file is read once
// more through every stage a restore uses (digest, decryption,
// decompression) into the manifest's scanner instead of a database or a
// folder, and what the scanner finds is held against the backup's signed
// manifest (carried in the backup, else kept beside the record of completed
// backups). Nothing plain is written anywhere; memory stays bounded.
//
// Every finding about the backup is part of the Report, in check order:
//   checksum      the file's digest against the one known for it
//   decryption    age, with this agent's keys
//   decompression zstd or gzip, every frame's own checksum included
//   completion    a dump's completion line; a folder archive's structure
//   manifest      the manifest's signature: this agent's key, live or earlier
//   content       tables and rows, or the folder's entries, bytes and listing,
//                 and the plain stream's digest, against the manifest
// The first check that fails gives the Reason and ends the run (later checks
// are not made). A backup made before manifests existed is checked as far
// as it can be; the checks that cannot be made say so.
//
// Thread-safety: Run works on the caller's thread (with zstd's workers,
// joined before it returns); reports are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/content.h"
#include "platform/age/age.h"
#include "platform/base/error.h"

namespace ostrel::verify {

struct Options {
  std::string Path;             // the backup file
  std::int64_t BackupID = 0;    // 0 for a file named by its path
  std::string Checksum;         // the expected "sha256:..." digest; empty when none is known
  std::string SourceDigest;     // the file's digest taken while it was fetched; empty: read the file for it
  std::vector<age::X25519Identity> Identities;         // this agent's decryption keys
  std::vector<std::vector<std::uint8_t>> TrustedKeys;  // public keys whose manifests are this agent's
  std::string RecordedManifest;  // the sealed manifest kept in the data directory; empty when none
  std::stop_token Stop{};
};

enum class Status { kPassed, kFailed, kNotChecked };

struct Check {
  std::string Name;  // "checksum", "decryption", "decompression", "completion", "manifest", "content"
  Status State = Status::kNotChecked;
  std::string Detail;  // for people, in the catalog's language
};

struct Report {
  bool Sound = false;
  std::string Reason;  // the failed check's detail; empty when sound
  std::vector<Check> Checks;
  manifest::Content Found;
  bool HasManifest = false;
  std::string ManifestSource;  // "embedded" or "record" when HasManifest
  std::int64_t ManifestBackupID = 0;
  std::chrono::nanoseconds Duration{0};
};

// Errors only for what keeps the verification from running (the file cannot
// be opened, a stop request); every finding about the backup is in the
// report.
Result<Report> Run(const Options& o);

// "12 tables, 1,234,567 rows", "10,000 files, 1.2 GiB", "3.4 MiB" (plain
// size, when the content is of no known kind).
std::string Summary(const Report& r);

// The report as one JSON object: {"verified", "reason", "checks": [{"name",
// "status" ("passed", "failed", "not_checked"), "detail"}], "content",
// "manifest_source", "duration_ms"}.
nlohmann::json ToJSON(const Report& r);

}  // namespace ostrel::verify
