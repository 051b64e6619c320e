// Crash-safe bookkeeping of long operations.
//
// A Tracker keeps one marker file per running backup or restore in its
// directory (the data directory's "inflight"). Handlers call Start when an
// operation begins and Done once the dashboard has its final event; a marker
// still there at the next connection means the operation was cut short, and
// is reported as interrupted, or with its final event when the operation
// ended but could not deliver it (Finish). Each operation has its own file:
// a second operation of the same kind and number gets a suffixed name
// ("backup_12-2.json"), chosen by the caller.
//
// Every marker write goes through "<name>.tmp", fsync and rename, then the
// directory is synced, so a power cut leaves the old marker or the new one,
// never an empty file. A marker whose content cannot be read is still
// reported, with the kind and number taken from its file name.
//
// Tracker holds no state beyond its directory: it may be used from many
// threads at once, as long as two threads never write the same file.
//
// CleanOrphanTempFiles sweeps the temporary backup and restore files that a
// crash left behind; CleanInterruptedMarkerWrites the half-written markers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/log/log.h"

namespace ostrel::resilience {

using Kind = std::string;
inline constexpr std::string_view kKindBackup = "backup";
inline constexpr std::string_view kKindRestore = "restore";

// Stored as {"kind":"backup","id":12,"started_at":"<RFC 3339>"}, followed
// for a finished operation by "final_event" (text) and "final_payload" (an
// object); readers that know only the first three keys ignore the others.
struct Marker {
  std::string Kind;
  std::int64_t ID = 0;
  std::chrono::system_clock::time_point StartedAt;
  // The final event of an operation that ended without the dashboard
  // acknowledging it; empty while the operation runs or when it was cut.
  std::string FinalEvent;
  std::string FinalPayload;  // JSON object text, with FinalEvent
  // Not stored in the file: its name in the tracker's directory, and whether
  // its content was unreadable (Kind and ID then come from the name).
  std::string File;
  bool Damaged = false;
};

// The JSON text of a marker file, and its reading back.
std::string EncodeMarker(const Marker& m);
Result<Marker> DecodeMarker(std::string_view text);

// The file name of the n-th operation of this kind and number running at
// once: "<kind>_<id>.json" for n <= 1, else "<kind>_<id>-<n>.json".
std::string MarkerName(std::string_view kind, std::int64_t id, int n = 1);
// The kind and number in a marker file name, as MarkerName makes them.
struct NameParts {
  std::string Kind;
  std::int64_t ID = 0;
};
std::optional<NameParts> ParseMarkerName(std::string_view name);

class Tracker {
 public:
  explicit Tracker(std::string dir) : dir_(std::move(dir)) {}

  // Writes <kind>_<id>.json (0600, directory 0700) with the current time,
  // replacing an earlier marker of the same kind and number.
  Result<void> Start(std::string_view kind, std::int64_t id) const;
  // Writes `m` atomically to m.File (or <kind>_<id>.json when empty).
  Result<void> Write(const Marker& m) const;
  // Removes the marker; a missing marker is not an error.
  Result<void> Done(std::string_view kind, std::int64_t id) const;
  Result<void> Remove(const std::string& file) const;
  // Every marker, in file-name order, with File set. A file whose content
  // cannot be read or parsed is returned as Damaged when its name is a
  // marker name, else skipped; either way it is left in place. Write's
  // ".tmp" files are skipped. A missing directory is no marker.
  Result<std::vector<Marker>> Pending() const;
  // True when dir/file exists.
  bool Exists(const std::string& file) const;

  const std::string& dir() const { return dir_; }
  std::string MarkerPath(std::string_view kind, std::int64_t id) const;

  // The marker directory of an agent whose data directory is `identity_dir`.
  static std::string DirOf(const std::string& identity_dir);

 private:
  std::string dir_;
};

// Removes every "ostrel-backup-*.age", then every "ostrel-restore-*.age",
// then every partial bucket download "ostrel-restore-<id>-<digits>.age.part"
// (only names of exactly that form) in `dir`, whatever its age (at start of
// run nothing of this agent can be using them). Each removal is logged at
// INFO, each failure at WARN.
void CleanOrphanTempFiles(const std::string& dir, const log::Logger& logger);

// Removes the "<marker>.tmp" files of `tracker`'s directory: the atomic
// writes a crash cut short before their rename (the marker itself, if any,
// is untouched and still reports the operation). Only at start of run:
// later, a handler of this process may be writing one. Logged like
// CleanOrphanTempFiles.
void CleanInterruptedMarkerWrites(const Tracker& tracker, const log::Logger& logger);

}  // namespace ostrel::resilience
