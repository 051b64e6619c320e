// The record of the backups this agent completed: what a restore straight
// from the customer's bucket checks a backup against, since the bucket itself
// carries no digest and its object keys (which anyone able to write to the
// bucket can choose) say whether a file is encrypted.
//
// The record lives in the data directory as "completed_backups.json" (0600,
// the directory 0700), rewritten whole on every change by an atomic write
// (temporary file, fsync, rename, directory fsync). It keeps the newest
// kRecordLimit (1000) backups; older ones drop out, and a backup recorded
// again replaces its earlier entry. Format:
//
//   {"format": 1, "backups": [
//     {"backup_id": 481, "checksum": "sha256:<64 hex>", "size_bytes": 1234,
//      "compression": "zstd", "encrypted": true,
//      "completed_at": "2026-03-05T10:00:00Z", "source": "shop"},
//     ...]}                                    oldest first, newest last
//
// Each backup is a JSON object: members this version does not read are kept
// as they were when the record is rewritten, so later versions can add their
// own (a signed manifest, say) without an older agent dropping them.
//
// Who writes and who reads: the service user's agent writes the record when a
// backup order completes; the operator's `restore`, often run as root, reads
// it. So the record may only narrow what a restore accepts, never widen it: a
// backup found there must agree with it (checksum, size, compression,
// encryption) or the restore is refused; a backup not found there (another
// host's, or older than the record) is restored as it would be without a
// record, and the caller says it could not be checked. A missing, unreadable
// or corrupt record is an empty one (one log line), never a failure. Root
// reads it without following a link another user could have planted, never
// waiting on a pipe, and only a regular file with one name.
//
// Thread-safety: Record is a plain value. AddToRecord serialises the
// read-modify-write of one process (concurrent backup orders); only the
// agent's service writes the record, so no lock between processes is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/catalog.h"
#include "platform/base/error.h"
#include "platform/log/log.h"

namespace ostrel::catalog {

inline constexpr std::string_view kRecordFile = "completed_backups.json";
// Backups kept; the oldest drop out first.
inline constexpr std::size_t kRecordLimit = 1000;
// A record file larger than this is not read (corrupt).
inline constexpr std::size_t kRecordFileLimit = 8u << 20;

// Kind of the error of an entry that disagrees with the record.
inline constexpr const char* kNotAsRecorded = "catalog.not_as_recorded";

struct RecordedBackup {
  std::int64_t BackupID = 0;
  std::string Checksum;  // "sha256:" + 64 lower-case hex digits
  std::int64_t SizeBytes = 0;
  std::string Compression;  // "gzip" or "zstd"
  bool Encrypted = false;
  Time CompletedAt{};
  // What was backed up: the database's name, or the folder's path; empty in
  // records written before it was kept (the member is then absent).
  std::string Source;
  // Members of the backup's object this version does not read, kept as is.
  nlohmann::json More = nlohmann::json::object();

  bool operator==(const RecordedBackup&) const = default;
};

class Record {
 public:
  // The entry of `backup_id`, or nullptr. Valid until the record changes.
  const RecordedBackup* Find(std::int64_t backup_id) const;
  // Adds `backup` as the newest, replacing an entry of the same backup, and
  // drops the oldest beyond kRecordLimit.
  void Add(RecordedBackup backup);
  // Oldest first.
  const std::vector<RecordedBackup>& Backups() const { return backups_; }
  // The newest backup, of `source` when it is not empty (compared exactly),
  // or nullptr. Valid until the record changes.
  const RecordedBackup* Latest(std::string_view source = {}) const;

  // The file's bytes, and back. Decode refuses (catalog.err_record_invalid)
  // anything but the format above: a malformed backup makes the whole record
  // invalid. Entries past kRecordLimit (the oldest) are dropped.
  std::string Encode() const;
  static Result<Record> Decode(std::string_view text);

 private:
  std::vector<RecordedBackup> backups_;
};

// data_dir/completed_backups.json.
std::string RecordPath(const std::string& data_dir);

// Reads the record of `data_dir`. Errors: the system's (ENOENT when there is
// none), a refused link or non-regular file, catalog.err_record_invalid.
Result<Record> ReadRecord(const std::string& data_dir);

// ReadRecord, where any failure gives an empty record and one line in
// `logger` (info when there is none, a warning otherwise).
Record LoadRecord(const std::string& data_dir, const log::Logger& logger);

// Adds `backup` to the record of `data_dir` and writes it back atomically. A
// record that cannot be read is started anew (one warning in `logger`).
Result<void> AddToRecord(const std::string& data_dir, RecordedBackup backup, const log::Logger& logger);

// The sealed manifests of recorded backups (manifest/signed.h) live beside
// the record, one file each: data_dir/manifests/<backup id>.json (0600, the
// directory 0700), so a large manifest never weighs on the record itself. A
// manifest is removed when its backup drops out of the record.
inline constexpr std::string_view kManifestDir = "manifests";
inline constexpr std::size_t kManifestFileLimit = 1 << 20;
Result<void> SaveManifest(const std::string& data_dir, std::int64_t backup_id, std::string_view sealed);
// The sealed manifest of `backup_id`, read as ReadRecord reads the record.
// Errors: the system's (ENOENT when there is none), a refused link or
// non-regular file.
Result<std::string> LoadManifest(const std::string& data_dir, std::int64_t backup_id);

// Whether an entry without a checksum may take the recorded one.
enum class ChecksumRule { kTaken, kRequired };

// Holds `entry` (a backup read from the bucket) against the record. Not in
// the record: false, entry untouched. In the record: its compression,
// encryption, size (when the entry knows one) and checksum must agree, else
// restore.err_checksum_mismatch of kind kNotAsRecorded; on agreement the
// result is true. With kTaken an entry without a checksum takes the recorded
// one (so the restore checks the file against it); with kRequired it
// disagrees.
Result<bool> CheckAgainstRecord(const Record& record, Entry& entry, ChecksumRule checksum = ChecksumRule::kTaken);

}  // namespace ostrel::catalog
