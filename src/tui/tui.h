// The operator's terminal screens. Each Run* shows one screen (or, for the
// menu, a sequence of them) on the controlling terminal until the operator
// quits, and returns only the framework's own error (no terminal, a
// terminal failure) or a screen's hand-over error; what a screen shows as
// a failure is not an error of the function.
//
// Thread-safety: one screen at a time per process; call from one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <memory>
#include <stop_token>

#include "catalog/catalog.h"
#include "config/config.h"
#include "platform/base/error.h"
#include "platform/log/log.h"
#include "storage/storage.h"

namespace ostrel::tui {

// Identity, keys and enrollment. `cfg` none: no enrollment is offered.
Result<void> RunInit(const std::string& dir, const std::optional<config::AgentConfig>& cfg);

// The agent's local overview.
Result<void> RunStatus(const config::AgentConfig& cfg);

// Dashboard check and upload of the recent log lines.
Result<void> RunSync(const config::AgentConfig& cfg);

// The interactive menu; `config_path` is handed to the install screen.
Result<void> RunMenu(const config::AgentConfig& cfg, const std::string& config_path);

// The backup list (`database` empty: all; `days` 0: no age limit).
Result<void> RunListBackups(const config::AgentConfig& cfg, const std::string& database, std::int64_t days);

// The backup list in pick mode: the backup chosen, or none when the operator
// left without choosing.
Result<std::optional<catalog::Entry>> pickBackupToRestore(const config::AgentConfig& cfg);

// Restore of one backup into a plain dump file or folder (`target`: base
// name, empty for the suggested one).
Result<void> RunRestore(const config::AgentConfig& cfg, std::int64_t backup_id, const std::string& target);

// Installation and removal of the system service.
// The store a command without screens reads backups from, chosen as the
// restore screen chooses it: the dashboard when it answers within 10 s,
// else the customer's bucket when one is configured (the record of
// completed backups loaded for it). The dashboard connection, when there is
// one, lives as long as `keep`; `stop` ends the connection's waits.
struct CommandStore {
  std::unique_ptr<storage::Store> store;
  std::shared_ptr<void> keep;
  bool viaBucket = false;
};
Result<CommandStore> OpenStore(const config::AgentConfig& cfg, const log::Logger& logger, std::stop_token stop);

Result<void> RunInstall(const std::string& config_path);
Result<void> RunUninstall(bool purge);

}  // namespace ostrel::tui
