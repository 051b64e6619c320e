// The backup list: gathered once through the dashboard (or from the bucket
// when the dashboard is out of reach), then browsed; in pick mode it hands
// the chosen backup to the restore.
#include "tui/list_backups.h"

#include <fmt/core.h>

#include "i18n/i18n.h"
#include "identity/identity.h"
#include "s3store/s3store.h"
#include "tui/common.h"
#include "tui/format.h"
#include "tui/layout.h"
#include "wsclient/client.h"

namespace ostrel::tui::internal {

namespace {

using namespace std::chrono_literals;

// Runs the backup list screen, from fetching to choosing. Init starts fetchBackups in the
// background, and its result returns to Update as a listBackupsGatheredMsg, which ends the loading
// state; after that, keys move the cursor, change the type filter, pick or quit. Failures travel
// inside that message, so View draws them like any other state. Update and View both take their
// rows from visible(), so the cursor counts filtered rows, not positions in result.entries.
constexpr auto kListLimit = 15s;

listBackupsGatheredMsg Failed(Error err) {
  listBackupsGatheredMsg msg;
  msg.result.err = std::move(err);
  return msg;
}

backupTypeFilter NextFilter(backupTypeFilter f) {
  switch (f) {
    case backupTypeFilter::all: return backupTypeFilter::databases;
    case backupTypeFilter::databases: return backupTypeFilter::folders;
    case backupTypeFilter::folders: break;
  }
  return backupTypeFilter::all;
}

}  // namespace

// The style comes from an exact match on the raw status, while the text shown is cleaned, since it
// comes from outside.
Span statusLabel(std::string_view status) {
  Style style = Style::kMuted;
  if (status == "failed") style = Style::kError;
  if (status == "success") style = Style::kSuccess;
  return {CleanText(status), style};
}

std::string filterLabel(backupTypeFilter typeFilter) {
  switch (typeFilter) {
    case backupTypeFilter::databases: return i18n::T("list_backups.filter_databases");
    case backupTypeFilter::folders: return i18n::T("list_backups.filter_folders");
    case backupTypeFilter::all: break;
  }
  return i18n::T("list_backups.filter_all");
}

listBackupsGatheredMsg listFromStorageMsg(const config::AgentConfig& cfg, const std::string& database, int days,
                                          const log::Logger& logger, std::stop_token stop) {
  auto bucket = s3store::Client::New(cfg.Storage);
  if (!bucket) {
    logger.Warn(i18n::T("list_backups.log_failed"), {{"error", bucket.error()}});
    return Failed(Error(i18n::T("list_backups.connect_error", {{"Error", bucket.error()}})));
  }
  // This limit starts afresh: after a connection attempt that used up its own 15 seconds, the
  // bucket gets another 15.
  Deadline limit(stop, kListLimit);
  auto entries = catalog::ListFromStorage(limit.token(), *bucket, cfg.AgentID, database, days);
  if (!entries) {
    logger.Warn(i18n::T("list_backups.log_failed"), {{"error", entries.error()}});
    return Failed(entries.error());
  }
  // The count is logged before the entries are moved out below.
  logger.Info(i18n::T("list_backups.log_done"), {{"count", entries->size()}, {"via", "storage"}});
  listBackupsGatheredMsg msg;
  msg.result.entries = std::move(*entries);
  // Makes View add the note that the list came from storage.
  msg.result.viaStorage = true;
  return msg;
}

// Loads the identity, connects, then lists. Only a failed connection leads to the bucket; a
// missing identity, or a listing that fails on an open connection, is returned as an error.
listBackupsGatheredMsg fetchBackups(const config::AgentConfig& config, const catalog::Filter& filter,
                                    const log::Logger& logger, std::stop_token stop) {
  logger.Info(i18n::T("list_backups.log_requested"),
              {{"database", filter.Database}, {"since_days", filter.SinceDays}});
  auto id = identity::Load(config.IdentityDir);
  if (!id) return Failed(Error(i18n::T("list_backups.identity_not_found", {{"Error", id.error()}})));

  config::AgentConfig cfg = config;  // the connection may record the agent id it is given
  // Declared outside the block so that the connection's deadline ends with the block, while the
  // client lives on. The initial failure is overwritten before it is read.
  Result<std::shared_ptr<wsclient::Client>> client = Fail("");
  {
    Deadline limit(stop, kListLimit);
    client = wsclient::Connect(limit.token(), cfg, *id, logger);
  }
  if (!client) {
    logger.Warn(i18n::T("list_backups.log_dashboard_unreachable"), {{"error", client.error()}});
    // Passes the local cfg, which holds any agent id recorded while connecting, and the screen's
    // own stop token rather than the one limited to the connection.
    if (cfg.Storage.Configured()) return listFromStorageMsg(cfg, filter.Database, filter.SinceDays, logger, stop);
    return Failed(Error(i18n::T("list_backups.connect_error", {{"Error", client.error()}})));
  }
  // The result is checked only after Close, so the connection is closed whether the listing worked
  // or not.
  auto entries = catalog::List(DashboardCalls(*client, stop), filter.Database, filter.SinceDays);
  (*client)->Close();
  if (!entries) {
    logger.Warn(i18n::T("list_backups.log_failed"), {{"error", entries.error()}});
    return Failed(entries.error());
  }
  logger.Info(i18n::T("list_backups.log_done"), {{"count", entries->size()}});
  listBackupsGatheredMsg msg;
  msg.result.entries = std::move(*entries);
  return msg;
}

Cmd listBackupsModel::Init() const {
  // Captures copies instead of `this`, because Update returns new models while the fetch is still
  // running. The shared pointer keeps the configuration alive until the fetch ends; it must not be
  // null.
  return Cmd::Background([cfg = cfg, filter = filter, logger = logger](std::stop_token stop) -> Msg {
    return fetchBackups(*cfg, filter, logger, stop);
  });
}

// The pointers lead into result.entries, so they hold only while this model exists and its entries
// stay unchanged.
std::vector<const catalog::Entry*> listBackupsModel::visible() const {
  std::vector<const catalog::Entry*> out;
  for (const auto& e : result.entries) {
    if (typeFilter == backupTypeFilter::databases && e.IsFolder) continue;
    if (typeFilter == backupTypeFilter::folders && !e.IsFolder) continue;
    out.push_back(&e);
  }
  return out;
}

std::pair<listBackupsModel, Cmd> listBackupsModel::Update(const Msg& msg) const {
  listBackupsModel m = *this;
  if (const auto* gathered = std::any_cast<listBackupsGatheredMsg>(&msg)) {
    m.loading = false;
    m.result = gathered->result;
    // In pick mode failed backups are removed before the first draw, so they cannot be chosen. If
    // nothing else was received, View reports that there are no backups.
    if (m.pickMode && !m.result.err) {
      std::erase_if(m.result.entries, [](const catalog::Entry& e) { return e.Status == "failed"; });
    }
    m.cursor = 0;
    return {std::move(m), Cmd::None()};
  }
  const auto* key = std::any_cast<KeyMsg>(&msg);
  if (!key) return {std::move(m), Cmd::None()};
  const std::string& k = key->key;
  if (k == "q" || k == "esc" || k == "ctrl+c") {
    // Leaving must not count as a choice, so the caller finds picked empty.
    m.picked.reset();
    return {std::move(m), Cmd::Quit()};
  }
  if (k == "t") {
    m.typeFilter = NextFilter(m.typeFilter);
    // The old position may not exist under the new filter: row 7 of ten backups means nothing
    // among three folders.
    m.cursor = 0;
  } else if (k == "up" || k == "k") {
    if (m.cursor > 0) --m.cursor;
  } else if (k == "down" || k == "j") {
    // Signed on purpose: with no rows, rows - 1 is -1 and the cursor stays at 0, where an unsigned
    // size would wrap to a huge number.
    const int rows = static_cast<int>(m.visible().size());
    if (m.cursor < rows - 1) ++m.cursor;
  } else if (k == "enter") {
    // Outside pick mode, while loading or after an error, enter does nothing.
    if (m.pickMode && !m.loading && !m.result.err) {
      const auto rows = m.visible();
      if (!rows.empty() && m.cursor >= 0 && m.cursor < static_cast<int>(rows.size())) {
        // Stores a copy of the entry, so the choice does not depend on pointers into a list that
        // is about to be moved.
        m.picked = *rows[static_cast<std::size_t>(m.cursor)];
        return {std::move(m), Cmd::Quit()};
      }
    }
  }
  return {std::move(m), Cmd::None()};
}

// The states are tested in order: loading, error, nothing received, nothing of this type. Each
// returns early, so the table below has at least one row.
Screen listBackupsModel::View() const {
  Page page;
  page.Line(i18n::T("list_backups.title"), Style::kTitle).Line();
  if (loading) {
    page.Line(i18n::T("list_backups.fetching"));
    return std::move(page).Done();
  }
  if (result.err) {
    // The whole message is cleaned after translation, because the error put into it may carry
    // outside text.
    page.Line(CleanText(i18n::T("common.error", {{"Error", *result.err}})), Style::kError)
        .Line()
        .Line(i18n::T("common.q_quit"));
    return std::move(page).Done();
  }
  if (result.entries.empty()) {
    page.Line(i18n::T("list_backups.no_backups"), Style::kMuted).Line().Line(i18n::T("common.q_quit"));
    return std::move(page).Done();
  }
  if (result.viaStorage) page.Line(i18n::T("list_backups.via_storage_note"), Style::kMuted);
  page.Line(i18n::T("list_backups.filter_line", {{"Filter", filterLabel(typeFilter)}}), Style::kMuted);
  const auto rows = visible();
  // Entries exist but the filter hides them all, so the hint offers the type key instead of only
  // quitting.
  if (rows.empty()) {
    page.Line(i18n::T("list_backups.no_backups_of_type"), Style::kMuted).Line().Line(i18n::T("list_backups.toggle_hint"));
    return std::move(page).Done();
  }
  // The header lines up with the rows, whose first two columns hold the cursor.
  page.Line(fmt::format("{}{} {} {} {} {}  {}", PadRight("", 2), PadRight(i18n::T("list_backups.col_id"), 5),
                        PadRight(i18n::T("list_backups.col_type"), 11),
                        PadRight(i18n::T("list_backups.col_database"), 16),
                        PadRight(i18n::T("list_backups.col_created"), 20),
                        PadLeft(i18n::T("list_backups.col_size"), 10), i18n::T("list_backups.col_status")),
            Style::kMuted);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const catalog::Entry& e = *rows[i];
    const bool selected = static_cast<int>(i) == cursor;
    // Cells and gaps take 5+1+11+1+16+1+20+1+10+2 = 68 columns, and the cursor mark 2 more, so the
    // status starts after column 70, as in the header. Change a width here and in the header
    // together.
    std::string row = fmt::format("{} {} {} {} {}  ", PadRight(std::to_string(e.BackupID), 5),
                                  PadRight(FitText(CleanText(e.TypeName()), 11), 11),
                                  PadRight(FitText(CleanText(e.Label()), 16), 16),
                                  PadRight(FormatCreated(e.CreatedAt, e.CreatedOffset), 20),
                                  PadLeft(humanBytes(e.SizeBytes), 10));
    if (selected) {
      Span status = statusLabel(e.Status);
      // The selected row is drawn in one style throughout, so the status gives up its own colour
      // here.
      page.Spans({{"> ", Style::kPlain}, {row + status.text, Style::kValue}});
    } else {
      page.Spans({{"  " + row, Style::kPlain}, statusLabel(e.Status)});
    }
  }
  // The range test must come before the lookup, and an entry without a checksum adds no line.
  if (cursor >= 0 && cursor < static_cast<int>(rows.size()) && !rows[static_cast<std::size_t>(cursor)]->Checksum.empty()) {
    page.Line().Line(
        i18n::T("list_backups.checksum_label", {{"Checksum", CleanText(rows[static_cast<std::size_t>(cursor)]->Checksum)}}),
        Style::kMuted);
  }
  page.Line().Line(i18n::T("list_backups.toggle_hint"));
  page.Line(i18n::T(pickMode ? "list_backups.navigate_select" : "list_backups.navigate_quit"));
  return std::move(page).Done();
}

}  // namespace ostrel::tui::internal
