// Installing the agent as systemd services: the system user, the directory
// layout with its owners and modes, the executable and configuration copied
// into place (both root's: root runs and reads them), the root-owned trust
// files of the companion, and the units (the agent, the companion, and the
// root update step with its path unit).
// Everything here needs root (CheckPreconditions says so first) and runs
// external programs (useradd, userdel, systemctl) through argument vectors,
// never a shell. Calls are not meant to run concurrently with each other.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "platform/base/error.h"
#include "service/state.h"
#include "platform/base/host_layout.h"

namespace ostrel::service {

inline constexpr std::string_view kServiceUser = "ostrel";
inline constexpr std::string_view kInstalledBinary = host::kInstalledBinary;
inline constexpr std::string_view kInstalledConfig = host::kConfigFile;
// The root half of the self-update: a oneshot service and the path unit that
// starts it when the agent leaves an update request.
inline constexpr std::string_view kUpdateUnit = "ostrel-agent-update";
inline constexpr std::string_view kUpdatePathUnit = "ostrel-agent-update.path";

struct InstallResult {
  bool UserCreated = false;      // the system user did not exist and was created
  bool UnitReinstalled = false;  // an agent unit was already installed and was replaced
  bool GuardInstalled = false;   // the companion unit was installed and started
  bool GuardSkipped = false;     // it was not
  // Root holds no dashboard key to check update orders with: no update will
  // be installed until an enrollment as root or `trust-key` puts it there.
  bool TrustKeyMissing = false;
};

struct UninstallResult {
  bool Purged = false;
};

// The host is Linux and the process runs as root; otherwise the catalog's
// unsupported-OS or administrator-required error.
Result<void> CheckPreconditions();

// Installs (or repairs and reinstalls) the agent and, when `guard_available`,
// the companion. `config_path` empty keeps an existing installed
// configuration. On failure `result` holds what was done so far.
Result<void> Install(const std::string& config_path, bool guard_available, InstallResult& result,
                     const Host& host = SystemHost());

// Writes the dashboard's public key (32 bytes, from an enrollment result,
// never from a file the service user could have written) to the companion's
// and the update step's root-owned trusted key file, creating the
// configuration directory if needed. Needs root.
Result<void> TrustDashboardKey(std::span<const std::uint8_t> key);

// Gives one path to uid:gid without following a link: true when changed,
// false when it is missing or a non-directory with more than one name (left
// as it is).
Result<bool> ChownOwnFile(const std::string& path, uid_t uid, gid_t gid);

// Removes the units, the installed executable and its pin; with `purge` also
// the configuration, data and log directories and the system user. Without
// a purge the dashboard key root holds stays, as the enrollment it comes
// from stays in the data directory: a later install takes updates again.
Result<void> Uninstall(bool purge, UninstallResult& result, const Host& host = SystemHost());

// Restarts the companion, then the agent, where they are installed. A
// successful restart of the agent's unit ends the calling agent process.
Result<void> Restart(const Host& host = SystemHost());

}  // namespace ostrel::service
