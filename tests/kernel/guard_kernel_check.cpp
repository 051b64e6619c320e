// Runs inside the QEMU guest (see run_kernel_test.sh): plays the agent's side
// of the guard socket with the agent's own guard client, against a real
// companion that loaded the LSM program into a real kernel, and checks what
// the kernel does with unlink, rmdir and rename.
//
//   guard_kernel_check lsm        the BPF LSM is active in this kernel
//   guard_kernel_check enforce    block, monitor and run-time policy changes
//   guard_kernel_check junk       a peer sending junk does not stop the companion
//   guard_kernel_check refused    the companion runs fail-open (provenance refused)
//   guard_kernel_check detached   nothing of the program stays in the kernel
//
// Every check prints "PASS name" or "FAIL name: why".
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guard/client.h"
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
                  const std::string& path) {
  Check(rc == -1 && errno == EPERM, name + " refused with EPERM", Errno(rc));
  Check(still_there, name + " left in place");
  auto e = seen.WaitEvent(op, path);
  Check(e && e->Decision == "deny" && e->PID == ::getpid(), name + " reported as " + op + " deny " + path,
        e ? e->Decision + " pid " + std::to_string(e->PID) : "no event");
}

void ExpectObserved(Seen& seen, const std::string& name, int rc, const std::string& op, const std::string& path) {
  Check(rc == 0, name + " allowed in monitor mode", Errno(rc));
  auto e = seen.WaitEvent(op, path);
  Check(e && e->Decision == "observed", name + " reported as " + op + " observed " + path,
        e ? e->Decision : "no event");
}

void ExpectUntouched(Seen& seen, const std::string& name, int rc, const std::string& path) {
  Check(rc == 0, name + " allowed", Errno(rc));
  std::this_thread::sleep_for(300ms);
  Check(!seen.AnyEventFor(path), name + " not reported");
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
                        "/tmp/incoming", "/srv/other/x"}) {
    Touch(f);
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
  // The walk's limits fail open: a component of 97 bytes is not protected,
  // one of 96 is.
  const std::string name96 = "/srv/data/" + std::string(96, 'n'), name97 = "/srv/data/" + std::string(97, 'n');
  for (const auto& d : {name96, name97}) {
    ::mkdir(d.c_str(), 0755);
    Touch(d + "/f");
  }
  ExpectDenied(seen, "unlink below a 96-byte name", ::unlink((name96 + "/f").c_str()), Exists(name96 + "/f"),
               "unlinkat", name96 + "/f");
  ExpectUntouched(seen, "unlink below a 97-byte name (past the limit)", ::unlink((name97 + "/f").c_str()),
                  name97 + "/f");
  ExpectUntouched(seen, "unlink /srv/database/x", ::unlink("/srv/database/x"), "/srv/database/x");
  ExpectUntouched(seen, "unlink /tmp/free", ::unlink("/tmp/free"), "/tmp/free");
  ExpectUntouched(seen, "rename into the protected tree", ::rename("/tmp/incoming", "/srv/data/incoming"),
                  "/tmp/incoming");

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

  // Another path in block mode: the old one is no longer protected.
  seen.Clear();
  Touch("/srv/data/again");
  client.SetPolicy({"/srv/other/"}, "block");
  st = seen.WaitStatus(3);
  Check(st && st->Enforcing, "changed policy acknowledged");
  ExpectUntouched(seen, "unlink under the dropped path", ::unlink("/srv/data/again"), "/srv/data/again");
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
  ExpectUntouched(seen, "unlink after the empty policy", ::unlink("/srv/other/x"), "/srv/other/x");

  // Block again for the junk check that follows.
  Touch("/srv/other/x");
  client.SetPolicy({"/srv/other"}, "block");
  st = seen.WaitStatus(6);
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
  Check(names && std::none_of(names->begin(), names->end(), [](const std::string& n) { return n.starts_with("sg_path"); }),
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
  Check(names && std::none_of(names->begin(), names->end(), [](const std::string& n) { return n.starts_with("sg_path"); }),
        "no guard program loaded after the companion exited", names ? list : names.error().message());
  Touch("/srv/other/z");
  int rc = ::unlink("/srv/other/z");
  Check(rc == 0, "protected path removable after the companion exited", Errno(rc));
  Check(!Exists(ostrel::guard::kSocketPath), "socket removed on exit");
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
  std::fprintf(stderr, "usage: guard_kernel_check lsm|enforce|junk|refused|detached\n");
  return 2;
}
