/*
 * Turns markers into files and back, and sweeps up what a crash left. Write encodes a marker and
 * hands it to the file layer; Pending goes the other way, through ListDir and DecodeMarker, and
 * falls back on ParseMarkerName when the content is no use. EncodeMarker must therefore stay in
 * step with DecodeMarker, and MarkerName with ParseMarkerName. The two sweeps share ListDir and
 * removeOrphan, and choose files by name alone, never by content.
 */
#include "resilience/resilience.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "i18n/i18n.h"
#include "platform/base/fs.h"

namespace ostrel::resilience {

namespace {

using fs::JoinPath;

// Names of the entries of `dir` (without "." and ".."), sorted, and whether
// each one is a directory.
struct Entry {
  std::string name;
  bool is_dir = false;
};

Result<std::vector<Entry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return FailErrno(errno, "open " + dir);
  std::vector<Entry> out;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call that matters.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not fill in d_type. lstat does not follow links, so a link to a
    // directory counts as no directory, just as it does when d_type is known.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat(JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), is_dir});
    errno = 0;
  }
  // Saved first, because closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return FailErrno(err, "read " + dir);
  // readdir promises no order. This one is by bytes, not by number: "backup_10.json" comes before
  // "backup_9.json", and "backup_12-2.json" before "backup_12.json".
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

std::string EncodeMarker(const Marker& m) {
  std::string out = "{\"kind\":";
  log::AppendJSONString(out, m.Kind);
  out += fmt::format(",\"id\":{},\"started_at\":\"{}\"", m.ID, log::FormatTime(m.StartedAt));
  if (!m.FinalEvent.empty()) {
    out += ",\"final_event\":";
    log::AppendJSONString(out, m.FinalEvent);
    out += ",\"final_payload\":";
    // Only a JSON object is stored: anything else would make the file unreadable.
    auto payload = nlohmann::json::parse(m.FinalPayload, nullptr, /*allow_exceptions=*/false);
    // An empty FinalPayload does not parse, so it is stored as {}; DecodeMarker needs an object
    // there to keep the final event.
    out += payload.is_object() ? payload.dump() : std::string("{}");
  }
  out += "}";
  return out;
}

Result<Marker> DecodeMarker(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("not a JSON object");
  Marker m;
  // For these three keys, missing or null keeps the default, while a wrong type fails the whole
  // decode and Pending then turns to the file name. An id of 12.0 is refused, since it is not
  // stored as an integer.
  if (auto it = doc.find("kind"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("\"kind\" is not a string");
    m.Kind = it->get<std::string>();
  }
  if (auto it = doc.find("id"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail("\"id\" is not an integer");
    m.ID = it->get<std::int64_t>();
  }
  if (auto it = doc.find("started_at"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("\"started_at\" is not a time");
    auto t = log::ParseTime(it->get<std::string>());
    if (!t) return Fail(t.error());
    m.StartedAt = *t;
  }
  auto event = doc.find("final_event");
  auto payload = doc.find("final_payload");
  // The final event and payload count only as a pair. If either is unusable both are dropped
  // without an error, and the marker reads like one of an operation that was cut short.
  if (event != doc.end() && event->is_string() && !event->get<std::string>().empty() && payload != doc.end() &&
      payload->is_object()) {
    m.FinalEvent = event->get<std::string>();
    m.FinalPayload = payload->dump();
  }
  return m;
}

std::string MarkerName(std::string_view kind, std::int64_t id, int n) {
  if (n <= 1) return fmt::format("{}_{}.json", kind, id);
  return fmt::format("{}_{}-{}.json", kind, id, n);
}

std::optional<NameParts> ParseMarkerName(std::string_view name) {
  constexpr std::string_view ext = ".json";
  if (!name.ends_with(ext)) return std::nullopt;
  name.remove_suffix(ext.size());
  const auto sep = name.find('_');
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  NameParts out;
  out.Kind = std::string(name.substr(0, sep));
  for (char c : out.Kind)
    if (c < 'a' || c > 'z') return std::nullopt;
  std::string_view rest = name.substr(sep + 1);
  // The search for '-' starts at 1 to step over the sign of a negative id: "restore_-5-2.json"
  // leaves "-5-2", which splits into number "-5" and suffix "-2".
  std::string_view number = rest.substr(0, rest.find('-', 1));
  std::string_view suffix = rest.substr(number.size());
  const char* first = number.data();
  const char* last = number.data() + number.size();
  auto [end, ec] = std::from_chars(first, last, out.ID);
  // from_chars stops at the first character it cannot use, so end must reach last; "12x" is
  // refused, and so is a number too large for int64.
  if (ec != std::errc() || end != last || number.empty()) return std::nullopt;
  if (!suffix.empty()) {
    suffix.remove_prefix(1);
    // The suffix number is only checked, not returned; callers that need the exact file keep its
    // name.
    int n = 0;
    auto [send, sec] = std::from_chars(suffix.data(), suffix.data() + suffix.size(), n);
    if (sec != std::errc() || send != suffix.data() + suffix.size() || suffix.empty()) return std::nullopt;
  }
  return out;
}

std::string Tracker::DirOf(const std::string& identity_dir) { return JoinPath(identity_dir, "inflight"); }

std::string Tracker::MarkerPath(std::string_view kind, std::int64_t id) const {
  return JoinPath(dir_, MarkerName(kind, id));
}

Result<void> Tracker::Start(std::string_view kind, std::int64_t id) const {
  return Write(Marker{std::string(kind), id, std::chrono::system_clock::now(), {}, {}, {}, false});
}

Result<void> Tracker::Write(const Marker& m) const {
  // A marker from Pending carries its File, so writing it back replaces that same file, even a
  // suffixed one.
  const std::string name = m.File.empty() ? MarkerName(m.Kind, m.ID) : m.File;
  return fs::WritePrivateFile(dir_, name, EncodeMarker(m));
}

// Reaches only the name without a suffix; "backup_12-2.json" has to go through Remove.
Result<void> Tracker::Done(std::string_view kind, std::int64_t id) const { return Remove(MarkerName(kind, id)); }

Result<void> Tracker::Remove(const std::string& file) const {
  std::string path = JoinPath(dir_, file);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  if (auto r = fs::RemoveFile(path); !r) return r;
  // The removal must reach the disk before the dashboard forgets the
  // operation, or a power cut would report it a second time.
  return fs::SyncDir(dir_);
}

bool Tracker::Exists(const std::string& file) const {
  struct stat st {};
  // Any lstat failure, not just a missing file, gives false; a dangling link gives true.
  return ::lstat(JoinPath(dir_, file).c_str(), &st) == 0;
}

Result<std::vector<Marker>> Tracker::Pending() const {
  auto entries = ListDir(dir_);
  if (!entries) {
    if (entries.error().sys_errno() == ENOENT) return std::vector<Marker>{};
    return Fail(entries.error());
  }
  std::vector<Marker> markers;
  for (const Entry& e : *entries) {
    if (e.is_dir || e.name.ends_with(".tmp")) continue;
    // Starts as a failure, so an unreadable file and undecodable content take the same path below:
    // an empty "backup_12.json" becomes a damaged marker of kind "backup" and ID 12.
    Result<Marker> m = Fail("");
    if (auto text = fs::ReadFile(JoinPath(dir_, e.name))) m = DecodeMarker(*text);
    if (!m) {
      // A marker cut short by a crash: its name still says what was running.
      auto parts = ParseMarkerName(e.name);
      if (!parts) continue;
      m = Marker{parts->Kind, parts->ID, {}, {}, {}, {}, false};
      m->Damaged = true;
    }
    // Set on both paths, so the caller can pass it to Remove or Write.
    m->File = e.name;
    markers.push_back(std::move(*m));
  }
  return markers;
}

namespace {

// "ostrel-restore-<id>-<nanoseconds>.age.part": the partial file a bucket
// download writes beside its target. The backup id may be negative; both
// numbers are plain decimal digits, nothing else is taken.
bool IsPartialBucketDownload(std::string_view name) {
  constexpr std::string_view prefix = "ostrel-restore-", suffix = ".age.part";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  // Cannot underflow: the prefix has no '.', so prefix and suffix never overlap.
  // "ostrel-restore--7-123.age.part" leaves "-7-123", then "7-123" without the sign, and both
  // parts are digits.
  name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (name.starts_with('-')) name.remove_prefix(1);
  const auto sep = name.find('-');
  if (sep == std::string_view::npos) return false;
  auto digits = [](std::string_view s) {
    // 19 digits is the length of the largest int64.
    return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(name.substr(0, sep)) && digits(name.substr(sep + 1));
}

void removeOrphan(const std::string& path, const log::Logger& logger) {
  if (std::remove(path.c_str()) == 0) {
    logger.Info(i18n::T("resilience.log_temp_cleanup"), {{"path", path}});
  } else if (errno != ENOENT) {
    logger.Warn(i18n::T("resilience.log_temp_cleanup_failed"), {{"path", path}, {"error", Error::FromErrno(errno)}});
  }
}

}  // namespace

void CleanOrphanTempFiles(const std::string& dir, const log::Logger& logger) {
  auto entries = ListDir(dir);
  if (!entries) return;
  for (const char* pattern : {"ostrel-backup-*.age", "ostrel-restore-*.age"}) {
    for (const Entry& e : *entries) {
      // Zero means a match. These patterns must match to the end of the name, so ".age.part" files
      // are left to the last loop.
      if (::fnmatch(pattern, e.name.c_str(), FNM_PERIOD) != 0) continue;
      removeOrphan(JoinPath(dir, e.name), logger);
    }
  }
  for (const Entry& e : *entries) {
    if (IsPartialBucketDownload(e.name)) removeOrphan(JoinPath(dir, e.name), logger);
  }
}

void CleanInterruptedMarkerWrites(const Tracker& tracker, const log::Logger& logger) {
  auto entries = ListDir(tracker.dir());
  if (!entries) return;
  constexpr std::string_view kTmp = ".tmp";
  for (const Entry& e : *entries) {
    if (e.is_dir || !e.name.ends_with(kTmp)) continue;
    // "backup_12.json.tmp" is checked as "backup_12.json"; a ".tmp" file with any other kind of
    // name stays.
    if (!ParseMarkerName(std::string_view(e.name).substr(0, e.name.size() - kTmp.size()))) continue;
    removeOrphan(JoinPath(tracker.dir(), e.name), logger);
  }
}

}  // namespace ostrel::resilience
