#include "service/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <cstdlib>
#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "platform/base/fs.h"
#include "platform/base/scope.h"
#include "platform/base/strings.h"
#include "platform/process/process.h"
#include "platform/systemd/systemd.h"
#include "platform/base/base64.h"
#include "provenance/provenance.h"
#include "selfupdate/staged.h"
#include "service/internal.h"
#include "platform/base/host_layout.h"

namespace ostrel::service {

namespace {

using host::kBinaryDir;
using host::kConfigDir;
using host::kDataDir;
using host::kLogDir;
// The applied-update stamp starts this long before the installation, so that
// an order signed just before it on a clock a little ahead still counts.
constexpr std::int64_t kStampSlackSeconds = 300;
constexpr std::chrono::seconds kUserCommandTimeout{120};
// A tree deeper than this is not the agent's own layout.
constexpr int kMaxDepth = 128;

enum class Owner { kService, kRootServiceGroup, kRoot };
struct LayoutDir {
  std::string_view path;
  mode_t mode;
  Owner owner;
};
// In order: the configuration directory stays root's, so the service user can
// read the trust files in it but never replace them; the executable's
// directory is root's alone, since root runs what is in it.
constexpr std::array<LayoutDir, 4> kLayout{{
    {kConfigDir, 0750, Owner::kRootServiceGroup},
    {kDataDir, 0700, Owner::kService},
    {kLogDir, 0750, Owner::kService},
    {kBinaryDir, 0755, Owner::kRoot},
}};

std::string S(std::string_view v) { return std::string(v); }

std::unexpected<Error> Catalog(std::string_view key, i18n::Args args) { return Fail(i18n::T(key, args)); }

std::string ErrnoText(int err) { return std::strerror(err); }

struct UserIds {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Whether the system user exists; the ids when it does.
Result<std::optional<UserIds>> FindUser(std::string_view name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  const std::string user(name);
  int rc;
  while ((rc = ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return FailErrno(rc, "getpwnam " + user);
  if (found == nullptr) return std::optional<UserIds>{};
  return std::optional<UserIds>{UserIds{pw.pw_uid, pw.pw_gid}};
}

// `lookupUser`: the ids of the service user, which must exist by now.
Result<UserIds> lookupUser() {
  auto user = FindUser(kServiceUser);
  if (!user) return Catalog("service.err_user_lookup", {{"User", S(kServiceUser)}, {"Error", user.error()}});
  if (!user->has_value()) {
    return Catalog("service.err_user_lookup", {{"User", S(kServiceUser)}, {"Error", "unknown user"}});
  }
  return **user;
}

// Runs useradd or userdel; the error carries the program's own words.
struct UserCommand {
  Result<void> status;
  std::string output;
};
UserCommand RunUserCommand(std::string program, std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.env = process::CurrentEnvironment();
  cmd.stdout_mode = process::Output::kCapture;
  cmd.stderr_mode = process::ErrorOutput::kToStdout;
  cmd.timeout = kUserCommandTimeout;
  process::Outcome out = process::Run(cmd);
  return {std::move(out.status), S(Trim(out.output))};
}

Result<void> ensureSystemUser(InstallResult& result) {
  auto user = FindUser(kServiceUser);
  if (user && user->has_value()) return {};
  UserCommand run = RunUserCommand(
      "useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", S(kServiceUser)});
  if (!run.status) return Catalog("service.err_useradd", {{"Error", run.status.error()}, {"Output", run.output}});
  result.UserCreated = true;
  return {};
}

Result<void> removeSystemUser() {
  auto user = FindUser(kServiceUser);
  if (user && !user->has_value()) return {};
  UserCommand run = RunUserCommand("userdel", {S(kServiceUser)});
  if (!run.status) return Catalog("service.err_userdel", {{"Error", run.status.error()}, {"Output", run.output}});
  return {};
}

// Opens a directory of the layout without following a link at its last step:
// a link planted there would otherwise have root change its target.
Result<fs::UniqueFd> OpenDir(const std::string& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return FailErrno(errno, "open " + path);
  return fd;
}

Result<void> ensureDir(const LayoutDir& dir, const UserIds& ids) {
  const std::string path = S(dir.path);
  if (auto r = fs::MkdirAll(path, dir.mode); !r) {
    return Catalog("service.err_mkdir", {{"Path", path}, {"Error", r.error()}});
  }
  auto fd = OpenDir(path);
  if (!fd) return Catalog("service.err_chmod", {{"Path", path}, {"Error", fd.error()}});
  if (::fchmod(fd->get(), dir.mode) != 0) {
    return Catalog("service.err_chmod", {{"Path", path}, {"Error", ErrnoText(errno)}});
  }
  const uid_t owner = dir.owner == Owner::kService ? ids.uid : 0;
  const gid_t group = dir.owner == Owner::kRoot ? 0 : ids.gid;
  if (::fchown(fd->get(), owner, group) != 0) {
    return Catalog("service.err_chown", {{"Path", path}, {"Error", ErrnoText(errno)}});
  }
  return {};
}

Result<void> provisionDirs() {
  auto ids = lookupUser();
  if (!ids) return Fail(ids.error());
  for (const LayoutDir& dir : kLayout) {
    if (auto r = ensureDir(dir, *ids); !r) return r;
  }
  // Every entry of the data directory belongs to the service, and so does
  // every log file: a first run as root (the bootstrap) leaves a root-owned
  // agent.log there that the service could not open otherwise.
  if (auto r = internal::ChownTree(S(kDataDir), ids->uid, ids->gid); !r) return r;
  return internal::ChownTree(S(kLogDir), ids->uid, ids->gid);
}

// Copies `src` (already open) to `dst` through "dst.tmp": a new file (an
// existing file or link of that name is removed first, so nothing is written
// through a link), mode and owner set before the rename, so `dst` changes
// atomically and is never seen half-written or with the wrong owner. `dst`
// is a new file each time: nobody holding the previous one open can write
// into it.
Result<void> copyFile(int src_fd, const std::string& src, const std::string& dst, mode_t mode, uid_t uid,
                      gid_t gid) {
  const std::string tmp = dst + ".tmp";
  ::unlink(tmp.c_str());
  fs::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return Catalog("service.err_write_file", {{"Path", dst}, {"Error", ErrnoText(errno)}});
  ScopeExit remove_tmp([&] {
    out.reset();
    ::unlink(tmp.c_str());
  });
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    auto n = fs::ReadSome(src_fd, MutableBytes(buf.data(), buf.size()), src);
    if (!n) return Catalog("service.err_read_file", {{"Path", src}, {"Error", n.error()}});
    if (*n == 0) break;
    if (auto w = fs::WriteAll(out.get(), Bytes(buf.data(), *n), tmp); !w) {
      return Catalog("service.err_write_file", {{"Path", dst}, {"Error", w.error()}});
    }
  }
  if (::fchmod(out.get(), mode) != 0) {
    return Catalog("service.err_chmod", {{"Path", dst}, {"Error", ErrnoText(errno)}});
  }
  if (::fchown(out.get(), uid, gid) != 0) {
    return Catalog("service.err_chown", {{"Path", tmp}, {"Error", ErrnoText(errno)}});
  }
  if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) {
    return Catalog("service.err_write_file", {{"Path", dst}, {"Error", ErrnoText(errno)}});
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    return Catalog("service.err_write_file", {{"Path", dst}, {"Error", ErrnoText(errno)}});
  }
  remove_tmp.Dismiss();
  (void)fs::SyncDir(fs::DirName(dst));
  return {};
}

// The running executable, links resolved (the unresolved path when that fails).
Result<std::string> ExecutablePath() {
  std::array<char, PATH_MAX> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return FailErrno(errno, "readlink /proc/self/exe");
  std::string path(buf.data(), static_cast<std::size_t>(n));
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    path = resolved;
    std::free(resolved);
  }
  return path;
}

// The installed executable is root's: root runs it (status, install,
// the update step), so the service user must never be able to change it.
bool RootsOwnExecutable(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_gid == 0 && (st.st_mode & 07777) == 0755 &&
         st.st_nlink == 1;
}

Result<void> copyBinary() {
  auto self = ExecutablePath();
  if (!self) return Catalog("service.err_executable_path", {{"Error", self.error()}});
  const std::string dst = S(kInstalledBinary);
  fs::UniqueFd src(::open(self->c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) return Catalog("service.err_read_file", {{"Path", *self}, {"Error", ErrnoText(errno)}});
  // Run from the installed file itself (or through a link or a bind mount to
  // it): nothing to copy when it is root's already. When it is not (an
  // earlier layout gave it to the service user), it is copied into a new
  // root-owned file of the same name.
  struct stat have {}, installed {};
  if (::fstat(src.get(), &have) == 0 && ::lstat(dst.c_str(), &installed) == 0 && have.st_dev == installed.st_dev &&
      have.st_ino == installed.st_ino && RootsOwnExecutable(installed)) {
    return {};
  }
  return copyFile(src.get(), *self, dst, 0755, 0, 0);
}

// The operator's configuration source, opened without following a link: root
// must not copy whatever a planted link points at into a file the service
// user can read. Errors are the catalog's.
Result<fs::UniqueFd> OpenConfigSource(const std::string& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return Catalog("service.err_config_link", {{"Path", path}});
    return Catalog("service.err_read_file", {{"Path", path}, {"Error", ErrnoText(errno)}});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Catalog("service.err_read_file", {{"Path", path}, {"Error", ErrnoText(errno)}});
  }
  if (!S_ISREG(st.st_mode)) return Catalog("service.err_config_not_file", {{"Path", path}});
  return fd;
}

Result<void> copyConfig(const std::string& source) {
  const std::string dst = S(kInstalledConfig);
  if (source.empty()) {
    struct stat st {};
    if (::stat(dst.c_str(), &st) == 0) return {};
    return Catalog("service.err_no_config", {{"Path", dst}});
  }
  auto src = OpenConfigSource(source);
  if (!src) return Fail(src.error());
  auto ids = lookupUser();
  if (!ids) return Fail(ids.error());
  // Root's, readable by the service: root reads it too (status, sync, the
  // update step's unit), so the service user must not be able to change it.
  return copyFile(src->get(), source, dst, 0640, 0, ids->gid);
}

// A trust file: root's, readable by the service's group, never writable by it.
Result<void> writeRootOwned(const std::string& path, std::string_view data) {
  if (auto w = fs::WriteFileAtomic(path, data, 0640); !w) {
    return Catalog("service.err_provenance_pin", {{"Error", w.error()}});
  }
  auto ids = lookupUser();
  if (!ids) return Fail(ids.error());
  if (::lchown(path.c_str(), 0, ids->gid) != 0) {
    return Catalog("service.err_chown", {{"Path", path}, {"Error", ErrnoText(errno)}});
  }
  return {};
}

Result<void> writeGuardBinaryPin() {
  auto digest = provenance::HashFile(S(kInstalledBinary));
  if (!digest) return Catalog("service.err_provenance_pin", {{"Error", digest.error()}});
  return writeRootOwned(provenance::kPinPath, *digest + "\n");
}

// The pin of the executable just installed.
Result<void> provisionGuardTrust() { return writeGuardBinaryPin(); }

// The dashboard's key is written only from an enrollment as root or the
// operator's confirmation (TrustDashboardKey); here an existing one merely
// gets the service's group, which may not have existed when it was written,
// so that the agent can see whether root holds it.
void shareTrustedKey() {
  auto ids = lookupUser();
  if (ids) (void)::lchown(provenance::kKeyPath, 0, ids->gid);
}

bool UnitFilePresent(const systemd::Manager& manager, std::string_view name) {
  struct stat st {};
  return ::lstat(manager.UnitPath(name).c_str(), &st) == 0;
}

void removeUpdateUnits(const systemd::Manager& manager) {
  for (std::string_view unit : {kUpdatePathUnit, kUpdateUnit}) {
    if (!UnitFilePresent(manager, unit)) continue;
    (void)manager.Stop(unit);
    (void)manager.Uninstall(unit);
  }
}

// The root half of the self-update: its service, and the path unit that
// starts it when the agent leaves a request. The applied-update stamp starts
// at the installation, so no order signed earlier is ever applied.
Result<void> installUpdateUnits(const systemd::Manager& manager) {
  selfupdate::StagedPaths paths;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (auto r = selfupdate::RaiseApplied(paths, now - kStampSlackSeconds); !r) {
    return Catalog("service.err_install_service", {{"Error", r.error()}});
  }
  removeUpdateUnits(manager);
  for (const systemd::Unit& unit : {internal::newUpdateService(), internal::newUpdatePath()}) {
    if (auto r = manager.Install(unit); !r) return Catalog("service.err_install_service", {{"Error", r.error()}});
  }
  if (auto r = manager.Start(kUpdatePathUnit); !r) {
    return Catalog("service.err_start_service", {{"Error", r.error()}});
  }
  return {};
}

// The pin goes with the executable it names; the dashboard key stays (see
// Uninstall).
void removeGuardTrust() { ::unlink(provenance::kPinPath); }

// "Build the service": there must be a service manager to hand it to.
Result<systemd::Manager> NewManager(const Host& host) {
  if (!host.has_service_manager || !host.has_service_manager()) {
    return Fail("no systemd service manager is running on this host");
  }
  return systemd::Manager(host.run);
}

// Installed, for replacing and restarting: running, stopped, or in the
// failed state (a unit that keeps failing is the one most in need of it).
bool Installed(std::string_view name, const Host& host) {
  auto status = UnitStatusOf(name, host);
  return !status || *status != UnitStatus::kNotInstalled;
}

void installGuard(bool guard_available, const Host& host, const systemd::Manager& manager,
                  InstallResult& result) {
  result.GuardSkipped = true;
  if (!guard_available) return;
  if (!provisionGuardTrust()) return;
  const systemd::Unit unit = internal::newGuardService();
  if (Installed(kGuardUnit, host)) {
    (void)manager.Stop(kGuardUnit);
    (void)manager.Uninstall(kGuardUnit);
  }
  if (!manager.Install(unit)) return;
  (void)manager.Start(kGuardUnit);
  result.GuardSkipped = false;
  result.GuardInstalled = true;
}

Result<void> restartIfManaged(std::string_view name, const Host& host, const systemd::Manager& manager) {
  if (!Installed(name, host)) return {};
  if (auto r = manager.Restart(name); !r) return Catalog("service.err_restart", {{"Error", r.error()}});
  return {};
}

}  // namespace

namespace internal {

namespace {

// One entry of a walk, pinned by a descriptor that does not follow a link,
// so that what is checked is what is changed.
struct Pinned {
  fs::UniqueFd fd;
  struct stat st {};
  std::uint64_t mount = 0;  // the mount it lies on (its device where that is unknown)
};

// Which mount `fd` lies on. The mount id, where the kernel gives it, keeps an
// overlay (whose files may report the device of the layer below) one place
// and tells a bind mount apart; otherwise the device number.
std::uint64_t MountOf(int fd, const struct stat& st) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID)) {
    return sx.stx_mnt_id;
  }
  return st.st_dev;
}
Result<std::optional<Pinned>> Pin(int dir_fd, const char* name, const std::string& path) {
  Pinned p;
  p.fd.reset(::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!p.fd) {
    if (errno == ENOENT) return std::optional<Pinned>{};
    return FailErrno(errno, "open " + path);
  }
  if (::fstat(p.fd.get(), &p.st) != 0) return FailErrno(errno, "stat " + path);
  p.mount = MountOf(p.fd.get(), p.st);
  return std::optional<Pinned>{std::move(p)};
}

// Whether a walk that started on mount `mount` may change this entry: it is
// on the same mount, and it is no second name of a file that lives elsewhere
// too (a directory's link count is its subdirectories).
bool OwnEntry(const Pinned& p, std::uint64_t mount) {
  return p.mount == mount && (S_ISDIR(p.st.st_mode) || p.st.st_nlink == 1);
}

// Opens the directory `p` pins for reading its entries: the same directory,
// or an error when the name was swapped meanwhile.
Result<fs::UniqueFd> OpenPinnedDir(int dir_fd, const char* name, const Pinned& p, const std::string& path) {
  fs::UniqueFd child(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child) return FailErrno(errno, "open " + path);
  struct stat st {};
  if (::fstat(child.get(), &st) != 0) return FailErrno(errno, "stat " + path);
  if (st.st_dev != p.st.st_dev || st.st_ino != p.st.st_ino) return Fail(path + ": changed during the walk");
  return child;
}

Result<void> ChownPinned(const Pinned& p, uid_t uid, gid_t gid, const std::string& path) {
  if (::fchownat(p.fd.get(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    return Catalog("service.err_chown", {{"Path", path}, {"Error", ErrnoText(errno)}});
  }
  return {};
}

Result<void> ChownEntries(int dir_fd, const std::string& dir_path, uid_t uid, gid_t gid, std::uint64_t mount, int depth) {
  if (depth > kMaxDepth) {
    return Catalog("service.err_chown", {{"Path", dir_path}, {"Error", "directory tree too deep"}});
  }
  int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = dup_fd >= 0 ? ::fdopendir(dup_fd) : nullptr;
  if (dir == nullptr) {
    int err = errno;
    if (dup_fd >= 0) ::close(dup_fd);
    return Catalog("service.err_chown", {{"Path", dir_path}, {"Error", ErrnoText(err)}});
  }
  ScopeExit close_dir([&] { ::closedir(dir); });
  for (errno = 0; dirent* entry = ::readdir(dir); errno = 0) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = fs::JoinPath(dir_path, name);
    auto pinned = Pin(dir_fd, name.c_str(), path);
    if (!pinned) return Catalog("service.err_chown", {{"Path", path}, {"Error", pinned.error()}});
    // Gone meanwhile, on another file system, or a second name: left alone.
    if (!pinned->has_value() || !OwnEntry(**pinned, mount)) continue;
    if (auto r = ChownPinned(**pinned, uid, gid, path); !r) return r;
    if (!S_ISDIR((*pinned)->st.st_mode)) continue;
    auto child = OpenPinnedDir(dir_fd, name.c_str(), **pinned, path);
    if (!child) return Catalog("service.err_chown", {{"Path", path}, {"Error", child.error()}});
    if (auto r = ChownEntries(child->get(), path, uid, gid, mount, depth + 1); !r) return r;
  }
  if (errno != 0) return Catalog("service.err_chown", {{"Path", dir_path}, {"Error", ErrnoText(errno)}});
  return {};
}

// `skipped` collects the first entry left in place (another file system or
// a second name); the directories above it then stay too.
Result<void> RemoveEntries(int dir_fd, const std::string& dir_path, std::uint64_t mount, int depth, std::string& skipped) {
  if (depth > kMaxDepth) return Fail(dir_path + ": directory tree too deep");
  int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = dup_fd >= 0 ? ::fdopendir(dup_fd) : nullptr;
  if (dir == nullptr) {
    int err = errno;
    if (dup_fd >= 0) ::close(dup_fd);
    return FailErrno(err, "open " + dir_path);
  }
  ScopeExit close_dir([&] { ::closedir(dir); });
  for (errno = 0; dirent* entry = ::readdir(dir); errno = 0) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = fs::JoinPath(dir_path, name);
    auto pinned = Pin(dir_fd, name.c_str(), path);
    if (!pinned) return Fail(pinned.error());
    if (!pinned->has_value()) continue;
    const struct stat st = (*pinned)->st;
    if (!OwnEntry(**pinned, mount)) {
      if (skipped.empty()) skipped = path;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      auto child = OpenPinnedDir(dir_fd, name.c_str(), **pinned, path);
      if (!child) return Fail(child.error());
      if (auto r = RemoveEntries(child->get(), path, mount, depth + 1, skipped); !r) return r;
    }
    if (::unlinkat(dir_fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      if (errno == ENOTEMPTY && !skipped.empty()) continue;
      return FailErrno(errno, "remove " + path);
    }
  }
  if (errno != 0) return FailErrno(errno, "read " + dir_path);
  return {};
}

}  // namespace

Result<void> ChownTree(const std::string& path, uid_t uid, gid_t gid) {
  auto pinned = Pin(AT_FDCWD, path.c_str(), path);
  if (!pinned) return Catalog("service.err_chown", {{"Path", path}, {"Error", pinned.error()}});
  if (!pinned->has_value()) {
    return Catalog("service.err_chown", {{"Path", path}, {"Error", ErrnoText(ENOENT)}});
  }
  const struct stat& st = (*pinned)->st;
  if (!OwnEntry(**pinned, (*pinned)->mount)) return Catalog("service.err_not_own_file", {{"Path", path}});
  if (auto r = ChownPinned(**pinned, uid, gid, path); !r) return r;
  // A link or a plain file at the top has been given away itself.
  if (!S_ISDIR(st.st_mode)) return {};
  auto dir = OpenPinnedDir(AT_FDCWD, path.c_str(), **pinned, path);
  if (!dir) return Catalog("service.err_chown", {{"Path", path}, {"Error", dir.error()}});
  return ChownEntries(dir->get(), path, uid, gid, (*pinned)->mount, 0);
}

Result<void> RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return FailErrno(errno, "stat " + path);
  }
  if (S_ISDIR(st.st_mode)) {
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return FailErrno(errno, "open " + path);
    struct stat top {};
    if (::fstat(fd.get(), &top) != 0) return FailErrno(errno, "stat " + path);
    std::string skipped;
    if (auto r = RemoveEntries(fd.get(), path, MountOf(fd.get(), top), 0, skipped); !r) return r;
    if (!skipped.empty()) return Catalog("service.err_not_own_file", {{"Path", skipped}});
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return FailErrno(errno, "remove " + path);
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return FailErrno(errno, "remove " + path);
  return {};
}

}  // namespace internal

Result<void> CheckPreconditions() {
  // Only Linux builds exist; the check of the operating system is the
  // platform's choice of build.
  if (::geteuid() != 0) return Catalog("service.err_admin_required", {});
  return {};
}

Result<bool> ChownOwnFile(const std::string& path, uid_t uid, gid_t gid) {
  auto pinned = internal::Pin(AT_FDCWD, path.c_str(), path);
  if (!pinned) return Catalog("service.err_chown", {{"Path", path}, {"Error", pinned.error()}});
  if (!pinned->has_value() || !internal::OwnEntry(**pinned, (*pinned)->mount)) return false;
  if (auto r = internal::ChownPinned(**pinned, uid, gid, path); !r) return Fail(r.error());
  return true;
}

Result<void> TrustDashboardKey(std::span<const std::uint8_t> key) {
  if (auto r = CheckPreconditions(); !r) return r;
  if (key.size() != 32) return Catalog("service.err_trust_key", {{"Error", "invalid ed25519 public key size"}});
  if (auto r = fs::MkdirAll(S(kConfigDir), 0750); !r) {
    return Catalog("service.err_mkdir", {{"Path", S(kConfigDir)}, {"Error", r.error()}});
  }
  if (auto w = fs::WriteFileAtomic(provenance::kKeyPath, EncodeBase64(key) + "\n", 0640); !w) {
    return Catalog("service.err_trust_key", {{"Error", w.error()}});
  }
  // The service's group once it exists; the installer sets it otherwise.
  auto user = FindUser(kServiceUser);
  const gid_t group = user && user->has_value() ? (*user)->gid : 0;
  if (::lchown(provenance::kKeyPath, 0, group) != 0) {
    return Catalog("service.err_chown", {{"Path", S(provenance::kKeyPath)}, {"Error", ErrnoText(errno)}});
  }
  return {};
}

Result<void> Install(const std::string& config_path, bool guard_available, InstallResult& result,
                     const Host& host) {
  result = InstallResult{};
  if (auto r = CheckPreconditions(); !r) return r;
  if (auto r = ensureSystemUser(result); !r) return r;
  if (auto r = provisionDirs(); !r) return r;
  if (auto r = copyBinary(); !r) return r;
  if (auto r = copyConfig(config_path); !r) return r;
  if (auto r = internal::InstallLogRotation(); !r) return r;

  auto manager = NewManager(host);
  if (!manager) return Catalog("service.err_service_new", {{"Error", manager.error()}});
  const systemd::Unit unit = internal::newService();
  if (Installed(kAgentUnit, host)) {
    result.UnitReinstalled = true;
    (void)manager->Stop(kAgentUnit);
    (void)manager->Uninstall(kAgentUnit);
  }
  if (auto r = manager->Install(unit); !r) return Catalog("service.err_install_service", {{"Error", r.error()}});
  if (auto r = manager->Start(kAgentUnit); !r) return Catalog("service.err_start_service", {{"Error", r.error()}});
  if (auto r = installUpdateUnits(*manager); !r) return r;

  installGuard(guard_available, host, *manager, result);
  shareTrustedKey();
  result.TrustKeyMissing = DashboardKeyState() != TrustedKey::kHeld;
  return {};
}

Result<void> Uninstall(bool purge, UninstallResult& result, const Host& host) {
  result = UninstallResult{};
  if (auto r = CheckPreconditions(); !r) return r;
  auto manager = NewManager(host);
  if (!manager) return Catalog("service.err_service_new", {{"Error", manager.error()}});

  (void)manager->Stop(kGuardUnit);
  (void)manager->Uninstall(kGuardUnit);
  removeGuardTrust();
  removeUpdateUnits(*manager);
  internal::RemoveLogRotation();

  (void)manager->Stop(kAgentUnit);
  if (auto r = manager->Uninstall(kAgentUnit); !r && !r.error().is(systemd::kNotInstalledKind)) {
    return Catalog("service.err_uninstall_service", {{"Error", r.error()}});
  }
  if (auto r = internal::RemoveTree(S(kBinaryDir)); !r) {
    return Catalog("service.err_remove_binary", {{"Path", S(kBinaryDir)}, {"Error", r.error()}});
  }
  if (!purge) return {};

  for (std::string_view dir : {kConfigDir, kDataDir, kLogDir}) {
    if (auto r = internal::RemoveTree(S(dir)); !r) {
      return Catalog("service.err_remove_dir", {{"Path", S(dir)}, {"Error", r.error()}});
    }
  }
  if (auto r = removeSystemUser(); !r) return r;
  result.Purged = true;
  return {};
}

Result<void> Restart(const Host& host) {
  std::vector<std::string> errors;
  auto manager = NewManager(host);
  if (!manager) {
    errors.push_back(i18n::T("service.err_service_new", {{"Error", manager.error()}}));
  } else {
    for (std::string_view unit : {kGuardUnit, kAgentUnit}) {
      if (auto r = restartIfManaged(unit, host, *manager); !r) errors.push_back(r.error().message());
    }
  }
  if (errors.empty()) return {};
  std::string joined;
  for (const auto& e : errors) joined += (joined.empty() ? "" : "\n") + e;
  return Fail(std::move(joined));
}

}  // namespace ostrel::service
