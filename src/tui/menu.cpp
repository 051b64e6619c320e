// The main menu: every operator screen, one after the other, until "quit".
#include "i18n/i18n.h"
#include "tui/internal.h"
#include "tui/tui.h"

namespace ostrel::tui {

menuModel newMenuModel(bool managed) {
  menuModel m;
  auto add = [&](std::string key, std::string_view label) { m.items.push_back({std::move(key), i18n::T(label)}); };
  add("status", "menu.status");
  add("list_backups", "menu.list_backups");
  add("restore", "menu.restore");
  add("sync", "menu.sync");
  add("init", "menu.init");
  if (managed) {
    add("uninstall_service", "menu.uninstall_service");
    add("uninstall_all", "menu.uninstall_all");
  } else {
    add("install_service", "menu.install_service");
  }
  add("quit", "menu.quit");
  return m;
}

std::pair<menuModel, Cmd> menuModel::Update(const Msg& msg) const {
  const auto* key = std::any_cast<KeyMsg>(&msg);
  if (!key) return {*this, Cmd::None()};
  menuModel next = *this;
  if (key->key == "down" || key->key == "j") {
    if (cursor + 1 < items.size()) next.cursor++;
  } else if (key->key == "up" || key->key == "k") {
    if (cursor > 0) next.cursor--;
  } else if (key->key == "enter") {
    if (cursor < items.size()) next.choice = items[cursor].key;
    return {next, Cmd::Quit()};
  } else if (key->key == "q" || key->key == "esc" || key->key == "ctrl+c") {
    next.choice = "quit";
    return {next, Cmd::Quit()};
  }
  return {next, Cmd::None()};
}

Screen menuModel::View() const {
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

Result<void> RunMenu(const config::AgentConfig& cfg, const std::string& config_path) {
  for (;;) {
    const service::State state = service::Status(service::SystemHost());
    auto ran = Run(newMenuModel(state.Managed));
    if (!ran) return Fail(ran.error());
    const std::string& choice = ran->choice;
    Result<void> done;
    if (choice.empty() || choice == "quit") {
      return {};
    } else if (choice == "status") {
      done = RunStatus(cfg);
    } else if (choice == "list_backups") {
      done = RunListBackups(cfg, "", 0);
    } else if (choice == "restore") {
      auto picked = pickBackupToRestore(cfg);
      if (!picked) return Fail(picked.error());
      if (*picked) done = RunRestore(cfg, (*picked)->BackupID, "");
    } else if (choice == "sync") {
      done = RunSync(cfg);
    } else if (choice == "init") {
      done = RunInit(cfg.IdentityDir, cfg);
    } else if (choice == "install_service") {
      done = RunInstall(config_path);
    } else if (choice == "uninstall_service") {
      done = RunUninstall(false);
    } else if (choice == "uninstall_all") {
      done = RunUninstall(true);
    }
    if (!done) return Fail(done.error());
  }
}

}  // namespace ostrel::tui
