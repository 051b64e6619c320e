#include "service/state.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/base/strings.h"
#include "platform/process/process.h"
#include "provenance/provenance.h"

namespace ostrel::service {

namespace {

std::string UnitFile(std::string_view name) { return std::string(name) + ".service"; }

// A query that hangs (a stuck bus) must not hang the heartbeat or a screen.
constexpr std::chrono::milliseconds kQueryTimeout{15000};
// A change (enable, daemon-reload, start, stop) makes systemd load or stop
// units, which takes far longer on a busy host; cutting it short would leave
// an installation half done.
constexpr std::chrono::milliseconds kChangeTimeout{300000};

bool IsQuery(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return true;
  const std::string& verb = argv[1];
  return verb == "is-active" || verb == "is-enabled" || verb == "list-unit-files" || verb == "show";
}

// Runs one systemctl command; a stop requested meanwhile kills it at once. A
// change also keeps its error output, so a failure says why.
CommandResult RunSystem(const std::vector<std::string>& argv, std::stop_token stop) {
  if (argv.empty() || stop.stop_requested()) return {};
  const bool query = IsQuery(argv);
  process::Command cmd;
  cmd.program = argv[0];
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.env = process::CurrentEnvironment();
  cmd.stdout_mode = process::Output::kCapture;
  cmd.stderr_mode = query ? process::ErrorOutput::kNull : process::ErrorOutput::kToStdout;
  cmd.capture_limit = 1 << 20;
  cmd.timeout = query ? kQueryTimeout : kChangeTimeout;
  auto child = process::Child::Start(cmd);
  if (!child) return {};
  std::stop_callback kill(stop, [&] { (*child)->Kill(); });
  auto status = (*child)->Wait();
  return {static_cast<bool>(status), (*child)->Captured()};
}

}  // namespace

bool SystemdRunning(const std::string& root) {
  std::string base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  struct stat st {};
  if (::stat((base + "/run/systemd/system").c_str(), &st) == 0) return true;
  std::ifstream comm(base + "/proc/1/comm");
  std::stringstream ss;
  ss << comm.rdbuf();
  return ss.str().find("systemd") != std::string::npos;
}

Host SystemHost(std::stop_token stop) {
  return Host{[stop](const std::vector<std::string>& argv) { return RunSystem(argv, stop); },
              [] { return SystemdRunning("/"); }};
}

Result<UnitStatus> UnitStatusOf(std::string_view name, const Host& host) {
  // is-active exits non-zero for every state but active: only its output counts.
  CommandResult active = host.run({"systemctl", "is-active", UnitFile(name)});
  std::string_view state = Trim(active.output);
  if (state == "active" || state == "activating") return UnitStatus::kRunning;
  if (state == "inactive") {
    CommandResult files = host.run({"systemctl", "list-unit-files", "-t", "service", UnitFile(name)});
    if (files.output.find(name) != std::string::npos) return UnitStatus::kStopped;
    return UnitStatus::kNotInstalled;
  }
  if (state == "failed") return Fail("service in failed state", "service.failed");
  return UnitStatus::kNotInstalled;
}

State Status(const Host& host) {
  if (!host.has_service_manager || !host.has_service_manager()) {
    return State{false, false, std::string(kPlatformManual)};
  }
  auto status = UnitStatusOf(kAgentUnit, host);
  if (!status || *status == UnitStatus::kNotInstalled) {
    return State{false, false, std::string(kPlatformSystemd)};
  }
  return State{true, *status == UnitStatus::kRunning, std::string(kPlatformSystemd)};
}

bool unitRelaunchesOnExit(std::string_view name, const Host& host) {
  CommandResult r = host.run({"systemctl", "show", "-p", "Restart", "--value", UnitFile(name)});
  if (!r.ok) return false;
  std::string_view value = Trim(r.output);
  return !(value.empty() || value == "no" || value == "on-success");
}

TrustedKey DashboardKeyState(const std::string& path) {
  auto key = provenance::LoadPublicKey(path);
  if (key) return TrustedKey::kHeld;
  const int err = key.error().sys_errno();
  return err == EACCES || err == EPERM ? TrustedKey::kUnknown : TrustedKey::kMissing;
}

}  // namespace ostrel::service
