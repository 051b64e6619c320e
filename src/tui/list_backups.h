// The backup list: gathered once through the dashboard (or from the bucket
// when the dashboard is out of reach), then browsed; in pick mode it hands
// the chosen backup to the restore.
//
// The model is a plain value; fetching runs on a framework thread with its
// own copies and bounds every wait (see program.h). The shared
// configuration is never changed once the screen starts.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "config/config.h"
#include "platform/base/error.h"
#include "platform/log/log.h"
#include "tui/program.h"

namespace ostrel::tui::internal {

struct listBackupsResult {
  std::vector<catalog::Entry> entries;
  std::optional<Error> err;
  bool viaStorage = false;
};

struct listBackupsGatheredMsg {
  listBackupsResult result;
};

// Which backups the list shows; "t" goes to the next one, round.
enum class backupTypeFilter {
  all,
  databases,
  folders,
};

struct listBackupsModel {
  std::shared_ptr<const config::AgentConfig> cfg;
  catalog::Filter filter;
  bool loading = true;
  listBackupsResult result;
  int cursor = 0;
  backupTypeFilter typeFilter = backupTypeFilter::all;
  bool pickMode = false;
  std::optional<catalog::Entry> picked;
  log::Logger logger;  // drops everything unless set

  Cmd Init() const;
  std::pair<listBackupsModel, Cmd> Update(const Msg& msg) const;
  Screen View() const;

  // The entries shown under the current type filter, in received order.
  std::vector<const catalog::Entry*> visible() const;
};

// "success" in the success style, "failed" in the error style, anything else
// muted; the text unchanged.
Span statusLabel(std::string_view status);
// The catalog text of a type filter value.
std::string filterLabel(backupTypeFilter typeFilter);

// The list gathered through the dashboard, or from the bucket when the
// dashboard is out of reach and the storage section is complete. `stop`
// (the screen is left) ends every wait early.
listBackupsGatheredMsg fetchBackups(const config::AgentConfig& cfg, const catalog::Filter& filter,
                                    const log::Logger& logger, std::stop_token stop = {});
// The list rebuilt from the bucket.
listBackupsGatheredMsg listFromStorageMsg(const config::AgentConfig& cfg, const std::string& database, int days,
                                          const log::Logger& logger, std::stop_token stop = {});

}  // namespace ostrel::tui::internal
