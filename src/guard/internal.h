// Internals of the guard package shared with its tests.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "guard/enforcer.h"
#include "guard/protocol.h"
#include "platform/log/log.h"

namespace ostrel::guard {

inline constexpr std::size_t kPathBytes = 256;
inline constexpr std::size_t kMaxKeyPath = 254;

// User-side image of the kernel's path_lpm_key: 260 bytes, little-endian.
struct lpmKey {
  std::uint32_t Prefixlen = 0;
  std::array<std::uint8_t, kPathBytes> Data{};
  std::array<std::uint8_t, 4 + kPathBytes> Bytes() const;
};
static_assert(sizeof(lpmKey) == 260);

// Absolute paths only, trailing slashes folded into one, at most 254 bytes.
bool newLPMKey(std::string_view path, lpmKey& key);

// User-side image of the kernel's root_key: what a protected root is, the
// device number as the kernel writes it (major << 20 | minor) and the inode.
struct rootKey {
  std::uint32_t Dev = 0;
  std::uint32_t Pad = 0;
  std::uint64_t Ino = 0;
  bool operator==(const rootKey&) const = default;
};
static_assert(sizeof(rootKey) == 16);
inline constexpr std::uint8_t kRootValue = 1;      // a protected root
inline constexpr std::uint8_t kAncestorValue = 2;  // a directory above one

// The device number the kernel gives the file system holding `path` (its
// super block's, major << 20 | minor), as /proc/self/mountinfo shows it for
// the mount statx names. stat's st_dev is another number on some file
// systems (a btrfs subvolume's own anonymous device, overlayfs files); it is
// the answer only where the mount cannot be found.
class mountDevices {
 public:
  std::optional<std::uint32_t> Of(const std::string& path);

 private:
  bool loaded_ = false;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> by_mount_;  // mount id, device
};

// A protected root that exists but has no identity entry, and why.
struct unresolvedRoot {
  std::string Path;
  std::string Error;
};

// The identities to store for `paths`: each existing path (links resolved)
// as a root, and every directory above it as an ancestor; a path that is a
// root and above another stays a root. In the order first met. Paths that do
// not exist are skipped (their text still protects them); those that exist
// but cannot be resolved (a directory on the way that cannot be searched)
// are listed in `unresolved`.
struct identitySet {
  std::vector<std::pair<rootKey, std::uint8_t>> Entries;
  std::vector<unresolvedRoot> Unresolved;
};
identitySet protectedIdentities(const std::vector<std::string>& paths);

// The text of every directory above each of `paths`, with the trailing "/"
// of an LPM key ("/srv/", "/srv/a/" for /srv/a/b; "/" itself is left out).
std::vector<std::string> ancestorTexts(const std::vector<std::string>& paths);

// Regular files below the existing `paths` with more than one name, by
// identity, with the path they were found at; at most `limit` of them.
struct linkedFile {
  rootKey Key;
  std::string Path;
};
std::vector<linkedFile> linkedFiles(const std::vector<std::string>& paths, std::size_t limit);

// User-side image of the kernel's event record: 272 bytes, little-endian.
struct bpfEvent {
  std::uint32_t PID = 0;
  std::uint32_t UID = 0;
  std::uint32_t Op = 0;
  std::uint32_t Decision = 0;
  std::array<char, kPathBytes> Path{};
  Event toEvent() const;
};
inline constexpr std::size_t kEventBytes = 272;
// False when the record is too short.
bool DecodeBPFEvent(std::span<const std::uint8_t> record, bpfEvent& out);
// The text before the first NUL (all of it when there is none).
std::string cstr(std::span<const char> bytes);

// The compiled LSM object embedded at build time; empty when it was not built.
std::span<const std::uint8_t> EmbeddedObject();

// Error kinds matched by newEnforcer.
inline constexpr const char* kErrNotBuilt = "guard.not_built";
inline constexpr const char* kErrLinuxOnly = "guard.linux_only";

// Where the provenance gate looks; the fixed system paths by default.
struct ProvenancePaths {
  std::string pin;
  std::string record;
  std::string key;
  std::string executable = "/proc/self/exe";
  static ProvenancePaths System();
};

// The gate run before anything is loaded into the kernel: an error means
// nothing may be loaded.
Result<void> verifyBinaryProvenance(const log::Logger& logger, const ProvenancePaths& paths);

// Loads `object` after the gate; errors are the reasons of fail-open.
Result<std::unique_ptr<Enforcer>> newKernelEnforcer(const log::Logger& logger, std::span<const std::uint8_t> object,
                                                    const ProvenancePaths& paths);
// newEnforcer with the object and provenance paths given.
std::unique_ptr<Enforcer> newEnforcer(const log::Logger& logger, std::span<const std::uint8_t> object,
                                      const ProvenancePaths& paths);

// The rate limit on the events the companion relays: a bucket of `burst`
// events refilled at `per_second`. What it holds back is counted and carried
// by the next event let through, so any local user who can reach a protected
// directory cannot turn each attempt into a message to the dashboard. Not
// thread-safe: its owner serialises the calls.
class eventLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kPerSecond = 10;
  static constexpr double kBurst = 50;
  explicit eventLimiter(double per_second = kPerSecond, double burst = kBurst)
      : rate_(per_second), burst_(burst), tokens_(burst) {}
  // Whether the event seen at `now` goes out; when it does, `held` is the
  // number held back since the previous one that went (the count then
  // starts again).
  bool Admit(Clock::time_point now, std::int64_t& held);
  // Events held back and not yet carried by one that went.
  std::int64_t Held() const { return held_; }

 private:
  double rate_;
  double burst_;
  double tokens_;
  std::optional<Clock::time_point> last_;
  std::int64_t held_ = 0;
};

// The companion's socket server.
class guardServer {
 public:
  guardServer(log::Logger logger, Enforcer& enforcer, std::string socket_path);
  ~guardServer();
  Result<void> listen();
  void close();
  // Accepts until `stop` or an accept failure; joins its connections' tasks.
  void acceptLoop(std::stop_token stop);
  Result<void> setPolicy(const SetPolicy& policy);
  // Relays one kernel decision to the newest connection, within the rate
  // limit; `now` is when it was seen.
  void emit(const Event& event, eventLimiter::Clock::time_point now = eventLimiter::Clock::now());

 private:
  // One accepted connection; its descriptor closes with the last holder, and
  // writes on it never interleave.
  struct Conn {
    int fd;
    std::mutex write_mu;
    explicit Conn(int f) : fd(f) {}
    ~Conn();
  };
  void handleConn(std::stop_token stop, std::shared_ptr<Conn> conn);
  Result<void> write(Conn& conn, const std::optional<Event>& event, const std::optional<Ack>& ack);

  log::Logger logger_;
  Enforcer& enforcer_;
  std::string path_;
  std::atomic<int> ln_{-1};
  std::mutex mu_;  // guards policy_ and conn_
  SetPolicy policy_;
  std::shared_ptr<Conn> conn_;
  std::mutex apply_mu_;  // one Apply at a time, so one policy wins whole
  std::mutex limit_mu_;  // guards limiter_ and held_logged_
  eventLimiter limiter_;
  std::optional<eventLimiter::Clock::time_point> held_logged_;
};

// Whether the file at `path` is no longer the one `initial` describes.
bool binaryReplaced(dev_t dev, ino_t ino, const std::string& path);

}  // namespace ostrel::guard
