#include "app/commands.h"

#include <grp.h>
#include <unistd.h>

#include <iostream>
#include <optional>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "agentcmd/readme.h"
#include "app/cli.h"
#include "app/run.h"
#include "bootstrap/bootstrap.h"
#include "config/config.h"
#include "guard/capability.h"
#include "guard/companion.h"
#include "guard/enforcer.h"
#include "platform/base/scope.h"
#include "platform/base/signals.h"
#include "selfupdate/staged.h"
#include "service/install.h"
#include "i18n/i18n.h"
#include "tui/tui.h"

namespace ostrel::app::commands {

Result<void> Menu(const std::string& config_path) {
  auto cfg = config::Load(config_path);
  if (!cfg) return Fail(cfg.error());
  return tui::RunMenu(*cfg, config_path);
}

Result<void> Init(const std::string& dir, const std::string& config_path) {
  std::string identity_dir = dir;
  std::optional<config::AgentConfig> cfg;
  if (!config_path.empty()) {
    auto loaded = config::Load(config_path);
    if (!loaded) return Fail(loaded.error());
    identity_dir = loaded->IdentityDir;
    cfg = std::move(*loaded);
  }
  if (auto ran = tui::RunInit(identity_dir, cfg); !ran) return Fail(ran.error());
  // The README is a convenience: failing to write it does not fail init.
  if (auto written = agentcmd::WriteReadme(identity_dir); !written) {
    std::cerr << i18n::T("agentcmd.log_readme_write_failed") << " " << written.error().message() << "\n";
  }
  return {};
}

Result<void> RunAgent(const std::string& config_path) { return RunAgentCommand(config_path); }

Result<void> Status(const std::string& config_path) {
  auto cfg = config::Load(config_path);
  if (!cfg) return Fail(cfg.error());
  return tui::RunStatus(*cfg);
}

Result<void> ListBackups(const std::string& config_path, const std::string& database, const std::string& last) {
  auto cfg = config::Load(config_path);
  if (!cfg) return Fail(cfg.error());
  std::int64_t days = 0;
  if (!last.empty()) {
    auto parsed = ParseLastDays(last);
    if (!parsed) return Fail(parsed.error());
    days = *parsed;
  }
  return tui::RunListBackups(*cfg, database, days);
}

Result<void> Sync(const std::string& config_path) {
  auto cfg = config::Load(config_path);
  if (!cfg) return Fail(cfg.error());
  return tui::RunSync(*cfg);
}

Result<void> Restore(const std::string& config_path, std::int64_t backup_id, const std::string& target) {
  auto cfg = config::Load(config_path);
  if (!cfg) return Fail(cfg.error());
  return tui::RunRestore(*cfg, backup_id, target);
}

Result<void> Install(const std::string& config_path) { return tui::RunInstall(config_path); }

Result<void> Bootstrap(const std::string& config_path) { return bootstrap::Run(config_path); }

Result<void> ApplyUpdate() {
  if (::geteuid() != 0) return Fail(i18n::T("selfupdate.err_staged_root"));
  selfupdate::StagedPaths paths;
  // What the agent must read (the outcome, the record) gets the service's group.
  const std::string user(service::kServiceUser);
  if (const struct group* g = ::getgrnam(user.c_str())) paths.group = g->gr_gid;
  auto outcome = selfupdate::ApplyStaged(paths);
  if (!outcome) return Fail(outcome.error());
  if (outcome->verdict != selfupdate::Verdict::kApplied) return Fail(outcome->error);
  std::cout << i18n::T("selfupdate.staged_applied", {{"Version", outcome->version}}) << "\n";
  return {};
}

Result<void> Uninstall(bool purge) { return tui::RunUninstall(purge); }

Result<void> SafetyStatus(const std::string& config_path) {
  // Loaded first: the file's language is the report's.
  auto cfg = config::Load(config_path);
  const guard::Capability cap = guard::Detect();
  guard::printSafetyStatus(cap);
  // Whether the kernel really accepts the program: some kernels list the BPF
  // LSM yet refuse every program of its kind. Only a privileged caller can
  // tell; for others the answer would be a permission error of their own.
  if (cap.BlockAvailable() && ::geteuid() == 0) {
    if (auto probe = guard::ProbeKernelProgram(); probe) {
      std::cout << i18n::T("safety.program_loads") << "\n";
    } else {
      std::cout << i18n::T("safety.program_refused", {{"Error", probe.error().message()}}) << "\n";
    }
    // What the running companion enforces, from the kernel itself.
    if (auto state = guard::ReadEnforcedState(); state && *state) {
      std::cout << guard::FormatEnforcedState(**state);
    } else if (state) {
      std::cout << i18n::T("safety.companion_not_loaded") << "\n";
    }
  }
  // The seals are the operator's own (agent.yml only): shown whatever the
  // dashboard's policy says.
  if (!cfg) {
    std::cout << i18n::T("safety.sealed_unknown", {{"Error", cfg.error().message()}}) << "\n";
  } else if (cfg->Safety.SealedPaths.empty()) {
    std::cout << i18n::T("safety.sealed_none") << "\n";
  } else {
    std::cout << i18n::T("safety.sealed_label", {{"List", fmt::format("{}", fmt::join(cfg->Safety.SealedPaths, ", "))}})
              << "\n";
  }
  return {};
}

Result<void> Guard(const std::string& config_path) {
  // Signals first: the mask must be in place before any thread starts.
  SignalStop signals(SignalStop::Options{.hangup = true});
  auto cfg = config::Load(config_path);
  if (!cfg) return Fail(cfg.error());
  auto opened = newLogger(cfg->Log.Path, cfg->Log.Level);
  if (!opened) return Fail(opened.error());
  RunLogger run_logger = *opened;
  ReopenOnHangup(signals, run_logger, run_logger.logger);
  ScopeExit close_log([&] {
    if (run_logger.close) run_logger.close();
  });
  return guard::RunGuard(signals.token(), *cfg, run_logger.logger);
}

}  // namespace ostrel::app::commands
