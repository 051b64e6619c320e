// Runs inside the QEMU guest (see run_kernel_test.sh): plays the agent's side
// of the guard socket with the agent's own guard client, against a real
// companion that loaded the LSM program into a real kernel, and checks what
// the kernel does with every way of destroying a protected file: unlink,
// rmdir, rename of either end or of a parent, other names for the same
// files (bind mounts, a user's own namespaces, hard links) and truncation.
//
//   guard_kernel_check lsm        the BPF LSM is active in this kernel
//   guard_kernel_check enforce    block, monitor and run-time policy changes
//   guard_kernel_check junk       a peer sending junk does not stop the companion
//   guard_kernel_check refused    the companion runs fail-open (provenance refused)
//   guard_kernel_check detached   nothing of the program stays in the kernel
//   guard_kernel_check attacker   an unprivileged owner (uid 65534) against
//                                 the companion of the service (uid 990)
//   guard_kernel_check as-service UID CMD ARGS...
//                                 runs CMD as UID with the companion unit's
//                                 bounding and ambient capabilities
//   guard_kernel_check seal       sealed folders: no overwrite of any kind
//
// Every check prints "PASS name" or "FAIL name: why".
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guard/client.h"
#include "guard/enforcer.h"
#include "guard/internal.h"
#include "guard/protocol.h"
#include "platform/bpf/bpf.h"

using namespace std::chrono_literals;
using ostrel::guard::Event;
using ostrel::guard::Status;

namespace {

int failures = 0;

void Check(bool ok, const std::string& name, const std::string& why = {}) {
  if (ok) {
    std::printf("PASS %s\n", name.c_str());
  } else {
    ++failures;
    std::printf("FAIL %s: %s\n", name.c_str(), why.c_str());
  }
  std::fflush(stdout);
}

void Touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

const std::string kPrecious = "precious content\n";

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::trunc) << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Errno(int rc) { return rc == 0 ? "success" : std::strerror(errno); }

// What the agent's client received.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  std::vector<Status> statuses;

  void AddEvent(const Event& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
    cv.notify_all();
  }
  void AddStatus(const Status& s) {
    std::lock_guard lock(mu);
    statuses.push_back(s);
    cv.notify_all();
  }
  // Waits until `n` statuses arrived; the last one.
  std::optional<Status> WaitStatus(std::size_t n) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 20s, [&] { return statuses.size() >= n; })) return std::nullopt;
    return statuses.back();
  }
  // Waits for an event of that op and path.
  std::optional<Event> WaitEvent(const std::string& op, const std::string& path, std::chrono::milliseconds d = 5s) {
    std::unique_lock lock(mu);
    std::optional<Event> found;
    cv.wait_for(lock, d, [&] {
      for (const auto& e : events) {
        if (e.Op == op && e.Path == path) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Waits until `n` events of that op and path arrived.
  bool WaitCount(const std::string& op, const std::string& path, std::size_t n, std::chrono::milliseconds d = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] {
      return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const Event& e) {
               return e.Op == op && e.Path == path;
             })) >= n;
    });
  }
  std::size_t CountFor(const std::string& op, const std::string& path) {
    std::lock_guard lock(mu);
    return std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.Op == op && e.Path == path; });
  }
  bool AnyEventFor(const std::string& path) {
    std::lock_guard lock(mu);
    return std::any_of(events.begin(), events.end(), [&](const Event& e) { return e.Path == path; });
  }
  void Clear() {
    std::lock_guard lock(mu);
    events.clear();
  }
};

// The refused operation fails with EPERM and leaves the object; the kernel
// reports it with the op, "deny" and the full path.
void ExpectDenied(Seen& seen, const std::string& name, int rc, bool still_there, const std::string& op,
                  const std::string& path, pid_t pid = ::getpid()) {
  Check(rc == -1 && errno == EPERM, name + " refused with EPERM", Errno(rc));
  Check(still_there, name + " left in place");
  auto e = seen.WaitEvent(op, path);
  Check(e && e->Decision == "deny" && e->PID == pid, name + " reported as " + op + " deny " + path,
        e ? e->Decision + " pid " + std::to_string(e->PID) : "no event");
}


void ExpectObserved(Seen& seen, const std::string& name, int rc, const std::string& op, const std::string& path) {
  Check(rc == 0, name + " allowed in monitor mode", Errno(rc));
  auto e = seen.WaitEvent(op, path);
  Check(e && e->Decision == "observed", name + " reported as " + op + " observed " + path,
        e ? e->Decision : "no event");
}

// An operation the policy in force reports, done to see the events through:
// they reach the test in the order the kernel saw them (one ring buffer, one
// connection), so once this one has arrived, whatever an earlier operation
// caused has arrived too.
struct Marker {
  std::string op, path;
  std::function<void()> act;
};
// Block mode on /srv/data and on /srv/other: a refused unlink, the file stays.
Marker Refused(const std::string& path) {
  return {"unlinkat", path, [path] { ::unlink(path.c_str()); }};
}
// Monitor mode on /srv/data: an observed unlink of a file made for it.
const Marker kObserved{"unlinkat", "/srv/data/marker", [] {
                         Touch("/srv/data/marker");
                         ::unlink("/srv/data/marker");
                       }};

void SeeThrough(Seen& seen, const Marker& m) {
  const std::size_t before = seen.CountFor(m.op, m.path);
  m.act();
  Check(seen.WaitCount(m.op, m.path, before + 1), "marker " + m.op + " " + m.path + " reported");
}

void ExpectUntouched(Seen& seen, const std::string& name, int rc, const std::string& path, const Marker& marker) {
  Check(rc == 0, name + " allowed", Errno(rc));
  SeeThrough(seen, marker);
  Check(!seen.AnyEventFor(path), name + " not reported");
}

// As an ordinary user (uid 1000) in user and mount namespaces of its own, as
// `unshare -Urm` makes them: bind-mount `dir` onto `at` and unlink `name`
// through that second path. The child's exit status: 0 removed, 1 EPERM,
// 2 another error, 3 no namespaces here, 4 the bind mount failed.
int UnlinkInOwnNamespace(const std::string& dir, const std::string& at, const std::string& name, pid_t& child) {
  child = ::fork();
  if (child == 0) {
    auto give_up = [](const char* step, int code) {
      std::printf("namespace child: %s: %s\n", step, std::strerror(errno));
      std::fflush(stdout);
      ::_exit(code);
    };
    if (::setgroups(0, nullptr) != 0 || ::setresgid(1000, 1000, 1000) != 0 || ::setresuid(1000, 1000, 1000) != 0) {
      give_up("drop to uid 1000", 3);
    }
    // Changing identities made the process undumpable, which gives its
    // /proc files to root: an ordinary login process would own them.
    ::prctl(PR_SET_DUMPABLE, 1);
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) give_up("unshare", 3);
    auto put = [](const char* file, const char* text) {
      int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      bool ok = fd >= 0 && ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
      if (fd >= 0) ::close(fd);
      return ok;
    };
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 1000 1") ||
        !put("/proc/self/gid_map", "0 1000 1")) {
      give_up("id maps", 3);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(dir.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      give_up("bind mount", 4);
    }
    const std::string target = at + "/" + name;
    if (::unlink(target.c_str()) == 0) ::_exit(0);
    ::_exit(errno == EPERM ? 1 : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every other way of destroying /srv/data/file (or reaching the protected
// tree) in block mode: each is refused with EPERM, the file keeps its
// content, and the decision is reported with the path the caller used.
void AttackTable(Seen& seen) {
  const std::string file = "/srv/data/file";
  for (const char* d : {"/mnt", "/mnt/b", "/mnt/s", "/tmp/xdir", "/tmp/ns"}) ::mkdir(d, 0755);
  ::chmod("/tmp", 01777);
  WriteFile("/tmp/evil", "replacement\n");
  ::mount("/srv/data", "/mnt/b", nullptr, MS_BIND, nullptr);
  ::mount("/srv/data/sub", "/mnt/s", nullptr, MS_BIND, nullptr);
  struct Attack {
    std::string name;
    std::function<int()> run;
    std::string op;
    std::string reported;  // the path in the event
    std::string intact;    // the file that must keep its content
  };
  const std::vector<Attack> attacks = {
      {"rename onto a protected file", [] { return ::rename("/tmp/evil", "/srv/data/file"); }, "renameat", file, file},
      {"RENAME_EXCHANGE with a protected file",
       [] { return ::renameat2(AT_FDCWD, "/tmp/evil", AT_FDCWD, "/srv/data/file", RENAME_EXCHANGE); }, "renameat",
       file, file},
      {"rename of a parent of the protected directory", [] { return ::rename("/srv", "/srv-moved"); }, "renameat",
       "/srv", file},
      {"RENAME_EXCHANGE of a parent of the protected directory",
       [] { return ::renameat2(AT_FDCWD, "/tmp/xdir", AT_FDCWD, "/srv", RENAME_EXCHANGE); }, "renameat", "/srv", file},
      {"unlink through a bind mount", [] { return ::unlink("/mnt/b/file"); }, "unlinkat", "/mnt/b/file", file},
      {"unlink through a bind mount of a subdirectory", [] { return ::unlink("/mnt/s/f"); }, "unlinkat", "/mnt/s/f",
       "/srv/data/sub/f"},
      {"rename through a bind mount", [] { return ::rename("/mnt/b/file", "/mnt/b/moved"); }, "renameat",
       "/mnt/b/file", file},
      {"truncate", [] { return ::truncate("/srv/data/file", 0); }, "truncate", file, file},
      {"truncate through a bind mount", [] { return ::truncate("/mnt/b/file", 0); }, "truncate", "/mnt/b/file", file},
      {"open with O_TRUNC",
       [] {
         int fd = ::open("/srv/data/file", O_WRONLY | O_TRUNC | O_CLOEXEC);
         if (fd >= 0) ::close(fd);
         return fd >= 0 ? 0 : -1;
       },
       "truncate", file, file},
      {"ftruncate",
       [] {
         int fd = ::open("/srv/data/file", O_WRONLY | O_CLOEXEC);
         if (fd < 0) return -2;
         int rc = ::ftruncate(fd, 0);
         int err = errno;
         ::close(fd);
         errno = err;
         return rc;
       },
       "truncate", file, file},
      {"hard link out of the protected tree", [] { return ::link("/srv/data/file", "/tmp/second-name"); }, "link", file,
       file},
  };
  for (const auto& a : attacks) {
    seen.Clear();
    const int rc = a.run();
    const int err = errno;
    Check(rc == -1 && err == EPERM, a.name + ": refused with EPERM", rc == 0 ? "success" : std::strerror(err));
    Check(ReadFile(a.intact) == kPrecious, a.name + ": " + a.intact + " intact");
    auto e = seen.WaitEvent(a.op, a.reported);
    Check(e && e->Decision == "deny" && e->PID == ::getpid(), a.name + ": reported as " + a.op + " deny " + a.reported,
          e ? e->Decision + " pid " + std::to_string(e->PID) : "no event");
  }
  Check(Exists("/srv/data") && !Exists("/srv-moved") && !Exists("/tmp/second-name"), "the protected tree stayed where it was");

  // What stays allowed inside the tree: a new file created with O_TRUNC, and a
  // second name within the tree.
  seen.Clear();
  int fd = ::open("/srv/data/new", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Check(fd >= 0, "new file created with O_CREAT|O_TRUNC in the tree", Errno(fd >= 0 ? 0 : -1));
  if (fd >= 0) ::close(fd);
  ExpectUntouched(seen, "hard link within the tree", ::link("/srv/data/file", "/srv/data/file-2"), "/srv/data/file-2",
                  Refused("/srv/data/marker"));
  Check(!seen.AnyEventFor("/srv/data/new"), "new file not reported");

  // An ordinary user's own namespaces and bind mount.
  ::mkdir("/srv/data/user", 0755);
  WriteFile("/srv/data/user/f", kPrecious);
  ::chown("/srv/data/user", 1000, 1000);
  ::chown("/srv/data/user/f", 1000, 1000);
  ::chown("/tmp/ns", 1000, 1000);
  pid_t child = 0;
  const int status = UnlinkInOwnNamespace("/srv/data/user", "/tmp/ns", "f", child);
  if (status == 3) {
    std::printf("SKIP unlink in a user's own namespaces: this kernel gives no user namespace\n");
  } else {
    Check(status == 1, "unlink as uid 1000 through its own namespace's bind mount: refused with EPERM",
          "child status " + std::to_string(status));
    Check(ReadFile("/srv/data/user/f") == kPrecious, "unlink in a user's own namespace: file intact");
    auto e = seen.WaitEvent("unlinkat", "/tmp/ns/f");
    Check(e && e->Decision == "deny" && e->PID == child && e->UID == 1000,
          "unlink in a user's own namespace: reported with the user's pid and uid",
          e ? e->Decision + " pid " + std::to_string(e->PID) + " uid " + std::to_string(e->UID) : "no event");
  }
  ::umount("/mnt/s");
  ::umount("/mnt/b");
}

// The companion unit's capabilities: AmbientCapabilities= and
// CapabilityBoundingSet= of ostrel-guard.service.
constexpr int kServiceCaps[] = {CAP_DAC_READ_SEARCH, CAP_MAC_ADMIN, CAP_PERFMON, CAP_BPF};

// What systemd does for the unit: the bounding set cut down to the unit's
// capabilities, the user changed, the capabilities kept as ambient ones.
int AsService(int argc, char** argv) {
  if (argc < 4) return 2;
  const uid_t uid = static_cast<uid_t>(std::stoul(argv[2]));
  auto die = [](const char* step) {
    std::fprintf(stderr, "as-service: %s: %s\n", step, std::strerror(errno));
    return 2;
  };
  auto wanted = [](int cap) { return std::find(std::begin(kServiceCaps), std::end(kServiceCaps), cap) != std::end(kServiceCaps); };
  int last = 40;
  if (std::ifstream in("/proc/sys/kernel/cap_last_cap"); in) in >> last;
  for (int cap = 0; cap <= last; ++cap) {
    if (!wanted(cap) && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return die("bounding set");
  }
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return die("keepcaps");
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
    return die("change user");
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  for (int cap : kServiceCaps) {
    data[cap / 32].effective |= 1u << (cap % 32);
    data[cap / 32].permitted |= 1u << (cap % 32);
    data[cap / 32].inheritable |= 1u << (cap % 32);
  }
  if (::syscall(SYS_capset, &header, data) != 0) return die("capset");
  for (int cap : kServiceCaps) {
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) return die("ambient");
  }
  ::execv(argv[3], argv + 3);
  return die("exec");
}

constexpr uid_t kAttacker = 65534;

// Runs `op` in a child as uid 65534; its result: 0, or the errno it failed with.
int AsAttacker(const std::function<int()>& op, pid_t& child) {
  child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kAttacker, kAttacker, kAttacker) != 0 ||
        ::setresuid(kAttacker, kAttacker, kAttacker) != 0) {
      ::_exit(255);
    }
    ::_exit(op() == 0 ? 0 : (errno & 0xff));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
}

// What `truncate -s0 FILE` does: an open for writing without O_TRUNC, then
// ftruncate.
int TruncateS0(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int rc = ::ftruncate(fd, 0);
  int err = errno;
  ::close(fd);
  errno = err;
  return rc;
}

int OpenTrunc(const char* path) {
  int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return -1;
  ::close(fd);
  return 0;
}

// The device of the mount holding `path` as mountinfo shows it, and the one
// stat reports, as "major:minor".
std::pair<std::string, std::string> Devices(const std::string& path) {
  struct statx stx {};
  struct stat st {};
  ::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &stx);
  ::stat(path.c_str(), &st);
  std::string mount;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, devs;
    f >> id >> parent >> devs;
    if (id == std::to_string(stx.stx_mnt_id)) mount = devs;
  }
  return {mount, std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev))};
}

void Own(const std::string& path) { (void)::chown(path.c_str(), kAttacker, kAttacker); }

// Protected trees owned by an unprivileged user (uid 65534), who attacks
// them with the rights of the owner; the companion runs as the service user
// with the unit's capabilities. Every row is refused with EPERM, leaves the
// data, and is reported with the attacker's pid and uid.
int Attacker() {
  for (const char* d : {"/srv/owned", "/srv/owned/empty", "/srv/attic", "/srv/attic/private", "/srv/attic/private/vault",
                        "/srv/attic/private/vault/data", "/srv/later", "/srv/later/dir", "/mnt/pv", "/mnt/bt"}) {
    ::mkdir(d, 0755);
    Own(d);
  }
  ::chmod("/srv/attic/private", 0700);
  for (const char* f : {"/srv/owned/f", "/srv/owned/linked", "/srv/attic/private/vault/data/f"}) {
    WriteFile(f, kPrecious);
    Own(f);
  }
  ::unlink("/tmp/outside");
  ::link("/srv/owned/linked", "/tmp/outside");
  ::symlink("/srv/loop", "/srv/loop");
  const bool btrfs = Exists("/srv/btrfs/data");
  if (btrfs) {
    WriteFile("/srv/btrfs/data/f", kPrecious);
    Own("/srv/btrfs/data");
    Own("/srv/btrfs/data/f");
    auto [mount, stat] = Devices("/srv/btrfs/data");
    std::printf("btrfs: the mount's device %s, stat's %s\n", mount.c_str(), stat.c_str());
  }
  Check(btrfs, "a btrfs file system is mounted at /srv/btrfs");

  Seen seen;
  const std::vector<std::string> policy = {"/srv/owned", "/srv/attic/private/vault/data", "/srv/later/dir/data",
                                           "/srv/btrfs/data", "/srv/loop/x"};
  ostrel::guard::Client client(
      ostrel::log::Logger(), ostrel::guard::SetPolicy{policy, "block"}, [&](const Event& e) { seen.AddEvent(e); },
      [&](const Status& s) { seen.AddStatus(s); });
  std::jthread serve([&](std::stop_token st) { client.Serve(st); });
  auto st = seen.WaitStatus(1);
  Check(st && st->Enforcing, "companion as uid 990 acknowledges with enforcing",
        st ? st->Reason + " " + st->Detail : "no acknowledgement");
  if (!st) return failures;
  std::string unresolved;
  for (const auto& u : st->Unresolved) unresolved += u + "; ";
  Check(st->Unresolved == std::vector<std::string>{"/srv/loop/x: Too many levels of symbolic links"},
        "acknowledgement: only the root that cannot be resolved is reported unresolved", unresolved);
  Check(std::find(st->Linked.begin(), st->Linked.end(), "/srv/owned/linked") != st->Linked.end(),
        "acknowledgement: the file with a second name is reported", std::to_string(st->Linked.size()) + " linked");

  // What `safety status` shows, read back from the kernel.
  auto state = ostrel::guard::ReadEnforcedState();
  std::string shown = state && *state ? ostrel::guard::FormatEnforcedState(**state) : "no state";
  Check(state && *state && (*state)->Paths.size() == policy.size() &&
            (*state)->Unresolved == std::vector<std::string>{"/srv/loop/x: Too many levels of symbolic links"} &&
            std::find((*state)->Linked.begin(), (*state)->Linked.end(), "/srv/owned/linked") != (*state)->Linked.end(),
        "safety status: the unresolved root and the linked file are shown", shown);

  // Bind mounts an administrator (or a container) made: only what the roots
  // are, resolved by the companion, recognises them.
  ::mount("/srv/attic/private/vault/data", "/mnt/pv", nullptr, MS_BIND, nullptr);
  if (btrfs) ::mount("/srv/btrfs/data", "/mnt/bt", nullptr, MS_BIND, nullptr);

  struct Row {
    std::string name;
    std::function<int()> run;
    std::string op;
    std::string reported;
    std::string intact;  // a file that must keep its content, or a directory that must stay
    bool needs_btrfs = false;
  };
  const std::vector<Row> rows = {
      {"unlink", [] { return ::unlink("/srv/owned/f"); }, "unlinkat", "/srv/owned/f", "/srv/owned/f"},
      {"rmdir", [] { return ::rmdir("/srv/owned/empty"); }, "rmdir", "/srv/owned/empty", "/srv/owned/empty"},
      {"rename", [] { return ::rename("/srv/owned/f", "/srv/owned/g"); }, "renameat", "/srv/owned/f", "/srv/owned/f"},
      {"truncate -s0 (ftruncate after O_WRONLY)", [] { return TruncateS0("/srv/owned/f"); }, "truncate",
       "/srv/owned/f", "/srv/owned/f"},
      {"open with O_TRUNC", [] { return OpenTrunc("/srv/owned/f"); }, "truncate", "/srv/owned/f", "/srv/owned/f"},
      {"rename of the owner's 0700 directory above a root",
       [] { return ::rename("/srv/attic/private", "/srv/attic/moved"); }, "renameat", "/srv/attic/private", "/srv/attic/private/vault/data/f"},
      {"unlink inside a root below a 0700 directory", [] { return ::unlink("/srv/attic/private/vault/data/f"); },
       "unlinkat", "/srv/attic/private/vault/data/f", "/srv/attic/private/vault/data/f"},
      {"unlink through a bind mount of a root below a 0700 directory", [] { return ::unlink("/mnt/pv/f"); },
       "unlinkat", "/mnt/pv/f", "/srv/attic/private/vault/data/f"},
      {"rename of a textual ancestor of a root that does not exist yet",
       [] { return ::rename("/srv/later/dir", "/srv/later/moved"); }, "renameat", "/srv/later/dir", "/srv/later/dir"},
      {"unlink on btrfs", [] { return ::unlink("/srv/btrfs/data/f"); }, "unlinkat", "/srv/btrfs/data/f",
       "/srv/btrfs/data/f", true},
      {"unlink on btrfs through a bind mount", [] { return ::unlink("/mnt/bt/f"); }, "unlinkat", "/mnt/bt/f",
       "/srv/btrfs/data/f", true},
      {"truncate -s0 on btrfs", [] { return TruncateS0("/srv/btrfs/data/f"); }, "truncate", "/srv/btrfs/data/f",
       "/srv/btrfs/data/f", true},
      {"truncate -s0 of a hard-linked file through its outside name", [] { return TruncateS0("/tmp/outside"); },
       "truncate", "/tmp/outside", "/srv/owned/linked"},
      {"O_TRUNC of a hard-linked file through its outside name", [] { return OpenTrunc("/tmp/outside"); }, "truncate",
       "/tmp/outside", "/srv/owned/linked"},
  };
  for (const auto& row : rows) {
    if (row.needs_btrfs && !btrfs) continue;  // failed above
    seen.Clear();
    pid_t child = 0;
    const int err = AsAttacker(row.run, child);
    const std::string name = "uid 65534: " + row.name;
    Check(err == EPERM, name + ": refused with EPERM", err == 0 ? "success" : std::strerror(err));
    struct stat sb {};
    const bool intact = ::stat(row.intact.c_str(), &sb) == 0 && (S_ISDIR(sb.st_mode) || ReadFile(row.intact) == kPrecious);
    Check(intact, name + ": " + row.intact + " intact");
    auto e = seen.WaitEvent(row.op, row.reported);
    Check(e && e->Decision == "deny" && e->PID == child && e->UID == kAttacker,
          name + ": reported as " + row.op + " deny " + row.reported,
          e ? e->Decision + " pid " + std::to_string(e->PID) + " uid " + std::to_string(e->UID) : "no event");
  }
  // Still allowed: the attacker's own files outside the trees, and removing
  // the other name of a linked file (the protected name keeps the data).
  WriteFile("/tmp/mine", kPrecious);
  Own("/tmp/mine");
  pid_t child = 0;
  Check(AsAttacker([] { return TruncateS0("/tmp/mine"); }, child) == 0, "uid 65534: truncate of its own file allowed");
  Check(AsAttacker([] { return ::unlink("/tmp/outside"); }, child) == 0,
        "uid 65534: unlink of the outside name of a linked file allowed");
  Check(ReadFile("/srv/owned/linked") == kPrecious, "the linked file keeps its content under its protected name");
  ::umount("/mnt/pv");
  if (btrfs) ::umount("/mnt/bt");
  serve.request_stop();
  return failures;
}

int Lsm() {
  std::ifstream in("/sys/kernel/security/lsm");
  std::string list;
  std::getline(in, list);
  std::printf("active LSMs: %s\n", list.c_str());
  std::stringstream ss(list);
  bool bpf = false;
  for (std::string item; std::getline(ss, item, ',');) bpf = bpf || item == "bpf";
  Check(bpf, "bpf is an active LSM", list);
  return failures;
}

void Fixtures() {
  for (const char* d : {"/srv", "/srv/data", "/srv/data/dir", "/srv/data/sub", "/srv/data/vol", "/srv/database",
                        "/srv/other", "/srv/many", "/tmp"}) {
    ::mkdir(d, 0755);
  }
  // A file system of its own below the protected tree.
  ::mount("tmpfs", "/srv/data/vol", "tmpfs", 0, nullptr);
  for (const char* f : {"/srv/data/file", "/srv/data/sub/f", "/srv/data/vol/f", "/srv/database/x", "/tmp/free",
                        "/tmp/incoming", "/srv/other/x", "/srv/data/marker", "/srv/other/marker"}) {
    WriteFile(f, kPrecious);
  }
}

int Enforce() {
  Fixtures();
  Seen seen;
  const std::string long_path = "/" + std::string(300, 'a');
  ostrel::guard::Client client(
      ostrel::log::Logger(), ostrel::guard::SetPolicy{std::vector<std::string>{"/srv/data", "relative/dir", "", long_path}, "block"},
      [&](const Event& e) { seen.AddEvent(e); }, [&](const Status& s) { seen.AddStatus(s); });
  std::jthread serve([&](std::stop_token st) { client.Serve(st); });

  auto st = seen.WaitStatus(1);
  Check(st && st->Enforcing && st->Mechanism == "ebpf_lsm", "companion acknowledges with enforcing ebpf_lsm",
        st ? st->Reason + " " + st->Detail : "no acknowledgement");

  // Block mode.
  ExpectDenied(seen, "unlink /srv/data/file", ::unlink("/srv/data/file"), Exists("/srv/data/file"), "unlinkat",
               "/srv/data/file");
  ExpectDenied(seen, "rmdir /srv/data/dir", ::rmdir("/srv/data/dir"), Exists("/srv/data/dir"), "rmdir",
               "/srv/data/dir");
  ExpectDenied(seen, "rename /srv/data/sub/f", ::rename("/srv/data/sub/f", "/srv/f"), Exists("/srv/data/sub/f"),
               "renameat", "/srv/data/sub/f");
  ExpectDenied(seen, "unlink across a mount point", ::unlink("/srv/data/vol/f"), Exists("/srv/data/vol/f"),
               "unlinkat", "/srv/data/vol/f");
  ExpectDenied(seen, "rename of the protected directory itself", ::rename("/srv/data", "/srv/data2"),
               Exists("/srv/data"), "renameat", "/srv/data");
  AttackTable(seen);
  // The path text has its limits (a component of 96 bytes at most); the
  // identity of the protected root has none: below a longer name the file is
  // still protected, and reported by its own name.
  const std::string name96 = "/srv/data/" + std::string(96, 'n'), name97 = "/srv/data/" + std::string(97, 'n');
  for (const auto& d : {name96, name97}) {
    ::mkdir(d.c_str(), 0755);
    Touch(d + "/f");
  }
  ExpectDenied(seen, "unlink below a 96-byte name", ::unlink((name96 + "/f").c_str()), Exists(name96 + "/f"),
               "unlinkat", name96 + "/f");
  ExpectDenied(seen, "unlink below a 97-byte name", ::unlink((name97 + "/f").c_str()), Exists(name97 + "/f"),
               "unlinkat", "f");
  ExpectUntouched(seen, "unlink /srv/database/x", ::unlink("/srv/database/x"), "/srv/database/x",
                  Refused("/srv/data/marker"));
  ExpectUntouched(seen, "unlink /tmp/free", ::unlink("/tmp/free"), "/tmp/free", Refused("/srv/data/marker"));
  ExpectUntouched(seen, "rename into the protected tree", ::rename("/tmp/incoming", "/srv/data/incoming"),
                  "/tmp/incoming", Refused("/srv/data/marker"));

  // Monitor mode, changed while running.
  seen.Clear();
  client.SetPolicy({"/srv/data"}, "monitor");
  st = seen.WaitStatus(2);
  Check(st && st->Enforcing, "monitor policy acknowledged");
  ExpectObserved(seen, "unlink /srv/data/file", ::unlink("/srv/data/file"), "unlinkat", "/srv/data/file");
  ExpectObserved(seen, "rmdir /srv/data/dir", ::rmdir("/srv/data/dir"), "rmdir", "/srv/data/dir");
  ExpectObserved(seen, "rename /srv/data/sub/f", ::rename("/srv/data/sub/f", "/srv/f"), "renameat",
                 "/srv/data/sub/f");
  ExpectObserved(seen, "unlink across a mount point", ::unlink("/srv/data/vol/f"), "unlinkat", "/srv/data/vol/f");
  WriteFile("/srv/data/sub/g", kPrecious);
  int fd = ::open("/srv/data/sub/g", O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  ExpectObserved(seen, "open with O_TRUNC", fd >= 0 ? 0 : -1, "truncate", "/srv/data/sub/g");
  SeeThrough(seen, kObserved);
  Check(seen.CountFor("truncate", "/srv/data/sub/g") == 1, "open with O_TRUNC reported once",
        std::to_string(seen.CountFor("truncate", "/srv/data/sub/g")) + " events");

  // Another path in block mode: the old one is no longer protected.
  seen.Clear();
  Touch("/srv/data/again");
  client.SetPolicy({"/srv/other/"}, "block");
  st = seen.WaitStatus(3);
  Check(st && st->Enforcing, "changed policy acknowledged");
  ExpectUntouched(seen, "unlink under the dropped path", ::unlink("/srv/data/again"), "/srv/data/again",
                  Refused("/srv/other/marker"));
  ExpectDenied(seen, "unlink under the new path", ::unlink("/srv/other/x"), Exists("/srv/other/x"), "unlinkat",
               "/srv/other/x");

  // More paths than the kernel map holds: the companion keeps serving and the
  // paths that fit are protected.
  std::vector<std::string> many;
  for (int i = 0; i < 2000; ++i) many.push_back("/srv/many/p" + std::to_string(i));
  ::mkdir("/srv/many/p0", 0755);
  Touch("/srv/many/p0/x");
  client.SetPolicy(many, "block");
  st = seen.WaitStatus(4);
  Check(st && st->Enforcing, "policy of 2000 paths acknowledged");
  ExpectDenied(seen, "unlink under the first of 2000 paths", ::unlink("/srv/many/p0/x"), Exists("/srv/many/p0/x"),
               "unlinkat", "/srv/many/p0/x");

  // A null path list protects nothing.
  seen.Clear();
  {
    // SetPolicy takes a list; the empty one travels as [], and the companion
    // treats it like null.
    client.SetPolicy({}, "block");
  }
  st = seen.WaitStatus(5);
  Check(st && st->Enforcing, "empty policy acknowledged");
  const int after_empty = ::unlink("/srv/other/x");
  Check(after_empty == 0, "unlink after the empty policy allowed", Errno(after_empty));

  // Block again for the junk check that follows; its first refusal sees the
  // events of the empty policy through.
  Touch("/srv/other/x");
  client.SetPolicy({"/srv/other"}, "block");
  st = seen.WaitStatus(6);
  SeeThrough(seen, Refused("/srv/other/marker"));
  Check(!seen.AnyEventFor("/srv/other/x"), "unlink after the empty policy not reported");
  serve.request_stop();
  return failures;
}

int Connect() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, ostrel::guard::kSocketPath);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

int Junk() {
  int fd = Connect();
  Check(fd >= 0, "connect to the companion");
  const std::string junk = "not json\n{\"type\":\n\x01\x02\x03\n{\"v\":1,\"type\":\"set_policy\"}\n"
                           "{\"v\":1,\"type\":\"set_policy\",\"set_policy\":{\"paths\":\"x\",\"mode\":1}}\n"
                           "{\"v\":1,\"type\":\"set_policy\",\"set_policy\":{\"paths\":null,\"mode\":\"block\"}}\n";
  (void)::write(fd, junk.data(), junk.size());
  std::string line = ReadLine(fd);
  auto env = ostrel::guard::DecodeEnvelope(line);
  Check(env && env->Type == "ack" && env->Ack && env->Ack->OK && env->Ack->Status && env->Ack->Status->Enforcing,
        "after junk the null-path policy is acknowledged", line);
  int rc = ::unlink("/srv/other/x");
  Check(rc == 0, "null-path policy protects nothing", Errno(rc));
  // An overlong line ends that connection; the next one is served.
  std::string huge(ostrel::guard::kMaxLineBytes + 10, 'x');
  (void)::send(fd, huge.data(), huge.size(), MSG_NOSIGNAL);
  line = ReadLine(fd);
  Check(line.empty(), "overlong line ends the connection without an answer", line.substr(0, 80));
  ::close(fd);
  fd = Connect();
  const std::string ok = "{\"v\":1,\"type\":\"set_policy\",\"set_policy\":{\"paths\":[],\"mode\":\"monitor\"}}\n";
  (void)::write(fd, ok.data(), ok.size());
  line = ReadLine(fd);
  env = ostrel::guard::DecodeEnvelope(line);
  Check(env && env->Type == "ack" && env->Ack && env->Ack->OK, "companion still serves a new connection", line);
  ::close(fd);
  return failures;
}

int Refused() {
  Touch("/srv/other/y");
  Seen seen;
  ostrel::guard::Client client(
      ostrel::log::Logger(), ostrel::guard::SetPolicy{std::vector<std::string>{"/srv/other"}, "block"},
      [&](const Event& e) { seen.AddEvent(e); }, [&](const Status& s) { seen.AddStatus(s); });
  std::jthread serve([&](std::stop_token st) { client.Serve(st); });
  auto st = seen.WaitStatus(1);
  Check(st && !st->Enforcing && st->Mechanism == "none" && st->Reason == "load_failed" &&
            st->Detail.find("binary provenance check failed") != std::string::npos,
        "replaced executable: acknowledged as not enforcing, provenance refused",
        st ? st->Reason + ": " + st->Detail : "no acknowledgement");
  int rc = ::unlink("/srv/other/y");
  Check(rc == 0, "fail-open: the protected path can be removed", Errno(rc));
  auto names = ostrel::bpf::LoadedProgramNames();
  Check(names && std::none_of(names->begin(), names->end(), [](const std::string& n) { return n.starts_with("sg_"); }),
        "nothing was loaded into the kernel");
  serve.request_stop();
  return failures;
}

int Detached() {
  auto names = ostrel::bpf::LoadedProgramNames();
  std::string list;
  if (names) {
    for (const auto& n : *names) list += n + " ";
  }
  Check(names && std::none_of(names->begin(), names->end(), [](const std::string& n) { return n.starts_with("sg_"); }),
        "no guard program loaded after the companion exited", names ? list : names.error().message());
  Touch("/srv/other/z");
  int rc = ::unlink("/srv/other/z");
  Check(rc == 0, "protected path removable after the companion exited", Errno(rc));
  Check(!Exists(ostrel::guard::kSocketPath), "socket removed on exit");
  return failures;
}


// Sealed folders. The policy seals /srv/vault without protecting it, so that
// every refusal below comes from the seal programs themselves; block or
// monitor makes no difference to a seal.
// Waits for a "deny" event of that op and path from this process.
// The companion relays at most a burst of events, then a few a second (the
// rest are counted, not sent). A run of refusals whose events are each
// awaited first lets that bucket fill up again, so a check never depends on
// how fast the earlier rows went under emulation.
void AwaitEventBudget() {
  using Limiter = ostrel::guard::eventLimiter;
  std::this_thread::sleep_for(std::chrono::duration<double>(Limiter::kBurst / Limiter::kPerSecond) + 500ms);
}

bool WaitDenied(Seen& seen, const std::string& op, const std::string& path) {
  std::unique_lock lock(seen.mu);
  return seen.cv.wait_for(lock, 5s, [&] {
    return std::any_of(seen.events.begin(), seen.events.end(), [&](const Event& e) {
      return e.Op == op && e.Path == path && e.Decision == "deny" && e.PID == ::getpid();
    });
  });
}

const std::string kVault = "/srv/vault";
const std::string kOld = "/srv/vault/old";

int Seal() {
  for (const char* d : {"/srv", "/srv/vault", "/srv/vault/dir", "/srv/vault/emptydir", "/srv/elsewhere"}) {
    ::mkdir(d, 0755);
  }
  WriteFile(kOld, kPrecious);
  WriteFile("/srv/vault/dir/f", kPrecious);
  WriteFile("/srv/elsewhere/f", kPrecious);
  WriteFile("/tmp/evil", "evil\n");
  WriteFile("/tmp/arriving", kPrecious);
  Touch("/srv/vault/empty");
  Touch("/srv/vault/empty-2");
  // A descriptor opened for writing before the seal: what it may still do
  // goes through the write, mmap and truncate hooks.
  const int before = ::open(kOld.c_str(), O_RDWR | O_CLOEXEC);
  Check(before >= 0, "seal: descriptor opened for writing before the seal", Errno(before >= 0 ? 0 : -1));

  Seen seen;
  ostrel::guard::Client client(
      ostrel::log::Logger(), ostrel::guard::SetPolicy{std::vector<std::string>{}, "monitor", {kVault}},
      [&](const Event& e) { seen.AddEvent(e); }, [&](const Status& s) { seen.AddStatus(s); });
  std::jthread serve([&](std::stop_token st) { client.Serve(st); });
  auto st = seen.WaitStatus(1);
  Check(st && st->Enforcing, "seal: policy acknowledged as enforced", st ? st->Reason + " " + st->Detail : "none");
  AwaitEventBudget();

  auto open_rc = [](const char* path, int flags) {
    int fd = ::open(path, flags | O_CLOEXEC);
    if (fd < 0) return -1;
    ::close(fd);
    return 0;
  };
  struct Attack {
    std::string name;
    std::function<int()> run;
    std::string op;        // reported op
    std::string reported;  // reported path
    std::string intact;    // a file whose content must be unchanged
  };
  const std::vector<Attack> attacks = {
      {"pwrite of zeros through an earlier descriptor",
       [&] {
         const char zeros[16] = {};
         return static_cast<int>(::pwrite(before, zeros, sizeof zeros, 0));
       },
       "write", kOld, kOld},
      {"fallocate punch-hole through an earlier descriptor",
       [&] { return ::fallocate(before, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096); }, "write", kOld,
       kOld},
      {"shared writable mmap through an earlier descriptor",
       [&] {
         void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, before, 0);
         if (p == MAP_FAILED) return -1;
         std::memset(p, 0, kPrecious.size());
         ::munmap(p, 4096);
         return 0;
       },
       "mmap_write", kOld, kOld},
      {"ftruncate through an earlier descriptor", [&] { return ::ftruncate(before, 0); }, "truncate", kOld, kOld},
      {"open O_RDWR of an existing file", [&] { return open_rc(kOld.c_str(), O_RDWR); }, "open_write", kOld, kOld},
      {"open O_WRONLY|O_APPEND of an existing file", [&] { return open_rc(kOld.c_str(), O_WRONLY | O_APPEND); },
       "open_write", kOld, kOld},
      {"open with O_TRUNC", [&] { return open_rc(kOld.c_str(), O_WRONLY | O_TRUNC); }, "truncate", kOld, kOld},
      {"open O_RDONLY|O_TRUNC", [&] { return open_rc(kOld.c_str(), O_RDONLY | O_TRUNC); }, "truncate", kOld, kOld},
      {"truncate", [&] { return ::truncate(kOld.c_str(), 0); }, "truncate", kOld, kOld},
      {"unlink of an existing file", [&] { return ::unlink(kOld.c_str()); }, "unlinkat", kOld, kOld},
      {"rename of an existing file out", [&] { return ::rename(kOld.c_str(), "/tmp/taken"); }, "renameat", kOld,
       kOld},
      {"rename over an existing file", [&] { return ::rename("/tmp/evil", kOld.c_str()); }, "renameat", kOld, kOld},
      {"rmdir of an empty directory", [&] { return ::rmdir("/srv/vault/emptydir"); }, "rmdir", "/srv/vault/emptydir",
       "/srv/vault/dir/f"},
      {"rename of a directory", [&] { return ::rename("/srv/vault/dir", "/srv/vault/dir-2"); }, "renameat",
       "/srv/vault/dir", "/srv/vault/dir/f"},
      {"rename of the sealed folder", [&] { return ::rename("/srv/vault", "/srv/vault-2"); }, "renameat", kVault,
       kOld},
      {"rename of a parent of the sealed folder", [&] { return ::rename("/srv", "/srv-moved"); }, "renameat", "/srv",
       kOld},
      {"hard link out of the sealed folder", [&] { return ::link(kOld.c_str(), "/tmp/second"); }, "link", kOld, kOld},
  };
  for (const auto& a : attacks) {
    seen.Clear();
    const int rc = a.run();
    const int err = errno;
    Check(rc == -1 && err == EPERM, "seal: " + a.name + ": refused with EPERM",
          rc == -1 ? std::strerror(err) : "success");
    Check(ReadFile(a.intact) == kPrecious, "seal: " + a.name + ": " + a.intact + " intact");
    Check(WaitDenied(seen, a.op, a.reported), "seal: " + a.name + ": reported as " + a.op + " deny " + a.reported);
  }
  Check(Exists("/srv/vault/emptydir") && Exists("/srv/vault/dir/f") && !Exists("/tmp/taken") && !Exists("/tmp/second"),
        "seal: the sealed tree stayed whole");

  // New files: created, written through their open until closed, then sealed.
  AwaitEventBudget();
  const std::string fresh = "/srv/vault/fresh";
  const std::string content = "new backup\n";
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  Check(fd >= 0, "seal: a new file is created", Errno(fd >= 0 ? 0 : -1));
  const bool written = ::write(fd, "xxxxxxxxxxx", content.size()) == static_cast<ssize_t>(content.size()) &&
                       ::pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size());
  Check(written, "seal: the new file is written and rewritten through its own descriptor", Errno(written ? 0 : -1));
  const std::string again = "/proc/self/fd/" + std::to_string(fd);
  const int reopen = open_rc(again.c_str(), O_WRONLY);
  Check(reopen == -1 && errno == EPERM, "seal: reopening the new file for writing while it is held: refused",
        Errno(reopen));
  ::close(fd);
  Check(ReadFile(fresh) == content, "seal: the new file holds what was written");
  seen.Clear();
  const int after_close = open_rc(fresh.c_str(), O_RDWR);
  Check(after_close == -1 && errno == EPERM, "seal: after closing, the new file cannot be opened for writing",
        Errno(after_close));
  Check(WaitDenied(seen, "open_write", fresh), "seal: after closing: reported as open_write deny " + fresh);
  const int unlink_fresh = ::unlink(fresh.c_str());
  Check(unlink_fresh == -1 && errno == EPERM, "seal: after closing, the new file cannot be unlinked",
        Errno(unlink_fresh));
  const int trunc_fresh = ::truncate(fresh.c_str(), 0);
  Check(trunc_fresh == -1 && errno == EPERM && ReadFile(fresh) == content,
        "seal: after closing, the new file cannot be truncated", Errno(trunc_fresh));
  // An empty file is filled like a new one.
  fd = ::open("/srv/vault/empty", O_WRONLY | O_CLOEXEC);
  const bool filled = fd >= 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  if (fd >= 0) ::close(fd);
  Check(filled, "seal: an empty file is opened and written", Errno(filled ? 0 : -1));
  Check(open_rc("/srv/vault/empty", O_WRONLY) == -1 && errno == EPERM, "seal: once filled and closed it is sealed");
  // What carries nothing is not kept: an empty file goes, new files arrive.
  const int unlink_empty = ::unlink("/srv/vault/empty-2");
  Check(unlink_empty == 0, "seal: unlink of an empty file allowed", Errno(unlink_empty));
  const int arrived = ::rename("/tmp/arriving", "/srv/vault/arrived");
  Check(arrived == 0, "seal: a file arrives by rename", Errno(arrived));
  const int inside = ::link(kOld.c_str(), "/srv/vault/old-2");
  Check(inside == 0 && open_rc("/srv/vault/old-2", O_RDWR) == -1 && errno == EPERM,
        "seal: a second name within the sealed folder is allowed, and sealed", Errno(inside));
  const int outside = open_rc("/srv/elsewhere/f", O_RDWR);
  Check(outside == 0, "seal: a file outside the sealed tree is opened for writing", Errno(outside));

  // A new policy from the dashboard (other paths, monitor mode) keeps the seal.
  client.SetPolicy({"/srv/elsewhere"}, "monitor");
  st = seen.WaitStatus(2);
  Check(st && st->Enforcing, "seal: the dashboard's policy acknowledged");
  const int kept = open_rc(kOld.c_str(), O_RDWR);
  Check(kept == -1 && errno == EPERM, "seal: kept under the dashboard's policy", Errno(kept));
  serve.request_stop();
  serve.join();

  // Only a policy without the seal (the operator's own change) lifts it.
  int conn = Connect();
  const std::string lift = "{\"v\":1,\"type\":\"set_policy\",\"set_policy\":{\"paths\":[],\"mode\":\"monitor\"}}\n";
  (void)::write(conn, lift.data(), lift.size());
  (void)ReadLine(conn);
  ::close(conn);
  const char zeros[4] = {};
  const bool lifted = ::pwrite(before, zeros, sizeof zeros, 0) == 4;
  Check(lifted, "seal: lifted by a policy without it: the earlier descriptor writes", Errno(lifted ? 0 : -1));
  ::close(before);
  return failures;
}
}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "lsm") return Lsm();
  if (what == "enforce") return Enforce();
  if (what == "junk") return Junk();
  if (what == "refused") return Refused();
  if (what == "detached") return Detached();
  if (what == "attacker") return Attacker();
  if (what == "seal") return Seal();
  if (what == "as-service") return AsService(argc, argv);
  std::fprintf(stderr, "usage: guard_kernel_check lsm|enforce|junk|refused|detached|attacker|seal|as-service UID CMD...\n");
  return 2;
}
