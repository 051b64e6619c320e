#include "bootstrap/bootstrap.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>

#include "bootstrap/internal.h"
#include "enroll/enroll.h"
#include "guard/capability.h"
#include "i18n/i18n.h"
#include "platform/base/fs.h"
#include "platform/base/scope.h"

namespace ostrel::bootstrap {

using i18n::T;

namespace internal {
namespace {

bool Present(const std::string& path) {
  struct stat st {};
  // Anything but "no such file" counts as present: never hand over a path
  // we could not look at.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// `path` and its missing parents, outermost first.
void AddAbsent(std::vector<std::string>& out, std::string path) {
  std::vector<std::string> chain;
  while (!path.empty() && path != "/" && path != "." && !Present(path)) {
    chain.push_back(path);
    path = fs::DirName(path);
  }
  out.insert(out.end(), chain.rbegin(), chain.rend());
}

Result<void> Chown(const std::string& path, uid_t uid, gid_t gid) {
  if (auto r = service::ChownOwnFile(path, uid, gid); !r) return Fail(r.error());
  return {};
}

}  // namespace

Result<identity::Identity> ensureIdentity(const std::string& dir) { return identity::EnsureKeys(dir); }

Result<void> ensureEnrolled(config::AgentConfig& cfg, const identity::Identity& id, const log::Logger& logger,
                            std::chrono::milliseconds deadline, std::vector<std::uint8_t>* enrolled_key) {
  if (identity::LoadServerPublicKey(cfg.IdentityDir)) return {};
  wsclient::ConnectOptions options;
  options.deadline = std::chrono::steady_clock::now() + deadline;
  auto key = enroll::Enroll({}, cfg, id, logger, options);
  if (!key) return Fail(key.error());
  if (enrolled_key) *enrolled_key = std::move(*key);
  return {};
}

Footprint NoteAbsent(const config::AgentConfig& cfg) {
  Footprint f;
  AddAbsent(f.absent, cfg.IdentityDir);
  AddAbsent(f.absent, cfg.EffectiveLogPath());
  return f;
}

Result<void> HandOver(const config::AgentConfig& cfg, const Footprint& before, const std::string& user) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc;
  while ((rc = ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0 || found == nullptr) {
    return Fail(T("service.err_user_lookup", {{"User", user}, {"Error", rc != 0 ? std::strerror(rc) : "unknown user"}}));
  }
  for (const std::string& path : before.absent) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (auto r = Chown(path, pw.pw_uid, pw.pw_gid); !r) return r;
  }
  for (const std::string& path : identity::StoreFilePaths(cfg.IdentityDir)) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != 0) continue;
    if (auto r = Chown(path, pw.pw_uid, pw.pw_gid); !r) return r;
  }
  return {};
}

Result<void> Run(const std::string& config_path, const Options& options) {
  auto cfg = config::Load(config_path);
  if (!cfg) return Fail(cfg.error());
  if (cfg->APIBaseURL.empty() || cfg->Token.empty()) return Fail(T("bootstrap.err_missing_config"));

  const Footprint before = NoteAbsent(*cfg);
  auto opened = cfg->OpenLogger();
  if (!opened) return Fail(opened.error());
  ScopeExit close_log([&] {
    if (opened->close) opened->close();
  });

  auto id = ensureIdentity(cfg->IdentityDir);
  if (!id) return Fail(id.error());
  std::vector<std::uint8_t> enrolled_key;
  if (auto r = ensureEnrolled(*cfg, *id, opened->logger, options.enroll_deadline, &enrolled_key); !r) return r;
  // Root's trusted copy of the dashboard's key comes from the enrollment
  // itself, before anything is handed to the service user, and never from
  // the key file in the identity directory, which becomes the service's.
  if (!enrolled_key.empty() && ::geteuid() == 0) {
    auto trusted = options.trust_key ? options.trust_key(enrolled_key) : service::TrustDashboardKey(enrolled_key);
    if (!trusted) return Fail(trusted.error());
  }

  const bool block_available = guard::Detect().BlockAvailable();
  service::InstallResult result;
  auto installed = options.install ? options.install(config_path, block_available, result)
                                   : service::Install(config_path, block_available, result);
  if (!installed) return Fail(installed.error());
  // The services run as their own user: what this run made as root for
  // them (keys, log file, directories outside the installer's layout)
  // must be theirs, or the agent could not open it.
  if (::geteuid() == 0) {
    if (auto r = HandOver(*cfg, before, options.service_user); !r) return r;
  }
  std::ostream& out = options.out ? *options.out : std::cout;
  out << T("bootstrap.installed") << "\n";
  // Enrolled earlier without root keeping the key (a reinstall, say):
  // updates stay refused until the operator establishes it.
  if (result.TrustKeyMissing) {
    out << T("install.trust_key_missing") << "\n"
        << T("common.trust_key_hint", {{"Command", std::string(service::kTrustKeyCommand)}}) << "\n";
  }
  out.flush();
  return {};
}

}  // namespace internal

Result<void> Run(const std::string& config_path) { return internal::Run(config_path, {}); }

}  // namespace ostrel::bootstrap
