/*
 * Turns a policy into the eBPF maps read by the attached LSM programs, and turns their ring buffer
 * records into Events. newEnforcer tries newKernelEnforcer, which loads and attaches the programs,
 * and falls back to noopEnforcer on failure. Apply derives prefix keys, inode identities, ancestor
 * texts and hard-linked files from the paths, then writes the mode and the seals. Events polls on
 * its own thread, with close_mu_ between it and Close; status_mu_ guards the lists that Status
 * copies. ReadEnforcedState goes the other way and rebuilds the state from the loaded maps.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "guard/internal.h"
#include "i18n/i18n.h"
#include "platform/base/fs.h"
#include "platform/bpf/bpf.h"

namespace ostrel::guard {

namespace {

// Every program, in the order attached: the protected-path programs answer
// first on the hooks they share with the seal programs. Some hooks exist on
// some kernel series only, and the loader leaves their programs out
// elsewhere: file_truncate is where ftruncate and an open with O_TRUNC go
// from 6.2 on (before, path_truncate sees them).
struct program {
  const char* Name;
  bool WhereHooked;  // attached only where the kernel has the hook
};
// The names must match the programs in the object: newKernelEnforcer gives up on a name the object
// lacks, and on one the kernel did not load unless WhereHooked is set.
constexpr program kPrograms[] = {
    {"sg_path_unlink", false},     {"sg_path_rmdir", false},        {"sg_path_rename", false},
    {"sg_path_link", false},       {"sg_path_truncate", false},     {"sg_file_open", false},
    {"sg_file_truncate", true},    {"sg_seal_unlink", false},       {"sg_seal_rmdir", false},
    {"sg_seal_rename", false},     {"sg_seal_link", false},         {"sg_seal_truncate", false},
    {"sg_seal_file_truncate", true}, {"sg_seal_open", false},       {"sg_seal_permission", false},
    {"sg_seal_mmap", false},       {"sg_seal_file_free", false},
};
// The time one poll of the ring may wait, after which Events looks at its stop token again and
// lets go of close_mu_.
constexpr int kPollMillis = 200;
// Room in the kernel's linked_files map.
constexpr std::size_t kMaxLinkedFiles = 4096;

// Built byte by byte, so neither the alignment of `p` nor the byte order of the host matters: 01
// 02 00 00 gives 513.
std::uint32_t LE32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

class kernelEnforcer final : public Enforcer {
 public:
  kernelEnforcer(log::Logger logger, std::unique_ptr<bpf::Object> coll, std::vector<bpf::Link> links)
      : logger_(std::move(logger)), coll_(std::move(coll)), links_(std::move(links)) {}
  ~kernelEnforcer() override { (void)Close(); }

  // Only a missing protected_paths map makes this fail. A rejected path, a refused update or an
  // unresolved root is logged, and the rest of the policy still goes in. Calls must not overlap,
  // because each step compares a map with the wanted set before changing it; guardServer holds
  // apply_mu_ for that.
  Result<void> Apply(const SetPolicy& policy) override {
    bpf::Map paths = coll_ ? coll_->FindMap("protected_paths") : bpf::Map();
    if (!paths) return Fail("protected_paths map missing");
    // The new set of keys, in policy order, duplicates folded.
    std::vector<std::array<std::uint8_t, 4 + kPathBytes>> wanted;
    std::vector<std::string> wanted_paths;
    for (const std::string& p : policy.Paths.value_or(std::vector<std::string>{})) {
      lpmKey key;
      if (!newLPMKey(p, key)) {
        logger_.Warn(i18n::T("guard.log_path_rejected"), {{"path", p}});
        continue;
      }
      auto bytes = key.Bytes();
      // "/srv/data" and "/srv/data/" produce the same key, so only the first spelling is kept.
      if (std::find(wanted.begin(), wanted.end(), bytes) != wanted.end()) continue;
      wanted.push_back(bytes);
      wanted_paths.push_back(p);
    }
    // Remove only what the new policy drops: a path kept from the previous
    // policy stays protected throughout the change. Entries already present
    // are not rewritten (a full trie refuses even a rewrite).
    std::vector<std::vector<std::uint8_t>> present;
    // If the keys cannot be listed, `present` stays empty: nothing is deleted and every wanted key
    // is written.
    if (auto keys = paths.Keys(sizeof(lpmKey)); keys) present = std::move(*keys);
    auto is_present = [&](const auto& bytes) {
      return std::any_of(present.begin(), present.end(),
                         [&](const auto& k) { return std::equal(k.begin(), k.end(), bytes.begin(), bytes.end()); });
    };
    for (const auto& k : present) {
      const bool keep = std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) {
        return std::equal(k.begin(), k.end(), w.begin(), w.end());
      });
      if (!keep) (void)paths.Delete(k);
    }
    const std::uint8_t one = 1;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (is_present(wanted[i])) continue;
      if (auto put = paths.Update(wanted[i], std::span(&one, 1)); !put) {
        logger_.Warn(i18n::T("guard.log_map_put_failed"), {{"path", wanted_paths[i]}, {"error", put.error()}});
      }
    }
    // Works from the accepted paths, so a path rejected above gets no identity, ancestor or
    // linked-file entry either.
    identitySet ids = protectedIdentities(wanted_paths);
    applyIdentities(ids.Entries);
    applyAncestors(wanted_paths);
    std::vector<std::string> unresolved;
    for (const unresolvedRoot& u : ids.Unresolved) {
      logger_.Warn(i18n::T("guard.log_root_unresolved"), {{"path", u.Path}, {"error", u.Error}});
      unresolved.push_back(u.Path + ": " + u.Error);
    }
    std::vector<std::string> linked = applyLinked(wanted_paths);
    {
      // Both lists change under one lock, so Status never pairs the unresolved roots of one policy
      // with the linked files of another.
      std::lock_guard lock(status_mu_);
      unresolved_ = std::move(unresolved);
      linked_ = std::move(linked);
    }
    if (bpf::Map config = coll_->FindMap("sg_config"); config) {
      const std::uint8_t zero[4] = {0, 0, 0, 0};
      // Any mode other than "block" is stored as 0. Key and value are both 32-bit numbers with the
      // low byte first.
      const std::uint8_t mode[4] = {static_cast<std::uint8_t>(policy.Mode == "block" ? 1 : 0), 0, 0, 0};
      (void)config.Update(zero, mode);
    }
    logger_.Info(i18n::T("guard.log_policy_enforced"), {{"paths", policy.PathCount()}, {"mode", policy.Mode}});
    applySeals(policy.Sealed);
    return {};
  }

  // The sealed roots by identity, changed without a gap for the roots the new
  // policy keeps; then their number, which turns the seal programs on (or
  // off at 0). A sealed path that cannot be resolved now is not sealed.
  void applySeals(const std::vector<std::string>& sealed) {
    bpf::Map state = coll_->FindMap("seal_state");
    if (!state) return;
    std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> entries;
    // Counts distinct roots, not map entries. Sealing "/a/b" and then "/a", both plain
    // directories, first stores /a/b as a root with /a and / as ancestors (count 1), then raises
    // /a to a root (count 2): three entries, two roots.
    std::uint32_t count = 0;
    for (const std::string& path : sealed) {
      // Resolved one path at a time, so that the warning can name the path that yields no root.
      // Entries shared between paths are merged below.
      const identitySet ids = protectedIdentities({path});
      if (std::none_of(ids.Entries.begin(), ids.Entries.end(), [](const auto& e) { return e.second == kRootValue; })) {
        logger_.Warn(i18n::T("guard.log_seal_unresolved"), {{"path", path}});
      }
      for (const auto& [key, value] : ids.Entries) {
        const std::vector<std::uint8_t> bytes = bytesOf(key);
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == bytes; });
        if (it == entries.end()) {
          entries.emplace_back(bytes, std::vector<std::uint8_t>{value});
          if (value == kRootValue) ++count;
        } else if (value == kRootValue && it->second[0] != kRootValue) {
          it->second[0] = kRootValue;
          ++count;
        }
      }
    }
    // The roots go in before the count is written, so when sealing starts from 0 the programs do
    // not switch on over a map that is still being filled.
    if (auto synced = syncMap("sealed_roots", sizeof(rootKey), entries); !synced) {
      logger_.Warn(i18n::T("guard.log_seal_put_failed"), {{"error", synced.error()}});
    }
    const std::uint8_t zero[4] = {0, 0, 0, 0};
    const std::uint8_t value[4] = {static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8),
                                   static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 24)};
    (void)state.Update(zero, value);
    if (!sealed.empty()) logger_.Info(i18n::T("guard.log_seals_applied"), {{"sealed", std::int64_t{count}}});
  }

  // The roots by identity, changed like the paths: entries the new policy
  // keeps are never removed on the way.
  void applyIdentities(const std::vector<std::pair<rootKey, std::uint8_t>>& wanted) {
    std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> entries;
    // Turned into raw bytes because syncMap compares and writes keys that way.
    for (const auto& [key, value] : wanted) entries.emplace_back(bytesOf(key), std::vector<std::uint8_t>{value});
    if (auto put = syncMap("protected_roots", sizeof(rootKey), entries); !put) {
      logger_.Warn(i18n::T("guard.log_root_put_failed"), {{"error", put.error()}});
    }
  }

  // The text of every directory above a protected path, each with its own
  // prefix length, so that the program can tell an exact match.
  void applyAncestors(const std::vector<std::string>& paths) {
    std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> entries;
    for (const std::string& text : ancestorTexts(paths)) {
      lpmKey key;
      if (!newLPMKey(text, key)) continue;
      auto bytes = key.Bytes();
      // A longest-prefix lookup also succeeds on a shorter stored text. With "/srv/" stored under
      // 40 bits, a lookup of "/srv/x/" (56 bits) finds that entry and reads 40; the difference
      // shows that the match is not exact.
      const std::uint32_t bits = key.Prefixlen;
      entries.emplace_back(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                           std::vector<std::uint8_t>{std::uint8_t(bits), std::uint8_t(bits >> 8),
                                                     std::uint8_t(bits >> 16), std::uint8_t(bits >> 24)});
    }
    if (auto put = syncMap("ancestor_paths", sizeof(lpmKey), entries); !put) {
      logger_.Warn(i18n::T("guard.log_ancestor_put_failed"), {{"error", put.error()}});
    }
  }

  // Files of the trees with another name: refused truncation by identity.
  std::vector<std::string> applyLinked(const std::vector<std::string>& paths) {
    std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> entries;
    std::vector<std::string> shown;
    // The scan is capped at the room in the map, so its result always fits in an otherwise empty
    // one.
    const std::vector<linkedFile> found = linkedFiles(paths, kMaxLinkedFiles);
    for (const linkedFile& f : found) {
      entries.emplace_back(bytesOf(f.Key), std::vector<std::uint8_t>{1});
      shown.push_back(f.Path);
      logger_.Warn(i18n::T("guard.log_linked_file"), {{"path", f.Path}});
    }
    // The scan stops on reaching the limit, so a full result may mean that more linked files exist
    // than were looked at.
    if (found.size() >= kMaxLinkedFiles) {
      logger_.Warn(i18n::T("guard.log_linked_limit"), {{"limit", static_cast<std::int64_t>(kMaxLinkedFiles)}});
    }
    if (auto put = syncMap("linked_files", sizeof(rootKey), entries); !put) {
      logger_.Warn(i18n::T("guard.log_linked_put_failed"), {{"error", put.error()}});
    }
    return shown;
  }

  // Copies the whole struct, since the map and the comparisons here work on raw bytes: two keys
  // are equal only when every byte is.
  static std::vector<std::uint8_t> bytesOf(const rootKey& k) {
    std::vector<std::uint8_t> b(sizeof k);
    std::memcpy(b.data(), &k, sizeof k);
    return b;
  }

  // Makes the map hold exactly `wanted`: what it keeps is never removed on
  // the way, what it drops is removed first (a full map then has room).
  Result<void> syncMap(const std::string& name, std::size_t key_size,
                       const std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>& wanted) {
    bpf::Map map = coll_->FindMap(name);
    if (!map) return Fail(fmt::format("{} map missing", name));
    if (auto keys = map.Keys(key_size); keys) {
      for (const auto& k : *keys) {
        // Only the key decides. A kept key whose value changed, such as an ancestor that becomes a
        // root, is overwritten in place by the update below.
        const bool keep = std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == k; });
        if (!keep) (void)map.Delete(k);
      }
    }
    for (const auto& [key, value] : wanted) {
      // Stops at the first refused update and leaves the remaining entries unwritten; the callers
      // log the error and go on with the policy.
      if (auto put = map.Update(key, value); !put) return Fail(put.error());
    }
    return {};
  }

  Result<void> Close() override {
    // Waits for a poll in progress. The reader goes first because it works on a map of the object,
    // and the object goes last. A second call, from the destructor after an explicit Close, finds
    // everything empty.
    std::lock_guard lock(close_mu_);
    reader_.reset();
    links_.clear();
    coll_.reset();
    return {};
  }

  // Opens the ring once, then takes close_mu_ anew for each poll so that Close can get in between;
  // it leaves reader_ empty, which ends the loop. The callback must not call Close, because
  // records are delivered while the lock is held.
  void Events(std::stop_token stop, const std::function<void(const Event&)>& callback) override {
    {
      std::lock_guard lock(close_mu_);
      if (!coll_) return;
      // The lambda refers to `callback` without copying it, so this reader may be polled only
      // while this call is running.
      auto reader = bpf::RingReader::Open(coll_->FindMap("events"), [&callback](bpf::ByteSpan record) {
        bpfEvent ev;
        if (DecodeBPFEvent(record, ev)) callback(ev.toEvent());
      });
      if (!reader) return;
      reader_ = std::move(*reader);
    }
    while (!stop.stop_requested()) {
      std::lock_guard lock(close_mu_);
      if (!reader_ || !reader_->Poll(kPollMillis)) return;
    }
  }

  guard::Status Status() const override {
    // Enforcing can be a constant here: an instance is built only after the programs were loaded
    // and attached.
    guard::Status status{true, "ebpf_lsm", "", ""};
    std::lock_guard lock(status_mu_);
    status.Unresolved = unresolved_;
    status.Linked = linked_;
    return status;
  }

  // Checked at load: the ring map must be readable before the companion serves.
  Result<void> CheckReader() {
    // A throwaway reader with an empty callback; Events opens the lasting one later.
    auto reader = bpf::RingReader::Open(coll_->FindMap("events"), [](bpf::ByteSpan) {});
    if (!reader) return Fail(reader.error());
    return {};
  }

 private:
  log::Logger logger_;
  std::mutex close_mu_;  // Close against the polling loop
  std::unique_ptr<bpf::Object> coll_;
  std::vector<bpf::Link> links_;
  std::unique_ptr<bpf::RingReader> reader_;
  mutable std::mutex status_mu_;  // guards unresolved_ and linked_
  std::vector<std::string> unresolved_;  // of the last policy applied
  std::vector<std::string> linked_;
};

}  // namespace

// The layout of a prefix-trie key: the length in bits, low byte first, then the zero-padded path.
// For "/srv/" the first four bytes are 28 00 00 00 in hex, which is 40.
std::array<std::uint8_t, 4 + kPathBytes> lpmKey::Bytes() const {
  std::array<std::uint8_t, 4 + kPathBytes> out{};
  out[0] = Prefixlen & 0xff;
  out[1] = (Prefixlen >> 8) & 0xff;
  out[2] = (Prefixlen >> 16) & 0xff;
  out[3] = (Prefixlen >> 24) & 0xff;
  std::memcpy(out.data() + 4, Data.data(), Data.size());
  return out;
}

// Brings a path to one form with exactly one "/" at the end: "/srv" and "/srv//" both become
// "/srv/" with 40 bits. The closing slash keeps "/srv" from matching "/srv2". "/" is emptied by
// the loop and restored by the append, giving 8 bits. On false, `key` is unchanged.
bool newLPMKey(std::string_view path, lpmKey& key) {
  if (path.empty() || path.front() != '/') return false;
  std::string p(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  p += '/';
  // Too long is refused, not cut: a shortened key would be a shorter prefix and would cover paths
  // the policy never named.
  if (p.size() > kMaxKeyPath) return false;
  key = lpmKey{};
  key.Prefixlen = static_cast<std::uint32_t>(p.size() * 8);
  std::memcpy(key.Data.data(), p.data(), p.size());
  return true;
}

// Takes the text up to the first NUL, or the whole span when there is none, so a path that fills
// its array needs no terminator.
std::string cstr(std::span<const char> bytes) {
  const auto* end = static_cast<const char*>(std::memchr(bytes.data(), 0, bytes.size()));
  return std::string(bytes.data(), end ? static_cast<std::size_t>(end - bytes.data()) : bytes.size());
}

// The record holds four 32-bit numbers at offsets 0, 4, 8 and 12, then the path from 16 on.
// kEventBytes must cover those 16 bytes plus kPathBytes, or the copy would read past a short
// record. Extra bytes at the end are ignored, and `out` is unchanged on false.
bool DecodeBPFEvent(std::span<const std::uint8_t> record, bpfEvent& out) {
  if (record.size() < kEventBytes) return false;
  out.PID = LE32(record.data());
  out.UID = LE32(record.data() + 4);
  out.Op = LE32(record.data() + 8);
  out.Decision = LE32(record.data() + 12);
  std::memcpy(out.Path.data(), record.data() + 16, kPathBytes);
  return true;
}

Event bpfEvent::toEvent() const {
  Event e;
  // These numbers are shared with the kernel program and must change together with it. A code not
  // listed here still produces an event, named "unknown".
  switch (Op) {
    case 1: e.Op = "unlinkat"; break;
    case 2: e.Op = "rmdir"; break;
    case 3: e.Op = "renameat"; break;
    case 4: e.Op = "truncate"; break;
    case 5: e.Op = "link"; break;
    case 16: e.Op = "open_write"; break;
    case 17: e.Op = "write"; break;
    case 18: e.Op = "mmap_write"; break;
    default: e.Op = "unknown"; break;
  }
  e.Path = cstr(Path);
  e.PID = PID;
  e.UID = UID;
  // Only 2 is reported as a refusal; every other value becomes "observed".
  e.Decision = Decision == 2 ? "deny" : "observed";
  return e;
}

// Finds the device number that the kernel keeps for the file system itself. On btrfs, for one,
// stat reports a separate device per subvolume, which would not match; the mount table lists the
// super block's device, so the mount id from statx is looked up there first.
std::optional<std::uint32_t> mountDevices::Of(const std::string& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_MNT_ID, &stx) != 0) return std::nullopt;
  if (stx.stx_mask & STATX_MNT_ID) {
    // Read once per object, even if reading fails. A mount made later is not in the list and takes
    // the fallback at the end, which is why callers create a fresh mountDevices for each scan.
    if (!loaded_) {
      loaded_ = true;
      // Each line: mount id, parent id, major:minor of the super block, ...
      if (auto text = ostrel::fs::ReadFile("/proc/self/mountinfo"); text) {
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) {
          std::uint64_t id = 0, parent = 0;
          unsigned maj = 0, min = 0;
          if (std::sscanf(line.c_str(), "%" SCNu64 " %" SCNu64 " %u:%u", &id, &parent, &maj, &min) == 4) {
            // The kernel's internal form, with the minor number in the low 20 bits: 8:1 becomes 8
            // * 1048576 + 1 = 8388609.
            by_mount_.emplace_back(id, (maj << 20) | min);
          }
        }
      }
    }
    for (const auto& [id, dev] : by_mount_) {
      if (id == stx.stx_mnt_id) return dev;
    }
  }
  // Reached when the kernel gave no mount id or the mount is not in the list; the device from
  // statx is then the best answer available.
  return (stx.stx_dev_major << 20) | stx.stx_dev_minor;
}

// Resolves each absolute path through its symlinks and records the target as a root and every
// directory above it as an ancestor. A plain "/srv/data" yields /srv/data as a root, and /srv and
// / as ancestors. Paths that do not start with "/" are skipped.
identitySet protectedIdentities(const std::vector<std::string>& paths) {
  identitySet out;
  mountDevices devices;
  auto add = [&](const std::string& path, std::uint8_t value) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    auto dev = devices.Of(path);
    if (!dev) return;
    rootKey key;
    key.Dev = *dev;
    key.Ino = st.st_ino;
    // One entry per identity, and the root value wins in either order: a protected directory that
    // also lies above another protected path stays a root.
    auto it = std::find_if(out.Entries.begin(), out.Entries.end(), [&](const auto& e) { return e.first == key; });
    if (it == out.Entries.end()) out.Entries.emplace_back(key, value);
    else if (value == kRootValue) it->second = kRootValue;
  };
  for (const std::string& p : paths) {
    if (p.empty() || p.front() != '/') continue;
    char* real = ::realpath(p.c_str(), nullptr);
    if (!real) {
      // Missing is a normal state (the root comes later); anything else
      // means the root exists and is protected by its text only.
      const int err = errno;
      if (err != ENOENT && err != ENOTDIR) out.Unresolved.push_back({p, std::strerror(err)});
      continue;
    }
    const std::string root(real);
    std::free(real);
    add(root, kRootValue);
    // The test follows the add, so "/" itself is included. When the root is "/", its parent is "/"
    // again: the add leaves the root value alone and the loop ends after one pass.
    for (std::filesystem::path up = std::filesystem::path(root).parent_path(); ; up = up.parent_path()) {
      add(up.string(), kAncestorValue);
      if (up == up.root_path()) break;
    }
  }
  return out;
}

// Works on the paths as written, without resolving symlinks. "/a/b/c" gives "/a/" and "/a/b/";
// neither "/" nor the path itself is listed. The closing slash matches the form newLPMKey
// produces.
std::vector<std::string> ancestorTexts(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    if (p.empty() || p.front() != '/') continue;
    // Each "/" after the first ends the text of a directory above the path.
    std::string trimmed = p;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    for (std::size_t at = trimmed.find('/', 1); at != std::string::npos; at = trimmed.find('/', at + 1)) {
      std::string text = trimmed.substr(0, at + 1);
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
  }
  return out;
}

// Walks every protected tree for regular files with more than one hard link, whose other name may
// lie outside the tree. Each file is listed once, under the first name met. Every entry below the
// roots is examined, so the cost grows with the size of the trees.
std::vector<linkedFile> linkedFiles(const std::vector<std::string>& paths, std::size_t limit) {
  namespace fs = std::filesystem;
  std::vector<linkedFile> out;
  mountDevices devices;
  // Spares a statx for each linked file after the first on the same st_dev.
  std::vector<std::pair<dev_t, std::uint32_t>> known;  // st_dev to the kernel's device
  auto device_of = [&](const std::string& path, dev_t st_dev) -> std::optional<std::uint32_t> {
    for (const auto& [d, k] : known) {
      if (d == st_dev) return k;
    }
    auto dev = devices.Of(path);
    if (dev) known.emplace_back(st_dev, *dev);
    return dev;
  };
  auto consider = [&](const std::string& path) {
    struct stat st {};
    // lstat keeps symlinks out: a link is not a regular file, and its target is considered only if
    // the walk meets it by itself.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) return;
    auto dev = device_of(path, st.st_dev);
    if (!dev) return;
    rootKey key{*dev, 0, st.st_ino};
    if (std::any_of(out.begin(), out.end(), [&](const linkedFile& f) { return f.Key == key; })) return;
    out.push_back({key, path});
  };
  for (const std::string& p : paths) {
    if (p.empty() || p.front() != '/') continue;
    std::error_code ec;
    const fs::path root = fs::canonical(p, ec);
    if (ec) continue;
    // A protected path may be a single file, which the directory walk below would not cover.
    consider(root.string());
    if (!fs::is_directory(root, ec)) continue;
    // Symlinks to directories are not followed, which is the iterator's default, so the walk stays
    // below the root. An error ends the walk of this root only; the next path is still scanned.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end && out.size() < limit; it.increment(ec)) {
      consider(it->path().string());
    }
  }
  // The roots themselves are considered without a look at the limit, so a few entries beyond it
  // can build up when many paths are given.
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Succeeds although nothing is enforced, so that a host without the kernel programs still answers
// a policy normally; the warning is the only effect.
Result<void> noopEnforcer::Apply(const SetPolicy& policy) {
  logger_.Warn(i18n::T("guard.log_no_enforcement"), {{"paths", policy.PathCount()}, {"mode", policy.Mode}});
  return {};
}

// There is nothing to report, but the call still blocks until the stop, so the event thread lives
// as long as it does with the kernel enforcer.
void noopEnforcer::Events(std::stop_token stop, const std::function<void(const Event&)>&) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

// The order matters: an empty object and a failed provenance check both end the attempt before
// anything is handed to the kernel. After that, one missing program, failed attach or unreadable
// ring gives up the whole set, so a partly attached enforcer is never returned.
Result<std::unique_ptr<Enforcer>> newKernelEnforcer(const log::Logger& logger, std::span<const std::uint8_t> object,
                                                    const ProvenancePaths& paths) {
  if (object.empty()) return Fail("eBPF object not built (fail-open)", kErrNotBuilt);
  if (auto gate = verifyBinaryProvenance(logger, paths); !gate) {
    return Fail(gate.error().Wrap(i18n::T("guard.err_provenance")));
  }
  // Kernels since 5.11 charge BPF memory to the cgroup, not to this limit, and
  // libbpf raises it itself where it still counts: a refusal (no
  // CAP_SYS_RESOURCE) is no reason to give up here.
  (void)bpf::RemoveMemlockLimit();
  auto coll = bpf::Object::Load(object, "safetyguard");
  if (!coll) return Fail(coll.error());
  // Declared after `coll`, so on an early return the links already made are released before the
  // object they belong to.
  std::vector<bpf::Link> links;
  for (const program& p : kPrograms) {
    if (!(*coll)->HasProgram(p.Name)) return Fail(fmt::format("eBPF program \"{}\" missing", p.Name));
    if (!(*coll)->Loaded(p.Name)) {
      if (p.WhereHooked) continue;
      return Fail(fmt::format("eBPF program \"{}\": this kernel has no hook for it", p.Name));
    }
    auto link = (*coll)->AttachLSM(p.Name);
    if (!link) return Fail(link.error());
    links.push_back(std::move(*link));
  }
  auto enforcer = std::make_unique<kernelEnforcer>(logger, std::move(*coll), std::move(links));
  if (auto r = enforcer->CheckReader(); !r) return Fail(r.error());
  logger.Info(i18n::T("guard.log_enforcer_ebpf"));
  return std::unique_ptr<Enforcer>(std::move(enforcer));
}

// Hands back an enforcer whatever happens: each failure of the kernel path ends in a noopEnforcer
// that carries a short reason and the full message. The reason starts as "load_failed" and is
// narrowed only for the two known error kinds.
std::unique_ptr<Enforcer> newEnforcer(const log::Logger& logger, std::span<const std::uint8_t> object,
                                      const ProvenancePaths& paths) {
  auto k = newKernelEnforcer(logger, object, paths);
  if (k) return std::move(*k);
  std::string reason = "load_failed";
  if (k.error().is(kErrNotBuilt)) reason = "not_built";
  else if (k.error().is(kErrLinuxOnly)) reason = "unsupported_host";
  logger.Warn(i18n::T("guard.log_enforcer_noop"), {{"reason", reason}, {"error", k.error()}});
  return std::make_unique<noopEnforcer>(logger, reason, k.error().message());
}

// A trial load: the object is dropped again on return and no program is attached, so the result
// only tells whether the load itself succeeds.
Result<void> ProbeKernelProgram() {
  if (EmbeddedObject().empty()) return Fail("eBPF object not built (fail-open)", kErrNotBuilt);
  (void)bpf::RemoveMemlockLimit();
  auto coll = bpf::Object::Load(EmbeddedObject(), "safetyguard", true);
  if (!coll) return Fail(coll.error());
  return {};
}

Result<std::optional<EnforcedState>> ReadEnforcedState() {
  auto texts = bpf::LoadedMapKeys("protected_paths", sizeof(lpmKey));
  if (!texts) return std::unexpected(texts.error());
  // Without a loaded map the answer is no state at all, which callers can tell from a state whose
  // path list is empty.
  if (!*texts) return std::nullopt;
  EnforcedState state;
  for (const auto& key : **texts) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, key.data(), sizeof bits);
    // Capped at kPathBytes so that an odd length cannot read past the key. For 40 bits this gives
    // 5, and the next step cuts "/srv/" to "/srv".
    std::size_t len = std::min<std::size_t>(bits / 8, kPathBytes);
    if (len > 1) --len;  // the trailing "/" of the key, except for "/" itself
    state.Paths.emplace_back(reinterpret_cast<const char*>(key.data() + 4), len);
  }
  // The map returns its keys in no useful order; sorting keeps the output the same from run to
  // run.
  std::sort(state.Paths.begin(), state.Paths.end());
  auto roots = bpf::LoadedMapKeys("protected_roots", sizeof(rootKey));
  if (!roots) return std::unexpected(roots.error());
  auto held = [](const auto& keys, const rootKey& k) {
    // If the map is not loaded nothing counts as held, so every path that resolves is then
    // reported as unresolved by the companion.
    if (!keys) return false;
    std::vector<std::uint8_t> bytes(sizeof k);
    std::memcpy(bytes.data(), &k, sizeof k);
    return std::find(keys->begin(), keys->end(), bytes) != keys->end();
  };
  // Resolved again here, with every privilege: a root that exists and whose
  // identity the companion did not store is protected by its text only.
  identitySet ids = protectedIdentities(state.Paths);
  for (const unresolvedRoot& u : ids.Unresolved) state.Unresolved.push_back(u.Path + ": " + u.Error);
  mountDevices devices;
  for (const std::string& p : state.Paths) {
    char* real = ::realpath(p.c_str(), nullptr);
    if (!real) continue;
    const std::string resolved(real);
    std::free(real);
    struct stat st {};
    auto dev = devices.Of(resolved);
    // A path that cannot be resolved or examined is passed over here; protectedIdentities above
    // has already listed the ones that failed for a reason other than being missing.
    if (::stat(resolved.c_str(), &st) != 0 || !dev) continue;
    if (!held(*roots, rootKey{*dev, 0, st.st_ino})) state.Unresolved.push_back(p + ": " + i18n::T("safety.not_resolved_by_companion"));
  }
  auto linked = bpf::LoadedMapKeys("linked_files", sizeof(rootKey));
  if (!linked) return std::unexpected(linked.error());
  // Scans the trees afresh and keeps only files whose identity is in the map. A file that gained a
  // second name after the last policy was applied is therefore left out.
  for (const linkedFile& f : linkedFiles(state.Paths, kMaxLinkedFiles)) {
    if (held(*linked, f.Key)) state.Linked.push_back(f.Path);
  }
  return state;
}

// The count line is always there, even for 0 paths; the unresolved and linked lines follow only
// when there are some, and each line ends with a newline.
std::string FormatEnforcedState(const EnforcedState& state) {
  std::string out = i18n::T("safety.enforced_paths", {{"Count", std::to_string(state.Paths.size())}}) + "\n";
  for (const std::string& u : state.Unresolved) out += i18n::T("safety.root_unresolved", {{"Path", u}}) + "\n";
  for (const std::string& l : state.Linked) out += i18n::T("safety.linked_file", {{"Path", l}}) + "\n";
  return out;
}

std::unique_ptr<Enforcer> newEnforcer(const log::Logger& logger) {
  return newEnforcer(logger, EmbeddedObject(), ProvenancePaths::System());
}

}  // namespace ostrel::guard
