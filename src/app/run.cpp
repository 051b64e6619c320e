#include "app/run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agentcmd/dispatcher.h"
#include "agentcmd/guardreport.h"
#include "app/cli.h"
#include "guard/capability.h"
#include "guard/policy.h"
#include "i18n/i18n.h"
#include "identity/identity.h"
#include "resilience/resilience.h"
#include "platform/base/scope.h"
#include "platform/base/signals.h"
#include "singleinstance/singleinstance.h"
#include "platform/base/host_layout.h"
#include "platform/base/version.h"
#include "platform/base/sleep.h"

namespace ostrel::app {

namespace {

constexpr const char* kDefaultLockPath = host::kLockFile;
constexpr const char* kInstalledBinary = host::kInstalledBinary;

// Waits until either token is requested; true when `stop` was.
bool WaitEither(std::stop_token stop, std::stop_token done) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool fired = false;
  std::stop_callback on_done(done, [&] {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [&] { return fired; });
  return stop.stop_requested();
}

}  // namespace

Result<RunLogger> newLogger(const std::string& path, const std::string& level) {
  const log::Level lvl = log::ParseLevel(level);
  if (path.empty()) {
    auto out = log::FdSink(STDOUT_FILENO);
    return RunLogger{log::Logger(out, lvl), [] {}, out};
  }
  auto sink = log::FileSink(path);
  if (!sink) return Fail(i18n::T("main.log_file_open_error", {{"Path", path}, {"Error", sink.error()}}));
  std::shared_ptr<log::Sink> file = *sink;
  return RunLogger{log::Logger(file, lvl), [file]() mutable { file.reset(); }, file};
}

void ReopenOnHangup(SignalStop& signals, const RunLogger& run_logger, const log::Logger& logger) {
  if (!run_logger.sink) return;
  signals.OnHangup([sink = run_logger.sink, logger] {
    if (auto r = sink->Reopen(); !r) {
      logger.Warn(i18n::T("main.log_reopen_failed"), {{"error", r.error()}});
    } else {
      logger.Info(i18n::T("main.log_reopened"));
    }
  });
}

void runConnectionLoop(std::stop_token stop, std::shared_ptr<const config::AgentConfig> cfg,
                       const Connector& connect, const log::Logger& logger, const ConnectionHooks& hooks,
                       std::shared_ptr<guard::SafetyApplier> safety, const LoopTiming& timing) {
  const std::shared_ptr<agentcmd::OrderState> orders =
      hooks.orders ? hooks.orders : std::make_shared<agentcmd::OrderState>();
  // The loop returns only at shutdown: the running orders and background
  // tasks are stopped through their stop tokens and waited for, within a
  // bound. An order cut short keeps its marker, so the next start reports it
  // interrupted; one still running past the bound is left to end with the
  // process.
  ScopeExit stop_orders([&] {
    if (!orders->tasks().Stop(timing.shutdown_grace)) {
      logger.Warn(i18n::T("main.log_orders_still_running"), {{"running", orders->limits().Running()}});
    }
  });
  // The report of left-over operations of the latest connection. Owned here:
  // joined when the next one starts and when the loop returns (its pushes
  // fail quickly once its connection is gone).
  std::jthread flush;
  for (;;) {
    auto backoff = timing.first_backoff;
    std::shared_ptr<DashboardConnection> conn;
    for (;;) {
      if (stop.stop_requested()) return;
      auto connected = connect();
      if (connected) {
        conn = *connected;
        break;
      }
      if (connected.error().is(kErrAgentAlreadyConnected)) {
        logger.Warn(i18n::T("main.log_agent_already_connected_retry"), {{"retry_in", timing.already_connected_wait}});
        if (!SleepFor(stop, timing.already_connected_wait)) return;
        continue;
      }
      logger.Warn(i18n::T("main.log_connect_failed"), {{"error", connected.error()}, {"backoff", backoff}});
      if (!SleepFor(stop, backoff)) return;
      backoff = std::min(backoff * 2, timing.max_backoff);
    }

    std::optional<std::vector<std::uint8_t>> server_key;
    if (identity::Enrolled(cfg->IdentityDir)) {
      auto key = identity::LoadServerPublicKey(cfg->IdentityDir);
      if (key) server_key = *key;
      else logger.Warn(i18n::T("main.log_server_key_read_failed"), {{"error", key.error()}});
    } else {
      logger.Warn(i18n::T("main.log_not_enrolled"));
    }

    std::shared_ptr<agentcmd::Channel> channel = conn;
    // Handlers of every connection, old ones included, push here from now on.
    orders->channel()->Set(channel);
    auto dispatcher = agentcmd::NewDispatcher(cfg, channel, server_key, logger, safety, orders, conn->Done());
    dispatcher->PushDatabases();
    flush = std::jthread([dispatcher] { dispatcher->FlushInterrupted(); });
    if (hooks.attach) hooks.attach(channel);

    const bool stopping = WaitEither(stop, conn->Done());
    if (hooks.attach) hooks.attach(nullptr);
    orders->channel()->Set(nullptr);
    conn->Close();
    if (stopping) return;
    logger.Warn(i18n::T("main.log_connection_lost"));
  }
}

Result<void> RunAgentCommand(const std::string& config_path) {
  // Signals first: the mask must be in place before any thread starts.
  // SIGHUP reopens the log file (logrotate's postrotate sends it).
  SignalStop signals(SignalStop::Options{.hangup = true});

  auto loaded = config::Load(config_path);
  if (!loaded) return Fail(loaded.error());
  // Shared with the dispatchers, whose handlers may outlive this function.
  const auto cfg_owner = std::make_shared<const config::AgentConfig>(std::move(*loaded));
  const config::AgentConfig& cfg = *cfg_owner;
  if (auto v = cfg.Validate(); !v) return Fail(v.error());
  if (auto w = cfg.CheckWritablePaths(); !w) return Fail(w.error());

  auto opened = newLogger(cfg.Log.Path, cfg.Log.Level);
  if (!opened) return Fail(opened.error());
  RunLogger run_logger = *opened;
  ScopeExit close_log([&] {
    if (run_logger.close) run_logger.close();
  });
  const log::Logger& logger = run_logger.logger;
  ReopenOnHangup(signals, run_logger, logger);

  logger.Info(i18n::T("main.agent_started"), {{"agent_id", cfg.AgentID}, {"version", AgentVersion()}});

  const std::string lock_path = cfg.LockPath.empty() ? kDefaultLockPath : cfg.LockPath;
  singleinstance::Lock lock;
  if (auto acquired = singleinstance::Acquire(lock_path); acquired) {
    lock = std::move(*acquired);
    logger.Info(i18n::T("main.log_lock_acquired"), {{"lock", lock_path}});
  } else if (acquired.error().is(singleinstance::kErrLocked)) {
    const std::string text = i18n::T("main.err_already_running");
    logger.Error(text, {{"lock", lock_path}});
    return Fail(text);
  } else {
    logger.Warn(i18n::T("main.log_lock_failed"), {{"error", acquired.error()}, {"lock", lock_path}});
  }

  resilience::CleanOrphanTempFiles(cfg.TempDir(), logger);
  resilience::CleanInterruptedMarkerWrites(resilience::Tracker(resilience::Tracker::DirOf(cfg.IdentityDir)), logger);
  std::error_code ignored;
  std::filesystem::remove(std::string(kInstalledBinary) + ".old", ignored);

  (void)identity::CompleteInterruptedRotations(cfg.IdentityDir);
  auto id = identity::Load(cfg.IdentityDir);
  if (!id) {
    std::string text = i18n::T("main.identity_not_found");
    for (const std::string& value : {cfg.IdentityDir, config_path}) {
      if (auto pos = text.find("%s"); pos != std::string::npos) text.replace(pos, 2, value);
    }
    if (auto pos = text.find("%w"); pos != std::string::npos) text.replace(pos, 2, id.error().message());
    return Fail(text);
  }

  std::string installation_id;
  if (auto inst = identity::InstallationID(cfg.IdentityDir); inst) installation_id = *inst;
  else logger.Warn(i18n::T("main.log_installation_id_failed"), {{"error", inst.error()}});

  agentcmd::GuardEventForwarder forwarder(logger);
  agentcmd::GuardStatusReporter reporter(logger);

  std::shared_ptr<guard::Client> guard_client;
  std::jthread guard_task;
  const guard::Capability cap = guard::Detect();
  if (cap.BlockAvailable()) {
    config::SafetyConfig safety = cfg.Safety;
    if (auto managed = config::LoadManagedSafety(cfg.IdentityDir); managed && *managed) safety = **managed;
    guard::PathSplit usable = guard::SplitProtectedPaths(safety.ProtectedPaths, guard::AgentDirectories(cfg));
    guard::LogSkippedPaths(logger, usable.skipped);
    safety.ProtectedPaths = std::move(usable.kept);
    // The seals come from agent.yml alone, whatever safety.json says.
    guard::PathSplit seals = guard::SplitProtectedPaths(cfg.Safety.SealedPaths, guard::AgentDirectories(cfg));
    guard::LogSkippedPaths(logger, seals.skipped);
    guard_client = std::make_shared<guard::Client>(
        logger, guard::SealedPolicy(safety.ProtectedPaths, safety.NormalizedMode(), seals.kept),
        [&logger, &forwarder](const guard::Event& e) {
          logger.Info(i18n::T("guard.log_event"),
                      {{"op", e.Op}, {"path", e.Path}, {"pid", e.PID}, {"decision", e.Decision}});
          forwarder.Forward(e.Op, e.Path, e.PID, e.UID, e.Decision, e.Suppressed);
        },
        [&reporter](const guard::Status& s) { reporter.Report(s); });
    guard_task = std::jthread([&guard_client, stop = signals.token()] { guard_client->Serve(stop); });
  } else {
    reporter.ReportUnsupportedHost(guard::unsupportedHostDetail(cap));
  }

  auto orders = std::make_shared<agentcmd::OrderState>();
  // An update or a decommission ends the process from its own task: the log
  // is closed first (waiting for a line being written), then the process ends
  // without tearing down what other threads still use.
  orders->process().SetExit([sink = run_logger.sink](int status) {
    if (sink) (void)sink->Close();
    std::fflush(nullptr);
    ::_exit(status);
  });
  ConnectionHooks hooks{[&](std::shared_ptr<agentcmd::Channel> channel) {
                          forwarder.SetClient(channel);
                          reporter.SetClient(channel);
                        },
                        orders};
  Connector connect = MakeDashboardConnector(cfg, *id, installation_id, logger, signals.token(), orders);
  runConnectionLoop(signals.token(), cfg_owner, connect, logger, hooks, guard_client);

  // The loop has stopped the running orders and the waiting updates and
  // decommissions (one in the middle of its swap or restart is cut like a
  // running order) and waited for them. Whatever still runs past that wait
  // holds its own shares of what it uses; closing the log drops its later
  // lines, never cutting one.
  logger.Info(i18n::T("main.shutdown_requested"));
  if (guard_task.joinable()) guard_task.join();
  return {};
}

}  // namespace ostrel::app
