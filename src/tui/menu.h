// The main menu: one screen per choice, until the operator quits.
//
// The model is a plain value with no background work.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tui/program.h"

namespace ostrel::tui::internal {

// What the operator can choose.
enum class menuChoice {
  status,
  listBackups,
  restore,
  sync,
  init,
  installService,
  uninstallService,
  uninstallAll,
  quit,
};

struct menuItem {
  menuChoice choice;
  std::string label;
};

struct menuModel {
  std::vector<menuItem> items;
  std::size_t cursor = 0;
  std::optional<menuChoice> choice;  // none until the operator chose

  Cmd Init() const { return Cmd::None(); }
  std::pair<menuModel, Cmd> Update(const Msg& msg) const;
  Screen View() const;
};

// The items for a host where the agent is (`managed`) or is not installed
// as a service, labelled in the catalog's current language.
menuModel newMenuModel(bool managed);

}  // namespace ostrel::tui::internal
