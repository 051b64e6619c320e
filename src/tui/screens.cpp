// The list, restore and service screens run on the terminal.
#include <limits>

#include "config/command_logger.h"
#include "tui/install.h"
#include "tui/list_backups.h"
#include "tui/restore.h"
#include "tui/tui.h"
#include "tui/uninstall.h"
#include "wsclient/client.h"

namespace ostrel::tui {

namespace {

using ScreenLogger = config::CommandLogger;

Result<internal::listBackupsModel> RunList(const config::AgentConfig& cfg, catalog::Filter filter, bool pick) {
  ScreenLogger log(cfg);
  internal::listBackupsModel m;
  m.cfg = std::make_shared<const config::AgentConfig>(cfg);
  m.filter = std::move(filter);
  m.pickMode = pick;
  m.logger = log.logger();
  return Run(std::move(m));
}

}  // namespace

Result<void> RunListBackups(const config::AgentConfig& cfg, const std::string& database, std::int64_t days) {
  // More days than an int holds is no limit in practice.
  const int since = days > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(days);
  auto ran = RunList(cfg, catalog::Filter{database, since}, false);
  if (!ran) return Fail(ran.error());
  return {};
}

Result<std::optional<catalog::Entry>> pickBackupToRestore(const config::AgentConfig& cfg) {
  auto ran = RunList(cfg, catalog::Filter{}, true);
  if (!ran) return Fail(ran.error());
  if (ran->result.err) return Fail(*ran->result.err);
  return ran->picked;
}

Result<void> RunRestore(const config::AgentConfig& cfg, std::int64_t backupID, const std::string& target) {
  ScreenLogger log(cfg);
  auto ran = Run(internal::newRestoreModel(std::make_shared<const config::AgentConfig>(cfg), backupID, target,
                                           log.logger()));
  if (!ran) return Fail(ran.error());
  // The dashboard connection stays open through the confirmations; a quit
  // before the restore leaves it to close here. A restore still running
  // (quit while it runs) is stopped and waited for as the model goes.
  if (ran->client) ran->client->Close();
  return {};
}

Result<void> RunInstall(const std::string& config_path) {
  auto ran = Run(internal::newInstallModel(config_path));
  if (!ran) return Fail(ran.error());
  return {};
}

Result<void> RunUninstall(bool purge) {
  auto ran = Run(internal::newUninstallModel(purge));
  if (!ran) return Fail(ran.error());
  return {};
}

}  // namespace ostrel::tui
