// The main menu: every operator screen, one after the other, until "quit".
#include "tui/menu.h"

#include "config/config.h"
#include "i18n/i18n.h"
#include "service/state.h"
#include "tui/tui.h"

namespace ostrel::tui {

namespace internal {

// Shows the main menu and starts the chosen screen, round after round, until the operator quits or
// something fails. RunMenu reads the service state, and newMenuModel turns it into items: the two
// uninstall entries for a managed service, the install entry otherwise. The model's Update only
// moves the cursor or records a choice and quits; RunMenu then reads that choice from the finished
// model and runs the screen itself.
menuModel newMenuModel(bool managed) {
  menuModel m;
  auto add = [&](menuChoice choice, std::string_view label) { m.items.push_back({choice, i18n::T(label)}); };
  add(menuChoice::status, "menu.status");
  add(menuChoice::listBackups, "menu.list_backups");
  add(menuChoice::restore, "menu.restore");
  add(menuChoice::sync, "menu.sync");
  add(menuChoice::init, "menu.init");
  if (managed) {
    add(menuChoice::uninstallService, "menu.uninstall_service");
    add(menuChoice::uninstallAll, "menu.uninstall_all");
  } else {
    add(menuChoice::installService, "menu.install_service");
  }
  add(menuChoice::quit, "menu.quit");
  return m;
}

std::pair<menuModel, Cmd> menuModel::Update(const Msg& msg) const {
  const auto* key = std::any_cast<KeyMsg>(&msg);
  if (!key) return {*this, Cmd::None()};
  menuModel next = *this;
  if (key->key == "down" || key->key == "j") {
    // Adding to the cursor, rather than subtracting from the unsigned size, keeps this right for
    // an empty list.
    if (cursor + 1 < items.size()) next.cursor++;
  } else if (key->key == "up" || key->key == "k") {
    if (cursor > 0) next.cursor--;
  } else if (key->key == "enter") {
    // With no item under the cursor the choice stays empty, and RunMenu ends without an error.
    if (cursor < items.size()) next.choice = items[cursor].choice;
    return {next, Cmd::Quit()};
  } else if (key->key == "q" || key->key == "esc" || key->key == "ctrl+c") {
    next.choice = menuChoice::quit;
    return {next, Cmd::Quit()};
  }
  return {next, Cmd::None()};
}

Screen menuModel::View() const {
  // Uses Screen directly, so these lines are not wrapped as those of Page are.
  Screen s;
  s.Line(i18n::T("menu.title"), Style::kTitle).Line();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i == cursor) {
      s.Spans({{"> "}, {items[i].label, Style::kValue}});
    } else {
      s.Line("  " + items[i].label);
    }
  }
  s.Line().Line(i18n::T("menu.navigate_select"));
  return s;
}

}  // namespace internal

Result<void> RunMenu(const config::AgentConfig& cfg, const std::string& config_path) {
  using internal::menuChoice;
  for (;;) {
    // Read again each round, since the last screen may have installed or removed the service.
    const service::State state = service::Status(service::SystemHost());
    auto ran = Run(internal::newMenuModel(state.Managed));
    if (!ran) return Fail(ran.error());
    if (!ran->choice) return {};
    Result<void> done;
    switch (*ran->choice) {
      case menuChoice::quit: return {};
      case menuChoice::status: done = RunStatus(cfg); break;
      case menuChoice::listBackups: done = RunListBackups(cfg, "", 0); break;
      case menuChoice::restore: {
        auto picked = pickBackupToRestore(cfg);
        if (!picked) return Fail(picked.error());
        // The outer Result tells of failure, the inner optional of a choice. Leaving the list
        // without picking starts no restore and returns to the menu.
        if (*picked) done = RunRestore(cfg, (*picked)->BackupID, "");
        break;
      }
      case menuChoice::sync: done = RunSync(cfg); break;
      case menuChoice::init: done = RunInit(cfg.IdentityDir, cfg); break;
      case menuChoice::installService: done = RunInstall(config_path); break;
      case menuChoice::uninstallService: done = RunUninstall(false); break;
      case menuChoice::uninstallAll: done = RunUninstall(true); break;
    }
    // A failed screen ends the menu too, and its error goes to the caller.
    if (!done) return Fail(done.error());
  }
}

}  // namespace ostrel::tui
