// Bootstrap's steps and the seams its tests use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "config/config.h"
#include "identity/identity.h"
#include "platform/base/error.h"
#include "platform/log/log.h"
#include "service/install.h"

namespace ostrel::bootstrap::internal {

inline constexpr std::chrono::milliseconds kEnrollDeadline = std::chrono::seconds(30);

// service::Install's shape.
using Installer = std::function<Result<void>(const std::string& config_path, bool guard_available,
                                             service::InstallResult& result)>;
// service::TrustDashboardKey's shape.
using KeyTruster = std::function<Result<void>(std::span<const std::uint8_t> key)>;

struct Options {
  Installer install;  // default: service::Install on this host
  // Keeps the key a new enrollment returned as root's trusted copy; only
  // called when running as root. Default: service::TrustDashboardKey.
  KeyTruster trust_key;
  std::chrono::milliseconds enroll_deadline = kEnrollDeadline;
  // Who the service runs as: what this run made for the agent is handed to
  // this user once installed (only when running as root).
  std::string service_user = std::string(service::kServiceUser);
  std::ostream* out = nullptr;  // default: standard output
};

Result<void> Run(const std::string& config_path, const Options& options);

// The agent's keys, made where missing (identity::EnsureKeys).
Result<identity::Identity> ensureIdentity(const std::string& dir);

// Enrolls unless the dashboard's key already loads (a damaged key file
// counts as not enrolled). May record the agent number in `cfg`. The key an
// enrollment returned goes to `enrolled_key` when given (left empty when
// the agent was enrolled already).
Result<void> ensureEnrolled(config::AgentConfig& cfg, const identity::Identity& id, const log::Logger& logger,
                            std::chrono::milliseconds deadline = kEnrollDeadline,
                            std::vector<std::uint8_t>* enrolled_key = nullptr);

// What a run may create outside the key files: the identity directory, the
// log file and their directories. Noted before anything is written, so
// that only what this run made is handed to the service user.
struct Footprint {
  std::vector<std::string> absent;  // paths that did not exist, innermost last
};
Footprint NoteAbsent(const config::AgentConfig& cfg);

// Gives the service user what bootstrap made for the agent: the paths of
// `before` that exist now, and the key store's files that root owns (also
// those an earlier, failed run left). Links are changed themselves, never
// followed; a file with a second name, and anything else, keeps its owner.
Result<void> HandOver(const config::AgentConfig& cfg, const Footprint& before, const std::string& user);

}  // namespace ostrel::bootstrap::internal
