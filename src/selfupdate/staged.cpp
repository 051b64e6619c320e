#include "selfupdate/staged.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "i18n/i18n.h"
#include "platform/base/base64.h"
#include "platform/base/fs.h"
#include "platform/base/scope.h"
#include "platform/base/stages.h"
#include "platform/base/strings.h"
#include "selfupdate/selfupdate.h"
#include "signing/signing.h"

namespace ostrel::selfupdate {
namespace {

constexpr std::size_t kMaxStampBytes = 64;
constexpr std::size_t kMaxResultBytes = 64u << 10;

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens a directory one component at a time from the root, never following a
// link on the way: a link anywhere in the path is refused, not followed.
Result<fs::UniqueFd> OpenDirNoLinks(const std::string& path) {
  if (path.empty() || path.front() != '/') return Fail(path + ": not an absolute path");
  fs::UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return FailErrno(errno, "open /");
  std::size_t at = 1;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return Fail(path + ": \"..\" in the path");
    fs::UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return FailErrno(errno, "open " + path);
    dir = std::move(next);
  }
  return dir;
}

// A plain file of its own (no link, no second name, no device or pipe) in
// `dir`, opened for reading, no larger than `limit`.
Result<fs::UniqueFd> OpenPlain(int dir, const std::string& name, const std::string& shown, std::uint64_t limit) {
  fs::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return Fail(i18n::T("selfupdate.err_staged_not_file", {{"Path", shown}}));
    return FailErrno(errno, "open " + shown);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return FailErrno(errno, "stat " + shown);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return Fail(i18n::T("selfupdate.err_staged_not_file", {{"Path", shown}}));
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return Fail(i18n::T("selfupdate.err_staged_too_large", {{"Path", shown}, {"Limit", limit}}));
  }
  return fd;
}

// Reads at most `limit` bytes; more is an error (the file grew meanwhile).
Result<std::string> ReadBounded(int fd, const std::string& shown, std::size_t limit) {
  std::string data(limit + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    auto n = fs::ReadSome(fd, MutableBytes(reinterpret_cast<std::uint8_t*>(data.data()) + got, data.size() - got),
                          shown);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  if (got > limit) return Fail(i18n::T("selfupdate.err_staged_too_large", {{"Path", shown}, {"Limit", limit}}));
  data.resize(got);
  return data;
}

// Takes a name out of the staging directory, whatever it is: removed, or
// (a directory with something in it) renamed aside, so that the request's
// name never outlives the step that handled it.
void RemoveName(int dir, const char* name) {
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR && errno != EPERM) return;
  if (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return;
  static std::atomic<unsigned> counter{0};
  const std::string aside = fmt::format(".refused-{}.{}-{}", name, ::getpid(), counter++);
  (void)::renameat(dir, name, dir, aside.c_str());
}

// Writes dir/name atomically through a new file of this process (never an
// existing file or link), with its mode and owner set before the rename.
Result<void> WriteOwned(const std::string& path, std::string_view data, mode_t mode, uid_t uid, gid_t gid) {
  auto dir = OpenDirNoLinks(fs::DirName(path));
  if (!dir) return Fail(dir.error());
  static std::atomic<unsigned> counter{0};
  const std::string name = BaseName(path);
  const std::string tmp = fmt::format(".{}.{}-{}.tmp", name, ::getpid(), counter++);
  fs::UniqueFd out(::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return FailErrno(errno, "create " + fs::JoinPath(fs::DirName(path), tmp));
  ScopeExit remove([&] { ::unlinkat(dir->get(), tmp.c_str(), 0); });
  if (auto w = fs::WriteAll(out.get(), data, path); !w) return w;
  if (::fchmod(out.get(), mode) != 0) return FailErrno(errno, "chmod " + path);
  if (::fchown(out.get(), uid, gid) != 0) return FailErrno(errno, "chown " + path);
  if (::fsync(out.get()) != 0) return FailErrno(errno, "sync " + path);
  if (auto c = out.Close(); !c) return c;
  if (::renameat(dir->get(), tmp.c_str(), dir->get(), name.c_str()) != 0) return FailErrno(errno, "rename " + path);
  remove.Dismiss();
  (void)::fsync(dir->get());
  return {};
}

// The applied stamp: 0 when there is none yet.
Result<std::int64_t> ReadApplied(const std::string& path) {
  auto text = fs::ReadFile(path, kMaxStampBytes);
  if (!text) {
    if (text.error().sys_errno() == ENOENT) return std::int64_t{0};
    return Fail(text.error());
  }
  const std::string_view t = Trim(*text);
  std::int64_t value = 0;
  if (t.empty() || t.size() > 19 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(path + ": not a timestamp");
  }
  for (char c : t) value = value * 10 + (c - '0');
  return value;
}

const char* VerdictName(Verdict v) {
  switch (v) {
    case Verdict::kApplied: return "applied";
    case Verdict::kRefused: return "refused";
    case Verdict::kNoKey: return "no_key";
    case Verdict::kOlder: return "older";
    case Verdict::kFailed: break;
  }
  return "failed";
}

Verdict VerdictOf(const std::string& name) {
  for (Verdict v : {Verdict::kApplied, Verdict::kRefused, Verdict::kNoKey, Verdict::kOlder}) {
    if (name == VerdictName(v)) return v;
  }
  return Verdict::kFailed;
}

std::string Text(const nlohmann::json& j, const char* key);

// The refused list: [{"command_id", "timestamp"}, ...], oldest first. A
// missing or damaged list is an empty one (it only saves work).
nlohmann::json ReadRefused(const std::string& path) {
  auto text = fs::ReadFile(path, kMaxResultBytes);
  if (!text) return nlohmann::json::array();
  auto j = nlohmann::json::parse(*text, nullptr, false);
  return j.is_array() ? j : nlohmann::json::array();
}

bool WasRefused(const nlohmann::json& list, const provenance::Record& order) {
  return std::any_of(list.begin(), list.end(), [&](const nlohmann::json& e) {
    return e.is_object() && Text(e, "command_id") == order.CommandID && e.contains("timestamp") &&
           e["timestamp"].is_number_integer() && e["timestamp"].get<std::int64_t>() == order.Timestamp;
  });
}

Result<void> RememberRefused(const StagedPaths& paths, const provenance::Record& order) {
  nlohmann::json list = ReadRefused(paths.refused);
  if (WasRefused(list, order)) return {};
  list.push_back({{"command_id", order.CommandID}, {"timestamp", order.Timestamp}});
  while (list.size() > kRememberedRefusals) list.erase(list.begin());
  return WriteOwned(paths.refused, list.dump() + "\n", 0644, paths.owner, paths.owner_group);
}

// The staging directory, opened without following a link anywhere. When its
// own name is no directory (a link, a file, a pipe), that name is removed:
// it is the service user's to fix, and a request shown through it must not
// start the root step again and again.
Result<fs::UniqueFd> OpenStaging(const std::string& staging_dir) {
  auto parent = OpenDirNoLinks(fs::DirName(staging_dir));
  if (!parent) return Fail(parent.error());
  const std::string name = BaseName(staging_dir);
  fs::UniqueFd dir(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir) return dir;
  const int err = errno;
  if (err == ELOOP || err == ENOTDIR) {
    ::unlinkat(parent->get(), name.c_str(), 0);
    return Fail(i18n::T("selfupdate.err_staged_not_dir", {{"Path", staging_dir}}));
  }
  return FailErrno(err, "open " + staging_dir);
}

std::string OutcomeText(const Outcome& o) {
  nlohmann::ordered_json j;
  j["command_id"] = o.command_id;
  j["timestamp"] = o.timestamp;
  j["version"] = o.version;
  j["verdict"] = VerdictName(o.verdict);
  j["error"] = o.error;
  j["record_error"] = o.record_error;
  return j.dump(2) + "\n";
}

std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The request as a signed order; an error when it is not one at all.
Result<provenance::Record> ParseRequest(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(i18n::T("selfupdate.err_staged_invalid"));
  provenance::Record r;
  r.Event = Text(j, "event");
  r.CommandID = Text(j, "command_id");
  r.Nonce = Text(j, "nonce");
  r.Signature = Text(j, "signature");
  auto ts = j.find("timestamp");
  auto payload = j.find("payload");
  if (r.CommandID.empty() || ts == j.end() || payload == j.end() || !payload->is_object()) {
    return Fail(i18n::T("selfupdate.err_staged_invalid"));
  }
  auto t = signing::TruncatedInteger(*ts);
  if (!t) return Fail(i18n::T("selfupdate.err_staged_invalid"));
  r.Timestamp = *t;
  r.Payload = *payload;
  return r;
}

// Copies the staged file into a new root-owned file beside the installed
// one (same file system, so the final rename is atomic); returns its name.
Result<std::string> CopyIn(int staging, const StagedPaths& paths) {
  const std::string shown = fs::JoinPath(paths.staging_dir, kStagedName);
  auto src = OpenPlain(staging, kStagedName, shown, kMaxDownloadBytes);
  if (!src) return Fail(src.error());
  std::string tmp = fs::JoinPath(fs::DirName(paths.installed), "." + BaseName(paths.installed) + ".update-XXXXXX");
  fs::UniqueFd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!out) return FailErrno(errno, "create a file beside " + paths.installed);
  ScopeExit remove([&] { ::unlink(tmp.c_str()); });
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    auto n = fs::ReadSome(src->get(), MutableBytes(buf.data(), buf.size()), shown);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    total += *n;
    if (total > kMaxDownloadBytes) {
      return Fail(i18n::T("selfupdate.err_staged_too_large", {{"Path", shown}, {"Limit", kMaxDownloadBytes}}));
    }
    if (auto w = fs::WriteAll(out.get(), Bytes(buf.data(), *n), tmp); !w) return Fail(w.error());
  }
  if (::fchmod(out.get(), 0755) != 0) return FailErrno(errno, "chmod " + tmp);
  if (::fchown(out.get(), paths.owner, paths.owner_group) != 0) return FailErrno(errno, "chown " + tmp);
  if (::fsync(out.get()) != 0) return FailErrno(errno, "sync " + tmp);
  if (auto c = out.Close(); !c) return Fail(c.error());
  remove.Dismiss();
  return tmp;
}

// The previous executable kept as ".old" (a second name for it, so the
// installed path never goes missing), then the new one renamed over it.
Result<void> Install(const std::string& fresh, const std::string& installed) {
  const std::string backup = installed + ".old";
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) return FailErrno(errno, "remove " + backup);
  if (::link(installed.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    return FailErrno(errno, "keep " + installed + " as " + backup);
  }
  if (::rename(fresh.c_str(), installed.c_str()) != 0) return FailErrno(errno, "rename " + fresh);
  (void)fs::SyncDir(fs::DirName(installed));
  return {};
}

}  // namespace

Result<void> StageRequest(const StagedPaths& paths, const std::string& downloaded, const provenance::Record& order) {
  if (order.Signature.empty() || order.CommandID.empty()) return Fail(i18n::T("selfupdate.err_staged_invalid"));
  const std::string staged = fs::JoinPath(paths.staging_dir, kStagedName);
  if (::rename(downloaded.c_str(), staged.c_str()) != 0) return FailErrno(errno, "rename " + downloaded);
  return fs::WriteFileAtomic(fs::JoinPath(paths.staging_dir, kRequestName), provenance::RecordText(order), 0600);
}

Result<std::optional<Outcome>> ReadOutcome(const StagedPaths& paths, const std::string& command_id,
                                           std::int64_t timestamp) {
  auto text = fs::ReadFile(paths.result, kMaxResultBytes);
  if (!text) {
    if (text.error().sys_errno() == ENOENT) return std::optional<Outcome>{};
    return Fail(text.error());
  }
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::optional<Outcome>{};
  Outcome o;
  o.command_id = Text(j, "command_id");
  auto ts = j.find("timestamp");
  if (ts == j.end() || !ts->is_number_integer()) return std::optional<Outcome>{};
  o.timestamp = ts->get<std::int64_t>();
  if (o.command_id != command_id || o.timestamp != timestamp) return std::optional<Outcome>{};
  o.version = Text(j, "version");
  const std::string verdict = Text(j, "verdict");
  o.verdict = VerdictOf(verdict);
  o.error = Text(j, "error");
  o.record_error = Text(j, "record_error");
  return std::optional<Outcome>{std::move(o)};
}

Result<void> RaiseApplied(const StagedPaths& paths, std::int64_t timestamp) {
  auto applied = ReadApplied(paths.applied);
  if (applied && *applied >= timestamp) return {};
  return WriteOwned(paths.applied, fmt::format("{}\n", timestamp), 0644, paths.owner, paths.owner_group);
}

Result<Outcome> ApplyStaged(const StagedPaths& paths) {
  auto staging = OpenStaging(paths.staging_dir);
  if (!staging) return Fail(i18n::T("selfupdate.err_staged_request", {{"Error", staging.error()}}));
  // Both names leave the staging directory whatever happens next, so that a
  // request is handled once and the path unit does not start this again.
  auto clear_names = [&] {
    RemoveName(staging->get(), kRequestName);
    RemoveName(staging->get(), kStagedName);
  };
  ScopeExit clear(clear_names);
  const std::string request_path = fs::JoinPath(paths.staging_dir, kRequestName);
  auto request_fd = OpenPlain(staging->get(), kRequestName, request_path, kMaxRequestBytes);
  if (!request_fd) return Fail(i18n::T("selfupdate.err_staged_request", {{"Error", request_fd.error()}}));
  auto text = ReadBounded(request_fd->get(), request_path, kMaxRequestBytes);
  if (!text) return Fail(i18n::T("selfupdate.err_staged_request", {{"Error", text.error()}}));
  auto order = ParseRequest(*text);
  if (!order) return Fail(i18n::T("selfupdate.err_staged_request", {{"Error", order.error()}}));

  Outcome out;
  out.command_id = order->CommandID;
  out.timestamp = order->Timestamp;
  out.version = Text(order->Payload, "version");
  // The names are gone before the outcome is told: an agent that reads it
  // finds its staging directory empty.
  auto finish = [&](Verdict verdict, std::string error) -> Result<Outcome> {
    clear_names();
    out.verdict = verdict;
    out.error = std::move(error);
    if (auto w = WriteOwned(paths.result, OutcomeText(out), 0640, paths.owner, paths.group); !w) {
      return Fail(i18n::T("selfupdate.err_staged_result", {{"Error", w.error()}}));
    }
    return out;
  };

  // The order: signed by the dashboard whose key root holds.
  auto key = provenance::LoadPublicKey(paths.trusted_key);
  if (!key) return finish(Verdict::kNoKey, i18n::T("selfupdate.err_staged_no_key", {{"Error", key.error()}}));
  auto signature = DecodeBase64(order->Signature);
  if (order->Event != provenance::kUpdateEvent || !signature ||
      !signing::Verify(*key, order->Event, order->CommandID, order->Timestamp, order->Nonce, order->Payload,
                       *signature)) {
    return finish(Verdict::kRefused, i18n::T("selfupdate.err_staged_signature"));
  }
  const std::string sha256 = Text(order->Payload, "sha256");
  if (out.version.empty() || sha256.empty()) return finish(Verdict::kRefused, i18n::T("selfupdate.err_staged_invalid"));
  // Newer than the last update applied: no replay, no going back.
  auto applied = ReadApplied(paths.applied);
  if (!applied) return finish(Verdict::kFailed, i18n::T("selfupdate.err_staged_stamp", {{"Error", applied.error()}}));
  if (order->Timestamp <= *applied) {
    return finish(Verdict::kRefused, i18n::T("selfupdate.err_staged_replay",
                                             {{"Timestamp", order->Timestamp}, {"Applied", *applied}}));
  }

  // Never back to a release older than the one installed (one with known
  // faults, say); the order of unnumbered builds is unknown and not refused.
  if (auto order_of = CompareVersions(out.version, paths.installed_version); order_of && *order_of < 0) {
    return finish(Verdict::kOlder, i18n::T("selfupdate.err_staged_older", {{"Version", out.version},
                                                                           {"Installed", paths.installed_version}}));
  }
  // A request whose file was refused once is not copied again.
  if (WasRefused(ReadRefused(paths.refused), *order)) {
    return finish(Verdict::kRefused, i18n::T("selfupdate.err_staged_refused_before"));
  }
  // Root's own copy, and the digest of exactly what will be installed.
  auto refuse_file = [&](std::string error) {
    (void)RememberRefused(paths, *order);
    return finish(Verdict::kRefused, std::move(error));
  };
  auto copy = CopyIn(staging->get(), paths);
  if (!copy) return refuse_file(i18n::T("selfupdate.err_staged_copy", {{"Error", copy.error()}}));
  ScopeExit drop_copy([&] { ::unlink(copy->c_str()); });
  if (auto sum = VerifyChecksum(*copy, sha256); !sum) return refuse_file(sum.error().message());

  if (auto stamp = WriteOwned(paths.applied, fmt::format("{}\n", order->Timestamp), 0644, paths.owner,
                              paths.owner_group);
      !stamp) {
    return finish(Verdict::kFailed, i18n::T("selfupdate.err_staged_stamp", {{"Error", stamp.error()}}));
  }
  if (auto installed = Install(*copy, paths.installed); !installed) {
    return finish(Verdict::kFailed, i18n::T("selfupdate.err_apply", {{"Error", installed.error()}}));
  }
  drop_copy.Dismiss();
  // The pin vouches for the build now installed, whatever becomes of the
  // record in the service user's directory.
  std::string digest = sha256;
  std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) { return std::tolower(c); });
  if (auto pinned = WriteOwned(paths.pin, digest + "\n", 0640, paths.owner, paths.group); !pinned) {
    out.record_error = pinned.error().message();
  }
  if (auto kept = WriteOwned(paths.record, provenance::RecordText(*order), 0640, paths.owner, paths.group); !kept) {
    if (!out.record_error.empty()) out.record_error += "; ";
    out.record_error += kept.error().message();
  }
  return finish(Verdict::kApplied, "");
}

}  // namespace ostrel::selfupdate
