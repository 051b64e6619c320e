// The install and uninstall screens: what will be done, a confirmation (the
// typed purge phrase for an uninstall with purge), the action, its outcome.
#include "config/config.h"
#include "guard/capability.h"
#include "i18n/i18n.h"
#include "tui/internal.h"
#include "platform/base/host_layout.h"

namespace ostrel::tui::internal {

namespace {

using host::kAgentUnit;
using host::kGuardUnit;
using host::kLogDir;

// Puts the screen in state 2 and returns the command that does the work. The outcome comes back as
// a serviceDoneMsg, which Update turns into state 3 or 4. A model without `run` gets no command.
std::pair<serviceModel, Cmd> Start(serviceModel m) {
  m.state = 2;
  if (!m.run) return {std::move(m), Cmd::None()};
  // The task holds its own copy of `run`, so it does not depend on this local model, which is gone
  // once Start returns.
  return {m, Cmd::Background([run = m.run]() -> Msg { return run(); })};
}

// Shared by both actions for their failed state. A missing error prints as an empty text, and
// CleanText goes over the whole translated line, error message included.
void ErrorView(Page& page, const std::optional<Error>& err) {
  page.Line(CleanText(i18n::T("common.error", {{"Error", err ? err->message() : std::string()}})), Style::kError)
      .Line()
      .Line(i18n::T("common.enter_quit"));
}

}  // namespace

// States: 0 waits for enter, 1 waits for the typed phrase, 2 is running, 3 is done, 4 has failed.
// The method is const, so each change is made on a copy that is returned with the next command.
std::pair<serviceModel, Cmd> serviceModel::Update(const Msg& msg) const {
  serviceModel m = *this;
  if (const auto* done = std::any_cast<serviceDoneMsg>(&msg)) {
    m.install = done->install;
    m.uninst = done->uninst;
    m.err = done->err;
    m.state = m.err ? 4 : 3;
    return {std::move(m), Cmd::None()};
  }
  const auto* key = std::any_cast<KeyMsg>(&msg);
  if (!key) return {std::move(m), Cmd::None()};
  const std::string& k = key->key;
  // This block must stay ahead of the general quit keys: here "q" is a letter of the phrase, and
  // only esc and ctrl+c leave.
  if (m.state == 1) {
    if (k == "esc" || k == "ctrl+c") return {std::move(m), Cmd::Quit()};
    if (k == "backspace") {
      DropLastChar(m.typed);
      return {std::move(m), Cmd::None()};
    }
    if (k == "enter") {
      // The comparison is exact, with no trimming or change of case. A wrong phrase starts nothing
      // and stays in `typed` to be corrected.
      if (m.typed == kPurgePhrase) return Start(std::move(m));
      return {std::move(m), Cmd::None()};
    }
    // Space is told by its key name and added by hand; the else keeps it from being added a second
    // time from the key's text.
    if (k == "space") {
      m.typed += ' ';
    } else if (!key->text.empty() && !k.starts_with("ctrl+") && k != "tab") {
      m.typed += key->text;
    }
    return {std::move(m), Cmd::None()};
  }
  if (k == "q" || k == "esc" || k == "ctrl+c") return {std::move(m), Cmd::Quit()};
  if (k == "enter") {
    // Enter starts the action from state 0 only. In state 2 it falls through to no command, so a
    // second press cannot start the action twice.
    if (m.state == 0) return Start(std::move(m));
    if (m.state == 3 || m.state == 4) return {std::move(m), Cmd::Quit()};
  }
  return {std::move(m), Cmd::None()};
}

Screen serviceModel::View() const {
  Page page;
  if (action == 0) {
    page.Line(i18n::T("install.title"), Style::kTitle).Line();
    switch (state) {
      case 0:
        // The summary shows the fixed install locations, not the configuration path that was
        // handed to newInstallModel.
        page.Spans(WithValue("install.summary_user", "User", std::string(service::kServiceUser), Style::kValue))
            .Spans(WithValue("install.summary_config", "Path", std::string(config::kDefaultConfigPath), Style::kValue))
            .Spans(WithValue("install.summary_data", "Path", std::string(config::kDefaultIdentityDir), Style::kValue))
            .Spans(WithValue("install.summary_log", "Path", std::string(kLogDir), Style::kValue))
            .Spans(WithValue("install.summary_binary", "Path", std::string(service::kInstalledBinary), Style::kValue))
            .Spans(WithValue("install.summary_service", "Name", std::string(kAgentUnit), Style::kValue))
            .Line()
            .Line(i18n::T("install.confirm"))
            .Line()
            .Line(i18n::T("common.confirm_cancel"));
        break;
      case 2: page.Line(i18n::T("install.running")); break;
      case 3:
        page.Line(i18n::T("install.done"), Style::kSuccess).Line();
        if (install.UserCreated) {
          page.Spans(WithValue("install.user_created", "User", std::string(service::kServiceUser), Style::kValue));
        }
        if (install.UnitReinstalled) page.Line(i18n::T("install.unit_reinstalled"), Style::kMuted);
        page.Spans(WithValue("install.service_started", "Name", std::string(kAgentUnit), Style::kValue));
        if (install.GuardInstalled) {
          page.Spans(WithValue("install.guard_started", "Name", std::string(kGuardUnit), Style::kValue));
        } else {
          page.Line(i18n::T("install.guard_skipped"), Style::kMuted);
        }
        page.Line().Line(i18n::T("common.enter_quit"));
        break;
      default: ErrorView(page, err); break;
    }
    return std::move(page).Done();
  }
  page.Line(i18n::T("uninstall.title"), Style::kTitle).Line();
  switch (state) {
    case 0:
      page.Line(i18n::T("uninstall.summary"))
          .Line()
          .Line(i18n::T("uninstall.data_kept_note", {{"Path", config::kDefaultIdentityDir}}), Style::kMuted)
          .Line()
          .Line(i18n::T("uninstall.confirm"))
          .Line()
          .Line(i18n::T("common.confirm_cancel"));
      break;
    case 1:
      // The prompt shows the same kPurgePhrase that Update compares with, and what was typed is
      // echoed through CleanText.
      page.Line(i18n::T("uninstall.purge_warning"), Style::kError)
          .Line()
          .Line(i18n::T("uninstall.purge_data_path", {{"Path", config::kDefaultIdentityDir}}))
          .Line()
          .Spans(WithValue("uninstall.purge_type_prompt", "Phrase", std::string(kPurgePhrase), Style::kValue))
          .Line("> " + CleanText(typed))
          .Line()
          .Line(i18n::T("uninstall.purge_type_hint"), Style::kMuted);
      break;
    case 2: page.Line(i18n::T("uninstall.running")); break;
    case 3:
      page.Line(i18n::T("uninstall.done"), Style::kSuccess).Line();
      // Goes by the outcome Uninstall reported, not by the `purge` that was asked for.
      if (uninst.Purged) {
        page.Line(i18n::T("uninstall.purged"), Style::kError);
      } else {
        page.Line(i18n::T("uninstall.data_kept_note", {{"Path", config::kDefaultIdentityDir}}), Style::kMuted);
      }
      page.Line().Line(i18n::T("common.enter_quit"));
      break;
    default: ErrorView(page, err); break;
  }
  return std::move(page).Done();
}

// The task captures the path by value, because it runs later, when the caller's string may be
// gone.
serviceModel newInstallModel(const std::string& config_path) {
  serviceModel m;
  m.action = 0;
  m.sourceConfigPath = config_path;
  m.run = [config_path]() {
    serviceDoneMsg done;
    // Detection waits until the operator has confirmed, as part of the background task; its answer
    // decides the second argument of Install.
    const guard::Capability cap = guard::Detect();
    if (auto r = service::Install(config_path, cap.BlockAvailable(), done.install); !r) done.err = r.error();
    return done;
  };
  return m;
}

// With `purge` the screen opens in state 1, so the phrase is the only way to start; without it
// state 0 asks for a plain enter.
serviceModel newUninstallModel(bool purge) {
  serviceModel m;
  m.action = 1;
  m.purge = purge;
  m.state = purge ? 1 : 0;
  m.run = [purge]() {
    serviceDoneMsg done;
    if (auto r = service::Uninstall(purge, done.uninst); !r) done.err = r.error();
    return done;
  };
  return m;
}

}  // namespace ostrel::tui::internal
