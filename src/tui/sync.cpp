// The sync screen: the dashboard answers, and receives the recent log lines.
#include "tui/sync.h"

#include "i18n/i18n.h"
#include "identity/identity.h"
#include "tui/common.h"
#include "tui/status.h"
#include "tui/tui.h"
#include "wsclient/client.h"

namespace ostrel::tui {

namespace internal {

namespace {
constexpr auto kSyncLimit = std::chrono::seconds(15);
// Counts lines read from the log, before DEBUG and damaged ones are dropped.
constexpr std::size_t kLogLines = 200;
}  // namespace

// Opens the log, loads the identity, connects, then sends; the first failure ends the run with its
// translated text in `err`. An unopened log does not stop it, as the messages then go to the
// discarding logger.
syncResult runSync(std::stop_token stop, const config::AgentConfig& cfg) {
  syncResult r;
  auto opened = cfg.OpenLogger();
  const log::Logger logger = opened ? opened->logger : discardLogger();
  struct CloseLog {
    // Held by reference and declared after `opened`, so it is destroyed first and closes the log
    // on every return below.
    Result<config::OpenedLogger>& opened;
    ~CloseLog() {
      if (opened && opened->close) opened->close();
    }
  } close_log{opened};
  logger.Info(i18n::T("sync.log_requested"));

  auto id = identity::Load(cfg.IdentityDir);
  if (!id) {
    r.err = Error(i18n::T("sync.identity_not_found", {{"Error", id.error()}}));
    return r;
  }
  Deadline deadline(stop, kSyncLimit);
  config::AgentConfig conf = cfg;
  auto client = wsclient::Connect(deadline.token(), conf, *id, logger);
  if (!client) {
    const Error err = client.error();
    logger.Warn(i18n::T("sync.log_dashboard_unreachable"), {{"error", err.message()}});
    r.err = Error(i18n::T("sync.dashboard_unreachable", {{"Error", err}}));
    return r;
  }
  auto c = *client;
  // Read after the request was logged, so that line can be among those sent.
  const auto entries = recentLogEntries(cfg.EffectiveLogPath(), kLogLines);
  // With nothing to send the push is skipped and the run still succeeds with a count of 0: the
  // connection alone showed that the dashboard answers.
  if (!entries.empty()) {
    // The token also counts the time spent connecting, so after 5 s of that only 10 s remain, not
    // the full kSyncLimit.
    auto sent = c->PushAndWait(deadline.token(), "logs", nlohmann::json{{"logs", entries}}, kSyncLimit);
    if (!sent) {
      const Error err = sent.error();
      logger.Warn(i18n::T("sync.log_send_failed"), {{"error", err.message()}});
      r.err = Error(i18n::T("sync.send_logs_error", {{"Error", err}}));
      c->Close();
      return r;
    }
  }
  r.logsSent = static_cast<std::int64_t>(entries.size());
  logger.Info(i18n::T("sync.log_done"), {{"logs_sent", r.logsSent}});
  c->Close();
  return r;
}

Cmd syncModel::Init() const {
  // The runner gets copies, so it shares no state with the model.
  return Cmd::Background([run = run, cfg = cfg](std::stop_token stop) -> Msg { return syncDoneMsg{run(stop, cfg)}; });
}

std::pair<syncModel, Cmd> syncModel::Update(const Msg& msg) const {
  if (const auto* m = std::any_cast<syncDoneMsg>(&msg)) {
    syncModel next = *this;
    next.loading = false;
    next.result = m->result;
    return {next, Cmd::None()};
  }
  const auto* key = std::any_cast<KeyMsg>(&msg);
  // These keys also work while the sync is running; there is no key to run it again.
  if (key && (key->key == "q" || key->key == "esc" || key->key == "enter" || key->key == "ctrl+c")) {
    return {*this, Cmd::Quit()};
  }
  return {*this, Cmd::None()};
}

Screen syncModel::View() const {
  Screen s;
  s.Line(i18n::T("sync.title"), Style::kTitle).Line();
  if (loading) {
    s.Line(i18n::T("sync.syncing"));
  } else if (result.err) {
    s.Line(i18n::T("common.error", {{"Error", *result.err}}), Style::kError).Line().Line(i18n::T("common.enter_quit"));
  } else {
    s.Line(i18n::T("sync.dashboard_reachable"), Style::kSuccess).Line();
    s.Line(i18n::T("sync.logs_sent_label", {{"Count", result.logsSent}})).Line().Line(i18n::T("common.enter_quit"));
  }
  return s;
}

}  // namespace internal

// A failed sync is shown by View; only an error from Run itself is returned.
Result<void> RunSync(const config::AgentConfig& cfg) {
  internal::syncModel model;
  model.cfg = cfg;
  auto ran = Run(std::move(model));
  if (!ran) return Fail(ran.error());
  return {};
}

}  // namespace ostrel::tui
