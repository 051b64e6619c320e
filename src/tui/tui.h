// The terminal screens run by the commands and the menu. Each returns the
// framework's own error; what goes wrong inside a screen is shown on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "catalog/catalog.h"
#include "config/config.h"
#include "platform/base/error.h"

namespace ostrel::tui {

// The backup list, filtered by database (empty: all) and age in days (0: any).
Result<void> RunListBackups(const config::AgentConfig& cfg, const std::string& database, int days);

// The backup list in pick mode: the chosen backup, nullopt when the user
// left without choosing, or the list's own error.
Result<std::optional<catalog::Entry>> pickBackupToRestore(const config::AgentConfig& cfg);

// The restore screen for one backup; `target` is the output's base name
// (empty: a time-stamped default).
Result<void> RunRestore(const config::AgentConfig& cfg, std::int64_t backupID, const std::string& target);

// The install and uninstall screens.
Result<void> RunInstall(const std::string& config_path);
Result<void> RunUninstall(bool purge);

}  // namespace ostrel::tui
