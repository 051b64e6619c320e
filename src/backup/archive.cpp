// The folder archiver: a depth-first walk in lexical order that writes one
// tar entry per file, directory, link, pipe or device, and the exclusion
// patterns that prune it.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "backup/backup.h"
#include "i18n/i18n.h"
#include "platform/base/dirs.h"
#include "platform/base/fs.h"
#include "platform/base/strings.h"
#include "platform/tar/tar.h"
#include "platform/base/utf8.h"

namespace ostrel::backup::internal {
namespace {

// ---------------------------------------------------------------- patterns

// One element of a shell-style file name pattern.
struct Token {
  enum Kind { kLiteral, kAnyOne, kStar, kClass } kind;
  char32_t c = 0;
  bool negate = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

// Decodes the next UTF-8 character; an invalid byte counts as one character.
char32_t NextRune(std::string_view s, std::size_t& i) {
  char32_t cp = 0;
  const std::size_t len = DecodeRune(s.substr(i), cp);
  if (len == 0) return static_cast<unsigned char>(s[i++]);
  i += len;
  return cp;
}

std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) out.push_back(NextRune(s, i));
  return out;
}

// Parses a whole pattern; nullopt when it is malformed (a trailing "\", an
// unclosed or empty class, a bad range).
std::optional<std::vector<Token>> ParsePattern(std::string_view pattern) {
  auto p = Runes(pattern);
  std::vector<Token> out;
  std::size_t i = 0;
  auto escaped_char = [&](char32_t& c) -> bool {
    if (i >= p.size()) return false;
    if (p[i] == '-' || p[i] == ']') return false;
    if (p[i] == '\\') {
      ++i;
      if (i >= p.size()) return false;
    }
    c = p[i++];
    return true;
  };
  while (i < p.size()) {
    char32_t c = p[i];
    if (c == '*') {
      out.push_back(Token{Token::kStar, 0, false, {}});
      ++i;
    } else if (c == '?') {
      out.push_back(Token{Token::kAnyOne, 0, false, {}});
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return std::nullopt;
      out.push_back(Token{Token::kLiteral, p[i + 1], false, {}});
      i += 2;
    } else if (c == '[') {
      ++i;
      Token t{Token::kClass, 0, false, {}};
      if (i < p.size() && p[i] == '^') {
        t.negate = true;
        ++i;
      }
      for (;;) {
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        char32_t lo, hi;
        if (!escaped_char(lo)) return std::nullopt;
        hi = lo;
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (!escaped_char(hi)) return std::nullopt;
          if (lo > hi) return std::nullopt;
        }
        t.ranges.emplace_back(lo, hi);
      }
      out.push_back(std::move(t));
    } else {
      out.push_back(Token{Token::kLiteral, c, false, {}});
      ++i;
    }
  }
  return out;
}

bool MatchTokens(const std::vector<Token>& toks, std::size_t ti, const std::vector<char32_t>& s, std::size_t si) {
  while (ti < toks.size()) {
    const Token& t = toks[ti];
    if (t.kind == Token::kStar) {
      // Collapse consecutive stars, then try every split that stays within
      // one path element.
      while (ti < toks.size() && toks[ti].kind == Token::kStar) ++ti;
      if (ti == toks.size()) return std::find(s.begin() + si, s.end(), U'/') == s.end();
      for (std::size_t k = si; k <= s.size(); ++k) {
        if (MatchTokens(toks, ti, s, k)) return true;
        if (k < s.size() && s[k] == '/') break;
      }
      return false;
    }
    if (si >= s.size()) return false;
    char32_t c = s[si];
    switch (t.kind) {
      case Token::kLiteral:
        if (c != t.c) return false;
        break;
      case Token::kAnyOne:
        if (c == '/') return false;
        break;
      case Token::kClass: {
        if (c == '/') return false;
        bool in = std::any_of(t.ranges.begin(), t.ranges.end(), [&](auto r) { return r.first <= c && c <= r.second; });
        if (in == t.negate) return false;
        break;
      }
      case Token::kStar: break;
    }
    ++ti;
    ++si;
  }
  return si == s.size();
}

// ---------------------------------------------------------------- walk

class NameCache {
 public:
  std::string User(uid_t uid) {
    auto it = users_.find(uid);
    if (it != users_.end()) return it->second;
    std::string name;
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) name = res->pw_name;
    return users_[uid] = name;
  }
  std::string Group(gid_t gid) {
    auto it = groups_.find(gid);
    if (it != groups_.end()) return it->second;
    std::string name;
    struct group gr, *res = nullptr;
    std::vector<char> buf(16384);
    if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) == 0 && res) name = res->gr_name;
    return groups_[gid] = name;
  }

 private:
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
};

// Owner fields come from the file's own status record.
void applyOwner(tar::Header& h, const struct stat& st, NameCache& names) {
  h.uid = st.st_uid;
  h.gid = st.st_gid;
  h.uname = names.User(st.st_uid);
  h.gname = names.Group(st.st_gid);
}

std::int64_t RoundedSeconds(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) + (ts.tv_nsec >= 500000000 ? 1 : 0);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Error Changed(const std::string& full) { return Error(i18n::T("backup.err_changed", {{"Path", full}})); }

// The directories never archived, by device and inode, with the canonical
// path of each for links followed to a file inside them.
struct AgentDirs {
  std::vector<DirIdentity> dirs;

  explicit AgentDirs(const std::vector<std::string>& paths) : dirs(IdentifyDirs(paths)) {
    for (auto& d : dirs) {
      std::error_code ec;
      auto canonical = std::filesystem::canonical(d.path, ec);
      if (!ec) d.path = canonical.string();
    }
  }
  const DirIdentity* Match(const struct stat& st) const {
    for (const auto& d : dirs) {
      if (d.dev == st.st_dev && d.ino == st.st_ino) return &d;
    }
    return nullptr;
  }
  // The agent directory holding the open file `fd`, judged by the path the
  // kernel gives for it (the file cannot be moved by whoever planted a link).
  const DirIdentity* Holding(int fd) const {
    if (dirs.empty()) return nullptr;
    std::error_code ec;
    auto real = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec).string();
    if (ec) return dirs.data();  // cannot tell: treat as inside
    for (const auto& d : dirs) {
      if (real == d.path || real.rfind(d.path == "/" ? d.path : d.path + "/", 0) == 0) return &d;
    }
    return nullptr;
  }
};

ostrel::Result<std::vector<std::string>> ReadDirNames(int dirfd, const std::string& dir) {
  int fd = ::dup(dirfd);
  if (fd < 0) return FailErrno(errno, "open " + dir);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return FailErrno(err, "open " + dir);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return FailErrno(err, "readdir " + dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a == "/") return a + b;
  return a + "/" + b;
}

// Opens the directory `name` in `dirfd` without following a link and checks
// that it is the directory the walk saw (`seen`).
ostrel::Result<int> OpenSeenDir(int dirfd, const char* name, const struct stat& seen, const std::string& full) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return Fail(Changed(full));
    return FailErrno(errno, "open " + full);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !SameFile(st, seen)) {
    ::close(fd);
    return Fail(Changed(full));
  }
  return fd;
}

// One entry as the walk found it: its directory (an open descriptor), its
// name there, its paths, and its status read without following a link.
struct Found {
  int dirfd;
  const std::string& name;
  const std::string& full;
  const std::string& rel;
  const struct stat& st;
};

// Visits every entry below root depth first, names in lexical order, a
// directory before its contents, skipping excluded names and their subtrees.
// Directories are held open and entered with openat and O_NOFOLLOW, each
// checked to be the very directory its status described, so no link swapped
// in during the walk can lead it elsewhere; the agent's own directories are
// skipped wherever they appear. One descriptor is open per level of depth.
template <class Visit>
ostrel::Result<void> Walk(const std::string& root, const std::vector<std::string>& exclusions,
                          const AgentDirs& agent, Visit&& visit) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return FailErrno(errno, "lstat " + root);
  if (!S_ISDIR(st.st_mode)) return {};
  auto rootfd = OpenSeenDir(AT_FDCWD, root.c_str(), st, root);
  if (!rootfd) return Fail(rootfd.error());
  fs::UniqueFd root_closer(*rootfd);
  if (const auto* d = EnclosingDir(*rootfd, agent.dirs)) {
    return Fail(i18n::T("backup.err_agent_dir", {{"Path", root}, {"Dir", d->path}}));
  }
  std::function<ostrel::Result<void>(int, const std::string&, const std::string&)> dir;
  dir = [&](int fd, const std::string& full, const std::string& rel) -> ostrel::Result<void> {
    auto names = ReadDirNames(fd, full);
    if (!names) return Fail(names.error());
    for (const auto& n : *names) {
      std::string child_full = Join(full, n);
      std::string child_rel = rel.empty() ? n : rel + "/" + n;
      if (excluded(child_rel, exclusions)) continue;
      struct stat cst {};
      if (::fstatat(fd, n.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) return FailErrno(errno, "lstat " + child_full);
      if (S_ISDIR(cst.st_mode) && agent.Match(cst)) continue;
      if (walkHookForTests) walkHookForTests(child_rel);
      if (auto r = visit(Found{fd, n, child_full, child_rel, cst}); !r) return r;
      if (S_ISDIR(cst.st_mode)) {
        auto sub = OpenSeenDir(fd, n.c_str(), cst, child_full);
        if (!sub) return Fail(sub.error());
        fs::UniqueFd sub_closer(*sub);
        if (auto r = dir(*sub, child_full, child_rel); !r) return r;
      }
    }
    return {};
  };
  return dir(*rootfd, root, "");
}

// `buf` is the walk's one copy buffer: allocating (and zeroing) a fresh one
// for each file cost more than reading a small file.
ostrel::Result<void> CopyFile(tar::ArchiveWriter& tw, int fd, const std::string& full, std::vector<std::uint8_t>& buf) {
  for (;;) {
    auto n = fs::ReadSome(fd, buf, full);
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    if (auto r = tw.WriteData(Bytes(buf.data(), *n)); !r) return r;
  }
}

// Opens the regular file the walk found for reading: through the link with
// `through_link`, else never through one. The file opened must be the one
// whose status was read (`seen`); O_NONBLOCK keeps a pipe swapped in from
// blocking the open.
ostrel::Result<int> OpenSeenFile(const Found& e, const struct stat& seen, bool through_link) {
  int fd = ::openat(e.dirfd, e.name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (through_link ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOENT) return Fail(Changed(e.full));
    return FailErrno(errno, "open " + e.full);
  }
  fs::UniqueFd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FailErrno(errno, "stat " + e.full);
  if (!S_ISREG(st.st_mode) || !SameFile(st, seen)) return Fail(Changed(e.full));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return FailErrno(errno, "fcntl " + e.full);
  int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) return FailErrno(errno, "dup " + e.full);
  return kept;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

bool excluded(std::string_view rel, const std::vector<std::string>& patterns) {
  for (const auto& raw : patterns) {
    std::string_view pattern = Trim(raw);
    if (pattern.empty()) continue;
    if (pattern.back() == '/') {
      std::string_view name = pattern.substr(0, pattern.size() - 1);
      std::size_t i = 0;
      while (i <= rel.size()) {
        auto j = rel.find('/', i);
        if (j == std::string_view::npos) j = rel.size();
        if (rel.substr(i, j - i) == name) return true;
        i = j + 1;
      }
      continue;
    }
    auto toks = ParsePattern(pattern);
    if (!toks) continue;
    auto slash = rel.rfind('/');
    std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    if (MatchTokens(*toks, 0, Runes(base), 0) || MatchTokens(*toks, 0, Runes(rel), 0)) return true;
  }
  return false;
}

std::function<void(const std::string& rel)> walkHookForTests;

ostrel::Result<void> writeTar(Writer& out, const std::string& path, bool followSymlinks,
                              const std::vector<std::string>& exclusions, std::atomic<std::int64_t>& files,
                              const std::vector<std::string>& agentDirs) {
  auto tw = tar::ArchiveWriter::Open(out);
  if (!tw) return Fail(tw.error());
  NameCache names;
  const std::string root = CleanPath(path);
  const AgentDirs agent(agentDirs);
  std::vector<std::uint8_t> buf(256 * 1024);

  auto walked = Walk(root, exclusions, agent, [&](const Found& e) -> ostrel::Result<void> {
    struct stat st = e.st;
    bool through_link = false;
    tar::Header h;
    if (S_ISLNK(e.st.st_mode)) {
      if (followSymlinks) {
        if (::fstatat(e.dirfd, e.name.c_str(), &st, 0) != 0) return FailErrno(errno, "stat " + e.full);
        through_link = true;
      } else {
        std::vector<char> target(4096);
        for (;;) {
          ssize_t n = ::readlinkat(e.dirfd, e.name.c_str(), target.data(), target.size());
          if (n < 0) return FailErrno(errno, "readlink " + e.full);
          if (static_cast<std::size_t>(n) < target.size()) {
            h.linkname.assign(target.data(), static_cast<std::size_t>(n));
            break;
          }
          target.resize(target.size() * 2);
        }
      }
    }
    switch (st.st_mode & S_IFMT) {
      case S_IFREG: h.type = tar::Type::kRegular; h.size = st.st_size; break;
      case S_IFDIR: h.type = tar::Type::kDirectory; break;
      case S_IFLNK: h.type = tar::Type::kSymlink; break;
      case S_IFIFO: h.type = tar::Type::kFifo; break;
      case S_IFCHR: h.type = tar::Type::kCharDevice; break;
      case S_IFBLK: h.type = tar::Type::kBlockDevice; break;
      case S_IFSOCK: return Fail(fmt::format("{}: sockets cannot be archived", e.full));
      default: return Fail(fmt::format("{}: unsupported file type", e.full));
    }
    if (through_link && h.type == tar::Type::kDirectory && agent.Match(st)) return {};
    // The file is opened before its header is written, so a file that
    // cannot be archived leaves no header behind.
    int fd = -1;
    if (h.type == tar::Type::kRegular) {
      auto opened = OpenSeenFile(e, st, through_link);
      if (!opened) return Fail(opened.error());
      fd = *opened;
    }
    fs::UniqueFd closer(fd);
    if (through_link && fd >= 0 && agent.Holding(fd)) return {};
    if (h.type == tar::Type::kCharDevice || h.type == tar::Type::kBlockDevice) {
      h.devmajor = major(st.st_rdev);
      h.devminor = minor(st.st_rdev);
    }
    h.mode = st.st_mode & 07777;
    h.mtime = RoundedSeconds(st.st_mtim);
    applyOwner(h, st, names);
    h.name = h.type == tar::Type::kDirectory ? e.rel + "/" : e.rel;
    if (auto r = (*tw)->WriteHeader(h); !r) return r;
    if (h.type == tar::Type::kRegular) {
      if (auto r = CopyFile(**tw, fd, e.full, buf); !r) return r;
      files.fetch_add(1, std::memory_order_relaxed);
    }
    return {};
  });
  if (!walked) return walked;
  return (*tw)->Close();
}

}  // namespace ostrel::backup::internal

namespace ostrel::backup {

FolderEstimate EstimateFolder(const std::string& path, bool /*followSymlinks*/,
                              const std::vector<std::string>& exclusions, const std::vector<std::string>& agentDirs) {
  FolderEstimate est;
  const std::string root = internal::CleanPath(path);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    est.Status = FailErrno(errno, "stat " + path);
    return est;
  }
  if (!S_ISDIR(st.st_mode)) {
    est.Status = Fail(i18n::T("backup.err_not_a_directory", {{"Path", path}}));
    return est;
  }
  const internal::AgentDirs agent(agentDirs);
  est.Status = internal::Walk(root, exclusions, agent, [&](const internal::Found& e) -> ostrel::Result<void> {
    if (S_ISREG(e.st.st_mode)) {
      est.TotalBytes += e.st.st_size;
      ++est.FilesCount;
    }
    return {};
  });
  return est;
}

}  // namespace ostrel::backup
