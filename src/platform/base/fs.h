// File-system helpers every package shares: an owned descriptor, whole-file
// reads, the atomic write used for every private file, directory trees made
// with an exact mode, and the read/write loops over a descriptor.
//
// Error texts name the operation and the path ("open /var/lib/ostrel/x: ...")
// and keep the errno, so callers can test for ENOENT and friends. Every
// function is safe to call from any thread; none keeps state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/stream.h"

namespace ostrel::fs {

// Owns one descriptor and closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now and reports the close's error (a full disk on NFS shows there).
  Result<void> Close();

 private:
  int fd_ = -1;
};

// a + "/" + b, without doubling a separator; an empty `a` gives `b`.
std::string JoinPath(std::string_view a, std::string_view b);
// The directory part of a path: "." when there is none, "/" for a root file.
std::string DirName(std::string_view path);
// The last element of a path (trailing separators ignored).
std::string BaseName(std::string_view path);

// Writes all of `data` (retrying short writes and EINTR). `what` names the
// file in the error.
Result<void> WriteAll(int fd, Bytes data, std::string_view what);
inline Result<void> WriteAll(int fd, std::string_view data, std::string_view what) {
  return WriteAll(fd, Bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), what);
}
// One read that retries EINTR; 0 at the end of the file.
Result<std::size_t> ReadSome(int fd, MutableBytes buf, std::string_view what);

// The whole content of a file, refused past `limit` bytes. The scratch buffer
// is wiped, so a key file read leaves no copy behind but the result. The
// file is opened without blocking and read only when it is a regular file
// (a pipe or a directory is refused with kErrNotRegular, never waited on);
// a link is followed, so this is for paths the caller chose itself. Files in
// directories another user can write are read with ReadRegularFile.
Result<std::string> ReadFile(const std::string& path, std::size_t limit = 64u << 20);

// Opens `path` for reading without blocking on it, and only when it is a
// regular file (a pipe, a device or a directory is refused with
// kErrNotRegular); the descriptor is blocking afterwards. A link is followed:
// for paths the caller chose (an operator's --file); ReadFile opens this way.
Result<UniqueFd> OpenReadable(const std::string& path);

// Creates `path` and its missing parents by the walk of OpenDir; every
// directory made here gets exactly `mode`, whatever the umask. An existing
// directory (whatever its mode) is success; an existing non-directory is
// ENOTDIR; a link another user could have planted is refused.
Result<void> MkdirAll(const std::string& path, mode_t mode);

// Bytes an unprivileged user may still write on the file system that holds
// `path` (statvfs: available blocks times the fragment size).
Result<std::uint64_t> FreeBytes(const std::string& path);

// A write refused because the file system, or the user's quota, is full
// (ENOSPC, EDQUOT).
bool IsNoSpace(int err);
inline bool IsNoSpace(const Error& e) { return IsNoSpace(e.sys_errno()); }

// Makes a rename or a new file in `dir` durable.
Result<void> SyncDir(const std::string& dir);

// Writes `data` to "path.tmp" created with exactly `mode` (the directory
// reached by the walk of OpenDir, the file never through a link), syncs it,
// renames it over `path` and syncs the directory. A crash at
// any moment leaves either the old file or the new one; on failure `path` is
// untouched and the ".tmp" file removed.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// A private file: `dir` made 0700 (with its parents) when missing, then
// WriteFileAtomic of dir/name with mode 0600.
Result<void> WritePrivateFile(const std::string& dir, std::string_view name, std::string_view data);

// ---- Paths another user may have planted links in ----
//
// Root's commands write into directories the service user owns (its data,
// log and temporary directories). The functions below never let such a user
// redirect a write: a path is walked one element at a time with O_NOFOLLOW,
// and a symbolic link on the way is followed only when the directory holding
// it belongs to root or to this process's own user and nobody else can write
// there (a world-writable /tmp is no such directory, sticky or not).
// Running as the service user, its own links are followed as before.
// The final name of a file is never followed; only a regular file with one
// name is ever opened for writing.

// Error kinds (Error::kind()) of the refusals.
inline constexpr std::string_view kErrLinkRefused = "fs.link_refused";
inline constexpr std::string_view kErrNotRegular = "fs.not_regular";
inline constexpr std::string_view kErrHardLinked = "fs.hard_linked";

enum class Refusal { kLink, kNotRegular, kHardLinked };
// Whether the refused file was to be read or written (the texts say which).
enum class Access { kWrite, kRead };
// The text of a refusal about `path`. The message catalog installs its own
// when it starts; until then plain English texts are used. Safe to call
// from any thread.
using RefusalText = std::string (*)(Refusal refusal, Access access, const std::string& path);
void SetRefusalText(RefusalText text);
// The refusal error as the current text maker words it.
Error RefusalError(Refusal refusal, const std::string& path, Access access = Access::kWrite);
// Whether `e` is one of the refusals above (a planted link, something other
// than a regular file, a file with other names).
bool IsRefusal(const Error& e);

struct OpenDirOptions {
  // Make missing directories with exactly this mode (whatever the umask).
  std::optional<mode_t> create;
  // Asked before a directory is made inside the open directory `parent`;
  // an error stops the walk.
  std::function<Result<void>(int parent)> before_create;
};

// Opens the directory `path` by the walk above (relative paths from the
// working directory). Errors: a refused link (kErrLinkRefused), ENOTDIR for
// something other than a directory, or the system's error.
Result<UniqueFd> OpenDir(const std::string& path, const OpenDirOptions& options = {});

// Opens `name` (one element) in the open directory `dirfd` with `flags`
// (O_CREAT, O_EXCL, O_APPEND, O_TRUNC and an access mode; O_NOFOLLOW and
// O_CLOEXEC are always added), never through a link and only as a regular
// file with a single name: a link, a pipe, a device, a directory or a
// hard-linked file is refused before anything is written (O_TRUNC is applied
// only after those checks). The open never blocks (a pipe is never waited
// on); the descriptor is blocking afterwards unless `flags` has O_NONBLOCK.
// A read-only open words its refusals as reads. `shown` names the file in
// errors.
Result<UniqueFd> OpenFileAt(int dirfd, const std::string& name, int flags, mode_t mode, const std::string& shown);

// OpenDir of the directory part (not created), then OpenFileAt.
Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode);

// The whole content of the regular file `path` opened by OpenFile (no link
// another user could have planted, no pipe, device or hard-linked file),
// refused past `limit` bytes (EFBIG). A link as the file itself is followed
// by the same rule as the links on the way: only in a directory of root's
// or this user's that nobody else can write. For root's reads of files the service
// user writes: every file of the data directory (keys, identifiers, managed
// settings, the record of backups and its manifests) is read this way, so a
// pipe planted there never makes a command wait and a link never makes root
// read a file of its own into a screen, a log or a request.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit);

// A new file that takes the place of `path` only once it is complete: made
// beside it (a hidden sibling, O_EXCL, exactly `mode`, owned by the caller),
// written through fd(), then renamed over `path` by Commit. Whatever stood at
// `path` is never opened nor written into, so a file of another user there
// keeps neither its owner nor its mode nor its content; until Commit it
// stays as it was. A link or something other than a regular file at `path`
// is refused by Create (the directory is reached by the walk of OpenDir).
// Destroying an uncommitted file removes the sibling. Move-only; one thread.
class ReplacementFile {
 public:
  static Result<ReplacementFile> Create(const std::string& path, mode_t mode);
  ReplacementFile(ReplacementFile&&) noexcept = default;
  ReplacementFile& operator=(ReplacementFile&&) noexcept = default;
  ~ReplacementFile();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Syncs, closes and renames the new file over `path`, then syncs the
  // directory.
  Result<void> Commit();
  // Removes the new file now; `path` stays as it was.
  void Discard();

 private:
  ReplacementFile() = default;
  std::string path_;
  std::string tmp_name_;
  UniqueFd dir_;
  UniqueFd fd_;
};

// Removes the file `path` (its directory reached by the walk); a missing
// file is not an error.
Result<void> RemoveFile(const std::string& path);

}  // namespace ostrel::fs
