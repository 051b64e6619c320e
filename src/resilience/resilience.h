// Crash-safe bookkeeping of long operations.
//
// A Tracker keeps one marker file per running backup or restore in its
// directory (the data directory's "inflight"). Handlers call Start when an
// operation begins and Done when it ends, however it ends; a marker still
// there at the next connection means the operation was cut short, and is
// reported as interrupted. Each marker has its own file, so concurrent
// handlers never write the same file unless they share kind and number.
//
// CleanOrphanTempFiles sweeps the temporary backup and restore files that a
// crash left behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/log/log.h"

namespace ostrel::resilience {

using Kind = std::string;
inline constexpr std::string_view kKindBackup = "backup";
inline constexpr std::string_view kKindRestore = "restore";

// Stored as {"kind":"backup","id":12,"started_at":"<RFC 3339>"}.
struct Marker {
  std::string Kind;
  std::int64_t ID = 0;
  std::chrono::system_clock::time_point StartedAt;
};

// The JSON text of a marker file, and its reading back.
std::string EncodeMarker(const Marker& m);
Result<Marker> DecodeMarker(std::string_view text);

class Tracker {
 public:
  explicit Tracker(std::string dir) : dir_(std::move(dir)) {}

  // Writes <kind>_<id>.json (0600, directory 0700) with the current time,
  // replacing an earlier marker of the same kind and number.
  Result<void> Start(std::string_view kind, std::int64_t id) const;
  // Removes the marker; a missing marker is not an error.
  Result<void> Done(std::string_view kind, std::int64_t id) const;
  // Every readable marker, in file-name order. Files that cannot be read or
  // parsed are skipped and left in place; a missing directory is no marker.
  Result<std::vector<Marker>> Pending() const;

  const std::string& dir() const { return dir_; }
  std::string MarkerPath(std::string_view kind, std::int64_t id) const;

 private:
  std::string dir_;
};

// Removes every "ostrel-backup-*.age" then every "ostrel-restore-*.age" in
// `dir`, whatever its age (at start of run nothing of this agent can be
// using them). Each removal is logged at INFO, each failure at WARN.
void CleanOrphanTempFiles(const std::string& dir, const log::Logger& logger);

}  // namespace ostrel::resilience
