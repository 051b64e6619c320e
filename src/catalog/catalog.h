// The backup catalog: which backups this agent has, asked of the dashboard
// ("list_backups") or, when the dashboard is out of reach, read from the
// customer's bucket, whose object keys carry everything a list needs:
//
//   agent_<agent>/db_<database>/<engine>/<compression>/<encrypted|plain>/<YYYY-MM-DD>/<backup>.bak
//   agent_<agent>/folder_<folder>/files/<compression>/<encrypted|plain>/<YYYY-MM-DD>/<backup>.bak
//
// Objects whose keys follow neither layout are skipped without a trace.
// Stateless apart from the two compiled key expressions (read-only): every
// function is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "transfer/transfer.h"
#include "s3store/s3store.h"

namespace ostrel::config {
struct AgentConfig;
}

namespace ostrel::catalog {

using Time = std::chrono::system_clock::time_point;

struct Entry {
  std::int64_t BackupID = 0;
  std::string Database;  // empty for a folder backup
  std::string Engine;    // "postgresql", "mysql" or "mariadb"
  bool IsFolder = false;
  std::int64_t FolderID = 0;
  std::string FolderName;
  Time CreatedAt{};  // Time{} when unknown
  // The UTC offset CreatedAt was written with (the dashboard's "created_at");
  // zero for a bucket key's date, which is UTC. Screens show the time in it.
  std::chrono::minutes CreatedOffset{0};
  std::int64_t SizeBytes = 0;
  std::string Checksum;  // "sha256:..." when known
  bool Encrypted = false;
  std::string Compression;  // "gzip" or "zstd"
  std::string Status;
  // Where the store keeps it, when the store needs it (the bucket's object
  // key); empty from the dashboard.
  std::string Location;

  // The database, or the folder's name, or "folder #<id>".
  std::string Label() const;
  // "folder", or the engine.
  std::string TypeName() const;
  bool operator==(const Entry&) const = default;
};

// Kind of the error of a lookup that found no such backup.
inline constexpr const char* kNotFound = "catalog.not_found";

struct Filter {
  std::string Database;  // empty: all
  int SinceDays = 0;     // 0 or less: no age limit
};

// Asks the dashboard ("list_backups", 15 s) and keeps its order; the
// dashboard filters.
Result<std::vector<Entry>> List(const transfer::PushAndWait& dashboard, const std::string& database, int sinceDays);

// Reads the bucket under "agent_<agentID>/": the backups of this agent,
// filtered by database (exact; a filter drops every folder backup) and age
// (no more than sinceDays x 24 h since the key's date, when > 0), newest
// first. Holds one listing page plus the kept entries in memory. `now`
// replaces the clock (tests).
Result<std::vector<Entry>> ListFromStorage(std::stop_token stop, const s3store::Client& bucket, std::int64_t agentID,
                                           const std::string& database, int sinceDays, Time now = {});

// The first object, in listing order, holding backup `backupID` of this
// agent: its key and entry (catalog.err_not_found_in_storage, of kind
// kNotFound, when none).
Result<std::pair<std::string, Entry>> FindInStorage(std::stop_token stop, const s3store::Client& bucket,
                                                    std::int64_t agentID, std::int64_t backupID);

}  // namespace ostrel::catalog
