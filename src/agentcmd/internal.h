// Pieces of the agentcmd package that its tests reach directly; not part of
// the package's interface.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agentcmd/dispatcher.h"
#include "service/state.h"

namespace ostrel::agentcmd::internal {

// What the update and uninstall orders touch on the host. The values below
// are the service's; tests point them elsewhere.
struct Lifecycle {
  std::string installed_binary = "/opt/ostrel/bin/ostrel-agent";
  std::string download_dir = "/opt/ostrel/bin";
  std::string provenance_record = "/var/lib/ostrel/guard_provenance.json";
  std::string data_dir = "/var/lib/ostrel";
  std::string log_dir = "/var/log/ostrel";
  // Waiting for no backup or restore to run: checked this often, given up
  // after this long.
  std::chrono::nanoseconds idle_poll = std::chrono::seconds(10);
  std::chrono::nanoseconds idle_limit = std::chrono::hours(6);
  // How systemctl is reached (restart, restart policy). Unset: the host's.
  std::optional<service::Host> host;
};

struct TestAccess {
  // Shortens the waits between transfer attempts (2 s in service).
  static void SetRetryDelay(Dispatcher& d, std::chrono::nanoseconds first) { d.retryDelay_ = first; }
  static void SetLifecycle(Dispatcher& d, Lifecycle values) {
    d.lifecycle_ = std::make_shared<const Lifecycle>(std::move(values));
  }
};

}  // namespace ostrel::agentcmd::internal
