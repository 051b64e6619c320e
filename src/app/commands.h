// The bodies of the subcommands. Each returns an error value, which the
// command tree prints and turns into exit status 1.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.h"

namespace ostrel::app::commands {

Result<void> Menu(const std::string& config_path);
Result<void> Init(const std::string& dir, const std::string& config_path);
Result<void> RunAgent(const std::string& config_path);
Result<void> Status(const std::string& config_path);
Result<void> ListBackups(const std::string& config_path, const std::string& database, const std::string& last);
Result<void> Sync(const std::string& config_path);
Result<void> Restore(const std::string& config_path, std::int64_t backup_id, const std::string& target);
Result<void> Install(const std::string& config_path);
Result<void> Bootstrap(const std::string& config_path);
// The root update step, run by the update unit (hidden command).
Result<void> ApplyUpdate();
// Shows the dashboard key this agent enrolled with (its fingerprint, the
// dashboard, the agent's ids) and, once the operator confirms it (or it
// matches `fingerprint`), makes it root's trusted copy. Needs root.
Result<void> TrustKey(const std::string& config_path, const std::string& fingerprint);
Result<void> Uninstall(bool purge);
// The host's compatibility report, what the running companion enforces
// (as root, from the kernel), then the sealed folders of the
// configuration at `config_path` (or why they cannot be read).
Result<void> SafetyStatus(const std::string& config_path);
Result<void> Guard(const std::string& config_path);

}  // namespace ostrel::app::commands
