#include "resilience/resilience.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/fsutil.h"
#include "i18n/i18n.h"

namespace ostrel::resilience {

namespace {

using config::fsutil::JoinPath;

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
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat(JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), is_dir});
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return FailErrno(err, "read " + dir);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

std::string EncodeMarker(const Marker& m) {
  std::string out = "{\"kind\":";
  log::AppendJSONString(out, m.Kind);
  out += fmt::format(",\"id\":{},\"started_at\":\"{}\"}}", m.ID, log::FormatTime(m.StartedAt));
  return out;
}

Result<Marker> DecodeMarker(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("not a JSON object");
  Marker m;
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
  return m;
}

std::string Tracker::MarkerPath(std::string_view kind, std::int64_t id) const {
  return JoinPath(dir_, fmt::format("{}_{}.json", kind, id));
}

Result<void> Tracker::Start(std::string_view kind, std::int64_t id) const {
  if (auto r = config::fsutil::MkdirAll(dir_, 0700); !r) return r;
  Marker m{std::string(kind), id, std::chrono::system_clock::now()};
  std::string text = EncodeMarker(m);
  std::string path = MarkerPath(kind, id);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return FailErrno(errno, "open " + path);
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = n < 0 ? errno : (static_cast<std::size_t>(n) != text.size() ? EIO : 0);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return FailErrno(err, "write " + path);
  return {};
}

Result<void> Tracker::Done(std::string_view kind, std::int64_t id) const {
  std::string path = MarkerPath(kind, id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return FailErrno(errno, "remove " + path);
  return {};
}

Result<std::vector<Marker>> Tracker::Pending() const {
  auto entries = ListDir(dir_);
  if (!entries) {
    if (entries.error().sys_errno() == ENOENT) return std::vector<Marker>{};
    return Fail(entries.error());
  }
  std::vector<Marker> markers;
  for (const Entry& e : *entries) {
    if (e.is_dir) continue;
    auto text = config::fsutil::ReadFile(JoinPath(dir_, e.name));
    if (!text) continue;
    auto m = DecodeMarker(*text);
    if (!m) continue;
    markers.push_back(std::move(*m));
  }
  return markers;
}

void CleanOrphanTempFiles(const std::string& dir, const log::Logger& logger) {
  auto entries = ListDir(dir);
  if (!entries) return;
  for (const char* pattern : {"ostrel-backup-*.age", "ostrel-restore-*.age"}) {
    for (const Entry& e : *entries) {
      if (::fnmatch(pattern, e.name.c_str(), FNM_PERIOD) != 0) continue;
      std::string path = JoinPath(dir, e.name);
      if (std::remove(path.c_str()) == 0) {
        logger.Info(i18n::T("resilience.log_temp_cleanup"), {{"path", path}});
      } else if (errno != ENOENT) {
        logger.Warn(i18n::T("resilience.log_temp_cleanup_failed"),
                    {{"path", path}, {"error", Error::FromErrno(errno)}});
      }
    }
  }
}

}  // namespace ostrel::resilience
