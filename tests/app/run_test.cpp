#include "app/run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <map>
#include <mutex>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "agentcmd/dispatcher.h"
#include "agentcmd/order_state.h"
#include "identity/identity.h"
#include "resilience/resilience.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/order_signer.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace ostrel;

namespace {

using ostrel::testing::MemorySink;

class FakeConnection : public app::DashboardConnection {
 public:
  void On(const std::string& event, EventHandler handler) override {
    std::lock_guard lock(mu);
    handlers[event] = std::move(handler);
    cv.notify_all();
  }
  Result<void> Push(const std::string& event, const nlohmann::json&) override {
    std::unique_lock lock(mu);
    events.push_back(event);
    cv.notify_all();
    if (event == hold) {
      ++held;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    return {};
  }
  EventHandler Handler(const std::string& event) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return handlers.contains(event); });
    return handlers.at(event);
  }
  // Waits until `event` has been sent (or a minute has passed).
  bool WaitFor(const std::string& event) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return std::find(events.begin(), events.end(), event) != events.end(); });
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  void WaitHeld() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held > 0; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  Result<nlohmann::json> PushAndWait(const std::string& event, const nlohmann::json& p,
                                     std::chrono::milliseconds) override {
    (void)Push(event, p);
    return nlohmann::json::object();
  }
  std::stop_token Done() override { return done.get_token(); }
  void Close() override { closed = true; }
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, EventHandler> handlers;
  std::string hold;  // pushes of this event block until Release
  int held = 0;
  bool released = false;
  std::vector<std::string> events;
  std::stop_source done;
  std::atomic<bool> closed{false};
};

// Connects to `conn` at the first attempt and is refused at every later one.
app::Connector ConnectOnce(std::shared_ptr<FakeConnection> conn) {
  auto attempts = std::make_shared<std::atomic<int>>(0);
  return [conn, attempts]() -> Result<std::shared_ptr<app::DashboardConnection>> {
    if (++*attempts == 1) return conn;
    return Fail("refused");
  };
}

}  // namespace

TEST(RunConnectionLoop, BacksOffDoublingAndResetsAfterAConnection) {
  auto sink = std::make_shared<MemorySink>();
  log::Logger logger(sink, log::Level::Debug);
  config::AgentConfig cfg;
  const ostrel::testing::TempDir dir;
  cfg.IdentityDir = (dir / "identity").string();
  std::stop_source stop;
  auto conn = std::make_shared<FakeConnection>();
  std::atomic<int> attempt{0};
  // Fails 8 times, refuses once as already connected, connects, then fails
  // twice more before the test stops the loop.
  app::Connector connect = [&]() -> Result<std::shared_ptr<app::DashboardConnection>> {
    int n = ++attempt;
    if (n <= 8) return Fail("dial tcp: connection refused");
    if (n == 9) return Fail("already connected", app::kErrAgentAlreadyConnected);
    if (n == 10) {
      conn->done.request_stop();  // the connection ends at once
      return conn;
    }
    if (n == 12) stop.request_stop();
    return Fail("dial tcp: connection refused");
  };
  std::vector<std::shared_ptr<agentcmd::Channel>> attached;
  app::ConnectionHooks hooks{[&](std::shared_ptr<agentcmd::Channel> c) { attached.push_back(c); }, nullptr};
  app::runConnectionLoop(stop.get_token(), std::make_shared<const config::AgentConfig>(cfg), connect, logger, hooks,
                         nullptr, app::LoopTiming{1ms, 32ms, 1ms});

  std::vector<std::int64_t> backoffs;
  int already = 0, lost = 0;
  for (const auto& line : sink->Snapshot()) {
    if (line["msg"] == "connecting to dashboard failed, retrying") backoffs.push_back(line["backoff"].get<std::int64_t>() / 1000000);
    if (line["msg"].get<std::string>().starts_with("another agent is already connected")) ++already;
    if (line["msg"] == "connection to dashboard lost, reconnecting...") ++lost;
  }
  // 1, 2, 4, ... capped at the maximum; the refusal does not grow it; after
  // the connection the back-off starts again at its first value.
  EXPECT_EQ(backoffs, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 32, 32, 1, 2}));
  EXPECT_EQ(already, 1);
  EXPECT_EQ(lost, 1);
  EXPECT_TRUE(conn->closed);
  ASSERT_EQ(attached.size(), 2u);
  EXPECT_EQ(attached[0].get(), conn.get());
  EXPECT_EQ(attached[1], nullptr);
  // The engine report is the first event on a new connection.
  ASSERT_FALSE(conn->events.empty());
  EXPECT_EQ(conn->events[0], "databases");
}

TEST(RunConnectionLoop, StopEndsALongWaitAtOnce) {
  auto sink = std::make_shared<MemorySink>();
  log::Logger logger(sink, log::Level::Debug);
  config::AgentConfig cfg;
  std::stop_source stop;
  std::promise<void> returned;
  auto done = returned.get_future();
  std::thread loop([&] {
    app::runConnectionLoop(
        stop.get_token(), std::make_shared<const config::AgentConfig>(cfg),
        []() -> Result<std::shared_ptr<app::DashboardConnection>> { return Fail("refused"); }, logger, {}, nullptr,
        app::LoopTiming{10min, 10min, 10min});
    returned.set_value();
  });
  // The loop logs the failed attempt just before it waits.
  EXPECT_TRUE(ostrel::testing::Eventually([&] {
    for (const auto& line : sink->Snapshot())
      if (line.value("msg", "") == "connecting to dashboard failed, retrying") return true;
    return false;
  }));
  stop.request_stop();
  // The back-off wait is ten minutes: returning at all within seconds shows
  // the stop ended it.
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  loop.join();
}

// A stop while an order runs: the loop returns and its caller drops the
// configuration, yet the handler goes on using it (and the logger and the
// order state) until it ends. Run under AddressSanitizer this catches any
// reference to what the caller destroyed.
TEST(RunConnectionLoop, AnOrderOutlivingTheLoopUsesNothingFreed) {
  auto sink = std::make_shared<MemorySink>();
  ostrel::testing::Signer signer;
  const ostrel::testing::TempDir scratch;
  const std::string dir = (scratch / "identity").string();
  ASSERT_TRUE(identity::SaveServerPublicKey(dir, signer.PublicKey()));
  auto cfg = std::make_shared<config::AgentConfig>();
  cfg->IdentityDir = dir;
  auto conn = std::make_shared<FakeConnection>();
  conn->hold = "backup_progress";
  std::stop_source stop;
  const app::Connector connect = ConnectOnce(conn);
  // Kept here only to see when the order has ended: it runs on a thread of
  // its own, which the loop's return does not wait for.
  auto orders = std::make_shared<agentcmd::OrderState>();
  std::jthread loop([&, logger = log::Logger(sink, log::Level::Debug)] {
    app::runConnectionLoop(stop.get_token(), cfg, connect, logger, app::ConnectionHooks{nullptr, orders}, nullptr,
                           app::LoopTiming{1ms, 1ms, 1ms, 1ms});
  });
  auto handler = conn->Handler("run_backup");
  const auto order = signer.Envelope("run_backup", {{"backup_id", 3}, {"folder_source", {{"path", dir + "/missing"}}}}, "n-1");
  std::jthread running([&] { handler(order); });
  conn->WaitHeld();

  stop.request_stop();
  loop.join();
  cfg.reset();
  handler = nullptr;
  conn->Release();
  running.join();
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return orders->claims().ActiveOperations() == 0; }))
      << "the order never ended";
  orders.reset();

  // Its failure came after the stop, which it cannot tell from one the stop
  // caused: nothing final was stored, and the marker waits for the next
  // start to report the backup interrupted.
  auto pending = resilience::Tracker(dir + "/inflight").Pending();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_TRUE((*pending)[0].FinalEvent.empty());
}

// A shutdown while a backup waits between upload attempts: the loop stops
// the order through its stop token and returns once it has ended. The order
// reports nothing final, so its marker stays as it was and the next start
// reports the backup interrupted.
TEST(RunConnectionLoop, AShutdownStopsARunningOrderAndKeepsItsMarker) {
  auto sink = std::make_shared<MemorySink>();
  ostrel::testing::Signer signer;
  const ostrel::testing::TempDir scratch;
  const std::filesystem::path dir = scratch / "identity";
  ASSERT_TRUE(identity::SaveServerPublicKey(dir.string(), signer.PublicKey()));
  // Outside the data directory, which a backup never reads.
  const std::filesystem::path source = scratch / "source";
  std::filesystem::create_directories(source);
  std::ofstream(source / "a.txt") << "some data";
  auto cfg = std::make_shared<config::AgentConfig>();
  cfg->IdentityDir = dir.string();
  // Every upload authorisation is answered with nothing usable: the upload
  // fails and waits 2 s, then 4 s, then 8 s before its next attempts.
  auto conn = std::make_shared<FakeConnection>();
  std::stop_source stop;
  const app::Connector connect = ConnectOnce(conn);
  auto orders = std::make_shared<agentcmd::OrderState>();
  const log::Logger logger(sink, log::Level::Debug);
  std::jthread loop([&] {
    // The bound is only a safety net: the order ends long before it.
    app::runConnectionLoop(stop.get_token(), cfg, connect, logger, app::ConnectionHooks{nullptr, orders}, nullptr,
                           app::LoopTiming{1ms, 1ms, 1ms, 120s});
  });
  conn->Handler("run_backup")(signer.Envelope(
      "run_backup", {{"backup_id", 5}, {"folder_source", {{"path", source.string()}}}}, "n-1"));
  ASSERT_TRUE(conn->WaitFor("request_upload_token"));

  stop.request_stop();
  loop.join();
  // The loop returned because the order had ended, not because the bound passed.
  EXPECT_EQ(orders->limits().Running(), 0);
  EXPECT_EQ(orders->claims().ActiveOperations(), 0);
  const auto lines = sink->Snapshot();
  EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const nlohmann::json& l) {
    return l["msg"].get<std::string>().starts_with("orders still running");
  }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const nlohmann::json& l) {
    return l["msg"].get<std::string>().starts_with("operation stopped by the agent's shutdown") && l["backup_id"] == 5;
  }));
  const auto sent = conn->Events();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "backup_failed"), 0);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "backup_completed"), 0);

  // The marker stayed without a final event ...
  const resilience::Tracker tracker(resilience::Tracker::DirOf(cfg->IdentityDir));
  auto pending = tracker.Pending();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].ID, 5);
  EXPECT_TRUE((*pending)[0].FinalEvent.empty());
  // ... so the next start reports the backup interrupted.
  auto next = std::make_shared<FakeConnection>();
  auto restarted = std::make_shared<agentcmd::OrderState>();
  restarted->channel()->Set(next);
  std::stop_source next_done;
  auto d = agentcmd::NewDispatcher(cfg, next, signer.PublicKey(), logger, nullptr, restarted, next_done.get_token());
  d->FlushInterrupted();
  EXPECT_EQ(next->Events(), std::vector<std::string>{"backup_interrupted"});
  EXPECT_TRUE(tracker.Pending()->empty());
  next_done.request_stop();
  d.reset();
}

TEST(NewLogger, StdoutWhenNoPathAndErrorWhenTheFileCannotOpen) {
  auto to_stdout = app::newLogger("", "debug");
  ASSERT_TRUE(to_stdout);
  EXPECT_EQ(to_stdout->logger.level(), log::Level::Debug);
  auto bad = app::newLogger("/nonexistent-dir/agent.log", "info");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("opening log file /nonexistent-dir/agent.log: ")) << bad.error().message();
}
