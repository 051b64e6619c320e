// The dashboard link against the development dashboard (tools/devdash):
// both logins, enrollment and its error texts, push replies, refusals, late
// replies, the heartbeat time-out, challenge failures, canonical JSON byte
// for byte, and devdash-signed orders through our verifier.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "enroll/enroll.h"
#include "platform/base/base64.h"
#include "identity/identity.h"
#include "platform/http/http.h"
#include "signing/signing.h"
#include "signing/verifier.h"
#include "support/devdash.h"
#include "support/temp_dir.h"
#include "wsclient/client.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using wsclient::Json;

http::Options Opts(int seconds) {
  http::Options o;
  o.timeout = std::chrono::seconds(seconds);
  return o;
}

class LinkTest : public testing::DevdashSuite<> {
 protected:
  // cfg_ gets no AgentID and no Token here, so a test starts without a login until it calls
  // MakeEnrolled or sets a token.
  void SetUp() override {
    DevdashSuite::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this check the
    // lines below would go on to call dash() with no dashboard behind it.
    if (HasFatalFailure()) return;
    id_ = *identity::Generate(dir_);
    ASSERT_TRUE(identity::GenerateCommKey(dir_));
    cfg_.APIBaseURL = dash().api();
    cfg_.IdentityDir = dir_;
  }

  // Registers this identity with devdash and stores devdash's key, as a
  // completed enrollment would.
  void MakeEnrolled() {
    auto r = dash().Control("POST", "/control/agents", {{"public_key", id_.Fingerprint()}});
    // The number goes into cfg_ only, not into the file under dir_. A test that zeroes
    // cfg_.AgentID afterwards therefore has an identity that is enrolled but does not know its
    // number.
    cfg_.AgentID = r["agent_id"].get<std::int64_t>();
    // dash().public_key() is base64 text, while SaveServerPublicKey takes the raw key bytes.
    auto key = *DecodeBase64(dash().public_key());
    ASSERT_TRUE(identity::SaveServerPublicKey(dir_, Bytes(key.data(), key.size())));
  }
  void UseFreshToken() {
    // A new token is a new agent: forget the number the last login taught us.
    cfg_.AgentID = 0;
    // The number is kept both in cfg_ and on disk, so both copies have to go before the next
    // login.
    fs::remove(identity::AgentIDPath(dir_));
    cfg_.Token = "tok-" + std::to_string(std::random_device{}());
    // The token must be known to devdash before Enroll uses it; an unregistered one is turned away
    // with HTTP 403.
    dash().Control("POST", "/control/tokens", {{"token", cfg_.Token}});
  }
  // Connect may write a learned agent number into cfg_. ASSERT needs a function returning void, so
  // a failure is recorded with EXPECT and comes back as nullptr; callers must check the pointer
  // before using it.
  std::shared_ptr<wsclient::Client> MustConnect(const wsclient::ConnectOptions& o = {}) {
    auto c = wsclient::Connect({}, cfg_, id_, log::Logger(), o);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // Declared before dir_, whose initializer calls tmp_.str(); members are built in declaration
  // order.
  testing::TempDir tmp_{"ostrel-link"};
  std::string dir_ = tmp_.str();
  identity::Identity id_;
  config::AgentConfig cfg_;
};

TEST_F(LinkTest, EnrollWithTokenThenLogInWithSignedChallenge) {
  cfg_.Token = dash().token();
  auto key = enroll::Enroll({}, cfg_, id_, log::Logger());
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(EncodeBase64(Bytes(key->data(), key->size())), dash().public_key());
  std::ifstream in(identity::ServerPublicKeyPath(dir_));
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  // The comparison is exact, so the file must hold the bare base64 text without a trailing
  // newline.
  EXPECT_EQ(stored, dash().public_key());
  EXPECT_GT(cfg_.AgentID, 0);  // learned from the join reply and saved
  EXPECT_EQ(*identity::LoadAgentID(dir_), cfg_.AgentID);

  // cfg_.Token is still set at this point. The stored server key has to win over it, which the
  // search for a "challenge" login below confirms.
  auto client = MustConnect();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->topic(), "agent:" + std::to_string(cfg_.AgentID));
  auto info = dash().Control("GET", "/control/info");
  bool challenge_login = false;
  // One matching entry is enough, so the result does not depend on the order of the list or on
  // what else is in it.
  for (const auto& c : info["connections"]) challenge_login |= c["login"] == "challenge" && c["joined"] == true;
  EXPECT_TRUE(challenge_login) << info.dump();
  auto reply = client->PushAndWait({}, "databases", {{"databases", Json::array()}}, std::chrono::seconds(15));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_TRUE(reply->is_object());
  client->Close();
  // Done() is a stop token, and closing from our own side has to trigger it too.
  EXPECT_TRUE(client->Done().stop_requested());
}

TEST_F(LinkTest, EnrolledWithoutAgentIdJoinsSelfAndLearnsTheNumber) {
  MakeEnrolled();
  const auto number = cfg_.AgentID;
  cfg_.AgentID = 0;
  auto client = MustConnect();
  ASSERT_TRUE(client);
  // The topic stays the one that was joined, even though the reply has by now supplied the real
  // number to cfg_ and to the file.
  EXPECT_EQ(client->topic(), "agent:self");
  EXPECT_EQ(cfg_.AgentID, number);
  EXPECT_EQ(*identity::LoadAgentID(dir_), number);
}

TEST_F(LinkTest, EnrollErrorTexts) {
  // Each want is matched as a prefix. The "%%%" case relies on this: its text ends at the colon,
  // and the decoder's own detail may follow.
  struct Case {
    Json response;
    std::string want;
  } cases[] = {
      {Json::array({1, "a"}), R"(enroll: unexpected response: []interface {}{1, "a"})"},
      {Json::object(), "enroll: no server_public_key in the response"},
      {{{"server_public_key", 5}}, "enroll: no server_public_key in the response"},
      {{{"server_public_key", "%%%"}}, "enroll: invalid server public key: "},
      // The identity point and a point of order 8: with either, one forged
      // signature would verify every order.
      {{{"server_public_key", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}},
       "enroll: invalid server public key: not a usable Ed25519 public key"},
      {{{"server_public_key", "JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/AU="}},
       "enroll: invalid server public key: not a usable Ed25519 public key"},
  };
  for (const auto& c : cases) {
    UseFreshToken();
    // The prepared reply is used for one "enroll" event only, so it has to be set anew in each
    // round, before Enroll sends its push.
    dash().Control("POST", "/control/replies/once", {{"event", "enroll"}, {"status", "ok"}, {"response", c.response}});
    auto r = enroll::Enroll({}, cfg_, id_, log::Logger());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
    // A rejected key must not be written, or the next start would take this identity for an
    // enrolled one.
    EXPECT_FALSE(identity::Enrolled(dir_));
  }
  UseFreshToken();
  dash().Control("POST", "/control/replies/once",
                 {{"event", "enroll"}, {"status", "error"}, {"response", {{"reason", "invalid public_key"}}}});
  // Here the reply status itself is "error", so the response is not searched for a key but printed
  // whole in the refusal.
  auto refused = enroll::Enroll({}, cfg_, id_, log::Logger());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "enroll: enroll refused: map[reason:invalid public_key]");
}

// Under a deadline, enrollment against a dashboard that opens the socket
// and then stays silent (on the join, or on "enroll") ends with the
// deadline error well before the protocol's own time-outs, the connection
// closed; nothing is stored.
TEST_F(LinkTest, EnrollDeadlineAgainstASilentDashboard) {
  // event is the message devdash leaves unanswered. Silence on phx_join ends inside the connection
  // step, hence "connecting:" in its text; silence on enroll comes after a good join.
  struct Case {
    std::string event;
    std::string want;
  } cases[] = {
      {"phx_join", "enroll: connecting: context deadline exceeded"},
      {"enroll", "enroll: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    UseFreshToken();
    // The token registered just above has to outlive this reset, or the dial would end in a 403
    // instead of the wanted deadline text.
    dash().Control("POST", "/control/reset", Json::object());
    dash().Control("POST", "/control/config", {{"replies", {{c.event, {{"status", "none"}}}}}});
    wsclient::ConnectOptions o;
    // One absolute point in time covers the dial, the join and the push together; it does not
    // start again for each step.
    o.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    const auto start = std::chrono::steady_clock::now();
    auto r = enroll::Enroll({}, cfg_, id_, log::Logger(), o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // The push's own time-out (10 s) would have said something else.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_FALSE(identity::Enrolled(dir_));
    // The dashboard is asked rather than the client, since a failed Enroll returns no connection
    // to inspect. The wait allows up to 10 s for the close to arrive.
    auto closed = dash().Control("GET", "/control/events/wait?event=socket_closed&timeout_ms=10000");
    EXPECT_TRUE(closed.is_object() && !closed.contains("error")) << closed.dump();
  }
}

// A bootstrap token the dashboard refuses ends enrollment at once with the
// refusal, and the token is nowhere in the error.
TEST_F(LinkTest, RefusedTokenIsAClearErrorWithoutTheToken) {
  // This token is never registered through /control/tokens, which is what makes devdash refuse the
  // handshake.
  cfg_.Token = "not-a-known-token-5d1f";
  auto r = enroll::Enroll({}, cfg_, id_, log::Logger());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "enroll: connecting: websocket connection: websocket: bad handshake (HTTP status 403)");
  // Looking for the tail alone also catches a message that shows only part of the token.
  EXPECT_EQ(r.error().message().find("5d1f"), std::string::npos);
}

TEST_F(LinkTest, ChallengeFailureTexts) {
  // A JSON body with an "error" member gives that text plus the status; the non-JSON body further
  // down is quoted raw instead.
  dash().Control("POST", "/control/config", {{"challenge", {{"status", 403}, {"error", "agent revoked"}}}});
  auto r = wsclient::Challenge({}, dash().api(), 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "challenge: agent revoked (403)");
  dash().Control("POST", "/control/config", {{"challenge", {{"status", 500}, {"raw", "not json"}}}});
  r = wsclient::Challenge({}, dash().api(), 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "challenge: invalid response (500): not json");
  // Through Connect the failure is wrapped.
  MakeEnrolled();
  // Connect asks for a challenge because a server key is now stored. The 500 answer set above is a
  // lasting setting, not a one-time reply, so this call meets it again.
  auto c = wsclient::Connect({}, cfg_, id_, log::Logger());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "getting challenge: challenge: invalid response (500): not json");
}

TEST_F(LinkTest, RefusedAndLatePushes) {
  MakeEnrolled();
  auto client = MustConnect();
  ASSERT_TRUE(client);
  dash().Control("POST", "/control/replies/once",
                 {{"event", "list_backups"}, {"status", "error"}, {"response", {{"reason", "nope"}}}});
  auto refused = client->PushAndWait({}, "list_backups", Json::object(), std::chrono::seconds(15));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "list_backups refused: map[reason:nope]");

  // A reply 11 s late: the push's own 10 s time-out answers first, the late
  // "ok" still reaches callbacks registered on the push.
  dash().Control("POST", "/control/replies/once",
                 {{"event", "slow"}, {"status", "ok"}, {"response", {{"n", 1}}}, {"delay_ms", 11000}});
  // One-time replies for the same event are used in the order they were queued: n = 1 answers the
  // Push below, n = 2 the PushAndWait after it.
  dash().Control("POST", "/control/replies/once",
                 {{"event", "slow"}, {"status", "ok"}, {"response", {{"n", 2}}}, {"delay_ms", 11000}});
  auto push = client->Push("slow", nullptr);
  ASSERT_TRUE(push);
  // The callbacks run while the test thread is blocked waiting, so they run on another thread, and
  // seen needs a lock.
  std::mutex mu;
  std::vector<std::string> seen;
  std::promise<void> late;
  push->Receive("timeout", [&](const Json&) {
    std::lock_guard l(mu);
    seen.push_back("timeout");
  });
  push->Receive("ok", [&](const Json& r) {
    std::lock_guard l(mu);
    seen.push_back("ok " + r.dump());
    late.set_value();
  });
  // The caller would wait 15 s, but the push gives up after 10 s, so the text is the push's
  // time-out and not the caller's.
  auto waited = client->PushAndWait({}, "slow", nullptr, std::chrono::seconds(15));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "slow: timeout on the server side");
  auto f = late.get_future();
  // The first reply is due 11 s after its push and the wait above took about 10 s, so roughly one
  // second remains; the rest of the 10 s is slack.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // set_value follows the push_back, so the finished wait orders that write before this read,
  // which is why mu is not taken. The 1 comes back as 1.0 because the client decodes numbers as
  // floating point.
  EXPECT_EQ(seen, (std::vector<std::string>{"timeout", "ok {\"n\":1.0}"}));
}

TEST_F(LinkTest, JoinRefusals) {
  MakeEnrolled();
  auto first = MustConnect();
  ASSERT_TRUE(first);
  auto second = wsclient::Connect({}, cfg_, id_, log::Logger());
  ASSERT_FALSE(second);
  // This refusal has its own error kind, so callers can tell a second agent from other join
  // failures without comparing texts.
  EXPECT_TRUE(second.error().is(wsclient::kAlreadyConnected));
  EXPECT_EQ(second.error().message(), "another agent is already connected for this server");
  // The first connection must be gone before the next attempt, which is meant to meet the
  // "maintenance" reply and not the already-connected refusal.
  first->Close();
  dash().Control("POST", "/control/replies/once",
                 {{"event", "phx_join"}, {"status", "error"}, {"response", {{"reason", "maintenance"}}}});
  auto third = wsclient::Connect({}, cfg_, id_, log::Logger());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "join agent:" + std::to_string(cfg_.AgentID) + " refused: map[reason:maintenance]");
}

TEST_F(LinkTest, HeartbeatIntervalAndTimeout) {
  MakeEnrolled();
  // Two heartbeats are in play. The 1 here is the status interval the dashboard announces, in
  // seconds; reply_heartbeats set to false leaves the protocol heartbeat unanswered.
  dash().Control("POST", "/control/config", {{"heartbeat_interval", 1}, {"reply_heartbeats", false}});
  wsclient::ConnectOptions o;
  // This is the protocol heartbeat. At 300 ms the missing answer is noticed well within the 20 s
  // wait below.
  o.settings.heartbeat_interval = std::chrono::milliseconds(300);
  o.host_status = [](std::stop_token) { return wsclient::HostStatus{true, "ebpf_lsm", "6.1.0", true, false, "linux-systemd"}; };
  auto client = MustConnect(o);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->heartbeat_interval(), std::chrono::seconds(1));
  // The unanswered protocol heartbeat ends the connection with 1000.
  std::promise<void> done;
  // If the connection has already ended, the callback runs at once in this constructor, so the
  // signal cannot be missed. cb is declared after done and so is destroyed before it.
  std::stop_callback cb(client->Done(), [&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto closed = dash().Control("GET", "/control/events/wait?event=socket_closed&timeout_ms=10000");
  ASSERT_FALSE(closed["events"].empty()) << closed.dump();
  EXPECT_EQ(closed["events"][0]["payload"]["code"], 1000);
  client->Close();

  // The status heartbeat with its payload, once per interval.
  dash().Control("POST", "/control/config", {{"reply_heartbeats", true}});
  auto again = MustConnect(o);
  ASSERT_TRUE(again);
  // Protocol heartbeats use the same event name on another topic; the topic filter keeps them out.
  auto hb = dash().Control("GET", "/control/events/wait?event=heartbeat&topic=agent:" + std::to_string(cfg_.AgentID) +
                                      "&timeout_ms=10000");
  ASSERT_FALSE(hb["events"].empty()) << hb.dump();
  const auto& p = hb["events"][0]["payload"];
  EXPECT_EQ(p["system"]["os"], "linux");
  EXPECT_EQ(p["system"]["safety"]["mechanism"], "ebpf_lsm");
  EXPECT_EQ(p["system"]["safety"]["block_available"], true);
  EXPECT_EQ(p["service"]["status"], "stopped");
  EXPECT_EQ(p["service"]["method"], "linux-systemd");
  EXPECT_TRUE(p["version"].is_string());
}

TEST_F(LinkTest, CanonicalMatchesDevdashByteForByte) {
  // The samples aim at places where JSON writers differ: key order at each depth, number formats,
  // escapes and lone surrogates. 9007199254740993 is 2^53 + 1, which a double cannot hold, so both
  // sides must round it alike.
  const char* texts[] = {
      R"({"b":[1,2.7],"a":true})",
      R"({"z":{"y":1,"x":{"b":null,"a":[]}},"a":{}})",
      R"([2.7,-2.7,1e3,-0.5,-0,9007199254740993,123456789012345678,0.1])",
      R"("x<y>&z \" \\ / \u007f")",
      R"("\b\t\n\f\r\u0001\u001f")",
      R"("\u2028\u2029 é€😀")",
      R"({"B":1,"a":2,"_":3,"é":4,"e":5})",
      R"({"lone":"\ud800x","pair":"\ud83d\ude00"})",
      "{}", "[]", "null", "true", "\"\"",
  };
  for (const char* text : texts) {
    // The text is posted as it stands, not re-serialized, so both sides parse the same bytes.
    auto raw = http::Do("POST", dash().control_url() + "/control/canonical", {}, text, Opts(10));
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->status, 200) << text << " " << raw->body;
    auto answer = Json::parse(raw->body);
    auto ours = signing::Canonical(*wsclient::DecodeJson(text));
    EXPECT_EQ(ours, answer["canonical"].get<std::string>()) << text;
  }
  // Not compared: raw invalid UTF-8 bytes inside a frame's strings. Our
  // decoder reads each as U+FFFD (the lenient JSON reading), so Canonical
  // writes that character's bytes, while devdash keeps the raw byte and
  // writes the \ufffd escape. The dashboard never sends such bytes.
}

TEST_F(LinkTest, DevdashSignedOrdersThroughTheVerifier) {
  MakeEnrolled();
  auto client = MustConnect();
  ASSERT_TRUE(client);
  auto key = *identity::LoadServerPublicKey(dir_);
  // One verifier serves all the orders because it has to remember nonces from one to the next.
  signing::Verifier verifier(key);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> results;  // command id, error ("" accepted)
  for (const char* event : {"run_backup", "restore_backup"}) {
    // e is copied into the handler because the loop variable event is gone by the time an order
    // arrives; the rest is captured by reference.
    client->On(event, [&, e = std::string(event)](const Json& env) {
      auto r = verifier.Verify(e, env);
      std::lock_guard l(mu);
      std::string id = env.is_object() && env.contains("command_id") ? env["command_id"].get<std::string>() : "";
      results.emplace_back(id, r ? "" : r.error().message());
      cv.notify_all();
    });
  }
  struct Case {
    std::string event;
    Json options;
    // Empty means the order must be accepted. Otherwise it is a prefix, as the "too old (" message
    // goes on with details. An order too far in the future gets that same text.
    std::string want;
  } cases[] = {
      {"run_backup", {{"command_id", "ok-1"}}, ""},
      {"run_backup", {{"command_id", "stale"}, {"timestamp_offset", -61}}, "timestamp too old ("},
      {"run_backup", {{"command_id", "future"}, {"timestamp_offset", 61}}, "timestamp too old ("},
      {"restore_backup", {{"command_id", "wrong-event"}, {"sign_event", "run_backup"}}, "invalid Ed25519 signature"},
      {"run_backup", {{"command_id", "bitflip"}, {"bad_signature", true}}, "invalid Ed25519 signature"},
      {"run_backup", {{"command_id", "string-ts"}, {"timestamp", "1700000000"}}, "timestamp too old ("},
      {"run_backup", {{"command_id", "nonce-a"}, {"nonce", "n-shared"}}, ""},
      {"run_backup", {{"command_id", "nonce-b"}, {"nonce", "n-shared"}}, "nonce already used (replay)"},
  };
  // The order of the cases matters: nonce-a must be accepted first so that nonce-b, with the same
  // nonce, counts as a replay.
  for (const auto& c : cases) {
    // The fraction, the HTML characters, U+2028 and the unsorted nested keys make the signature
    // depend on both sides writing the same canonical JSON.
    Json payload = {{"backup_id", 7}, {"ratio", 2.7}, {"name", "a<b>&c\u2028"}, {"nested", {{"z", 1}, {"a", {}}}}};
    long status = 0;
    auto sent = dash().Control("POST", "/control/order", {{"event", c.event}, {"payload", payload}, {"options", c.options}}, &status);
    ASSERT_EQ(status, 200) << sent.dump();
    std::unique_lock l(mu);
    // Results of earlier cases stay in the list, so the wait looks for this case's command id and
    // not for a new entry or a count.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] {
      for (auto& [id, _] : results) if (id == c.options["command_id"]) return true;
      return false;
    })) << c.options.dump();
    for (auto& [id, err] : results) {
      if (id != c.options["command_id"]) continue;
      if (c.want.empty()) {
        EXPECT_EQ(err, "") << id;
      } else {
        EXPECT_EQ(err.rfind(c.want, 0), 0u) << id << ": " << err;
      }
    }
  }
}

}  // namespace
}  // namespace ostrel
