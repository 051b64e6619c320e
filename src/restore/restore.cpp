#include "restore/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "crypt/crypt.h"
#include "i18n/i18n.h"
#include "identity/identity.h"
#include "platform/base/dirs.h"
#include "platform/base/fs.h"
#include "platform/base/pipe.h"
#include "platform/base/stages.h"
#include "platform/base/strings.h"
#include "restore/internal.h"
#include "zip/zip.h"

namespace ostrel::restore {

using internal::safeJoin;
using internal::applyMetadata;
namespace {

constexpr std::size_t kBufferSize = 1 << 20;
constexpr std::size_t kHandOffBytes = 2 << 20;

void Report(const Progress& progress, int percent, const char* key) {
  if (progress) progress(percent, i18n::T(key));
}

ostrel::Result<void> Decompress(zip::Compression compression, Reader& src, Writer& dst) {
  return zip::DecompressStream(compression, src, dst);
}

Error Unsafe(const std::string& name) { return Error(i18n::T("restore.err_unsafe_path", {{"Name", name}})); }

bool PathExists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool IsSymlinkAt(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

Error NotRegular(const std::string& name) { return Error(i18n::T("restore.err_not_regular", {{"Name", name}})); }
Error DestinationLink(const std::string& path) {
  return Error(i18n::T("restore.err_destination_link", {{"Path", path}}));
}

// Fails when the directory `fd` is one of `dirs` or lies below one of them.
ostrel::Result<void> CheckNotProtected(int fd, const std::vector<DirIdentity>& dirs, const std::string& path) {
  if (const DirIdentity* d = EnclosingDir(fd, dirs)) {
    return Fail(i18n::T("restore.err_destination_protected", {{"Path", path}, {"Dir", d->path}}));
  }
  return {};
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i && path.compare(i, j - i, ".") != 0) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Opens the directory `path` (creating missing elements 0755, never inside a
// protected directory) by the walk of fs::OpenDir: a symbolic link on the way
// is followed only when the directory holding it is trusted. Errors name
// `dest`.
ostrel::Result<int> OpenDirPath(const std::string& path, const std::vector<DirIdentity>& protected_dirs,
                                const std::string& dest) {
  fs::OpenDirOptions options{0755, [&](int parent) { return CheckNotProtected(parent, protected_dirs, dest); }};
  auto dir = fs::OpenDir(path, options);
  if (!dir) {
    if (dir.error().is(fs::kErrLinkRefused)) return Fail(DestinationLink(dest));
    return Fail(dir.error());
  }
  return dir->release();
}

struct OpenedRoot {
  int fd;            // owned by the caller
  std::string path;  // the destination, with its "_N" suffix when one was needed
};

// Opens the extraction root as ExtractTar describes it.
ostrel::Result<OpenedRoot> OpenRoot(const std::string& destination, const ExtractOptions& o) {
  std::string dest = destination;
  while (dest.size() > 1 && dest.back() == '/') dest.pop_back();
  auto slash = dest.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : dest.substr(0, slash == 0 ? 1 : slash);
  const std::string leaf = slash == std::string::npos ? dest : dest.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") return FailErrno(EINVAL, "restore destination " + destination);

  const auto protected_dirs = IdentifyDirs(o.ProtectedDirs);
  auto pfd_raw = OpenDirPath(parent, protected_dirs, dest);
  if (!pfd_raw) return Fail(pfd_raw.error());
  fs::UniqueFd pfd(*pfd_raw);
  if (auto r = CheckNotProtected(pfd.get(), protected_dirs, dest); !r) return Fail(r.error());

  constexpr int kOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  OpenedRoot root{-1, dest};
  if (o.Overwrite) {
    if (::mkdirat(pfd.get(), leaf.c_str(), 0755) != 0 && errno != EEXIST) return FailErrno(errno, "mkdir " + dest);
    root.fd = ::openat(pfd.get(), leaf.c_str(), kOpen);
    if (root.fd < 0) {
      if (IsSymlinkAt(pfd.get(), leaf)) return Fail(DestinationLink(dest));
      return FailErrno(errno, "open " + dest);
    }
  } else {
    for (int i = 0;; ++i) {
      std::string name = i == 0 ? leaf : fmt::format("{}_{}", leaf, i);
      if (::mkdirat(pfd.get(), name.c_str(), 0755) == 0) {
        root.path = i == 0 ? dest : fmt::format("{}_{}", dest, i);
        root.fd = ::openat(pfd.get(), name.c_str(), kOpen);
        // Made just now: anything else there was swapped in since.
        if (root.fd < 0) return Fail(DestinationLink(root.path));
        break;
      }
      if (errno != EEXIST) return FailErrno(errno, "mkdir " + dest);
    }
  }
  if (auto r = CheckNotProtected(root.fd, protected_dirs, root.path); !r) {
    ::close(root.fd);
    return Fail(r.error());
  }
  return root;
}

std::vector<std::string> SplitRel(const std::string& root, const std::string& joined) {
  if (joined == root) return {};
  return SplitPath(root == "/" ? joined.substr(1) : joined.substr(root.size() + 1));
}

// Opens (creating when missing, 0755 or `last_mode` for the final element)
// the directory parts[0..count) below rootfd, one element at a time and
// never through a symbolic link. Returns a new descriptor.
ostrel::Result<int> OpenDirs(int rootfd, const std::vector<std::string>& parts, std::size_t count,
                             const std::string& name, mode_t last_mode = 0755) {
  int fd = ::dup(rootfd);
  if (fd < 0) return FailErrno(errno, "dup");
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& p = parts[i];
    mode_t mode = i + 1 == count ? last_mode : 0755;
    int next = ::openat(fd, p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(fd, p.c_str(), mode) != 0 && errno != EEXIST) {
        int err = errno;
        ::close(fd);
        return FailErrno(err, "mkdir " + p);
      }
      next = ::openat(fd, p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      int err = errno;
      bool link = IsSymlinkAt(fd, p);
      ::close(fd);
      if (link) return Fail(Unsafe(name));
      return FailErrno(err, "open " + p);
    }
    ::close(fd);
    fd = next;
  }
  return fd;
}

// The mode of a new file: the archived permission bits with PreservePermissions,
// else 0644 narrowed by them, so a file never comes back more open than it was.
mode_t FileMode(const tar::Header& h, const ExtractOptions& o) {
  const mode_t archived = h.mode & 0777;
  return o.PreservePermissions ? archived : (archived & 0644);
}

// The mode of a new directory: the archived bits with PreservePermissions,
// else 0755 narrowed by them for group and others (the owner keeps rwx so
// the extraction can fill it).
mode_t DirMode(const tar::Header& h, const ExtractOptions& o) {
  const mode_t archived = h.mode & 0777;
  return o.PreservePermissions ? archived : ((archived & 0755) | 0700);
}

// Opens `leaf` in `dirfd` for writing as a regular file and nothing else:
// O_NONBLOCK keeps a planted pipe or device from blocking the open, fstat
// then requires a regular file. An existing file is truncated and narrowed
// to `mode`; one with other hard links is replaced instead (writing into it
// would change the other names too).
ostrel::Result<int> OpenEntryFile(int dirfd, const std::string& leaf, mode_t mode, const std::string& name) {
  for (int attempt = 0;; ++attempt) {
    int fd = ::openat(dirfd, leaf.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      int err = errno;
      if (err == ELOOP || IsSymlinkAt(dirfd, leaf)) return Fail(Unsafe(name));
      if (err == ENXIO || err == EISDIR || err == ETXTBSY) return Fail(NotRegular(name));
      return FailErrno(err, "open " + name);
    }
    fs::UniqueFd closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return FailErrno(errno, "stat " + name);
    if (!S_ISREG(st.st_mode)) return Fail(NotRegular(name));
    if (st.st_nlink > 1 && attempt == 0) {
      if (::unlinkat(dirfd, leaf.c_str(), 0) != 0) return FailErrno(errno, "unlink " + name);
      continue;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return FailErrno(errno, "fcntl " + name);
    if (st.st_size != 0 && ::ftruncate(fd, 0) != 0) return FailErrno(errno, "truncate " + name);
    if ((st.st_mode & 07777 & ~mode) != 0 && ::fchmod(fd, st.st_mode & mode & 0777) != 0) {
      return FailErrno(errno, "chmod " + name);
    }
    return closer.release();
  }
}

// `buf` is the extraction's one copy buffer: allocating (and zeroing) a
// fresh megabyte for each file cost more than writing a small file.
ostrel::Result<void> WriteEntryFile(tar::ArchiveReader& ar, int dirfd, const std::string& leaf,
                                    const tar::Header& h, const ExtractOptions& o, const std::string& name,
                                    std::vector<std::uint8_t>& buf) {
  auto opened = OpenEntryFile(dirfd, leaf, FileMode(h, o), name);
  if (!opened) return Fail(opened.error());
  fs::UniqueFd closer(*opened);
  FdWriter out(*opened, name);
  for (;;) {
    auto n = ar.ReadData(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    if (auto w = out.Write(Bytes(buf.data(), *n)); !w) return w;
  }
}

}  // namespace

ExtractOptions DefaultFolderExtract() { return ExtractOptions{true, false, true, false}; }

std::string ResolveDestination(const std::string& path, bool overwrite) {
  if (overwrite || !PathExists(path)) return path;
  for (int i = 1;; ++i) {
    std::string candidate = fmt::format("{}_{}", path, i);
    if (!PathExists(candidate)) return candidate;
  }
}

ostrel::Result<std::string> internal::safeJoin(const std::string& root, const std::string& name) {
  // Lexical join and clean, as a path library would do it.
  std::string joined = root + "/" + name;
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= joined.size()) {
    auto j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string part = joined.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string clean = "/";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) clean += '/';
    clean += parts[k];
  }
  if (root == "/" || clean == root || clean.rfind(root + "/", 0) == 0) return clean;
  return Fail(Unsafe(name));
}

void internal::applyMetadata(int dirfd, const std::string& name, const tar::Header& h, const ExtractOptions& o) {
  if (o.PreserveTimestamps && h.mtime != 0) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = static_cast<time_t>(h.mtime);
    times[1].tv_nsec = 0;
    if (name.empty()) {
      (void)::futimens(dirfd, times);
    } else {
      (void)::utimensat(dirfd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  }
  if (o.PreserveOwner) {
    if (name.empty()) {
      (void)::fchown(dirfd, static_cast<uid_t>(h.uid), static_cast<gid_t>(h.gid));
    } else {
      (void)::fchownat(dirfd, name.c_str(), static_cast<uid_t>(h.uid), static_cast<gid_t>(h.gid),
                       AT_SYMLINK_NOFOLLOW);
    }
  }
}

ostrel::Result<std::string> ExtractTar(Reader& reader, const std::string& destination, const ExtractOptions& o) {
  auto opened = OpenRoot(destination, o);
  if (!opened) return Fail(opened.error());
  fs::UniqueFd rootfd(opened->fd);
  const std::string dest = opened->path;
  // The root's name only serves the lexical containment test of safeJoin;
  // every write goes through rootfd.
  std::error_code ec;
  std::string root = std::filesystem::absolute(dest, ec).lexically_normal().string();
  if (ec) return Fail(Error(fmt::format("{}: {}", dest, ec.message())));
  if (root.size() > 1 && root.back() == '/') root.pop_back();

  auto ar = tar::ArchiveReader::Open(reader);
  if (!ar) return Fail(ar.error());
  std::vector<std::uint8_t> buf(kBufferSize);
  for (;;) {
    auto next = (*ar)->Next();
    if (!next) return Fail(next.error());
    if (!*next) break;
    const tar::Header& h = **next;
    if (h.type != tar::Type::kRegular && h.type != tar::Type::kDirectory && h.type != tar::Type::kSymlink) {
      continue;  // hard links, devices, pipes: not restored
    }
    auto joined = safeJoin(root, h.name);
    if (!joined) return Fail(joined.error());
    auto parts = SplitRel(root, *joined);

    if (h.type == tar::Type::kDirectory) {
      if (parts.empty()) {
        applyMetadata(rootfd.get(), "", h, o);
        continue;
      }
      const mode_t mode = DirMode(h, o);
      auto parent = OpenDirs(rootfd.get(), parts, parts.size() - 1, h.name);
      if (!parent) return Fail(parent.error());
      fs::UniqueFd pfd(*parent);
      const std::string& leaf = parts.back();
      if (IsSymlinkAt(pfd.get(), leaf)) return Fail(Unsafe(h.name));
      if (::mkdirat(pfd.get(), leaf.c_str(), mode) != 0 && errno != EEXIST) {
        return FailErrno(errno, "mkdir " + h.name);
      }
      struct stat st {};
      if (::fstatat(pfd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        return FailErrno(ENOTDIR, "mkdir " + h.name);
      }
      applyMetadata(pfd.get(), leaf, h, o);
      continue;
    }

    if (parts.empty()) return FailErrno(EISDIR, "open " + *joined);
    auto parent = OpenDirs(rootfd.get(), parts, parts.size() - 1, h.name);
    if (!parent) return Fail(parent.error());
    fs::UniqueFd pfd(*parent);
    const std::string& leaf = parts.back();

    if (h.type == tar::Type::kRegular) {
      if (auto r = WriteEntryFile(**ar, pfd.get(), leaf, h, o, h.name, buf); !r) return Fail(r.error());
    } else {
      // A link replaces whatever is at its own path.
      if (::unlinkat(pfd.get(), leaf.c_str(), 0) != 0 && errno == EISDIR) {
        (void)::unlinkat(pfd.get(), leaf.c_str(), AT_REMOVEDIR);
      }
      if (::symlinkat(h.linkname.c_str(), pfd.get(), leaf.c_str()) != 0) {
        return FailErrno(errno, fmt::format("symlink {} {}", h.linkname, h.name));
      }
    }
    applyMetadata(pfd.get(), leaf, h, o);
  }
  return dest;
}

ostrel::Result<void> verifyDigest(const std::string& got, const std::string& expected) {
  if (expected.empty() || got == expected) return {};
  return Fail(i18n::T("restore.err_checksum_mismatch", {{"Expected", expected}, {"Got", got}}));
}

ostrel::Result<void> verifyChecksum(const std::string& path, const std::string& expected, std::stop_token stop) {
  if (expected.empty()) return {};
  auto got = HashFile(path, std::move(stop));
  if (!got) return Fail(got.error());
  return verifyDigest(*got, expected);
}

namespace {

// Decompresses `stream` (the decrypted backup) into `sink`.
ostrel::Result<void> decompressInto(const Options& o, Reader& stream, Writer& sink) {
  if (o.Compression != zip::Compression::kGzip) {
    // zstd decodes its frames on workers of its own and overlaps them with
    // this thread's writes: no hand-off needed.
    return Decompress(o.Compression, stream, sink);
  }
  // Decryption and decompression run on their own task while this one
  // writes the plain dump, so the two halves overlap.
  Pipe pipe(kHandOffBytes);
  RunProducer decompressor(pipe, [&](Writer& dst) { return Decompress(o.Compression, stream, dst); });
  auto copied = Copy(pipe.reader(), sink, kBufferSize);
  if (!copied) {
    decompressor.Abandon(copied.error());
    decompressor.Join();
    return Fail(copied.error());
  }
  decompressor.Join();
  return {};
}

ostrel::Result<std::string> extractFolder(Reader& stream, const Options& o) {
  Pipe pipe(kHandOffBytes);
  RunProducer decompressor(pipe, [&](Writer& out) { return Decompress(o.Compression, stream, out); });
  auto dir = ExtractTar(pipe.reader(), o.OutputDir, o.Extract);
  if (dir) {
    // Read what follows the end-of-archive blocks too, so the whole
    // payload is authenticated and decompressed without error.
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = pipe.reader().Read(buf);
      if (!n) {
        dir = Fail(n.error());
        break;
      }
      if (*n == 0) break;
    }
  }
  if (!dir) {
    decompressor.Abandon(dir.error());
    decompressor.Join();
    return Fail(i18n::T("restore.err_extract", {{"Error", dir.error()}}));
  }
  decompressor.Join();
  return dir;
}

}  // namespace

ostrel::Result<Result> Run(const IdentitySource& identity, const Progress& progress, const Options& o) {
  const auto start = std::chrono::steady_clock::now();
  Report(progress, 20, "restore.stage_checksum");
  // Nothing is decrypted before the digest matched: a fetched file's digest
  // came with it, a file already on disk is read once more for it.
  auto checked = o.SourceDigest.empty() ? verifyChecksum(o.SourcePath, o.Checksum, o.Stop)
                                        : verifyDigest(o.SourceDigest, o.Checksum);
  if (!checked) return Fail(checked.error());

  auto opened = fs::OpenReadable(o.SourcePath);
  if (!opened) return Fail(opened.error());
  fs::UniqueFd fd = std::move(*opened);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  FdReader source(fd.get(), o.SourcePath);
  StopReader file(source, o.Stop);
  Reader* stream = &file;

  std::unique_ptr<Reader> decrypted;
  if (o.Encrypted) {
    Report(progress, 40, "restore.stage_decrypt");
    auto id = identity ? identity() : ostrel::Result<age::X25519Identity>(Fail("no identity source"));
    if (!id) return Fail(i18n::T("restore.err_decryption_key_missing", {{"Error", id.error()}}));
    auto dec = crypt::NewDecryptReader(file, *id);
    if (!dec) return Fail(i18n::T("restore.err_decryption", {{"Error", dec.error()}}));
    decrypted = std::move(*dec);
    stream = decrypted.get();
  }

  Result res;
  if (o.Folder) {
    Report(progress, 70, "restore.stage_decompress");
    auto dir = extractFolder(*stream, o);
    if (!dir) return Fail(dir.error());
    Report(progress, 100, "restore.stage_done");
    res.OutputPath = *dir;
  } else if (o.OutputWriter != nullptr) {
    Report(progress, 70, "restore.stage_decompress");
    if (auto r = decompressInto(o, *stream, *o.OutputWriter); !r) {
      return Fail(i18n::T("restore.err_decompress", {{"Error", r.error()}}));
    }
    Report(progress, 100, "restore.stage_done");
  } else {
    // The plain dump is database content: private to the agent's user.
    // Never through a link another user could have planted on the way, and
    // only into a regular file with one name.
    auto opened = fs::OpenFile(o.OutputPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!opened) return Fail(i18n::T("restore.err_output_create", {{"Error", opened.error()}}));
    fs::UniqueFd out = std::move(*opened);
    Report(progress, 70, "restore.stage_decompress");
    FdWriter sink(out.get(), o.OutputPath);
    // A full disk is named as such, and the partial dump removed at once so
    // that the caller's markers and logs find room (a partial dump is
    // otherwise left in place).
    const auto failed = [&](const Error& cause) {
      if (!fs::IsNoSpace(sink.failed_errno())) return Fail(i18n::T("restore.err_decompress", {{"Error", cause}}));
      out.reset();
      (void)fs::RemoveFile(o.OutputPath);
      return Fail(DiskFullError(o.OutputPath, cause));
    };
    if (auto r = decompressInto(o, *stream, sink); !r) return failed(r.error());
    Report(progress, 100, "restore.stage_done");
    res.OutputPath = o.OutputPath;
  }
  res.Duration = std::chrono::steady_clock::now() - start;
  return res;
}

Error DiskFullError(const std::string& path, const Error& cause) {
  const std::string dir = fs::DirName(path);
  const auto free = fs::FreeBytes(dir);
  return Error(i18n::T("restore.err_disk_full", {{"Dir", dir},
                                                 {"Free", FormatBytes(free ? static_cast<std::int64_t>(*free) : 0)},
                                                 {"Error", cause}}),
               {}, ENOSPC);
}

std::vector<std::string> AgentDirectories(const config::AgentConfig& config) {
  std::vector<std::string> dirs{config.IdentityDir};
  const auto parent = [](const std::filesystem::path& p) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    return ec ? std::string() : abs.parent_path().string();
  };
  if (!config.ConfigPath.empty()) dirs.push_back(parent(config.ConfigPath));
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) dirs.push_back(parent(exe));
  return dirs;
}

IdentitySource AgentIdentity(const config::AgentConfig& config) {
  return [dir = config.IdentityDir] { return identity::LoadAgeIdentity(dir); };
}

}  // namespace ostrel::restore
