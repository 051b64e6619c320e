// The install screen: the layout that will be installed, a confirmation,
// the installation, its outcome.
//
// The model is a plain value; the installation runs once, as a background
// command on a framework thread (see program.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/error.h"
#include "service/install.h"
#include "tui/program.h"

namespace ostrel::tui::internal {

enum class installState {
  confirming,
  running,
  done,
  failed,
};

struct installDoneMsg {
  service::InstallResult result;
  std::optional<Error> err;
};

struct installModel {
  std::string sourceConfigPath;
  installState state = installState::confirming;
  service::InstallResult result;
  std::optional<Error> err;
  // The installation itself; tests replace it.
  std::function<installDoneMsg()> run;

  Cmd Init() const { return Cmd::None(); }
  std::pair<installModel, Cmd> Update(const Msg& msg) const;
  Screen View() const;
};

// The screen wired to the real installer, installing `config_path`.
installModel newInstallModel(const std::string& config_path);

}  // namespace ostrel::tui::internal
