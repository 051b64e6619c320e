// Read-only questions about how the agent is installed on this host, asked
// of the systemd service manager through `systemctl` (never through a shell).
// Nothing here needs privileges and nothing is written.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/systemd/systemd.h"
#include "platform/base/host_layout.h"

namespace ostrel::service {

inline constexpr std::string_view kAgentUnit = host::kAgentUnit;
inline constexpr std::string_view kGuardUnit = host::kGuardUnit;
inline constexpr std::string_view kPlatformSystemd = "linux-systemd";
inline constexpr std::string_view kPlatformManual = "manual";

// Whether the agent runs as a managed service.
struct State {
  bool Managed = false;  // the "ostrel-agent" unit is installed
  bool Running = false;
  std::string Method;    // "linux-systemd", or "manual" without a service manager
  bool operator==(const State&) const = default;
};

enum class UnitStatus { kRunning, kStopped, kNotInstalled };

// What one run of a program gave, and the runner that gives it (argv without
// a shell, standard output captured whatever the exit status): the service
// manager layer's own types.
using CommandResult = systemd::CommandResult;
using CommandRunner = systemd::CommandRunner;

// How the queries reach the host. The defaults run the real `systemctl` and
// look for a running systemd; tests replace either. A stop requested on
// `stop` kills a query still running.
struct Host {
  CommandRunner run;
  std::function<bool()> has_service_manager;
};
Host SystemHost(std::stop_token stop = {});

// systemd is the service manager: /run/systemd/system exists, or process 1
// is named systemd. `root` is "/" on a real host.
bool SystemdRunning(const std::string& root = "/");

// The status of unit `name` (without ".service"): running for "active" or
// "activating"; for "inactive", stopped when `systemctl list-unit-files`
// mentions the unit, else not installed; the error "service in failed state"
// for "failed"; not installed for anything else (systemctl missing included).
Result<UnitStatus> UnitStatusOf(std::string_view name, const Host& host = SystemHost());

// The agent unit's state: "manual" without a service manager; not managed
// when the unit is missing or failed.
State Status(const Host& host = SystemHost());

// Whether systemd starts the unit again after the process exits with a
// failure status: false when `systemctl show` fails or Restart is empty,
// "no" or "on-success"; true otherwise.
bool unitRelaunchesOnExit(std::string_view name, const Host& host = SystemHost());

// Whether root holds the dashboard's key that the update step checks every
// order with: held (a valid key), missing (absent or damaged: no update is
// installed until `ostrel-agent trust-key` or an enrollment as root puts it
// back), or unknown (this user may not look into the configuration
// directory).
enum class TrustedKey { kHeld, kMissing, kUnknown };
// What the operator runs (as root) to establish the key.
inline constexpr std::string_view kTrustKeyCommand = "ostrel-agent trust-key";
TrustedKey DashboardKeyState(const std::string& path = host::kProvenanceKeyFile);

}  // namespace ostrel::service
