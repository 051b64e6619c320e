#include "agentcmd/dispatcher.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <mutex>

#include <gtest/gtest.h>

#include "support/log_capture.h"

#include "resilience/resilience.h"
#include "signing/signing.h"

namespace fs = std::filesystem;
using namespace ostrel;
using agentcmd::Channel;

namespace {

class FakeChannel : public Channel {
 public:
  void On(const std::string& event, EventHandler handler) override {
    std::lock_guard lock(mu);
    handlers[event] = std::move(handler);
  }
  Result<void> Push(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu);
    pushed.emplace_back(event, payload);
    return {};
  }
  Result<nlohmann::json> PushAndWait(const std::string& event, const nlohmann::json& payload,
                                     std::chrono::milliseconds) override {
    std::lock_guard lock(mu);
    pushed.emplace_back(event, payload);
    if (refuse.contains(event)) return Fail("push refused: nope");
    return nlohmann::json::object();
  }
  void Deliver(const std::string& event, const nlohmann::json& raw) {
    EventHandler h;
    {
      std::lock_guard lock(mu);
      h = handlers.at(event);
    }
    h(raw);
  }
  std::mutex mu;
  std::map<std::string, EventHandler> handlers;
  std::set<std::string> refuse;
  std::vector<std::pair<std::string, nlohmann::json>> pushed;
};

using ostrel::testing::MemorySink;

// The dashboard's side of signing: an Ed25519 key and signed envelopes.
class Signer {
 public:
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Signer() { EVP_PKEY_free(key_); }
  std::vector<std::uint8_t> PublicKey() const {
    std::vector<std::uint8_t> pub(32);
    std::size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(key_, pub.data(), &len);
    return pub;
  }
  nlohmann::json Envelope(const std::string& event, const nlohmann::json& payload, const std::string& nonce) const {
    const std::int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string message = signing::String(event, "cmd-1", ts, nonce, payload);
    std::vector<std::uint8_t> sig(64);
    std::size_t len = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(md, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(md);
    return {{"command_id", "cmd-1"}, {"timestamp", ts}, {"nonce", nonce}, {"payload", payload},
            {"signature", signing::EncodeBase64(sig)}};
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

struct Fixture {
  Fixture() {
    dir = fs::temp_directory_path() / ("ostrel-dispatcher-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    cfg.IdentityDir = dir.string();
  }
  ~Fixture() { fs::remove_all(dir); }
  std::shared_ptr<agentcmd::Dispatcher> Make() {
    return agentcmd::NewDispatcher(cfg, channel, signer.PublicKey(), log::Logger(sink, log::Level::Debug), nullptr,
                                   stop.get_token());
  }
  fs::path dir;
  config::AgentConfig cfg;
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Signer signer;
  std::stop_source stop;
};

}  // namespace

TEST(Dispatcher, RegistersEveryOrderAndRejectsBadSignatures) {
  Fixture f;
  auto d = f.Make();
  EXPECT_EQ(f.channel->handlers.size(), 16u);

  auto env = f.signer.Envelope("run_backup", {{"backup_id", 1}}, "n-1");
  env["signature"] = signing::EncodeBase64(std::vector<std::uint8_t>(64, 7));
  f.channel->Deliver("run_backup", env);
  // Signed for another event: rejected too.
  f.channel->Deliver("run_backup", f.signer.Envelope("restore_backup", {{"backup_id", 1}}, "n-2"));

  ASSERT_EQ(f.sink->lines.size(), 2u);
  for (const auto& line : f.sink->lines) {
    EXPECT_EQ(line["level"], "WARN");
    EXPECT_EQ(line["msg"], "order rejected");
    EXPECT_EQ(line["event"], "run_backup");
    EXPECT_FALSE(line["error"].get<std::string>().empty());
  }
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
  auto targets = d->getHealthTargets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].Host, "db1");
  EXPECT_EQ(targets[1].Port, 3306);

  f.channel->Deliver("database_health_targets",
                     f.signer.Envelope("database_health_targets", {{"other", 1}}, "n-2"));
  EXPECT_EQ(d->getHealthTargets().size(), 2u);
  EXPECT_EQ(f.sink->lines.back()["msg"], "database_health_targets: invalid payload");

  // A replayed nonce is refused and changes nothing.
  f.channel->Deliver("database_health_targets",
                     f.signer.Envelope("database_health_targets", {{"databases", nlohmann::json::array()}}, "n-1"));
  EXPECT_EQ(d->getHealthTargets().size(), 2u);
  EXPECT_EQ(f.sink->lines.back()["msg"], "order rejected");
}

TEST(Dispatcher, FlushInterruptedKeepsWhatTheDashboardRefused) {
  Fixture f;
  auto d = f.Make();
  ASSERT_TRUE(d->tracker().Start("backup", 12));
  ASSERT_TRUE(d->tracker().Start("restore", 7));
  f.channel->refuse.insert("restore_interrupted");
  d->FlushInterrupted();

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
  EXPECT_TRUE(f.channel->pushed[0].second["databases"].is_array());
}

TEST(Dispatcher, BusyCountsRunningOperations) {
  Fixture f;
  auto d = f.Make();
  EXPECT_FALSE(d->Busy());
  d->beginOp();
  d->beginOp();
  d->endOp();
  EXPECT_TRUE(d->Busy());
  d->endOp();
  EXPECT_FALSE(d->Busy());
}
