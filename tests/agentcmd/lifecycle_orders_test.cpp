// The update and uninstall orders through the dispatcher, with the new
// executable served by the development dashboard and the host's paths,
// service manager and process exit pointed at the test. The root update
// step runs as a thread of the test, started as its path unit would be: when
// a request appears in the staging directory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "agentcmd/internal.h"
#include "agentcmd/orders/orders.h"
#include "platform/base/stages.h"
#include "platform/base/base64.h"
#include "provenance/provenance.h"
#include "selfupdate/staged.h"
#include "support/devdash.h"
#include "support/eventually.h"
#include "support/fake_clients.h"
#include "support/order_agent.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Eventually;
using testing::ReadAll;

// A shell script that prints 2.0.0, so an order announcing 2.0.0 passes the version check on the
// downloaded file, while one announcing 2.0.1 fails it although the checksum matches.
const std::string kNewBinary = "#!/bin/sh\necho 2.0.0\n";

// Goes through a file in `scratch` because HashFile takes a path. Returns an empty string when
// hashing fails; on success the first seven characters of the result are cut off, leaving the bare
// digest that the payloads carry.
std::string Sha256Of(const std::string& text, const testing::TempDir& scratch) {
  const auto p = scratch / "hash-input";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is hashed.
  std::ofstream(p, std::ios::binary) << text;
  auto h = HashFile(p.string());
  fs::remove(p);
  return h ? h->substr(7) : "";
}

// Bare file names, not paths, so a test can compare a whole directory with an expected set and
// notice a leftover as well as a missing file. The iterator throws when `dir` does not exist, so
// callers must know that it does.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The messages logged, in order.
std::vector<std::string> Messages(testing::Agent& a) {
  std::vector<std::string> out;
  // A line without "msg" contributes an empty string, so positions here match those in the
  // snapshot.
  for (const auto& l : a.sink->Snapshot()) out.push_back(l.value("msg", ""));
  return out;
}
// Matches a whole message, not a part of one.
bool Logged(testing::Agent& a, const std::string& msg) {
  for (const auto& m : Messages(a))
    if (m == msg) return true;
  return false;
}

// Gives each test a host laid out under a temporary directory: bin, etc, data and log. SetUp fills
// `lc` with paths and short waits, the test then adjusts `lc`, and Apply hands it to the
// dispatcher and starts the root step. Orders are sent after that, and their effects are read from
// the event channel, the log sink, the directories and the recorded exits.
class LifecycleOrders : public ::testing::Test {
 protected:
  // One dashboard serves the whole suite, so its start-up is paid for once; what a test publishes
  // stays there, which is why tests use different names.
  static void SetUpTestSuite() { dash_ = new testing::Devdash(); }
  static void TearDownTestSuite() {
    delete dash_;
    dash_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure here ends SetUp and googletest skips the test body, though TearDown still
    // runs.
    ASSERT_TRUE(dash_->ok()) << "devdash did not start (npm ci in tools/devdash?)";
    fs::create_directories(host / "bin");
    fs::create_directories(host / "etc");
    fs::create_directories(host / "data" / "inflight");
    fs::create_directories(host / "log");
    // The content differs from kNewBinary, so reading the installed file back shows whether the
    // swap happened.
    std::ofstream(installed()) << "old executable";
    std::ofstream(host / "log" / "agent.log") << "{}\n";
    // This directory is not created here; Staged() treats a missing one as empty.
    lc.staged.staging_dir = staging().string();
    lc.staged.installed = installed();
    lc.staged.trusted_key = (host / "etc" / "guard_server.key").string();
    lc.staged.applied = (host / "etc" / "update_applied").string();
    lc.staged.result = (host / "etc" / "update_result.json").string();
    lc.staged.record = (host / "data" / "guard_provenance.json").string();
    lc.staged.pin = (host / "etc" / "guard_binary.pin").string();
    lc.staged.refused = (host / "etc" / "update_refused.json").string();
    // The ids of the user running the test, who also creates the files here, so the root step can
    // work in this tree without real root.
    lc.staged.owner = ::getuid();
    lc.staged.owner_group = ::getgid();
    lc.staged.group = ::getgid();
    // The public half of the key that signs the test's orders. Tests change what root trusts by
    // rewriting or removing this file, not by changing the path.
    std::ofstream(lc.staged.trusted_key) << EncodeBase64(a.signer.PublicKey()) << "\n";
    // Short polls keep the waits to milliseconds; the limits on those waits keep their defaults
    // unless a test sets them.
    lc.outcome_poll = std::chrono::milliseconds(20);
    lc.data_dir = (host / "data").string();
    lc.log_dir = (host / "log").string();
    lc.idle_poll = std::chrono::milliseconds(20);
    // Both units run; systemctl refuses to restart them (an unprivileged
    // agent); the agent unit's restart policy is `relaunch`.
    lc.host = service::Host{[this](const std::vector<std::string>& argv) {
                              // Answers by the first argument it recognises. `relaunch` is read at
                              // the time of the call, through `this`.
                              for (const auto& arg : argv) {
                                if (arg == "show") return service::CommandResult{true, relaunch + "\n"};
                                if (arg == "is-active") return service::CommandResult{true, "active\n"};
                              }
                              // Anything else, a restart included, is refused, which drives a
                              // finished update onto the path where the process exits by itself.
                              return service::CommandResult{false, "Access denied\n"};
                            },
                            [] { return true; }};
    // The version the orders are measured against: 1.0.0 is ignored as already running, 0.9.0 is
    // refused as older, and 2.0.0 goes ahead.
    a.d->orders().process().SetVersion("1.0.0");
    // Records the status and returns, so the test process lives on. Background tasks call it while
    // the test thread reads `exits`, hence the lock.
    a.d->orders().process().SetExit([this](int status) {
      std::lock_guard lock(mu);
      exits.push_back(status);
    });
  }
  // The exit callback uses `mu` and `exits`, which are declared after `a` and so destroyed before
  // it. Tasks must therefore be finished here, not left to the destructor of `a`.
  void TearDown() override {
    // Every background task ends and is joined.
    EXPECT_TRUE(a.d->orders().tasks().StopTasks(std::chrono::seconds(30)));
  }

  // Call it once `lc` and `root_step` are as the test wants them: the root step works on its own
  // copy of `lc.staged` and does not see later changes to those fields.
  void Apply() {
    agentcmd::internal::TestAccess::SetLifecycle(*a.d, lc);
    if (!root_step) return;
    // Assigning to a jthread that still runs first asks the old thread to stop and joins it, so
    // two root steps never run side by side.
    rootStep_ = std::jthread([paths = lc.staged](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // The return value is dropped because the tests judge the step by what the agent reports
        // and by the files left behind.
        if (fs::exists(fs::path(paths.staging_dir) / selfupdate::kRequestName)) (void)selfupdate::ApplyStaged(paths);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  std::string installed() const { return (host / "bin" / "ostrel-agent").string(); }
  fs::path staging() const { return host / "data" / "update"; }
  // The existence check comes first because Names() would throw on a staging directory that was
  // never created or has been wiped.
  std::set<std::string> Staged() const { return fs::exists(staging()) ? Names(staging()) : std::set<std::string>{}; }
  // Returns a copy taken under the lock, so the caller can compare it while a task adds another
  // status.
  std::vector<int> Exits() {
    std::lock_guard lock(mu);
    return exits;
  }
  // The digest is computed from the very content that is published, so the checksum holds.
  // `version` is independent of the content, which lets a test announce a version the binary does
  // not report.
  json UpdatePayload(const std::string& name, const std::string& content, const std::string& version = "2.0.0") {
    return {{"version", version},
            {"download_url", dash_->Publish(name, content)},
            {"sha256", Sha256Of(content, scratch)}};
  }

  static testing::Devdash* dash_;
  // Kept apart from the host tree so that hash inputs and test folders never show up in the
  // directory listings the tests compare.
  testing::TempDir scratch;
  testing::TempDir hostDir;
  // Initialised from `hostDir`, so it must stay declared after it.
  fs::path host = hostDir.path();
  testing::Agent a;
  agentcmd::internal::Lifecycle lc;
  // The policy the fake `show` reports. Under on-failure the service manager relaunches after a
  // non-zero exit and leaves the unit down after a zero one, which is why an update exits with 1
  // and a decommission with 0.
  std::string relaunch = "on-failure";
  std::mutex mu;
  std::vector<int> exits;
  bool root_step = true;  // whether the root update step answers requests
  // Declared last and so destroyed first: the thread is joined before the directories it works in
  // are deleted.
  std::jthread rootStep_;
};
// Set by SetUpTestSuite, before the first test of the suite runs.
testing::Devdash* LifecycleOrders::dash_ = nullptr;

// Covers the running version, an empty digest, a missing URL and a version that is a number
// instead of a string. These leave only a log line, unlike the refusals in later tests, which also
// send agent_update_failed.
TEST_F(LifecycleOrders, PayloadsThatAreRefusedOrIgnoredSendNothing) {
  Apply();
  // The URL and digest are good, so each case is turned down for its one altered field and not for
  // a failed download.
  const std::string url = dash_->Publish("refused", kNewBinary);
  const std::string sum = Sha256Of(kNewBinary, scratch);
  struct Case {
    json payload;
    std::string log;
  } cases[] = {
      {{{"version", "1.0.0"}, {"download_url", url}, {"sha256", sum}},
       "agent_update_available: already running this version, ignoring"},
      {{{"version", "2.0.0"}, {"download_url", url}, {"sha256", ""}}, "agent_update_available: invalid payload"},
      {{{"version", "2.0.0"}, {"sha256", sum}}, "agent_update_available: invalid payload"},
      {{{"version", 2}, {"download_url", url}, {"sha256", sum}}, "agent_update_available: invalid payload"},
  };
  for (const Case& c : cases) {
    // Several cases expect the same message, so a line left from the previous case would satisfy
    // the check wrongly.
    a.sink->lines.clear();
    a.Order("agent_update_available", c.payload);
    EXPECT_TRUE(a.channel->Take().empty()) << c.payload.dump();
    EXPECT_TRUE(Logged(a, c.log)) << c.payload.dump();
  }
  EXPECT_EQ(Names(host / "bin"), (std::set<std::string>{"ostrel-agent"}));
  EXPECT_EQ(ReadAll(installed()), "old executable");
}

// Three stages fail in turn: the download (nothing is published at that URL), the checksum (64
// times 'a' has the right length but is not the digest) and the version check (2.0.1 announced,
// 2.0.0 printed). The last two report the same error to the dashboard; only the log tells them
// apart.
TEST_F(LifecycleOrders, FailedDownloadsAndChecksReportAndLeaveNoFile) {
  Apply();
  struct Case {
    json payload;
    std::string error;
    std::string log;
  } cases[] = {
      {{{"version", "2.0.0"}, {"download_url", dash_->api() + "/releases/absent"}, {"sha256", std::string(64, 'a')}},
       "could not download the new version", "update: download failed"},
      {{{"version", "2.0.0"}, {"download_url", dash_->Publish("tampered", kNewBinary)}, {"sha256", std::string(64, 'a')}},
       "the downloaded binary failed verification",
       "update: checksum verification failed, discarding the downloaded binary"},
      {UpdatePayload("mislabelled", kNewBinary, "2.0.1"), "the downloaded binary failed verification",
       "update: version check failed, discarding the downloaded binary"},
  };
  for (const Case& c : cases) {
    a.sink->lines.clear();
    a.Order("agent_update_available", c.payload);
    auto pushed = a.channel->Take();
    // Taken without waiting: the failure is expected to be queued by the time Order returns.
    ASSERT_EQ(pushed.size(), 1u) << c.log;
    EXPECT_EQ(pushed[0].first, "agent_update_failed");
    // The event repeats the announced version, so the last case must report 2.0.1 and not what the
    // binary printed.
    EXPECT_EQ(pushed[0].second, (json{{"version", c.payload["version"]}, {"error", c.error}}));
    EXPECT_TRUE(Logged(a, c.log)) << c.log;
    EXPECT_EQ(Names(host / "bin"), (std::set<std::string>{"ostrel-agent"})) << c.log;
    EXPECT_TRUE(Staged().empty()) << c.log;
  }
  EXPECT_EQ(ReadAll(installed()), "old executable");
  EXPECT_TRUE(Exits().empty());
}

// Orders the agent turns down before downloading anything, each with a
// failure event that says why: one for an older release than the running
// one, and any order while root holds no dashboard key to check it with.
TEST_F(LifecycleOrders, OlderReleasesAndUpdatesWithoutRootsKeyAreRefusedUpFront) {
  Apply();
  struct Case {
    std::string name;
    json payload;
    std::string error;
    std::string log;
  } cases[] = {
      {"older", UpdatePayload("older", kNewBinary, "0.9.0"),
       "refusing to install a version older than the installed one",
       "agent_update_available: the announced version is older than the running one, refusing"},
      {"no key", UpdatePayload("nokey", kNewBinary),
       "this host holds no trusted copy of the dashboard key, so no update can be installed: run \"ostrel-agent "
       "trust-key\" as root on the host",
       "update: root holds no trusted dashboard key, nothing can be installed (run \"ostrel-agent trust-key\" as root)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing puts the key back, so this case has to stay after those that need it.
    if (c.name == "no key") fs::remove(lc.staged.trusted_key);
    a.sink->lines.clear();
    a.Order("agent_update_available", c.payload);
    auto pushed = a.channel->Take();
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].first, "agent_update_failed");
    EXPECT_EQ(pushed[0].second, (json{{"version", c.payload["version"]}, {"error", c.error}}));
    EXPECT_TRUE(Logged(a, c.log));
    // Both payloads are otherwise installable, so an empty staging directory shows the refusal
    // came before anything was handed over.
    EXPECT_TRUE(Staged().empty());
  }
  EXPECT_EQ(ReadAll(installed()), "old executable");
  EXPECT_TRUE(Exits().empty());
}

TEST_F(LifecycleOrders, AnUpdateGivesUpWhenNoIdleMomentComes) {
  // With a poll every 20 ms this leaves room for about 15 looks before the update gives up.
  lc.idle_limit = std::chrono::milliseconds(300);
  Apply();
  a.d->orders().claims().BeginOperation();  // a backup that outlasts the wait
  a.Order("agent_update_available", UpdatePayload("patient", kNewBinary));
  ASSERT_TRUE(Eventually([&] { return Logged(a, "update: gave up waiting for an idle moment, discarding the downloaded binary"); }));
  // The log line may appear before the event is sent; joining the task makes sure the event is in
  // the channel before it is read.
  ASSERT_TRUE(a.d->orders().tasks().StopTasks(std::chrono::seconds(10)));
  auto pushed = a.channel->Take();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].first, "agent_update_failed");
  EXPECT_EQ(pushed[0].second["error"], "timed out waiting for a backup/restore in progress to finish");
  EXPECT_EQ(Names(host / "bin"), (std::set<std::string>{"ostrel-agent"}));
  EXPECT_TRUE(Staged().empty());
  EXPECT_EQ(ReadAll(installed()), "old executable");
  // Balances BeginOperation, so the claim is not left open for TearDown.
  a.d->orders().claims().EndOperation();
}

// Follows one update from start to finish: held back by a backup, handed to the root step, swapped
// in, reported, and ended by an exit because the restart is refused.
TEST_F(LifecycleOrders, AnAppliedUpdateIsRecordedReportedAndExitsForTheRelaunch) {
  auto held_back = std::make_shared<std::atomic<int>>(0);  // the task may outlive a failed assertion
  // Called from the update's task while the test thread reads the count, hence the atomic.
  lc.on_busy = [held_back] { ++*held_back; };
  Apply();
  a.d->orders().claims().BeginOperation();
  // Kept so that the stored record can be compared with exactly what was ordered.
  const json payload = UpdatePayload("v2", kNewBinary);
  a.Order("agent_update_available", payload);
  // Nothing is swapped while a backup runs: once the update has looked
  // twice and found the backup each time, the old executable is still there.
  ASSERT_TRUE(Eventually([&] { return *held_back >= 2; }));
  EXPECT_EQ(ReadAll(installed()), "old executable");
  // From here the next look finds the agent idle and the update goes on.
  a.d->orders().claims().EndOperation();
  ASSERT_TRUE(Eventually([&] { return !Exits().empty(); }));
  // Exactly one exit, and non-zero, so that the on-failure policy brings the service back with the
  // new binary.
  EXPECT_EQ(Exits(), std::vector<int>{1});

  EXPECT_EQ(ReadAll(installed()), kNewBinary);
  // The replaced executable is kept beside the new one, and the listing below proves that no
  // temporary file stays with them.
  EXPECT_EQ(ReadAll(installed() + ".old"), "old executable");
  EXPECT_EQ(Names(host / "bin"), (std::set<std::string>{"ostrel-agent", "ostrel-agent.old"}));
  EXPECT_TRUE(Staged().empty());
  auto pushed = a.channel->Take();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].first, "agent_update_completed");
  EXPECT_EQ(pushed[0].second, (json{{"version", "2.0.0"}}));

  // The kept order verifies with the dashboard's key for this executable.
  auto rec = provenance::ReadRecord(lc.staged.record);
  // Tests both that the read succeeded and that a record exists; a fatal check, because the lines
  // below dereference `rec`.
  ASSERT_TRUE(rec && rec->found);
  EXPECT_EQ(rec->record.Event, "agent_update_available");
  EXPECT_EQ(rec->record.Payload, payload);
  auto outcome = provenance::VerifyRecord(a.signer.PublicKey(), "agent_update_available",
                                          Sha256Of(kNewBinary, scratch), rec->record);
  EXPECT_TRUE(outcome.ok);

  const auto msgs = Messages(a);
  // The index of the first match, or msgs.size() when the message is absent. The chain below
  // therefore proves presence as well as order: a missing message gets the largest index and fails
  // the comparison in which it should come first.
  const auto at = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
  EXPECT_LT(at("update: binary verified, will apply once idle"),
            at("update: handed to the root update step, waiting for its outcome"));
  EXPECT_LT(at("update: handed to the root update step, waiting for its outcome"), at("update: binary replaced"));
  EXPECT_LT(at("update: binary replaced"),
            at("update: binary replaced but the service could not be restarted, restart it manually"));
  EXPECT_LT(at("update: binary replaced but the service could not be restarted, restart it manually"),
            at("update: the service manager refused the restart; exiting so it relaunches the new binary"));
  // The last message of the chain has no successor, so it is compared with the size to prove that
  // it was logged.
  EXPECT_LT(at("update: the service manager refused the restart; exiting so it relaunches the new binary"),
            static_cast<std::ptrdiff_t>(msgs.size()));
}

// What the root step does not install is reported, and nothing changes:
// an order without a signature (never handed over), an order the root-held
// key does not verify, and no root step answering at all.
TEST_F(LifecycleOrders, UpdatesTheRootStepDoesNotInstallAreReported) {
  struct Case {
    std::string name;
    // Run inside the loop, just before Apply, and not undone afterwards. The order of the cases
    // matters: the first needs the right key in place, the second needs a root step that answers,
    // and the third switches that step off.
    std::function<void()> arrange;
    bool signed_order;
    std::string error;
  } cases[] = {
      {"unsigned order", [] {}, false, "the downloaded binary failed verification"},
      {"another dashboard key",
       [&] {
         // Orders are still signed by `a.signer`, so after this the key root holds no longer
         // matches the signature.
         testing::Signer other;
         std::ofstream(lc.staged.trusted_key, std::ios::trunc) << EncodeBase64(other.PublicKey()) << "\n";
       },
       true, "the downloaded binary failed verification"},
      {"no root step",
       [&] {
         root_step = false;
         // Bounds the wait for a result that never comes, so the failure arrives after about 300
         // ms.
         lc.outcome_limit = std::chrono::milliseconds(300);
       },
       true, "could not replace the running binary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Apply();
    // The case's index in the array gives each one its own published name: refused-0, refused-1,
    // refused-2.
    json payload = UpdatePayload("refused-" + std::to_string(&c - cases), kNewBinary);
    json envelope = a.signer.Envelope("agent_update_available", payload, "n-" + c.name);
    if (!c.signed_order) envelope.erase("signature");
    // The handler is called directly because this test supplies its own envelope, which in the
    // first case has lost its signature.
    agentcmd::orders::handleUpdateAvailable(agentcmd::internal::TestAccess::Context(*a.d), {"cmd-1", payload, envelope});
    decltype(a.channel->Take()) pushed;
    ASSERT_TRUE(Eventually([&] {
      // Take empties the channel, so what each poll finds is collected here; otherwise events seen
      // by one poll would be lost to the checks below.
      for (auto& p : a.channel->Take()) pushed.push_back(std::move(p));
      return !pushed.empty();
    }));
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].first, "agent_update_failed");
    EXPECT_EQ(pushed[0].second, (json{{"version", "2.0.0"}, {"error", c.error}}));
    EXPECT_EQ(ReadAll(installed()), "old executable");
    EXPECT_EQ(Names(host / "bin"), (std::set<std::string>{"ostrel-agent"}));
    // A provenance record belongs to an installed binary, so a refused order must leave none.
    EXPECT_FALSE(fs::exists(lc.staged.record));
    EXPECT_TRUE(Exits().empty());
    // Stops and joins the root step before its directory is removed, so it cannot act on files
    // that are being deleted.
    rootStep_ = {};
    fs::remove_all(staging());
    // A result left from this case could otherwise be taken for the answer to the next one.
    fs::remove(lc.staged.result);
    a.sink->lines.clear();
  }
}

TEST_F(LifecycleOrders, DecommissionWipesEverythingItMayAndExitsZero) {
  // The identity directory (the agent's own TempDir) lies outside the data
  // directory; the log directory is configured as a path that is refused.
  lc.log_dir = "var/log/ostrel";
  Apply();
  const fs::path identity = a.cfg.IdentityDir;
  // Without this the later check that the directory is gone could pass for one that never existed.
  ASSERT_TRUE(fs::exists(identity));
  a.Order("uninstall_agent", json::object());
  ASSERT_TRUE(Eventually([&] { return !Exits().empty(); }));
  // Zero is a clean exit, so the on-failure policy does not start the decommissioned agent again.
  EXPECT_EQ(Exits(), std::vector<int>{0});
  EXPECT_FALSE(fs::exists(identity));
  EXPECT_FALSE(fs::exists(host / "data"));
  auto pushed = a.channel->Take();
  // The one path that could not be removed does not stop the report: the uninstall is still
  // announced.
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].first, "agent_uninstalled");
  EXPECT_EQ(pushed[0].second, json::object());
  bool wipe_failed = false;
  for (const auto& l : a.sink->Snapshot()) {
    if (l.value("msg", "") == "uninstall_agent: could not remove a path (root-owned files must be cleaned up manually)") {
      // Assigned, not accumulated: the last such line decides, and it must name the relative log
      // path.
      wipe_failed = l.value("path", "") == "var/log/ostrel";
    }
  }
  EXPECT_TRUE(wipe_failed);
  EXPECT_EQ(Messages(a).back(), "uninstall_agent: agent decommissioned, exiting");
}

// The interval between accepting a decommission and wiping is held open by a running operation,
// and other orders are sent into it.
TEST_F(LifecycleOrders, ADecommissionRefusesNewOrdersBeforeItWipesTheKeys) {
  Apply();
  const fs::path identity = a.cfg.IdentityDir;
  a.d->orders().claims().BeginOperation();  // a backup still runs: the wipe waits
  a.Order("uninstall_agent", json::object());
  const fs::path folder = scratch / "www";
  // The folder really exists, so the orders below cannot fail for want of it.
  fs::create_directories(folder);
  a.Order("run_backup", {{"backup_id", 41}, {"folder_source", {{"path", folder.string()}}}});
  a.Order("validate_folder", {{"file_resource_id", 42}, {"folder_source", {{"path", folder.string()}}}});
  a.Order("database_health_targets", {{"databases", json::array()}});
  // Each refused with its own failure event while the keys are still there.
  EXPECT_TRUE(fs::exists(identity / "comm.key"));
  auto pushed = a.channel->Take();
  // Three orders are refused but only two send an event; the refusal of database_health_targets
  // shows in the log alone, which is why the log count below is three.
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0].first, "backup_failed");
  EXPECT_EQ(pushed[0].second["backup_id"], 41);
  EXPECT_EQ(pushed[0].second["error"], "the agent is being decommissioned: order refused");
  EXPECT_EQ(pushed[1].first, "folder_validation_result");
  EXPECT_EQ(pushed[1].second["file_resource_id"], 42);
  EXPECT_EQ(pushed[1].second["valid"], false);
  int refused = 0, received = 0;
  for (const auto& l : a.sink->Snapshot()) {
    if (l.value("msg", "") == "order received") ++received;
    if (l.value("msg", "") == "order rejected" && l.value("error", "") == "the agent is being decommissioned: order refused")
      ++refused;
  }
  EXPECT_EQ(refused, 3);
  // A refused order is logged as rejected and not as received, so the single "order received" is
  // the uninstall.
  EXPECT_EQ(received, 1) << "only the decommission ran";

  // Releases the wait; the wipe and the exit follow.
  a.d->orders().claims().EndOperation();
  ASSERT_TRUE(Eventually([&] { return !Exits().empty(); }));
  EXPECT_FALSE(fs::exists(identity));
  pushed = a.channel->Take();
  // The refusals were taken above, so only what the decommission itself sent can be here.
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].first, "agent_uninstalled");
}

// A stop must interrupt a wait, not sit it out: with 10 s polls, a task that slept through its
// poll could miss the 5 s allowed to StopTasks.
TEST_F(LifecycleOrders, WaitingOrdersEndAtOnceWhenTheProcessStops) {
  // The service's own waits: 10 s polls, 6 hours.
  lc.idle_poll = std::chrono::seconds(10);
  lc.idle_limit = std::chrono::hours(6);
  Apply();
  a.d->orders().claims().BeginOperation();
  a.Order("uninstall_agent", json::object());
  a.Order("agent_update_available", UpdatePayload("stopped", kNewBinary));
  EXPECT_TRUE(a.d->orders().tasks().StopTasks(std::chrono::seconds(5)));
  a.d->orders().claims().EndOperation();
  // The update came during the decommission: refused with its failure.
  auto pushed = a.channel->Take();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].first, "agent_update_failed");
  EXPECT_EQ(pushed[0].second["error"], "the agent is being decommissioned: order refused");
  // A decommission stopped while waiting must do nothing irreversible: no exit, and the identity
  // directory is still there for the next start.
  EXPECT_TRUE(Exits().empty());
  EXPECT_TRUE(fs::exists(a.cfg.IdentityDir));
  EXPECT_EQ(Names(host / "bin"), (std::set<std::string>{"ostrel-agent"}));
  EXPECT_TRUE(Staged().empty()) << "the downloaded file is discarded";
  // Nothing starts once stopping.
  a.Order("uninstall_agent", json::object());
  // One second is enough because the order just sent must not have started a task that waits.
  EXPECT_TRUE(a.d->orders().tasks().StopTasks(std::chrono::seconds(1)));
}

}  // namespace
}  // namespace ostrel
