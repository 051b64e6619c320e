/*
 * Opens, reads, replaces and removes files while controlling which symbolic links are followed.
 * OpenDir walks a path one element at a time from an open descriptor, and OpenFileAt then opens
 * the last name relative to the directory it returned, so the checks and the later operations
 * concern the same directory. The atomic write, the replacement file, the regular-file read and
 * the removal are built on that walk. Replacements share one order: write a sibling, set its mode,
 * sync, close, rename. Refusals are worded by a process-wide function pointer, the one piece of
 * shared state here.
 */
#include "platform/base/fs.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

namespace ostrel::fs {

// The old descriptor is closed first, so `fd` must not be the number already held.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Ownership is given up before closing, so the destructor cannot close the same number again after
// a failure, when another thread may already have been given it.
Result<void> UniqueFd::Close() {
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return FailErrno(errno, "close");
  return {};
}

Result<std::uint64_t> FreeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return FailErrno(errno, "statvfs " + path);
  // Both factors are widened before multiplying: 1000 blocks of 4096 bytes give 4096000.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

bool IsNoSpace(int err) { return err == ENOSPC || err == EDQUOT; }

// Leading separators of `b` are dropped when `a` is not empty, so "/x" and "/etc" give "/x/etc";
// with an empty `a`, an absolute `b` stays absolute.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

// "/a/b/" gives "/a", "/a" gives "/", "a" gives "." and "a//b" gives "a".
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
    // A short write advances the offset and the loop sends the rest: after 3 of 10 bytes, the next
    // call offers 7.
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

namespace {

// The rest of `fd` up to `limit` bytes; the scratch buffer, and the partial
// content on a failure, are wiped.
Result<std::string> readAll(int fd, const std::string& path, std::size_t limit) {
  std::string out;
  std::uint8_t buf[16384];
  Result<std::string> result;
  for (;;) {
    auto n = ReadSome(fd, buf, path);
    if (!n) {
      result = Fail(n.error());
      break;
    }
    if (*n == 0) {
      result = std::move(out);
      break;
    }
    // Checked before appending, so `out` never exceeds `limit`. A file of exactly `limit` bytes
    // passes, because the next read returns 0.
    if (out.size() + *n > limit) {
      result = FailErrno(EFBIG, "read " + path);
      break;
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  // OPENSSL_cleanse is used because a plain memset of a buffer that is not read again may be
  // optimised away.
  OPENSSL_cleanse(buf, sizeof buf);
  if (!result) OPENSSL_cleanse(out.data(), out.size());
  return result;
}

}  // namespace

Result<UniqueFd> OpenReadable(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when a pipe stands at `path`.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENXIO) return Fail(RefusalError(Refusal::kNotRegular, path, Access::kRead));
    return FailErrno(errno, "open " + path);
  }
  struct stat st {};
  // The open descriptor is examined, not the path, so the type check holds for the very file that
  // will be read.
  if (::fstat(fd.get(), &st) != 0) return FailErrno(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) return Fail(RefusalError(Refusal::kNotRegular, path, Access::kRead));
  const int now = ::fcntl(fd.get(), F_GETFL);
  if (now < 0 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0) return FailErrno(errno, "fcntl " + path);
  return fd;
}

Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  auto fd = OpenReadable(path);
  if (!fd) return Fail(fd.error());
  return readAll(fd->get(), path, limit);
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  // With `create` set, OpenDir makes what is missing; the descriptor it returns is closed on
  // return.
  auto dir = OpenDir(path, OpenDirOptions{mode, nullptr});
  if (!dir) return Fail(dir.error());
  return {};
}

Result<void> SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return FailErrno(errno, "open " + dir);
  if (::fsync(fd.get()) != 0) return FailErrno(errno, "sync " + dir);
  return {};
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string name = BaseName(path);
  const std::string tmp_name = name + ".tmp";
  const std::string tmp = path + ".tmp";
  auto dir = OpenDir(DirName(path));
  if (!dir) return Fail(dir.error());
  const int dirfd = dir->get();
  ::unlinkat(dirfd, tmp_name.c_str(), 0);
  // O_EXCL demands that the file is created here, so nothing that appears under the temporary name
  // after the unlink is reused.
  auto opened = OpenFileAt(dirfd, tmp_name, O_WRONLY | O_CREAT | O_EXCL, mode, tmp);
  if (!opened) return Fail(opened.error());
  UniqueFd fd = std::move(*opened);
  // Takes a finished Error, so errno has been read before the close and the unlink can change it.
  auto fail = [&](Error e) -> Result<void> {
    fd.reset();
    ::unlinkat(dirfd, tmp_name.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  // The umask does not decide a private file's mode.
  if (::fchmod(fd.get(), mode) != 0) return fail(Error::FromErrno(errno, "chmod " + tmp));
  if (auto w = WriteAll(fd.get(), data, tmp); !w) return fail(w.error());
  // The rename must never publish a file whose content is not on disk yet.
  if (::fsync(fd.get()) != 0) return fail(Error::FromErrno(errno, "sync " + tmp));
  // Closed by hand because a delayed write error can surface here; release() keeps `fd` from
  // closing the number twice.
  if (::close(fd.release()) != 0) return fail(Error::FromErrno(errno, "close " + tmp));
  if (::renameat(dirfd, tmp_name.c_str(), dirfd, name.c_str()) != 0) {
    // Saved first, since the unlink may overwrite errno.
    int err = errno;
    ::unlinkat(dirfd, tmp_name.c_str(), 0);
    return FailErrno(err, "rename " + tmp);
  }
  if (::fsync(dirfd) == 0) return {};
  // A directory only reachable by path (no read permission) is synced by path.
  return SyncDir(DirName(path));
}

Result<void> WritePrivateFile(const std::string& dir, std::string_view name, std::string_view data) {
  if (auto r = MkdirAll(dir, 0700); !r) return r;
  return WriteFileAtomic(JoinPath(dir, name), data, 0600);
}

namespace {

// Null means the built-in English texts are used.
std::atomic<RefusalText> g_refusal_text{nullptr};

std::string EnglishRefusal(Refusal refusal, Access access, const std::string& path) {
  if (access == Access::kRead) {
    switch (refusal) {
      case Refusal::kLink:
        return path + " is or passes through a symbolic link that another user could have placed; it was not followed and nothing was read through it";
      case Refusal::kNotRegular:
        return path + " is not a regular file (a directory, a pipe, a device or a socket stands there); it was not read";
      case Refusal::kHardLinked:
        return path + " has other names (hard links) that another user could have made; it was not read";
    }
  }
  switch (refusal) {
    case Refusal::kLink:
      return path + " is or passes through a symbolic link that another user could have placed; it was not followed";
    case Refusal::kNotRegular:
      return path + " is not a regular file (a directory, a pipe, a device or a socket); nothing was written to it";
    case Refusal::kHardLinked:
      return path + " has other names (hard links); nothing was written to it";
  }
  return path;
}

std::string_view RefusalKind(Refusal refusal) {
  switch (refusal) {
    case Refusal::kLink: return kErrLinkRefused;
    case Refusal::kNotRegular: return kErrNotRegular;
    case Refusal::kHardLinked: return kErrHardLinked;
  }
  return {};
}

// The elements of a path, "." and empty ones left out.
std::vector<std::string> Elements(std::string_view path) {
  // "/a//./b/" gives "a" and "b". An element ".." is kept, and the walk resolves it through
  // openat.
  std::vector<std::string> out;
  std::size_t i = 0;
  // The last element has no separator after it: `j` becomes the size and `i` the size plus one,
  // which ends the loop.
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    if (!e.empty() && e != ".") out.emplace_back(e);
    i = j + 1;
  }
  return out;
}

bool IsLinkAt(int dirfd, const std::string& name) {
  struct stat st {};
  // A failed fstatat counts as not a link, so the caller goes on to report its own error.
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Whether links in the directory `dirfd` may be followed: only root or this
// process's own user can have put them there or can swap them.
bool MayFollow(int dirfd) {
  struct stat dir {};
  if (::fstat(dirfd, &dir) != 0) return false;
  // 022 is the write bits of group and others: mode 0755 passes, while 0775 and 01777 do not. A
  // directory that cannot be examined is treated as not to be followed.
  return (dir.st_uid == 0 || dir.st_uid == ::geteuid()) && (dir.st_mode & 022) == 0;
}

}  // namespace

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void SetRefusalText(RefusalText text) { g_refusal_text.store(text); }

Error RefusalError(Refusal refusal, const std::string& path, Access access) {
  // Loaded once, so the null test and the call see the same pointer even if another thread
  // installs a new one in between.
  RefusalText text = g_refusal_text.load();
  return Error(text ? text(refusal, access, path) : EnglishRefusal(refusal, access, path),
               std::string(RefusalKind(refusal)));
}

bool IsRefusal(const Error& e) { return e.is(kErrLinkRefused) || e.is(kErrNotRegular) || e.is(kErrHardLinked); }

// Keeps one descriptor for the directory reached so far and opens the next element relative to it.
// Renaming a parent meanwhile cannot redirect the walk. `where` follows along just to name the
// place in errors.
Result<UniqueFd> OpenDir(const std::string& path, const OpenDirOptions& options) {
  if (path.empty()) return FailErrno(ENOENT, "open ");
  // O_PATH lets the walk pass directories that can be searched but not read; O_NOFOLLOW makes a
  // link fail the open, so that the code below decides about it.
  constexpr int kWalk = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const bool absolute = path[0] == '/';
  UniqueFd fd(::open(absolute ? "/" : ".", kWalk));
  if (!fd) return FailErrno(errno, "open " + path);
  std::string where = absolute ? "/" : "";
  auto parts = Elements(path);
  std::reverse(parts.begin(), parts.end());  // a stack: the next element at the back
  int links = 0;
  while (!parts.empty()) {
    const std::string p = std::move(parts.back());
    parts.pop_back();
    const std::string here = JoinPath(where, p);
    UniqueFd next(::openat(fd.get(), p.c_str(), kWalk));
    // A missing ".." is an error and is not created.
    if (!next && errno == ENOENT && options.create && p != "..") {
      if (options.before_create) {
        if (auto r = options.before_create(fd.get()); !r) return Fail(r.error());
      }
      if (::mkdirat(fd.get(), p.c_str(), *options.create) == 0) {
        // The owner can always read what it just made; the umask does not
        // decide the mode. Anything other than a directory here now was
        // swapped in since, and is refused by O_NOFOLLOW | O_DIRECTORY.
        next.reset(::openat(fd.get(), p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next && ::fchmod(next.get(), *options.create) != 0) return FailErrno(errno, "chmod " + here);
      } else if (errno != EEXIST) {
        return FailErrno(errno, "mkdir " + here);
      } else {
        // Something else created the name between the open and the mkdir; it is opened like any
        // existing directory, and its mode is left alone.
        next.reset(::openat(fd.get(), p.c_str(), kWalk));
      }
    }
    // A regular file gives ENOTDIR as well, so the name itself is examined to tell a link from a
    // plain wrong type.
    if (!next && (errno == ELOOP || errno == ENOTDIR) && IsLinkAt(fd.get(), p)) {
      if (!MayFollow(fd.get())) return Fail(RefusalError(Refusal::kLink, here));
      char target[4096];
      ssize_t n = ::readlinkat(fd.get(), p.c_str(), target, sizeof target);
      // The limit of 40 links ends cycles. A result that fills the buffer may have been cut short,
      // so it is refused rather than followed.
      if (++links > 40 || n <= 0 || static_cast<std::size_t>(n) >= sizeof target) {
        return FailErrno(ELOOP, "open " + here);
      }
      // readlinkat does not terminate the text, so the length comes from `n`.
      const std::string text(target, static_cast<std::size_t>(n));
      auto more = Elements(text);
      // The target's elements go on top of the stack, reversed. For "a/l/c" with l pointing to
      // "x/y", the stack [c] becomes [c, y, x], so x is opened next and c last.
      parts.insert(parts.end(), more.rbegin(), more.rend());
      // An absolute target restarts at the root. A relative one goes on from `fd`, which is still
      // the directory holding the link.
      if (text[0] == '/') {
        fd.reset(::open("/", kWalk));
        if (!fd) return FailErrno(errno, "open /");
        where = "/";
      }
      continue;
    }
    if (!next) return FailErrno(errno, "open " + here);
    fd = std::move(next);
    where = here;
  }
  // Walking needs no read permission; callers get a descriptor they can
  // also list and sync when the directory allows it.
  UniqueFd readable(::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable) return readable;
  // Without read permission the O_PATH descriptor is returned: it serves the *at calls, but fsync
  // on it fails, so callers that sync need another way.
  return fd;
}

Result<UniqueFd> OpenFileAt(int dirfd, const std::string& name, int flags, mode_t mode, const std::string& shown) {
  // O_NOFOLLOW guards just the last element of a path, so a name with a separator would let links
  // before it be followed.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return FailErrno(EINVAL, "open " + shown);
  }
  const Access access = (flags & O_ACCMODE) == O_RDONLY ? Access::kRead : Access::kWrite;
  // What stands there already is judged before it is opened: opening a
  // device can have effects of its own.
  struct stat st {};
  // A failure is not reported here: a missing file may be about to be created, and the openat
  // below reports other errors.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Fail(RefusalError(Refusal::kLink, shown, access));
    if (!S_ISREG(st.st_mode)) return Fail(RefusalError(Refusal::kNotRegular, shown, access));
  }
  // O_TRUNC is held back so that a file refused further down keeps its content.
  const int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::openat(dirfd, name.c_str(), open_flags, mode));
  if (!fd) {
    const int err = errno;
    // The name was not a link when examined above, so ELOOP means that one was put there since.
    if (err == ELOOP) return Fail(RefusalError(Refusal::kLink, shown, access));
    if (err == EISDIR || err == ENXIO || err == ETXTBSY) return Fail(RefusalError(Refusal::kNotRegular, shown, access));
    return FailErrno(err, "open " + shown);
  }
  // Judged again on the open descriptor, because the name may have come to mean another file
  // between the first look and the open.
  if (::fstat(fd.get(), &st) != 0) return FailErrno(errno, "stat " + shown);
  if (!S_ISREG(st.st_mode)) return Fail(RefusalError(Refusal::kNotRegular, shown, access));
  // A second name makes the count 2; a file unlinked since the open has 0 and is refused as well.
  if (st.st_nlink != 1) return Fail(RefusalError(Refusal::kHardLinked, shown, access));
  if ((flags & O_NONBLOCK) == 0) {
    const int now = ::fcntl(fd.get(), F_GETFL);
    if (now < 0 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0) return FailErrno(errno, "fcntl " + shown);
  }
  // The file has passed the checks by now, so emptying it here has the effect O_TRUNC was asked
  // for.
  if ((flags & O_TRUNC) != 0 && st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) {
    return FailErrno(errno, "truncate " + shown);
  }
  return fd;
}

Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode) {
  auto dir = OpenDir(DirName(path));
  if (!dir) return Fail(dir.error());
  return OpenFileAt(dir->get(), BaseName(path), flags, mode, path);
}

// Each round resolves the directory of `at` and either replaces `at` with a link's target or opens
// and reads the file. Errors name the `path` the caller gave, not the target.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit) {
  std::string at = path;
  for (int links = 0;; ++links) {
    auto dir = OpenDir(DirName(at));
    if (!dir) return Fail(dir.error());
    const std::string name = BaseName(at);
    // A link as the file itself is followed only where OpenDir follows one:
    // in a directory nobody but root or this user can change.
    struct stat st {};
    // A link in a directory that fails MayFollow falls through to OpenFileAt, which refuses it
    // with kErrLinkRefused.
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
        MayFollow(dir->get())) {
      char target[4096];
      const ssize_t n = ::readlinkat(dir->get(), name.c_str(), target, sizeof target);
      if (links >= 40 || n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return FailErrno(ELOOP, "open " + path);
      const std::string text(target, static_cast<std::size_t>(n));
      // A relative target is taken from the link's own directory: "/d/cur" pointing to "v2/k"
      // becomes "/d/v2/k". The new path is then walked from its start, so its directories get the
      // same checks.
      at = text[0] == '/' ? text : JoinPath(DirName(at), text);
      continue;
    }
    auto fd = OpenFileAt(dir->get(), name, O_RDONLY, 0, path);
    if (!fd) return Fail(fd.error());
    return readAll(fd->get(), path, limit);
  }
}

// Looks at what stands at `path` first, so a refusal comes before anything is created, then makes
// the sibling in the same open directory, which lets Commit rename within one file system.
Result<ReplacementFile> ReplacementFile::Create(const std::string& path, mode_t mode) {
  const std::string name = BaseName(path);
  auto dir = OpenDir(DirName(path));
  if (!dir) return Fail(dir.error());
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Fail(RefusalError(Refusal::kLink, path));
    if (!S_ISREG(st.st_mode)) return Fail(RefusalError(Refusal::kNotRegular, path));
  }
  ReplacementFile out;
  out.path_ = path;
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char r[6];
    if (RAND_bytes(r, sizeof r) != 1) return FailErrno(EIO, "random name for " + path);
    std::string tmp = "." + name + ".";
    // The low four bits of each byte pick one digit, so 0x3f gives "f"; six bytes turn "cfg" into
    // a name such as ".cfg.1a2b3f.part".
    for (unsigned char c : r) tmp += "0123456789abcdef"[c & 15];
    tmp += ".part";
    auto fd = OpenFileAt(dir->get(), tmp, O_WRONLY | O_CREAT | O_EXCL, mode, JoinPath(DirName(path), tmp));
    if (!fd) {
      // A name already taken is tried again with new random digits, up to 16 times in all; other
      // errors end the attempt.
      if (fd.error().sys_errno() == EEXIST) continue;
      return Fail(fd.error());
    }
    // From here `out` owns the sibling, so returning early removes it through the destructor.
    out.tmp_name_ = std::move(tmp);
    out.fd_ = std::move(*fd);
    out.dir_ = std::move(*dir);
    // The umask does not decide the mode of a private file.
    if (::fchmod(out.fd_.get(), mode) != 0) return FailErrno(errno, "chmod " + path);
    return out;
  }
  return FailErrno(EEXIST, "create beside " + path);
}

ReplacementFile::~ReplacementFile() { Discard(); }

// Can be called repeatedly. After Commit the name is empty, and after a move `dir_` holds nothing,
// so in both cases no file is unlinked.
void ReplacementFile::Discard() {
  fd_.reset();
  if (dir_ && !tmp_name_.empty()) ::unlinkat(dir_.get(), tmp_name_.c_str(), 0);
  tmp_name_.clear();
}

// The content is synced before the rename, so the name `path` does not reach a file whose data is
// still in memory. On a failure the temporary name is kept, and Discard or the destructor removes
// the sibling.
Result<void> ReplacementFile::Commit() {
  // Refuses a second Commit, or one after Discard, since either leaves no descriptor and no name.
  if (!fd_ || tmp_name_.empty()) return FailErrno(EBADF, "commit " + path_);
  if (::fsync(fd_.get()) != 0) return FailErrno(errno, "sync " + path_);
  if (::close(fd_.release()) != 0) return FailErrno(errno, "close " + path_);
  if (::renameat(dir_.get(), tmp_name_.c_str(), dir_.get(), BaseName(path_).c_str()) != 0) {
    return FailErrno(errno, "rename over " + path_);
  }
  // The sibling's name no longer exists after the rename; clearing it keeps the destructor from
  // unlinking a later file of that name.
  tmp_name_.clear();
  (void)::fsync(dir_.get());
  return {};
}

Result<void> RemoveFile(const std::string& path) {
  auto dir = OpenDir(DirName(path));
  if (!dir) {
    // A missing parent directory means the file is missing too, which counts as success.
    if (dir.error().sys_errno() == ENOENT) return {};
    return Fail(dir.error());
  }
  // unlinkat with no flags removes a link itself rather than its target, and fails on a directory.
  if (::unlinkat(dir->get(), BaseName(path).c_str(), 0) != 0 && errno != ENOENT) {
    return FailErrno(errno, "remove " + path);
  }
  return {};
}

}  // namespace ostrel::fs
