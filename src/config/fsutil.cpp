/*
 * Path arithmetic works on the text alone, while the file functions call the POSIX interface
 * directly and return the errno with the operation and path. WriteFileAtomic ties them together:
 * MkdirAll prepares the directory, a temporary sibling is filled and synced, a rename publishes
 * it, and SyncDir records the new name. No state is kept between calls.
 */
#include "config/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::config::fsutil {

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  // Both sides are normalised, so "/a/" joined with "/b" gives "/a/b".
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so "/a//b/" is cut to "/a/" here and ends as "/a".
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return FailErrno(ENOENT, "mkdir ");
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as an existing directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return FailErrno(ENOTDIR, "mkdir " + path);
  }
  std::string parent = DirName(path);
  // The recursion ends at "/" or ".", which are taken to exist.
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = MkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have created it in between.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return FailErrno(err, "mkdir " + path);
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailErrno(errno, "open " + path);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(fd);
      return FailErrno(err, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> WriteFileAtomic(const std::string& dir, std::string_view name,
                             std::string_view data) {
  if (auto r = MkdirAll(dir, 0700); !r) return r;
  std::string final_path = JoinPath(dir, name);
  std::string tmp = final_path + ".tmp";
  // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, instead of writing
  // to its target.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return FailErrno(errno, "open " + tmp);
  // The caller's errno arrives by value, so the cleanup calls cannot change the reported cause.
  auto fail = [&](int err, std::string_view op) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return FailErrno(err, std::string(op) + " " + tmp);
  };
  // A ".tmp" left over with a wider mode must not keep it.
  if (::fchmod(fd, 0600) != 0) return fail(errno, "chmod");
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write");
    }
    // write may accept only part of the data, so the loop continues from the first unwritten byte.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The rename must never publish a file whose content is not on disk yet.
  if (::fsync(fd) != 0) return fail(errno, "sync");
  // A failed close can report a lost write, so it stops the rename; the descriptor is not closed a
  // second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return FailErrno(err, "close " + tmp);
  }
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return FailErrno(err, "rename " + tmp);
  }
  return SyncDir(dir);
}

Result<void> SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailErrno(errno, "open " + dir);
  int err = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  if (err != 0) return FailErrno(err, "sync " + dir);
  return {};
}

}  // namespace ostrel::config::fsutil
