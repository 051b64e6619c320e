// The install screen: what will be installed, a confirmation, the
// installation, its outcome.
#include "tui/install.h"

#include "config/config.h"
#include "guard/capability.h"
#include "i18n/i18n.h"
#include "platform/base/host_layout.h"
#include "tui/layout.h"

namespace ostrel::tui::internal {

namespace {

using host::kAgentUnit;
using host::kGuardUnit;
using host::kLogDir;

}  // namespace

// Works on a copy and returns it with the next command. The state goes from confirming to running
// on Enter, then to done or failed when installDoneMsg arrives.
std::pair<installModel, Cmd> installModel::Update(const Msg& msg) const {
  installModel m = *this;
  if (const auto* done = std::any_cast<installDoneMsg>(&msg)) {
    m.result = done->result;
    m.err = done->err;
    // The presence of an error alone decides the outcome; `result` is stored in both cases.
    m.state = m.err ? installState::failed : installState::done;
    return {std::move(m), Cmd::None()};
  }
  const auto* key = std::any_cast<KeyMsg>(&msg);
  if (!key) return {std::move(m), Cmd::None()};
  const std::string& k = key->key;
  if (k == "q" || k == "esc" || k == "ctrl+c") return {std::move(m), Cmd::Quit()};
  if (k != "enter") return {std::move(m), Cmd::None()};
  switch (m.state) {
    case installState::confirming:
      // Set before the command starts, so another Enter finds `running` and does not install
      // twice.
      m.state = installState::running;
      // Calling an empty std::function would throw, so no command is started without one.
      if (!m.run) return {std::move(m), Cmd::None()};
      // The closure takes its own copy of `run`, so the background thread does not touch the
      // model.
      return {m, Cmd::Background([run = m.run]() -> Msg { return run(); })};
    case installState::done:
    case installState::failed: return {std::move(m), Cmd::Quit()};
    case installState::running: break;
  }
  return {std::move(m), Cmd::None()};
}

Screen installModel::View() const {
  Page page;
  page.Line(i18n::T("install.title"), Style::kTitle).Line();
  switch (state) {
    case installState::confirming:
      // These are the fixed places the installation uses. The configuration path shown is the
      // installed one, not `sourceConfigPath`.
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
    case installState::running: page.Line(i18n::T("install.running")); break;
    case installState::done:
      page.Line(i18n::T("install.done"), Style::kSuccess).Line();
      if (result.UserCreated) {
        page.Spans(WithValue("install.user_created", "User", std::string(service::kServiceUser), Style::kValue));
      }
      if (result.UnitReinstalled) page.Line(i18n::T("install.unit_reinstalled"), Style::kMuted);
      page.Spans(WithValue("install.service_started", "Name", std::string(kAgentUnit), Style::kValue));
      // An installation without the guard still counts as done, so its absence is a muted note and
      // not an error.
      if (result.GuardInstalled) {
        page.Spans(WithValue("install.guard_started", "Name", std::string(kGuardUnit), Style::kValue));
      } else {
        page.Line(i18n::T("install.guard_skipped"), Style::kMuted);
      }
      // A missing key does not turn the outcome into failed: the notice and the command to run
      // follow the success lines.
      if (result.TrustKeyMissing) {
        page.Line().Line(i18n::T("install.trust_key_missing"), Style::kError);
        page.Line(i18n::T("common.trust_key_hint", {{"Command", std::string(service::kTrustKeyCommand)}}),
                  Style::kMuted);
      }
      page.Line().Line(i18n::T("common.enter_quit"));
      break;
    case installState::failed: ErrorLines(page, err); break;
  }
  return std::move(page).Done();
}

installModel newInstallModel(const std::string& config_path) {
  installModel m;
  m.sourceConfigPath = config_path;
  // `config_path` is captured by value because the function runs later, after the caller's string
  // may be gone.
  m.run = [config_path]() {
    installDoneMsg done;
    // Detected when the installation runs, not when the screen is built, so it reflects the host
    // at that moment.
    const guard::Capability cap = guard::Detect();
    // `done.result` is handed over to be filled in and travels in the message next to any error.
    if (auto r = service::Install(config_path, cap.BlockAvailable(), done.result); !r) done.err = r.error();
    return done;
  };
  return m;
}

}  // namespace ostrel::tui::internal
