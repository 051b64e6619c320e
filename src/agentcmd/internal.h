// Pieces of the agentcmd package that its tests reach directly; not part of
// the package's interface.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agentcmd/dispatcher.h"
#include "selfupdate/staged.h"
#include "service/state.h"
#include "platform/base/host_layout.h"

namespace ostrel::agentcmd::internal {

// What the update and uninstall orders touch on the host. The values below
// are the service's; tests point them elsewhere.
struct Lifecycle {
  // The update's staging directory (downloads land there) and the root
  // update step's files.
  selfupdate::StagedPaths staged;
  std::string data_dir{host::kDataDir};
  std::string log_dir{host::kLogDir};
  // Waiting for no backup or restore to run: checked this often, given up
  // after this long.
  std::chrono::nanoseconds idle_poll = std::chrono::seconds(10);
  std::chrono::nanoseconds idle_limit = std::chrono::hours(6);
  // Called each time a look finds a backup or restore running, on the
  // waiting order's thread (tests wait for it). May be empty.
  std::function<void()> on_busy;
  // Waiting for the root update step's outcome: looked for this often, given
  // up after this long.
  std::chrono::nanoseconds outcome_poll = std::chrono::seconds(1);
  std::chrono::nanoseconds outcome_limit = std::chrono::minutes(15);
  // How systemctl is reached (restart, restart policy). Unset: the host's.
  std::optional<service::Host> host;
};

struct TestAccess {
  // Shortens the waits between transfer attempts (2 s in service).
  static void SetRetryDelay(Dispatcher& d, std::chrono::nanoseconds first) { d.retry_.first_wait = first; }
  static void SetLifecycle(Dispatcher& d, Lifecycle values) {
    d.lifecycle_ = std::make_shared<const Lifecycle>(std::move(values));
  }
  // The context a handler of `d` gets (for calling a handler directly).
  static OrderContext Context(const Dispatcher& d, std::stop_token stop = {}) { return d.context(std::move(stop)); }
};

}  // namespace ostrel::agentcmd::internal
