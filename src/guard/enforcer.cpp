#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "guard/internal.h"
#include "i18n/i18n.h"
#include "platform/bpf/bpf.h"

namespace ostrel::guard {

namespace {

constexpr const char* kPrograms[] = {"sg_path_unlink", "sg_path_rmdir",     "sg_path_rename",
                                     "sg_path_link",   "sg_path_truncate", "sg_file_open"};
constexpr int kPollMillis = 200;
// The seal programs, attached after the ones above that share their hooks.
// file_truncate exists from 6.2 on; before, path_truncate sees ftruncate too.
struct SealProgram {
  const char* name;
  bool optional;
};
constexpr SealProgram kSealPrograms[] = {
    {"sg_seal_unlink", false},     {"sg_seal_rmdir", false},         {"sg_seal_rename", false},
    {"sg_seal_link", false},       {"sg_seal_truncate", false},      {"sg_seal_file_truncate", true},
    {"sg_seal_open", false},       {"sg_seal_permission", false},    {"sg_seal_mmap", false},
    {"sg_seal_file_free", false},
};

std::uint32_t LE32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Makes the identity map `roots` hold `wanted`: entries the new set drops are
// deleted first (when the map can be walked), the others written, so that
// those kept are never absent on the way. Stops at the first entry that
// cannot be written.
Result<void> SyncRoots(const bpf::Map& roots, const std::vector<std::pair<rootKey, std::uint8_t>>& wanted) {
  auto bytes_of = [](const rootKey& k) {
    std::array<std::uint8_t, sizeof(rootKey)> b{};
    std::memcpy(b.data(), &k, sizeof k);
    return b;
  };
  if (auto keys = roots.Keys(sizeof(rootKey)); keys) {
    for (const auto& k : *keys) {
      const bool keep = std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) {
        auto b = bytes_of(w.first);
        return std::equal(k.begin(), k.end(), b.begin(), b.end());
      });
      if (!keep) (void)roots.Delete(k);
    }
  }
  for (const auto& [key, value] : wanted) {
    if (auto put = roots.Update(bytes_of(key), std::span(&value, 1)); !put) return Fail(put.error());
  }
  return {};
}

class kernelEnforcer final : public Enforcer {
 public:
  kernelEnforcer(log::Logger logger, std::unique_ptr<bpf::Object> coll, std::vector<bpf::Link> links)
      : logger_(std::move(logger)), coll_(std::move(coll)), links_(std::move(links)) {}
  ~kernelEnforcer() override { (void)Close(); }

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
      if (std::find(wanted.begin(), wanted.end(), bytes) != wanted.end()) continue;
      wanted.push_back(bytes);
      wanted_paths.push_back(p);
    }
    // Remove only what the new policy drops: a path kept from the previous
    // policy stays protected throughout the change. Entries already present
    // are not rewritten (a full trie refuses even a rewrite).
    std::vector<std::vector<std::uint8_t>> present;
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
    applyIdentities(wanted_paths);
    if (bpf::Map config = coll_->FindMap("sg_config"); config) {
      const std::uint8_t zero[4] = {0, 0, 0, 0};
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
    bpf::Map roots = coll_->FindMap("sealed_roots");
    bpf::Map state = coll_->FindMap("seal_state");
    if (!roots || !state) return;
    for (const std::string& path : sealed) {
      if (protectedIdentities({path}).empty()) logger_.Warn(i18n::T("guard.log_seal_unresolved"), {{"path", path}});
    }
    const auto wanted = protectedIdentities(sealed);
    if (auto synced = SyncRoots(roots, wanted); !synced) {
      logger_.Warn(i18n::T("guard.log_seal_put_failed"), {{"error", synced.error()}});
    }
    const auto count = static_cast<std::uint32_t>(
        std::count_if(wanted.begin(), wanted.end(), [](const auto& w) { return w.second == kRootValue; }));
    const std::uint8_t zero[4] = {0, 0, 0, 0};
    const std::uint8_t value[4] = {static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8),
                                   static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 24)};
    (void)state.Update(zero, value);
    if (!sealed.empty()) logger_.Info(i18n::T("guard.log_seals_applied"), {{"sealed", std::int64_t{count}}});
  }

  // The roots by identity, changed like the paths: entries the new policy
  // keeps are never removed on the way.
  void applyIdentities(const std::vector<std::string>& paths) {
    bpf::Map roots = coll_->FindMap("protected_roots");
    if (!roots) return;
    if (auto synced = SyncRoots(roots, protectedIdentities(paths)); !synced) {
      logger_.Warn(i18n::T("guard.log_root_put_failed"), {{"error", synced.error()}});
    }
  }

  Result<void> Close() override {
    std::lock_guard lock(close_mu_);
    reader_.reset();
    links_.clear();
    coll_.reset();
    return {};
  }

  void Events(std::stop_token stop, const std::function<void(const Event&)>& callback) override {
    {
      std::lock_guard lock(close_mu_);
      if (!coll_) return;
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

  guard::Status Status() const override { return {true, "ebpf_lsm", "", ""}; }

  // Checked at load: the ring map must be readable before the companion serves.
  Result<void> CheckReader() {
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
};

}  // namespace

std::array<std::uint8_t, 4 + kPathBytes> lpmKey::Bytes() const {
  std::array<std::uint8_t, 4 + kPathBytes> out{};
  out[0] = Prefixlen & 0xff;
  out[1] = (Prefixlen >> 8) & 0xff;
  out[2] = (Prefixlen >> 16) & 0xff;
  out[3] = (Prefixlen >> 24) & 0xff;
  std::memcpy(out.data() + 4, Data.data(), Data.size());
  return out;
}

bool newLPMKey(std::string_view path, lpmKey& key) {
  if (path.empty() || path.front() != '/') return false;
  std::string p(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  p += '/';
  if (p.size() > kMaxKeyPath) return false;
  key = lpmKey{};
  key.Prefixlen = static_cast<std::uint32_t>(p.size() * 8);
  std::memcpy(key.Data.data(), p.data(), p.size());
  return true;
}

std::string cstr(std::span<const char> bytes) {
  const auto* end = static_cast<const char*>(std::memchr(bytes.data(), 0, bytes.size()));
  return std::string(bytes.data(), end ? static_cast<std::size_t>(end - bytes.data()) : bytes.size());
}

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
  e.Decision = Decision == 2 ? "deny" : "observed";
  return e;
}

std::vector<std::pair<rootKey, std::uint8_t>> protectedIdentities(const std::vector<std::string>& paths) {
  std::vector<std::pair<rootKey, std::uint8_t>> out;
  auto add = [&out](const std::string& path, std::uint8_t value) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    rootKey key;
    key.Dev = (static_cast<std::uint32_t>(major(st.st_dev)) << 20) | static_cast<std::uint32_t>(minor(st.st_dev));
    key.Ino = st.st_ino;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == key; });
    if (it == out.end()) out.emplace_back(key, value);
    else if (value == kRootValue) it->second = kRootValue;
  };
  for (const std::string& p : paths) {
    if (p.empty() || p.front() != '/') continue;
    char* real = ::realpath(p.c_str(), nullptr);
    if (!real) continue;
    const std::string root(real);
    std::free(real);
    add(root, kRootValue);
    for (std::filesystem::path up = std::filesystem::path(root).parent_path(); ; up = up.parent_path()) {
      add(up.string(), kAncestorValue);
      if (up == up.root_path()) break;
    }
  }
  return out;
}

Result<void> noopEnforcer::Apply(const SetPolicy& policy) {
  logger_.Warn(i18n::T("guard.log_no_enforcement"), {{"paths", policy.PathCount()}, {"mode", policy.Mode}});
  return {};
}

void noopEnforcer::Events(std::stop_token stop, const std::function<void(const Event&)>&) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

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
  std::vector<bpf::Link> links;
  for (const char* name : kPrograms) {
    if (!(*coll)->HasProgram(name)) return Fail(fmt::format("eBPF program \"{}\" missing", name));
    auto link = (*coll)->AttachLSM(name);
    if (!link) return Fail(link.error());  // links so far and the object are freed on return
    links.push_back(std::move(*link));
  }
  for (const SealProgram& p : kSealPrograms) {
    if (p.optional && !(*coll)->Loaded(p.name)) continue;
    if (!(*coll)->HasProgram(p.name)) return Fail(fmt::format("eBPF program \"{}\" missing", p.name));
    auto link = (*coll)->AttachLSM(p.name);
    if (!link) return Fail(link.error());
    links.push_back(std::move(*link));
  }
  auto enforcer = std::make_unique<kernelEnforcer>(logger, std::move(*coll), std::move(links));
  if (auto r = enforcer->CheckReader(); !r) return Fail(r.error());
  logger.Info(i18n::T("guard.log_enforcer_ebpf"));
  return std::unique_ptr<Enforcer>(std::move(enforcer));
}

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

Result<void> ProbeKernelProgram() {
  if (EmbeddedObject().empty()) return Fail("eBPF object not built (fail-open)", kErrNotBuilt);
  (void)bpf::RemoveMemlockLimit();
  auto coll = bpf::Object::Load(EmbeddedObject(), "safetyguard", true);
  if (!coll) return Fail(coll.error());
  return {};
}

std::unique_ptr<Enforcer> newEnforcer(const log::Logger& logger) {
  return newEnforcer(logger, EmbeddedObject(), ProvenancePaths::System());
}

}  // namespace ostrel::guard
