// The uninstall screen: what will be removed, a confirmation (the typed
// purge phrase for an uninstall with purge), the removal, its outcome.
//
// The model is a plain value; the removal runs once, as a background
// command on a framework thread (see program.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"
#include "service/install.h"
#include "tui/program.h"

namespace ostrel::tui::internal {

// Typed (exactly) to confirm an uninstall with purge.
inline constexpr std::string_view kPurgePhrase = "rayqxb vj cory";

enum class uninstallState {
  confirming,
  typingPhrase,  // with purge, instead of confirming
  running,
  done,
  failed,
};

struct uninstallDoneMsg {
  service::UninstallResult result;
  std::optional<Error> err;
};

struct uninstallModel {
  bool purge = false;
  uninstallState state = uninstallState::confirming;
  std::string typed;
  service::UninstallResult result;
  std::optional<Error> err;
  // The removal itself; tests replace it.
  std::function<uninstallDoneMsg()> run;

  Cmd Init() const { return Cmd::None(); }
  std::pair<uninstallModel, Cmd> Update(const Msg& msg) const;
  Screen View() const;
};

// The screen wired to the real uninstaller; with `purge` it starts on the
// typed phrase.
uninstallModel newUninstallModel(bool purge);

}  // namespace ostrel::tui::internal
