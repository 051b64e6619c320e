#include "platform/base/fs.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::fs {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> UniqueFd::Close() {
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return FailErrno(errno, "close");
  return {};
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

Result<void> WriteAll(int fd, Bytes data, std::string_view what) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno, "write " + std::string(what));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::size_t> ReadSome(int fd, MutableBytes buf, std::string_view what) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return FailErrno(errno, "read " + std::string(what));
  }
}

Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return FailErrno(errno, "open " + path);
  std::string out;
  std::uint8_t buf[16384];
  Result<std::string> result;
  for (;;) {
    auto n = ReadSome(fd.get(), buf, path);
    if (!n) {
      result = Fail(n.error());
      break;
    }
    if (*n == 0) {
      result = std::move(out);
      break;
    }
    if (out.size() + *n > limit) {
      result = FailErrno(EFBIG, "read " + path);
      break;
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  OPENSSL_cleanse(buf, sizeof buf);
  if (!result) OPENSSL_cleanse(out.data(), out.size());
  return result;
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return FailErrno(ENOENT, "mkdir ");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return FailErrno(ENOTDIR, "mkdir " + path);
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = MkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it in between.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return FailErrno(err, "mkdir " + path);
  }
  // mkdir applied the umask; the directory made here gets the mode asked for.
  if (::chmod(path.c_str(), mode) != 0) return FailErrno(errno, "chmod " + path);
  return {};
}

Result<void> SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return FailErrno(errno, "open " + dir);
  if (::fsync(fd.get()) != 0) return FailErrno(errno, "sync " + dir);
  return {};
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return FailErrno(errno, "open " + tmp);
  auto fail = [&](Error e) -> Result<void> {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  // The umask does not decide a private file's mode.
  if (::fchmod(fd.get(), mode) != 0) return fail(Error::FromErrno(errno, "chmod " + tmp));
  if (auto w = WriteAll(fd.get(), data, tmp); !w) return fail(w.error());
  // The rename must never publish a file whose content is not on disk yet.
  if (::fsync(fd.get()) != 0) return fail(Error::FromErrno(errno, "sync " + tmp));
  if (::close(fd.release()) != 0) return fail(Error::FromErrno(errno, "close " + tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return FailErrno(err, "rename " + tmp);
  }
  return SyncDir(DirName(path));
}

Result<void> WritePrivateFile(const std::string& dir, std::string_view name, std::string_view data) {
  if (auto r = MkdirAll(dir, 0700); !r) return r;
  return WriteFileAtomic(JoinPath(dir, name), data, 0600);
}

}  // namespace ostrel::fs
