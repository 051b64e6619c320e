/*
 * Drives the dispatcher with signed orders delivered through an in-memory channel and checks what
 * it pushes back, what it logs and which operation markers it leaves in the `inflight` folder.
 * Each test builds a Fixture, asks it for a dispatcher and then plays the dashboard's side by
 * calling Deliver on the channel. Dispatchers made by one fixture share its OrderState, which is
 * how the tests model several connections of one agent process. Orders run inline, so a delivery
 * has finished when it returns; a test that needs an order still running blocks one of its pushes
 * and delivers from a second thread.
 */
#include "agentcmd/dispatcher.h"
#include "agentcmd/internal.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <functional>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/order_signer.h"
#include "support/temp_dir.h"

#include "resilience/resilience.h"
#include "signing/signing.h"

namespace fs = std::filesystem;
using namespace ostrel;
using agentcmd::Channel;

namespace {

// Records each push in `pushed` before it blocks or refuses, so a test also sees the events that
// were turned down. `refuse` affects PushAndWait alone, while `hold` blocks both kinds of push.
// One mutex guards the whole state, since held orders push from their own threads while the test
// inspects the channel.
class FakeChannel : public Channel {
 public:
  void On(const std::string& event, EventHandler handler) override {
    std::lock_guard lock(mu);
    handlers[event] = std::move(handler);
  }
  Result<void> Push(const std::string& event, const nlohmann::json& payload) override {
    std::unique_lock lock(mu);
    pushed.emplace_back(event, payload);
    wait(lock, event);
    return {};
  }
  Result<nlohmann::json> PushAndWait(const std::string& event, const nlohmann::json& payload,
                                     std::chrono::milliseconds) override {
    std::unique_lock lock(mu);
    pushed.emplace_back(event, payload);
    wait(lock, event);
    // Checked after the hold, so an event named in both sets blocks first and is then refused.
    if (refuse.contains(event)) return Fail("push refused: nope");
    return nlohmann::json::object();
  }
  // Pushes of the events in `hold` block until Release.
  void WaitHeld(int n) {
    std::unique_lock lock(mu);
    // `held` only ever grows, so this waits for the nth blocked push since the channel was made,
    // not for n pushes blocked right now.
    cv.wait(lock, [&] { return held >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    // Stays true for the channel's life: later pushes of a held event pass straight through, which
    // lets a test deliver further orders after releasing the first ones.
    released = true;
    cv.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& p : pushed) out.push_back(p.first);
    return out;
  }
  void OnDropped(const std::string& event, EventHandler handler) override {
    std::lock_guard lock(mu);
    dropped[event] = std::move(handler);
  }
  void Deliver(const std::string& event, const nlohmann::json& raw) {
    // The handler is copied under the lock and called without it, because it runs the order inline
    // and pushes on this same channel. Holding the non-recursive `mu` across the call would
    // deadlock on that push. An event without a handler makes `at` throw.
    EventHandler h;
    {
      std::lock_guard lock(mu);
      h = handlers.at(event);
    }
    h(raw);
  }
  // As the connection does with an event its full queue cannot take.
  void DeliverDropped(const std::string& event, const nlohmann::json& raw) {
    EventHandler h;
    {
      std::lock_guard lock(mu);
      h = dropped.at(event);
    }
    h(raw);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, EventHandler> handlers;
  std::map<std::string, EventHandler> dropped;
  std::set<std::string> refuse;
  std::set<std::string> hold;
  int held = 0;
  bool released = false;
  std::vector<std::pair<std::string, nlohmann::json>> pushed;

 private:
  // Expects the caller to hold `lock`. The condition variable gives the mutex up while waiting, so
  // further pushes, Events and Release can still get in. Notifying after `++held` is what wakes
  // WaitHeld.
  void wait(std::unique_lock<std::mutex>& lock, const std::string& event) {
    if (!hold.contains(event)) return;
    ++held;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
};

using ostrel::testing::MemorySink;

using ostrel::testing::Signer;

// Holds what outlives a connection: the identity folder, the signing key, the log and the order
// state. `tmp` must stay declared before `dir`, which is initialised from it, and both are ready
// when the constructor body copies the path into the config.
struct Fixture {
  Fixture() { cfg.IdentityDir = dir.string(); }
  std::shared_ptr<agentcmd::Dispatcher> Make() { return Connect(channel); }
  // A (re)connection on `c`: it becomes the current connection and gets its
  // own dispatcher, as the run loop does.
  std::shared_ptr<agentcmd::Dispatcher> Connect(std::shared_ptr<FakeChannel> c) {
    orders->channel()->Set(c);
    // The config is copied here, so a change to `cfg` reaches only dispatchers made afterwards.
    // `orders` is shared instead: used nonces, running orders and the current channel carry over
    // from one dispatcher to the next.
    auto d = agentcmd::NewDispatcher(std::make_shared<const config::AgentConfig>(cfg), c, signer.PublicKey(),
                                     log::Logger(sink, log::Level::Debug), nullptr, orders, stop.get_token());
    // One millisecond between attempts keeps the tests that refuse a final event quick.
    agentcmd::internal::TestAccess::SetRetryDelay(*d, std::chrono::milliseconds(1));
    return d;
  }
  // A backup order that fails at once (its folder does not exist).
  nlohmann::json FailingBackup(std::int64_t id, const std::string& nonce) const {
    return signer.Envelope("run_backup", {{"backup_id", id}, {"folder_source", {{"path", (dir / "missing").string()}}}},
                           nonce);
  }
  // Sorted because directory iteration has no defined order. A missing folder counts as no
  // markers, as the folder need not exist before the first operation starts.
  std::vector<std::string> Markers() const {
    std::vector<std::string> out;
    if (!fs::exists(dir / "inflight")) return out;
    for (const auto& e : fs::directory_iterator(dir / "inflight")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  ostrel::testing::TempDir tmp{"ostrel-dispatcher"};
  fs::path dir = tmp.path();
  config::AgentConfig cfg;
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Signer signer;
  std::stop_source stop;
  // Deliver returns once the order's handler has.
  std::shared_ptr<agentcmd::OrderState> orders = [] {
    auto o = std::make_shared<agentcmd::OrderState>();
    o->RunOrdersInline(true);
    return o;
  }();
};

}  // namespace

TEST(Dispatcher, RegistersEveryOrderAndRejectsBadSignatures) {
  Fixture f;
  auto d = f.Make();
  // Every order the dashboard sends has a handler on the channel.
  std::set<std::string> registered;
  for (const auto& [event, handler] : f.channel->handlers) registered.insert(event);
  EXPECT_EQ(registered, (std::set<std::string>{
                            "scan_databases", "test_database_connection", "list_server_databases", "run_backup",
                            "restore_backup", "rotate_comm_key", "rotate_identity", "reencrypt_credentials",
                            "agent_update_available", "database_health_targets", "uninstall_agent",
                            "storage_config_updated", "safety_config_updated", "validate_folder",
                            "generate_recovery_key", "derive_recovery_recipient"}));

  auto env = f.signer.Envelope("run_backup", {{"backup_id", 1}}, "n-1");
  // Still valid base64 of 64 bytes, but not the signature of this envelope.
  env["signature"] = signing::EncodeBase64(std::vector<std::uint8_t>(64, 7));
  f.channel->Deliver("run_backup", env);
  // Signed for another event: rejected too.
  f.channel->Deliver("run_backup", f.signer.Envelope("restore_backup", {{"backup_id", 1}}, "n-2"));

  // Both lines carry the name the order was delivered under, so the second says run_backup
  // although its envelope was signed for restore_backup.
  ASSERT_EQ(f.sink->lines.size(), 2u);
  for (const auto& line : f.sink->lines) {
    EXPECT_EQ(line["level"], "WARN");
    EXPECT_EQ(line["msg"], "order rejected");
    EXPECT_EQ(line["event"], "run_backup");
    EXPECT_FALSE(line["error"].get<std::string>().empty());
  }
  // An order that fails verification gets no failure reply at all, unlike a correctly signed one
  // that is refused for lack of room.
  EXPECT_TRUE(f.channel->pushed.empty());
}

TEST(Dispatcher, HealthTargetsKeepValidElementsAndSurviveBadPayloads) {
  Fixture f;
  auto d = f.Make();
  f.channel->Deliver("database_health_targets",
                     f.signer.Envelope("database_health_targets",
                                       {{"databases",
                                         {{{"database_id", 1}, {"host", "db1"}, {"port", 5432}},
                                          {{"database_id", 2}, {"host", "db2"}},
                                          {{"database_id", 3}, {"host", "db3"}, {"port", 3306.9}},
                                          "junk"}}},
                                       "n-1"));
  // Two of the four elements survive: the one without a port and the bare string are dropped one
  // by one rather than failing the list. Index 1 is therefore database 3, and its port 3306.9 is
  // cut to 3306, not rounded to 3307.
  auto targets = d->getHealthTargets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].Host, "db1");
  EXPECT_EQ(targets[1].Port, 3306);

  f.channel->Deliver("database_health_targets",
                     f.signer.Envelope("database_health_targets", {{"other", 1}}, "n-2"));
  // A payload without `databases` keeps the earlier list instead of clearing it.
  EXPECT_EQ(d->getHealthTargets().size(), 2u);
  EXPECT_EQ(f.sink->lines.back()["msg"], "database_health_targets: invalid payload");

  // A replayed nonce is refused and changes nothing.
  f.channel->Deliver("database_health_targets",
                     f.signer.Envelope("database_health_targets", {{"databases", nlohmann::json::array()}}, "n-1"));
  // The replay carries an empty list, so accepting it would have brought the count from 2 to 0.
  EXPECT_EQ(d->getHealthTargets().size(), 2u);
  EXPECT_EQ(f.sink->lines.back()["msg"], "order rejected");
}

// Each marker gets one attempt per flush: the accepted report removes its marker, while the
// refused one stays on disk for a later connection.
TEST(Dispatcher, FlushInterruptedKeepsWhatTheDashboardRefused) {
  Fixture f;
  auto d = f.Make();
  ASSERT_TRUE(d->tracker().Start("backup", 12));
  ASSERT_TRUE(d->tracker().Start("restore", 7));
  f.channel->refuse.insert("restore_interrupted");
  d->FlushInterrupted();

  // Exactly two pushes shows that the refused report was not repeated within the same flush.
  ASSERT_EQ(f.channel->pushed.size(), 2u);
  EXPECT_EQ(f.channel->pushed[0], (std::pair<std::string, nlohmann::json>{"backup_interrupted", {{"backup_id", 12}}}));
  EXPECT_EQ(f.channel->pushed[1], (std::pair<std::string, nlohmann::json>{"restore_interrupted", {{"restore_id", 7}}}));
  auto left = d->tracker().Pending();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Kind, "restore");
  EXPECT_EQ(f.sink->lines.back()["msg"],
            "failed to report a leftover operation as interrupted, will retry on the next connection");
}

TEST(Dispatcher, PushDatabasesAlwaysSendsAList) {
  Fixture f;
  auto d = f.Make();
  d->PushDatabases();
  ASSERT_EQ(f.channel->pushed.size(), 1u);
  EXPECT_EQ(f.channel->pushed[0].first, "databases");
  // An empty result has to be a JSON array too; a null would fail here.
  EXPECT_TRUE(f.channel->pushed[0].second["databases"].is_array());
}

TEST(Dispatcher, BusyWhileAnyConnectionsBackupRuns) {
  Fixture f;
  auto first = f.Make();
  EXPECT_FALSE(first->Busy());
  f.channel->hold.insert("backup_progress");
  // Needs its own thread, since the inline order blocks inside Deliver until Release. Between here
  // and Release use EXPECT, not ASSERT: an early return would leave the jthread's destructor
  // joining a thread that nothing wakes.
  std::jthread order([&] { f.channel->Deliver("run_backup", f.FailingBackup(12, "n-1")); });
  // Without this wait, Busy could be asked before the backup has started.
  f.channel->WaitHeld(1);
  EXPECT_TRUE(first->Busy());
  // An update ordered on the next connection must still wait for it.
  auto second = f.Connect(std::make_shared<FakeChannel>());
  EXPECT_TRUE(second->Busy());
  // Other orders do not count.
  second->HandleOrder("database_health_targets",
                      f.signer.Envelope("database_health_targets", {{"databases", nlohmann::json::array()}}, "n-2"));
  f.channel->Release();
  // Release only wakes the order; the join makes sure it has ended before Busy is asked again.
  order.join();
  EXPECT_FALSE(first->Busy());
  EXPECT_FALSE(second->Busy());
}

TEST(Dispatcher, AnOrderAcceptedOnOneConnectionIsAReplayOnTheNext) {
  Fixture f;
  auto first = f.Make();
  auto env = f.signer.Envelope("database_health_targets", {{"databases", nlohmann::json::array()}}, "n-1");
  f.channel->Deliver("database_health_targets", env);
  EXPECT_EQ(f.sink->lines.back()["msg"], "order received");

  auto next = std::make_shared<FakeChannel>();
  auto second = f.Connect(next);
  // The very same envelope, so its signature is still good and the nonce is the only ground for
  // refusal. The second dispatcher knows that nonce through the shared OrderState.
  next->Deliver("database_health_targets", env);
  EXPECT_EQ(f.sink->lines.back()["msg"], "order rejected");
  EXPECT_EQ(f.sink->lines.back()["error"], "nonce already used (replay)");
}

TEST(Dispatcher, ARunningOperationReportsOnTheCurrentConnectionAndIsNotFlushed) {
  Fixture f;
  auto first = f.Make();
  f.channel->hold.insert("backup_progress");
  std::jthread order([&] { f.channel->Deliver("run_backup", f.FailingBackup(12, "n-1")); });
  f.channel->WaitHeld(1);

  // The connection drops and another takes its place while the backup runs.
  auto next = std::make_shared<FakeChannel>();
  auto second = f.Connect(next);
  // The running backup has a marker on disk, but flushing it would report a live operation as
  // interrupted.
  second->FlushInterrupted();
  EXPECT_TRUE(next->Events().empty());

  f.channel->Release();
  order.join();
  // The progress event was already recorded on the old channel when the connection changed. The
  // final event is pushed later and so goes to whichever channel is current by then.
  EXPECT_EQ(f.channel->Events(), std::vector<std::string>{"backup_progress"});
  ASSERT_EQ(next->Events(), std::vector<std::string>{"backup_failed"});
  EXPECT_EQ(next->pushed[0].second["backup_id"], 12);
  EXPECT_TRUE(f.Markers().empty());
}

// Here the marker keeps the final event itself, so the next connection delivers the real outcome.
// A marker that holds only a started operation is reported as interrupted instead.
TEST(Dispatcher, AnUndeliveredFinalEventIsSentByTheNextConnection) {
  Fixture f;
  auto first = f.Make();
  f.channel->refuse.insert("backup_failed");
  f.channel->Deliver("run_backup", f.FailingBackup(12, "n-1"));
  ASSERT_EQ(f.Markers(), std::vector<std::string>{"backup_12.json"});
  // The last recorded push, copied before the reconnection so the later delivery can be compared
  // with it field by field.
  const nlohmann::json sent = f.channel->pushed.back().second;

  auto next = std::make_shared<FakeChannel>();
  auto second = f.Connect(next);
  second->FlushInterrupted();
  ASSERT_EQ(next->Events(), std::vector<std::string>{"backup_failed"});
  EXPECT_EQ(next->pushed[0].second, sent);
  EXPECT_TRUE(f.Markers().empty());
}

TEST(Dispatcher, TwoOrdersForTheSameBackupKeepTwoMarkers) {
  Fixture f;
  auto d = f.Make();
  // A marker left by an earlier run is never taken over.
  ASSERT_TRUE(d->tracker().Start("backup", 12));
  f.channel->hold.insert("backup_progress");
  std::vector<std::jthread> orders;
  for (const char* nonce : {"n-1", "n-2"}) {
    // `nonce` is captured by value because the loop moves on while the thread runs. The nonces
    // must differ, or the second order would be refused as a replay before reaching its marker.
    orders.emplace_back([&f, nonce] { f.channel->Deliver("run_backup", f.FailingBackup(12, nonce)); });
  }
  f.channel->WaitHeld(2);
  // The plain name is taken, so the two orders get the suffixes -2 and -3. The plain name sorts
  // last because '-' comes before '.' in ASCII.
  EXPECT_EQ(f.Markers(), (std::vector<std::string>{"backup_12-2.json", "backup_12-3.json", "backup_12.json"}));
  d->FlushInterrupted();  // reports only the earlier run's marker
  f.channel->Release();
  for (auto& t : orders) t.join();

  auto events = f.channel->Events();
  // Counted rather than compared as a sequence, since the two released orders finish in either
  // order.
  EXPECT_EQ(std::count(events.begin(), events.end(), "backup_interrupted"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "backup_failed"), 2);
  EXPECT_TRUE(f.Markers().empty());
}

TEST(Dispatcher, OrdersBeyondTheRunningLimitAreRefusedWithAFailureEvent) {
  Fixture f;
  auto d = f.Make();
  f.channel->hold.insert("backup_progress");
  std::vector<std::jthread> orders;
  const int limit = agentcmd::OrderState::kMaxRunningOrders;
  for (int i = 1; i <= limit; ++i) {
    // Distinct ids and nonces keep every order acceptable, so the limit is the only thing that can
    // stop the extra one.
    orders.emplace_back([&f, i] { f.channel->Deliver("run_backup", f.FailingBackup(i, "n-" + std::to_string(i))); });
  }
  // Every slot is taken only once all the orders are inside their held push; delivering the extra
  // order sooner could still find room.
  f.channel->WaitHeld(limit);
  // One more is refused at once, with its own failure event.
  f.channel->Deliver("run_backup", f.FailingBackup(limit + 1, "n-over"));
  {
    // The refused order pushes its failure without a progress event, so it does not block on
    // `hold` and its reply is the last push. The order threads are still alive, hence the lock.
    std::lock_guard lock(f.channel->mu);
    EXPECT_EQ(f.channel->pushed.back().first, "backup_failed");
    EXPECT_EQ(f.channel->pushed.back().second["backup_id"], limit + 1);
    EXPECT_TRUE(f.channel->pushed.back().second["error"].get<std::string>().starts_with("too many orders running"));
  }
  const auto lines = f.sink->Snapshot();
  // Searched for rather than read from the last line, because the running orders write to the same
  // log.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const nlohmann::json& l) {
    return l["msg"] == "order rejected" && l["event"] == "run_backup" &&
           l["error"].get<std::string>().starts_with("too many orders running");
  }));
  f.channel->Release();
  for (auto& t : orders) t.join();
  // Room again once they ended.
  f.channel->Deliver("run_backup", f.FailingBackup(limit + 2, "n-again"));
  // This order fails as well, but from its missing folder: the right id with another error text
  // shows that it was given a slot and ran.
  EXPECT_EQ(f.channel->pushed.back().second["backup_id"], limit + 2);
  EXPECT_FALSE(f.channel->pushed.back().second["error"].get<std::string>().starts_with("too many orders running"));
}

// Neither file holds usable JSON, so kind and id come from the file name: `restore_7-2.json` gives
// restore and 7, with the -2 suffix left out of the id. Both markers are removed once reported.
TEST(Dispatcher, AMarkerCutShortIsStillReportedByItsName) {
  Fixture f;
  auto d = f.Make();
  fs::create_directories(f.dir / "inflight");
  std::ofstream(f.dir / "inflight/restore_7-2.json") << "";
  std::ofstream(f.dir / "inflight/backup_3.json") << R"({"kind":"bac)";
  d->FlushInterrupted();
  ASSERT_EQ(f.channel->pushed.size(), 2u);
  EXPECT_EQ(f.channel->pushed[0], (std::pair<std::string, nlohmann::json>{"backup_interrupted", {{"backup_id", 3}}}));
  EXPECT_EQ(f.channel->pushed[1], (std::pair<std::string, nlohmann::json>{"restore_interrupted", {{"restore_id", 7}}}));
  EXPECT_TRUE(f.Markers().empty());
}

// However an order is refused before its handler runs (the running limit,
// a decommission, a full queue on the connection), every order whose
// protocol has a reply gets its own failure reply, in the shape its handler
// fails with; the others, and payloads without the id a reply must carry,
// get the log line alone. Nothing of the order itself runs.
TEST(Dispatcher, EveryRefusedOrderIsAnsweredWithItsOwnFailure) {
  // One order and the replies its refusal must produce. `check` runs on every reply and may stay
  // empty, while an empty `replies` demands that nothing is pushed.
  struct Case {
    const char* event;
    nlohmann::json payload;
    std::vector<std::string> replies;  // events, in order
    std::function<void(const nlohmann::json& reply, const std::string& reason)> check = {};
  };
  // Builds the check for the replies shaped like a connection test. The returned lambda captures
  // by value because it runs long after this call has ended.
  auto database = [](const char* key, nlohmann::json value) {
    return [key, value](const nlohmann::json& r, const std::string& reason) {
      EXPECT_EQ(r[key], value);
      EXPECT_EQ(r["success"], false);
      EXPECT_EQ(r["error_code"], "ORDER_REFUSED");
      EXPECT_EQ(r["message"], reason);
      EXPECT_TRUE(r["tested_at"].is_string());
    };
  };
  auto with_error = [](const char* key, nlohmann::json value) {
    // Compares the whole object, so an additional member in the reply fails too.
    return [key, value](const nlohmann::json& r, const std::string& reason) {
      EXPECT_EQ(r, (nlohmann::json{{key, value}, {"error", reason}}));
    };
  };
  const nlohmann::json connection = {{"engine", "postgresql"}, {"host", "127.0.0.1"}, {"port", 1}};
  const std::vector<Case> cases = {
      {"test_database_connection", {{"database_id", 3}, {"connection", connection}},
       {"database_connection_test_result"}, database("database_id", 3)},
      {"test_database_connection", {{"connection", connection}}, {}},
      {"list_server_databases", {{"request_id", "r-1"}, {"connection", connection}}, {"server_databases_result"},
       database("request_id", "r-1")},
      {"scan_databases",
       {{"sources",
         {{{"database_id", 5}, {"connection", connection}, {"credential_envelope", nlohmann::json::object()}},
          {{"database_id", 0}, {"connection", connection}, {"credential_envelope", nlohmann::json::object()}},
          "junk",
          {{"database_id", 6}, {"connection", connection}, {"credential_envelope", nlohmann::json::object()}}}}},
       {"sibling_databases", "sibling_databases"},
       [](const nlohmann::json& r, const std::string&) {
         // Four sources give two replies: id 0 and the bare string have no usable id and are
         // passed over. The check sees one reply at a time and so accepts either id.
         EXPECT_TRUE(r["database_id"] == 5 || r["database_id"] == 6);
         EXPECT_EQ(r["databases"], nlohmann::json::array());
         EXPECT_EQ(r["error_code"], "ORDER_REFUSED");
       }},
      {"database_health_targets", {{"databases", nlohmann::json::array()}}, {}},
      {"run_backup", {{"backup_id", 12}}, {"backup_failed"}, with_error("backup_id", 12)},
      {"restore_backup", {{"restore_id", 7}}, {"restore_failed"}, with_error("restore_id", 7)},
      // No id: nothing that would name another operation (never id 0).
      {"restore_backup", nlohmann::json::object(), {}},
      {"validate_folder", {{"file_resource_id", 4}}, {"folder_validation_result"},
       [](const nlohmann::json& r, const std::string& reason) {
         EXPECT_EQ(r, (nlohmann::json{{"file_resource_id", 4}, {"valid", false}, {"error", reason}}));
       }},
      {"validate_folder", {{"path", "/srv"}}, {}},
      {"rotate_comm_key", {{"envelopes", nlohmann::json::array()}}, {"key_rotation_refused"},
       [](const nlohmann::json& r, const std::string& reason) {
         EXPECT_EQ(r["event"], "rotate_comm_key");
         EXPECT_EQ(r["error"], reason);
         EXPECT_FALSE(r["command_id"].get<std::string>().empty());
       }},
      {"rotate_identity", {{"nonce", "n"}}, {"key_rotation_refused"},
       [](const nlohmann::json& r, const std::string&) { EXPECT_EQ(r["event"], "rotate_identity"); }},
      {"reencrypt_credentials", {{"database_id", 1}}, {}},
      {"agent_update_available", {{"version", "9.9.9"}, {"download_url", "https://x"}, {"sha256", "00"}},
       {"agent_update_failed"}, with_error("version", "9.9.9")},
      {"uninstall_agent", nlohmann::json::object(), {}},
      {"storage_config_updated", {{"configured", false}}, {}},
      {"safety_config_updated", {{"configured", false}}, {}},
      {"generate_recovery_key", {{"request_id", "g-1"}}, {"recovery_key_result"},
       [](const nlohmann::json& r, const std::string&) {
         EXPECT_EQ(r, (nlohmann::json{{"request_id", "g-1"}, {"success", false}, {"error", "order_refused"}}));
       }},
      {"derive_recovery_recipient", {{"request_id", "d-1"}, {"secret", "AGE-SECRET-KEY-1X"}}, {"recovery_key_result"},
       [](const nlohmann::json& r, const std::string&) {
         EXPECT_EQ(r, (nlohmann::json{{"request_id", "d-1"}, {"success", false}, {"error", "order_refused"}}));
       }},
  };
  // Every order kind is in the table.
  std::set<std::string> covered;
  for (const auto& c : cases) covered.insert(c.event);
  // Three kinds have two rows, so 19 rows cover 16 kinds, the same 16 the registration test lists.
  // A new order kind needs a row here and a higher count.
  EXPECT_EQ(covered.size(), 16u);

  // One way to be refused. `before` and `after` set up and undo the condition around each single
  // delivery, and `starts` is the beginning of the text the log must give.
  struct Reason {
    const char* name;
    const char* starts;
    std::function<void(Fixture&)> before, after;
    bool dropped = false;
  };
  const std::vector<Reason> reasons = {
      {"decommissioning", "the agent is being decommissioned",
       [](Fixture& f) { f.orders->process().StopAccepting(); },
       [](Fixture& f) { f.orders->process().ResumeAccepting(); }},
      {"running limit", "too many orders running",
       [](Fixture& f) {
         // Takes every slot directly, without running real orders. Each must be handed back in
         // `after`, or the next case's `before` would find none free.
         for (int i = 0; i < agentcmd::OrderState::kMaxRunningOrders; ++i) ASSERT_TRUE(f.orders->limits().TryStart());
       },
       [](Fixture& f) {
         for (int i = 0; i < agentcmd::OrderState::kMaxRunningOrders; ++i) f.orders->limits().End();
       }},
      {"connection queue full", "too many orders waiting on the connection", [](Fixture&) {}, [](Fixture&) {}, true},
  };
  for (const auto& reason : reasons) {
    // A fresh fixture for each reason, so nonces, log lines and pushes of one reason cannot affect
    // the next.
    Fixture f;
    auto d = f.Make();
    int nonce = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(reason.name) + ": " + c.event + " " + c.payload.dump());
      reason.before(f);
      // A new nonce for every case keeps the replay check from being the reason for a refusal.
      const auto raw = f.signer.Envelope(c.event, c.payload, "n-" + std::to_string(++nonce));
      // The channel and log are shared by all cases of a reason; these two sizes mark where this
      // case's own entries begin.
      const std::size_t pushed_before = f.channel->pushed.size();
      const std::size_t lines_before = f.sink->Snapshot().size();
      if (reason.dropped) f.channel->DeliverDropped(c.event, raw);
      else f.channel->Deliver(c.event, raw);
      reason.after(f);
      std::vector<std::pair<std::string, nlohmann::json>> got(f.channel->pushed.begin() + pushed_before,
                                                              f.channel->pushed.end());
      std::vector<std::string> events;
      for (const auto& p : got) events.push_back(p.first);
      EXPECT_EQ(events, c.replies);
      const auto lines = f.sink->Snapshot();
      ASSERT_GT(lines.size(), lines_before);
      // The first line written by this delivery must already be the rejection, so a log line from
      // the order's own handler ahead of it would fail.
      const nlohmann::json& line = lines[lines_before];
      EXPECT_EQ(line["msg"], "order rejected");
      EXPECT_EQ(line["event"], c.event);
      // The same text is passed to the checks, so a reply that quotes a reason must quote exactly
      // the one that was logged.
      const std::string why = line["error"];
      EXPECT_TRUE(why.starts_with(reason.starts)) << why;
      if (c.check) {
        for (const auto& p : got) c.check(p.second, why);
      }
    }
    // Nothing ran: no operation marker, no staged key, intake as before.
    EXPECT_TRUE(f.Markers().empty());
    // Zero here also means that no refused order kept a slot.
    EXPECT_EQ(f.orders->limits().Running(), 0);
  }
}
