// The key rotation, recovery key and policy sync orders through the
// dispatcher, with the order signed as the dashboard signs it and a channel
// that records every push and answers push-and-wait as told.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "agentcmd/dispatcher.h"
#include "agentcmd/envelope.h"
#include "config/config.h"
#include "identity/identity.h"
#include "platform/base/base64.h"
#include "platform/base/fs.h"
#include "signing/signing.h"
#include "support/log_capture.h"
#include "support/order_signer.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace age = ostrel::age;
namespace agentcmd = ostrel::agentcmd;
namespace config = ostrel::config;
namespace identity = ostrel::identity;
namespace signing = ostrel::signing;
namespace guard = ostrel::guard;
using ostrel::Result;
using ostrel::Fail;
using ostrel::DecodeBase64;
using Json = nlohmann::json;

namespace {

// Plays the dashboard's side of the link. On keeps the handlers, Deliver runs one on the caller's
// thread, and what the agent sends is kept in order in pushed. Handlers and reply hooks must run
// with mu released: a handler pushes through this same channel, and locking a std::mutex twice on
// one thread is undefined behaviour.
class RecordingChannel : public agentcmd::Channel {
 public:
  void On(const std::string& event, EventHandler handler) override {
    std::lock_guard lock(mu);
    handlers[event] = std::move(handler);
  }
  // Succeeds whatever the event is. A refusal or a lost reply can be staged only for PushAndWait,
  // through reply.
  Result<void> Push(const std::string& event, const Json& payload) override {
    std::lock_guard lock(mu);
    pushed.emplace_back(event, payload);
    return {};
  }
  // Runs the reply hook of the event, if any, outside the lock: a hook may
  // look at the disk while the agent waits, block, or refuse.
  Result<Json> PushAndWait(const std::string& event, const Json& payload, std::chrono::milliseconds) override {
    // The hook is copied out under the lock, so it can be called after the lock is gone and still
    // exists if the map changes meanwhile.
    std::function<Result<Json>(const Json&)> hook;
    {
      std::lock_guard lock(mu);
      // Recorded before the hook answers, so a push that is refused still counts. That is why the
      // refused rotations below expect one push and those that fail earlier expect none.
      pushed.emplace_back(event, payload);
      if (auto it = reply.find(event); it != reply.end()) hook = it->second;
    }
    if (hook) return hook(payload);
    // With no hook for the event, an empty object comes back and the agent takes it as a
    // confirmation. Tests that set no hook therefore see their rotation committed.
    return Json::object();
  }
  // The dispatcher must have been made first: at() throws std::out_of_range for an event that has
  // no handler yet.
  void Deliver(const std::string& event, const Json& raw) {
    EventHandler h;
    {
      std::lock_guard lock(mu);
      h = handlers.at(event);
    }
    h(raw);
  }
  // Returns a copy, so a test may hold references into it while later orders append to pushed.
  std::vector<std::pair<std::string, Json>> Pushed() {
    std::lock_guard lock(mu);
    return pushed;
  }
  std::mutex mu;
  std::map<std::string, EventHandler> handlers;
  // Answers for PushAndWait, by event name. Tests fill or clear it directly, without mu, so this
  // has to happen while no order is running.
  std::map<std::string, std::function<Result<Json>(const Json&)>> reply;
  std::vector<std::pair<std::string, Json>> pushed;
};

// Keeps each policy handed to the guard, in order. It has no lock: tests read calls after Order
// has returned, when the handler that filled it is done.
class RecordingApplier : public guard::SafetyApplier {
 public:
  void SetPolicy(const std::vector<std::string>& paths, const std::string& mode) override {
    calls.emplace_back(paths, mode);
  }
  std::vector<std::pair<std::vector<std::string>, std::string>> calls;
};

// A file that is missing or can't be opened reads as an empty string, the same as an empty file.
// Where that difference matters, tests also check that the file exists or that the text isn't
// empty.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Permission bits with the file type masked off, so a regular file with mode 0100600 gives 0600. A
// failed stat gives 0, which makes a comparison with 0600 fail for a missing file too.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Reply hook for a dashboard that clearly says no. The kRefused code sets it apart from a reply
// that never came: after a refusal the staged key is removed, while after a lost reply it has to
// stay.
Result<Json> Refuse(const Json&) { return Fail("push refused: not now", agentcmd::kRefused); }

// One agent with an identity directory of its own. A test puts keys in dir, adjusts cfg, calls
// Make, then sends signed orders with Order and looks at the pushes, the files and the log.
// Changes to cfg must come before Make, which hands the dispatcher a copy.
struct Fixture {
  Fixture() {
    cfg.IdentityDir = dir.string();
    // The policy from the agent's own configuration. SafetyConfigUpdated expects exactly this path
    // and mode back once the dashboard withdraws its policy.
    cfg.Safety.ProtectedPaths = {"/etc/from-agent-yml"};
    cfg.Safety.Mode = "block";
  }
  // Runs at the end of each test, also after an ASSERT has left it early, so each test in this
  // file that uses the fixture checks its log for secrets. It uses EXPECT because ASSERT returns
  // from the function, which a destructor doesn't allow.
  ~Fixture() {
    // No secret reaches a log line, whatever the order did.
    for (const auto& line : sink->Snapshot()) {
      const std::string text = line.dump();
      EXPECT_EQ(text.find("AGE-SECRET-KEY-1"), std::string::npos) << text;
      EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
      EXPECT_EQ(text.find("s3cr3t-key"), std::string::npos) << text;
    }
  }
  std::shared_ptr<agentcmd::Dispatcher> Make() {
    // The order state gets the channel before the dispatcher is built on both, so the first order
    // delivered already finds it there. The signer's public key goes in as well, which is what
    // makes the envelopes from Order acceptable.
    orders->channel()->Set(channel);
    return agentcmd::NewDispatcher(std::make_shared<const config::AgentConfig>(cfg), channel, signer.PublicKey(),
                                   ostrel::log::Logger(sink, ostrel::log::Level::Debug), applier, orders, stop.get_token());
  }
  // Delivers one order with a fresh nonce.
  void Order(const std::string& event, const Json& payload) {
    // The counter goes up before use, so the first order carries nonce-1 and the second nonce-2.
    // The counter is a plain int: a test that sends orders while another thread is inside Order
    // calls Deliver with a nonce it picks itself.
    channel->Deliver(event, signer.Envelope(event, payload, "nonce-" + std::to_string(++nonce)));
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& line : sink->Snapshot()) out.push_back(line["msg"]);
    return out;
  }
  // Needs at least one line in the log, since back() on an empty list is undefined. Tests compare
  // it with an order's outcome, so they also pin that nothing is logged after that outcome.
  Json LastLine() { return sink->Snapshot().back(); }
  // Names of files still waiting to be renamed into place, such as comm.key.new. Looks at the top
  // level of dir only, in no fixed order, so use it to check for emptiness or to print.
  std::vector<std::string> Staged() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".new") || name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
  }
  // Must stay above dir: members are initialised in the order they are declared, and dir takes its
  // value from tmp.
  ostrel::testing::TempDir tmp{"ostrel-keyorders"};
  fs::path dir = tmp.path();
  config::AgentConfig cfg;
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  std::shared_ptr<RecordingApplier> applier = std::make_shared<RecordingApplier>();
  std::shared_ptr<ostrel::testing::MemorySink> sink = std::make_shared<ostrel::testing::MemorySink>();
  ostrel::testing::Signer signer;
  std::stop_source stop;
  // Deliver returns once the order's handler has.
  std::shared_ptr<agentcmd::OrderState> orders = [] {
    auto o = std::make_shared<agentcmd::OrderState>();
    // Tests read pushes, files and log lines right after Order, with no waiting, which works only
    // while handlers run on the delivering thread. A test that needs two orders at once has to
    // start a thread of its own.
    o->RunOrdersInline(true);
    return o;
  }();
  int nonce = 0;
};

// Seals to the communication key in dir, so GenerateCommKey must have run there first. The
// database id is added next to the ciphertext, not inside it, which lets a test change or erase it
// and still have an envelope that opens.
Json Sealed(const std::string& dir, const std::string& user, const std::string& pass, std::int64_t id) {
  auto env = agentcmd::encryptCredentials(dir, user, pass);
  EXPECT_TRUE(env) << env.error().message();
  (*env)["database_id"] = id;
  return *env;
}

// Well formed, but sealed to a key that is thrown away on return, so the agent under test can't
// open it. Used to reach the decryption failures, as opposed to the payload errors.
Json SealedToOther(std::int64_t id) {
  auto other = age::X25519Identity::Generate();
  auto env = agentcmd::encryptCredentialsTo("u", "p", other->Recipient().String());
  (*env)["database_id"] = id;
  return *env;
}

}  // namespace

TEST(RotateCommKey, ConfirmedRotationResealsEveryEnvelopeAndCommits) {
  Fixture f;
  ASSERT_TRUE(identity::GenerateCommKey(f.dir.string()));
  const std::string old_secret = Slurp(f.dir / "comm.key");
  const std::string dir = f.dir.string();
  // The three logins cover ordinary text, an empty pair, and quotes, a backslash and non-ASCII
  // letters, which need care when packed and unpacked. The ids 7, 9, 3 are out of order on
  // purpose: the reply must keep the order sent, not sort.
  Json old_envelopes = Json::array({Sealed(dir, "alice", "hunter2", 7), Sealed(dir, "", "", 9),
                                    Sealed(dir, "b\"ob\\", "pässwörd", 3)});
  Json sent = old_envelopes;
  // Two entries that aren't usable envelopes, a bare string and an object with id 0. They are
  // skipped without stopping the rotation, so five entries go in and three come back. An entry
  // with a valid id that can't be opened aborts it instead, as FailuresKeepTheOldKey shows.
  sent.push_back("junk");
  sent.push_back({{"database_id", 0}, {"ciphertext", "x"}});
  auto d = f.Make();
  // Shows that the hook ran. Without it, the expectations inside the hook would pass unnoticed if
  // the agent never asked for a confirmation.
  bool checked = false;
  f.channel->reply["comm_key_rotated"] = [&](const Json&) -> Result<Json> {
    // While the dashboard decides, the old key is live and the new one staged.
    EXPECT_EQ(Slurp(f.dir / "comm.key"), old_secret);
    EXPECT_TRUE(fs::exists(f.dir / "comm.key.new"));
    EXPECT_TRUE(fs::exists(f.dir / "comm_public.key.new"));
    EXPECT_EQ(Mode(f.dir / "comm.key.new"), 0600u);
    checked = true;
    return Json::object();
  };
  f.Order("rotate_comm_key", {{"envelopes", sent}});
  ASSERT_TRUE(checked);

  auto pushed = f.channel->Pushed();
  ASSERT_EQ(pushed.size(), 1u);
  const Json& reply = pushed[0].second;
  auto pub = identity::LoadCommPublicKey(dir);
  ASSERT_TRUE(pub);
  EXPECT_EQ(reply["comm_public_key"], *pub);
  EXPECT_NE(Slurp(f.dir / "comm.key"), old_secret);
  // The private half now live must yield the public key on disk, which was just compared with the
  // one sent. A commit that moved only one of the two files would fail here.
  EXPECT_EQ(identity::LoadCommIdentity(dir)->Recipient().String(), *pub);
  EXPECT_TRUE(f.Staged().empty());

  ASSERT_EQ(reply["envelopes"].size(), 3u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"alice", "hunter2"}, {"", ""}, {"b\"ob\\", "pässwörd"}};
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& env = reply["envelopes"][i];
    EXPECT_EQ(env["database_id"], old_envelopes[i]["database_id"]);
    EXPECT_EQ(env["algorithm"], "age-x25519");
    auto creds = agentcmd::decryptCredentialEnvelope(dir, env);
    ASSERT_TRUE(creds) << creds.error().message();
    EXPECT_EQ(creds->Username, want[i].first);
    EXPECT_EQ(creds->Password, want[i].second);
    // Envelopes the dashboard held under the old key no longer open.
    EXPECT_FALSE(agentcmd::decryptCredentialEnvelope(dir, old_envelopes[i]));
  }
  EXPECT_EQ(f.LastLine()["msg"], "key rotation: done");
  EXPECT_EQ(f.LastLine()["envelopes"], 3);
  EXPECT_EQ(f.LastLine()["level"], "INFO");
}

// No envelopes is a valid order, unlike a missing list, which FailuresKeepTheOldKey expects to be
// rejected. The key changes all the same and the reply carries an empty array, not null.
TEST(RotateCommKey, EmptyListStillRotates) {
  Fixture f;
  ASSERT_TRUE(identity::GenerateCommKey(f.dir.string()));
  const std::string old_secret = Slurp(f.dir / "comm.key");
  auto d = f.Make();
  f.Order("rotate_comm_key", {{"envelopes", Json::array()}});
  auto pushed = f.channel->Pushed();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].second["envelopes"], Json::array());
  EXPECT_NE(Slurp(f.dir / "comm.key"), old_secret);
  EXPECT_TRUE(f.Staged().empty());
}

// Every failure keeps the old key, leaves no staged file and commits nothing.
TEST(RotateCommKey, FailuresKeepTheOldKey) {
  // One way for a rotation to fail. The payload is a function because its envelopes must be sealed
  // with the key of that case's own fixture, which doesn't exist yet when the table is built. With
  // pushes at 0 the order stopped before the dashboard heard of it; with 1 the dashboard was asked
  // and said no.
  struct Case {
    const char* name;
    std::function<Json(const std::string& dir)> payload;
    bool refuse;
    bool with_key;
    const char* msg;
    std::size_t pushes;
  };
  const std::vector<Case> cases = {
      {"second of three sealed to another key",
       [](const std::string& dir) {
         // The bad envelope sits between two good ones, so the first has already been opened when
         // the second fails. Nothing may be pushed even then: a rotation re-seals the whole list
         // or does nothing.
         return Json{{"envelopes", {Sealed(dir, "a", "hunter2", 1), SealedToOther(2), Sealed(dir, "c", "p", 3)}}};
       },
       false, true, "key rotation: failed to decrypt a stored envelope with the old key, rotation aborted", 0},
      {"damaged ciphertext",
       [](const std::string&) { return Json{{"envelopes", {{{"database_id", 4}, {"ciphertext", 12}}}}}; }, false, true,
       "key rotation: failed to decrypt a stored envelope with the old key, rotation aborted", 0},
      {"dashboard refuses", [](const std::string& dir) { return Json{{"envelopes", {Sealed(dir, "a", "b", 1)}}}; },
       true, true, "key rotation: no confirmation from the dashboard, rotation aborted (old key kept)", 1},
      {"envelopes not a list", [](const std::string&) { return Json{{"envelopes", "all of them"}}; }, false, true,
       "rotate_comm_key: invalid payload", 0},
      {"envelopes missing", [](const std::string&) { return Json::object(); }, false, true,
       "rotate_comm_key: invalid payload", 0},
      {"no communication key", [](const std::string&) { return Json{{"envelopes", Json::array()}}; }, false, false,
       "key rotation: failed to generate the new key pair", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.with_key) {
      ASSERT_TRUE(identity::GenerateCommKey(f.dir.string()));
    }
    const std::string old_secret = c.with_key ? Slurp(f.dir / "comm.key") : "";
    // Has to follow GenerateCommKey, since Sealed encrypts to the key it finds in the directory.
    const Json payload = c.payload(f.dir.string());
    auto d = f.Make();
    if (c.refuse) f.channel->reply["comm_key_rotated"] = Refuse;
    f.Order("rotate_comm_key", payload);
    EXPECT_EQ(f.channel->Pushed().size(), c.pushes);
    EXPECT_EQ(f.LastLine()["msg"], c.msg);
    EXPECT_EQ(f.LastLine()["level"], "WARN");
    if (c.with_key) {
      EXPECT_EQ(Slurp(f.dir / "comm.key"), old_secret);
    }
    else EXPECT_FALSE(fs::exists(f.dir / "comm.key"));
    EXPECT_TRUE(f.Staged().empty()) << ::testing::PrintToString(f.Staged());
  }
  // The aborting envelope is named, with the error code the dashboard expects.
  Fixture f;
  ASSERT_TRUE(identity::GenerateCommKey(f.dir.string()));
  auto d = f.Make();
  f.Order("rotate_comm_key", {{"envelopes", {Sealed(f.dir.string(), "a", "b", 1), SealedToOther(2)}}});
  // The first envelope opens and the second doesn't, so the log must name 2. Naming 1, or the
  // position in the list, would point the operator to the wrong database.
  EXPECT_EQ(f.LastLine()["database_id"], 2);
  EXPECT_EQ(f.LastLine()["error_code"], "DECRYPTION_FAILED");
}

// The first rotation runs on its own thread and is held inside its confirmation hook. Meanwhile
// the main thread sends a second one, which must be turned away at once, and an identity rotation,
// which must go through. Then the first is let go and commits the key it had staged.
TEST(RotateCommKey, ASecondRotationIsRefusedWhileOneRuns) {
  Fixture f;
  ASSERT_TRUE(identity::GenerateCommKey(f.dir.string()));
  auto d = f.Make();
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false, go = false;
  f.channel->reply["comm_key_rotated"] = [&](const Json&) -> Result<Json> {
    std::unique_lock lock(mu);
    // Tells the main thread that the key is staged and the push recorded, then blocks until go is
    // set. The channel's own mutex isn't held here, so other orders can still be delivered and
    // answered.
    waiting = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    return Json::object();
  };
  std::thread first([&] { f.Order("rotate_comm_key", {{"envelopes", Json::array()}}); });
  {
    std::unique_lock lock(mu);
    // Without this wait the second order could arrive before the first has begun, and then the
    // wrong one would be refused.
    cv.wait(lock, [&] { return waiting; });
  }
  const std::string staged = Slurp(f.dir / "comm.key.new");
  // An update or a decommission waits for the running rotation.
  EXPECT_TRUE(d->Busy());
  // Runs on this thread and must return without waiting for the first rotation. If it queued up
  // behind it instead, the test would hang, as go is set only further down.
  f.channel->Deliver("rotate_comm_key", f.signer.Envelope("rotate_comm_key", {{"envelopes", Json::array()}}, "other"));
  EXPECT_EQ(f.LastLine()["msg"], "key rotation: another rotation of this key is still running, order refused");
  // The staged key of the running rotation was not overwritten.
  EXPECT_EQ(Slurp(f.dir / "comm.key.new"), staged);
  // An identity rotation is another kind and is not held up.
  ASSERT_TRUE(identity::Generate(f.dir.string()));
  // Nothing is hooked to identity_rotated, so this rotation is confirmed at once and finishes
  // while the other one still waits.
  f.channel->Deliver("rotate_identity", f.signer.Envelope("rotate_identity", {{"nonce", "n"}}, "third"));
  EXPECT_EQ(f.LastLine()["msg"], "identity rotation: done");
  {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  }
  first.join();
  EXPECT_FALSE(d->Busy());
  // The key that went live is the very one staged before the refused order came in.
  EXPECT_EQ(Slurp(f.dir / "comm.key"), staged);
  EXPECT_EQ(f.LastLine()["msg"], "key rotation: done");
}

TEST(RotateIdentity, SignsTheNonceWithTheNewKeyAndCommitsOnConfirmation) {
  Fixture f;
  auto old = identity::Generate(f.dir.string());
  ASSERT_TRUE(old);
  auto d = f.Make();
  // The non-ASCII letter and the trailing space must survive: the signature covers the nonce's
  // exact bytes, so trimming or re-encoding it would make the check on the dashboard fail.
  const std::string nonce = "nönce with spaces ";
  f.Order("rotate_identity", {{"nonce", nonce}});
  auto pushed = f.channel->Pushed();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].first, "identity_rotated");
  const Json& reply = pushed[0].second;
  EXPECT_EQ(reply["nonce"], nonce);
  auto pub = DecodeBase64(reply["public_key"].get<std::string>());
  auto sig = DecodeBase64(reply["signature"].get<std::string>());
  ASSERT_TRUE(pub && sig);
  ASSERT_EQ(pub->size(), 32u);
  ASSERT_EQ(sig->size(), 64u);
  // The new key must verify, the old one must not, and another text must not. Together they show
  // that the signature proves possession of the new private key for this nonce, and not something
  // weaker.
  EXPECT_TRUE(signing::VerifyBytes(*pub, nonce, *sig));
  EXPECT_FALSE(signing::VerifyBytes(old->PublicKey, nonce, *sig));
  EXPECT_FALSE(signing::VerifyBytes(*pub, "other", *sig));

  auto now = identity::Load(f.dir.string());
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Fingerprint(), reply["public_key"]);
  EXPECT_NE(now->Fingerprint(), old->Fingerprint());
  EXPECT_EQ(Mode(f.dir / "private.key"), 0600u);
  EXPECT_TRUE(f.Staged().empty());
  EXPECT_EQ(f.LastLine()["msg"], "identity rotation: done");
}

// A refusal comes after the push, an unusable nonce before it, hence the counts 1 and 0. In each
// case both halves of the pair are compared, since replacing just one would leave an identity that
// can't be used.
TEST(RotateIdentity, RefusedOrInvalidKeepsTheOldKey) {
  struct Case {
    const char* name;
    Json payload;
    bool refuse;
    const char* msg;
    std::size_t pushes;
  };
  const std::vector<Case> cases = {
      {"refused", {{"nonce", "n-1"}}, true, "identity rotation: backend did not confirm, keeping the old key", 1},
      {"empty nonce", {{"nonce", ""}}, false, "rotate_comm_key: invalid payload", 0},
      {"numeric nonce", {{"nonce", 42}}, false, "rotate_comm_key: invalid payload", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(identity::Generate(f.dir.string()));
    const std::string old_priv = Slurp(f.dir / "private.key"), old_pub = Slurp(f.dir / "public.key");
    auto d = f.Make();
    if (c.refuse) f.channel->reply["identity_rotated"] = Refuse;
    f.Order("rotate_identity", c.payload);
    EXPECT_EQ(f.channel->Pushed().size(), c.pushes);
    EXPECT_EQ(f.LastLine()["msg"], c.msg);
    EXPECT_EQ(Slurp(f.dir / "private.key"), old_priv);
    EXPECT_EQ(Slurp(f.dir / "public.key"), old_pub);
    EXPECT_TRUE(f.Staged().empty());
  }
}

// Works on the key files directly, with no dispatcher. A commit is two renames, private half
// first, so a stop between them leaves the new private key live beside the old public one.
// Completing it may move the staged public half only if it belongs to the live private key.
TEST(KeyStore, InterruptedCommitIsCompletedOnlyWhenTheHalvesMatch) {
  Fixture f;
  const std::string dir = f.dir.string();
  ASSERT_TRUE(identity::Generate(dir));
  ASSERT_TRUE(identity::GenerateCommKey(dir));
  ASSERT_TRUE(identity::BeginIdentityRotation(dir));
  ASSERT_TRUE(identity::BeginCommKeyRotation(dir));
  // The first rename of each commit happened, the second did not.
  fs::rename(f.dir / "private.key.new", f.dir / "private.key");
  fs::rename(f.dir / "comm.key.new", f.dir / "comm.key");
  ASSERT_TRUE(identity::CompleteInterruptedRotations(dir));
  EXPECT_TRUE(f.Staged().empty());
  auto id = identity::Load(dir);
  ASSERT_TRUE(id);
  // The private key holds its public half from byte 32 on, so this compares the two files without
  // having to sign anything.
  EXPECT_TRUE(std::equal(id->PublicKey.begin(), id->PublicKey.end(), id->PrivateKey.begin() + 32));
  EXPECT_EQ(identity::LoadCommIdentity(dir)->Recipient().String(), *identity::LoadCommPublicKey(dir));

  // A stray public half that does not belong to the live key stays where it is.
  ASSERT_TRUE(identity::BeginIdentityRotation(dir));
  // Now the staged public half has lost its partner, and the live private key is still the earlier
  // one. Moving it into place would pair two keys that don't belong together.
  fs::remove(f.dir / "private.key.new");
  const std::string live_pub = Slurp(f.dir / "public.key");
  ASSERT_TRUE(identity::CompleteInterruptedRotations(dir));
  EXPECT_EQ(Slurp(f.dir / "public.key"), live_pub);
  EXPECT_TRUE(fs::exists(f.dir / "public.key.new"));
}

TEST(ReencryptCredentials, ResealsToTheTargetAgent) {
  Fixture f;
  ASSERT_TRUE(identity::GenerateCommKey(f.dir.string()));
  auto target = age::X25519Identity::Generate();
  auto d = f.Make();
  Json envelope = Sealed(f.dir.string(), "app", "hunter2", 5);
  // The order carries the id itself, so the envelope has to open without one of its own.
  envelope.erase("database_id");
  // A fractional id is cut to a whole number, not rounded: 5.9 comes back as 5 in the reply below.
  f.Order("reencrypt_credentials", {{"database_id", 5.9},
                                    {"target_agent_id", 12},
                                    {"target_comm_public_key", target->Recipient().String()},
                                    {"envelope", envelope}});
  auto pushed = f.channel->Pushed();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].first, "credentials_reencrypted");
  EXPECT_EQ(pushed[0].second["database_id"], 5);
  EXPECT_EQ(pushed[0].second["target_agent_id"], 12);
  auto creds = agentcmd::decryptCredentialEnvelopeWith(pushed[0].second["credential_envelope"], *target);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->Username, "app");
  EXPECT_EQ(creds->Password, "hunter2");
  // Sealed to the target only: this agent's own key does not open it.
  EXPECT_FALSE(agentcmd::decryptCredentialEnvelope(f.dir.string(), pushed[0].second["credential_envelope"]));
}

TEST(ReencryptCredentials, BadInputOnlyLogs) {
  struct Case {
    const char* name;
    std::function<Json(const Json& envelope, const std::string& recipient)> payload;
    bool with_key;
    const char* msg;
    const char* error_code;
  };
  // A payload that would succeed. Each case spoils one thing in it, so the message it expects can
  // come from that one fault alone. The cases hold a reference to this lambda, which must
  // therefore outlive them.
  auto full = [](const Json& env, const std::string& r) {
    return Json{{"database_id", 5}, {"target_agent_id", 12}, {"target_comm_public_key", r}, {"envelope", env}};
  };
  const std::vector<Case> cases = {
      {"target agent 0", [&](const Json& e, const std::string& r) { auto p = full(e, r); p["target_agent_id"] = 0; return p; },
       true, "reencrypt_credentials: invalid payload", nullptr},
      {"database id as text", [&](const Json& e, const std::string& r) { auto p = full(e, r); p["database_id"] = "5"; return p; },
       true, "reencrypt_credentials: invalid payload", nullptr},
      {"envelope as text", [&](const Json& e, const std::string& r) { auto p = full(e, r); p["envelope"] = e.dump(); return p; },
       true, "reencrypt_credentials: invalid payload", nullptr},
      {"sealed to another key",
       [&](const Json&, const std::string& r) { return full(SealedToOther(5), r); }, true,
       "reencrypt_credentials: failed to decrypt the stored envelope", "DECRYPTION_FAILED"},
      {"target recipient unparsable",
       [&](const Json& e, const std::string&) { return full(e, "age1notarecipient"); }, true,
       "reencrypt_credentials: failed to encrypt for the new agent", nullptr},
      {"no local key", [&](const Json& e, const std::string& r) { return full(e, r); }, false,
       "reencrypt_credentials: local communication identity unreadable", "AGENT_KEY_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(identity::GenerateCommKey(f.dir.string()));
    Json envelope = Sealed(f.dir.string(), "app", "hunter2", 5);
    // Removed only after the envelope has been sealed, so the order itself is in good shape and
    // the missing private key is the sole reason to fail.
    if (!c.with_key) fs::remove(f.dir / "comm.key");
    auto d = f.Make();
    f.Order("reencrypt_credentials", c.payload(envelope, age::X25519Identity::Generate()->Recipient().String()));
    EXPECT_TRUE(f.channel->Pushed().empty());
    EXPECT_EQ(f.LastLine()["msg"], c.msg);
    EXPECT_EQ(f.LastLine()["level"], "WARN");
    // A null error_code means that the case makes no claim about that field, not that the field
    // must be absent.
    if (c.error_code) {
      EXPECT_EQ(f.LastLine()["error_code"], c.error_code);
    }
  }
}

TEST(RecoveryKey, GeneratedSecretDerivesBackToItsRecipient) {
  Fixture f;
  auto d = f.Make();
  f.Order("generate_recovery_key", {{"request_id", "req-1"}});
  auto pushed = f.channel->Pushed();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].first, "recovery_key_result");
  const Json gen = pushed[0].second;
  EXPECT_EQ(gen["request_id"], "req-1");
  EXPECT_EQ(gen["success"], true);
  const std::string secret = gen["secret"], recipient = gen["recipient"];
  ASSERT_TRUE(secret.starts_with("AGE-SECRET-KEY-1"));
  ASSERT_TRUE(recipient.starts_with("age1"));
  // Parsing the secret and deriving its recipient must give the recipient that was sent. If the
  // two didn't match, backups sealed to this recipient could never be opened with the secret the
  // user keeps.
  EXPECT_EQ(age::X25519Identity::Parse(secret)->Recipient().String(), recipient);
  // Nothing of it is kept on the agent.
  EXPECT_TRUE(fs::is_empty(f.dir));

  // The same key bare, padded with white space, and as a key file with a comment and a blank line.
  // All three must give the same recipient.
  for (const std::string& text : {secret, "  " + secret + "\n", "# created by the dashboard\n\n" + secret + "\n"}) {
    f.Order("derive_recovery_recipient", {{"request_id", "req-2"}, {"secret", text}});
    const Json reply = f.channel->Pushed().back().second;
    // The whole reply is compared, so it also shows that the secret isn't sent back.
    EXPECT_EQ(reply, (Json{{"request_id", "req-2"}, {"success", true}, {"recipient", recipient}}));
  }
}

TEST(RecoveryKey, InvalidSecretsAndPayloads) {
  Fixture f;
  auto d = f.Make();
  auto key = age::X25519Identity::Generate();
  std::string damaged = key->String();
  // Changes the last character, which belongs to the key's Bech32 checksum. Q and P are both in
  // that alphabet, so it is the checksum that fails and not the character set. Picking P when the
  // key already ends in Q makes sure that something changes.
  damaged.back() = damaged.back() == 'Q' ? 'P' : 'Q';
  // A public recipient, two keys' worth of near misses and a number all get the same answer,
  // invalid_secret, with no hint about what was wrong.
  for (const Json& secret : std::vector<Json>{"", "   ", "hello", "# only a comment\n", key->Recipient().String(),
                                              damaged, key->String() + " trailing", 42}) {
    SCOPED_TRACE(secret.dump());
    f.Order("derive_recovery_recipient", {{"request_id", "r"}, {"secret", secret}});
    EXPECT_EQ(f.channel->Pushed().back().second,
              (Json{{"request_id", "r"}, {"success", false}, {"error", "invalid_secret"}}));
  }
  const std::size_t before = f.channel->Pushed().size();
  // Without a request id in text form there is no request to answer, so these two orders are only
  // logged and push nothing.
  f.Order("derive_recovery_recipient", {{"secret", key->String()}});
  f.Order("generate_recovery_key", {{"request_id", 3}});
  EXPECT_EQ(f.channel->Pushed().size(), before);
  EXPECT_EQ(f.Messages().back(), "recovery key order: invalid payload");
}

TEST(StorageConfigUpdated, WritesTheFileExactlyAndAcknowledges) {
  Fixture f;
  auto d = f.Make();
  // The version comes back in the acknowledgement but isn't stored, and the unknown field is
  // dropped. Neither may show up in the file compared below.
  f.Order("storage_config_updated", {{"configured", true},
                                     {"version", "v7"},
                                     {"provider", "minio"},
                                     {"bucket", "backups"},
                                     {"region", "eu-west-1"},
                                     {"endpoint", "https://s3.example.test:9000"},
                                     {"path_style", true},
                                     {"access_key_id", "AKID"},
                                     {"secret_access_key", "s3cr3t-key"},
                                     {"unknown", {1, 2}}});
  // Compared byte for byte: field order, two-space indent and no newline at the end. A change in
  // how the file is written shows up here even if it would still parse.
  EXPECT_EQ(Slurp(f.dir / "storage.json"),
            "{\n  \"provider\": \"minio\",\n  \"bucket\": \"backups\",\n  \"region\": \"eu-west-1\",\n"
            "  \"endpoint\": \"https://s3.example.test:9000\",\n  \"path_style\": true,\n"
            "  \"access_key_id\": \"AKID\",\n  \"secret_access_key\": \"s3cr3t-key\"\n}");
  EXPECT_EQ(Mode(f.dir / "storage.json"), 0600u);
  EXPECT_EQ(f.LastLine()["msg"], "storage_config_updated: storage credentials synced from the dashboard");
  EXPECT_EQ(f.LastLine()["bucket"], "backups");
  ASSERT_EQ(f.channel->Pushed().size(), 1u);
  EXPECT_EQ(f.channel->Pushed()[0],
            (std::pair<std::string, Json>{"storage_config_applied", {{"version", "v7"}, {"configured", true}}}));

  // Turned off on the dashboard: the file goes, and again without a file.
  for (int i = 0; i < 2; ++i) {
    // The first pass deletes the file and the second finds none, and both must be acknowledged
    // alike, so a repeated order does no harm. A version left out is reported as an empty string.
    f.Order("storage_config_updated", {{"configured", false}});
    EXPECT_FALSE(fs::exists(f.dir / "storage.json"));
    EXPECT_EQ(f.channel->Pushed().back().second, (Json{{"version", ""}, {"configured", false}}));
    EXPECT_EQ(f.LastLine()["msg"],
              "storage_config_updated: BYOS disabled on the dashboard, cleared the local storage config");
  }
}

TEST(StorageConfigUpdated, BadPayloadsChangeNothing) {
  // Each entry has one fault. The last one asks to turn storage off but has a bad version: it must
  // be rejected as a whole, so the stored file stays instead of being cleared.
  const std::vector<std::pair<const char*, Json>> cases = {
      {"endpoint not a URL", {{"configured", true}, {"bucket", "b"}, {"endpoint", "s3.example.test"}}},
      {"endpoint with another scheme", {{"configured", true}, {"bucket", "b"}, {"endpoint", "file:///etc"}}},
      {"endpoint with white space", {{"configured", true}, {"bucket", "b"}, {"endpoint", "https://a b"}}},
      {"endpoint without host", {{"configured", true}, {"bucket", "b"}, {"endpoint", "https:///x"}}},
      {"path_style as text", {{"configured", true}, {"bucket", "b"}, {"path_style", "yes"}}},
      {"bucket as number", {{"configured", true}, {"bucket", 5}}},
      {"configured as text", {{"configured", "true"}, {"bucket", "b"}}},
      {"version as number", {{"configured", false}, {"version", 3}}},
  };
  for (const auto& [name, payload] : cases) {
    SCOPED_TRACE(name);
    Fixture f;
    // A configuration is stored beforehand so that "unchanged" means something. With no file to
    // start from, an order that wiped it would pass too.
    ASSERT_TRUE(config::SaveManagedStorage(f.dir.string(), config::StorageConfig{.Provider = "", .Bucket = "previous", .Region = "r", .Endpoint = "", .PathStyle = false, .AccessKeyID = "a", .SecretAccessKey = "b"}));
    const std::string before = Slurp(f.dir / "storage.json");
    auto d = f.Make();
    f.Order("storage_config_updated", payload);
    EXPECT_EQ(Slurp(f.dir / "storage.json"), before);
    EXPECT_TRUE(f.channel->Pushed().empty());
    EXPECT_EQ(f.LastLine()["msg"], "storage_config_updated: could not parse the storage config payload");
    EXPECT_EQ(f.LastLine()["command_id"], "cmd-1");
  }
}

TEST(SafetyConfigUpdated, PersistsAndHandsThePolicyToTheGuardAtOnce) {
  Fixture f;
  auto d = f.Make();
  // The policy is switched off yet asks for blocking. The file keeps the mode as it was sent, in
  // capitals, while the guard gets "monitor": enabled set to false overrides the mode when it is
  // applied, not when it is stored.
  f.Order("safety_config_updated", {{"configured", true},
                                    {"version", "3"},
                                    {"enabled", false},
                                    {"mode", "BLOCK"},
                                    {"protected_paths", {"/srv/data", "/var/backups"}}});
  EXPECT_EQ(Slurp(f.dir / "safety.json"),
            "{\n  \"mode\": \"BLOCK\",\n  \"protected_paths\": [\n    \"/srv/data\",\n    \"/var/backups\"\n  ]\n}");
  EXPECT_EQ(Mode(f.dir / "safety.json"), 0600u);
  ASSERT_EQ(f.applier->calls.size(), 1u);
  EXPECT_EQ(f.applier->calls[0].first, (std::vector<std::string>{"/srv/data", "/var/backups"}));
  EXPECT_EQ(f.applier->calls[0].second, "monitor");
  EXPECT_EQ(f.LastLine()["msg"], "safety_config_updated: protected paths synced from the dashboard");
  EXPECT_EQ(f.LastLine()["paths"], 2);
  EXPECT_EQ(f.LastLine()["mode"], "monitor");
  EXPECT_EQ(f.channel->Pushed().back(),
            (std::pair<std::string, Json>{"safety_config_applied", {{"version", "3"}, {"configured", true}}}));

  // Removed on the dashboard: the agent.yml policy applies again.
  f.Order("safety_config_updated", {{"configured", false}, {"version", "4"}});
  EXPECT_FALSE(fs::exists(f.dir / "safety.json"));
  ASSERT_EQ(f.applier->calls.size(), 2u);
  // With the dashboard's policy gone, the guard gets the path and mode that the fixture put in
  // cfg. It must be told at once, or it would go on enforcing the withdrawn paths.
  EXPECT_EQ(f.applier->calls[1].first, (std::vector<std::string>{"/etc/from-agent-yml"}));
  EXPECT_EQ(f.applier->calls[1].second, "block");
  EXPECT_EQ(f.channel->Pushed().back().second, (Json{{"version", "4"}, {"configured", false}}));
}

TEST(SafetyConfigUpdated, BadPoliciesApplyNothing) {
  const std::vector<std::pair<const char*, Json>> cases = {
      {"paths as text", {{"configured", true}, {"protected_paths", "/srv"}}},
      {"path as number", {{"configured", true}, {"protected_paths", {1}}}},
      {"enabled as text", {{"configured", true}, {"enabled", "yes"}}},
  };
  for (const auto& [name, payload] : cases) {
    SCOPED_TRACE(name);
    Fixture f;
    // An earlier policy on disk, so that a bad payload which cleared or replaced it would be
    // noticed.
    ASSERT_TRUE(config::SaveManagedSafety(f.dir.string(), config::SafetyConfig{.Enabled = true, .Mode = "", .ProtectedPaths = {"/old"}}));
    const std::string before = Slurp(f.dir / "safety.json");
    auto d = f.Make();
    f.Order("safety_config_updated", payload);
    EXPECT_EQ(Slurp(f.dir / "safety.json"), before);
    EXPECT_TRUE(f.applier->calls.empty());
    EXPECT_TRUE(f.channel->Pushed().empty());
    EXPECT_EQ(f.LastLine()["msg"], "safety_config_updated: could not parse the Dararu Dovad policy payload");
  }
}

// A path the guard must not get is left out with a warning naming it; the
// rest of the policy is stored, applied and acknowledged.
TEST(SafetyConfigUpdated, UnusablePathsAreLeftOutAndTheRestApplies) {
  Fixture f;
  // Set before Make, which copies cfg. The folders of these two files then count as the agent's
  // own directories, so the table can test them without creating anything under /srv.
  f.cfg.ConfigPath = "/srv/ostrel-test-conf/agent.yml";
  f.cfg.Log.Path = "/srv/ostrel-test-logs/agent.log";
  const ostrel::testing::TempDir elsewhere("ostrel-datalink");
  const fs::path link = elsewhere / "link";
  // A path that looks unrelated but leads into the agent's directory. Comparing names alone would
  // let it through, so links have to be resolved first.
  fs::create_directory_symlink(f.dir, link);
  const std::string not_absolute = "protected path skipped (empty or not absolute): NOT protected, the rest of the policy applies";
  const std::string root = "protected path skipped (\"/\" would also lock the agent out of its own files): NOT protected, the rest of the policy applies";
  const std::string own = "protected path skipped (it holds the agent's own directory): NOT protected, the rest of the policy applies";
  struct Case {
    std::string path;
    std::string warning;  // empty: kept
    std::string dir;      // the agent directory named, if any
  };
  // A path is refused if it is, contains or lies in one of the agent's directories, once cleaned
  // up: "/srv/ostrel-test-logs/../ostrel-test-conf//" becomes "/srv/ostrel-test-conf". Whole path
  // components count, not leading characters, so "/etc/ostrel-other" is kept although it begins
  // with "/etc/ostrel". Of the 17 paths, 3 are kept and 14 draw a warning.
  const std::vector<Case> cases = {
      {"/srv/www", "", ""},
      {"", not_absolute, ""},
      {"data/important", not_absolute, ""},
      {"/", root, ""},
      {"//./", root, ""},
      {f.dir.string(), own, f.dir.string()},
      {f.dir.parent_path().string(), own, f.dir.string()},
      {(f.dir / "tmp").string() + "/", own, (f.dir / "tmp").string()},
      {link.string(), own, fs::canonical(f.dir).string()},
      {"/srv/ostrel-test-conf", own, "/srv/ostrel-test-conf"},
      {"/srv/ostrel-test-logs/../ostrel-test-conf//", own, "/srv/ostrel-test-conf"},
      {"/srv/ostrel-test-logs", own, "/srv/ostrel-test-logs"},
      {"/opt", own, "/opt/ostrel/bin"},
      {"/etc/ostrel", own, "/etc/ostrel"},
      {"/var", own, "/var/lib/ostrel"},
      {"/etc/ostrel-other", "", ""},
      {"/srv/ostrel-test-conf-other/x", "", ""},
  };
  Json paths = Json::array();
  std::vector<std::string> kept;
  for (const Case& c : cases) {
    paths.push_back(c.path);
    if (c.warning.empty()) kept.push_back(c.path);
  }
  auto d = f.Make();
  f.Order("safety_config_updated", {{"configured", true}, {"version", "7"}, {"mode", "block"}, {"protected_paths", paths}});

  ASSERT_EQ(f.applier->calls.size(), 1u);
  EXPECT_EQ(f.applier->calls[0].first, kept);
  EXPECT_EQ(f.applier->calls[0].second, "block");
  auto stored = config::LoadManagedSafety(f.dir.string());
  // The first test says the file could be read, the second that there was one. Both are needed
  // before looking inside.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->ProtectedPaths, kept);
  EXPECT_EQ(f.channel->Pushed().back(),
            (std::pair<std::string, Json>{"safety_config_applied", {{"version", "7"}, {"configured", true}}}));

  std::vector<Json> warnings;
  for (const auto& line : f.sink->Snapshot()) {
    if (line["level"] == "WARN") warnings.push_back(line);
  }
  std::size_t w = 0;
  for (const Case& c : cases) {
    if (c.warning.empty()) continue;
    SCOPED_TRACE(c.path);
    // The warnings come in the order of the paths, so w moves on only for the cases that expect
    // one. This stops the test before it reads past the end if a warning is missing.
    ASSERT_LT(w, warnings.size());
    EXPECT_EQ(warnings[w]["msg"], c.warning);
    // The path is logged as the dashboard sent it, not in its cleaned-up form, so that the user
    // can find the entry in the policy.
    EXPECT_EQ(warnings[w]["path"], c.path);
    if (!c.dir.empty()) {
      EXPECT_EQ(warnings[w]["dir"], c.dir);
    }
    ++w;
  }
  // Catches surplus warnings, such as one for a path that was kept.
  EXPECT_EQ(w, warnings.size());
  EXPECT_EQ(f.LastLine()["paths"], kept.size());
}

TEST(ValidateFolder, EstimatesOrExplains) {
  Fixture f;
  // Outside the agent's own directory, which a folder backup never reads.
  const ostrel::testing::TempDir outside("ostrel-validate");
  const fs::path data = outside.path();
  fs::create_directories(data / "sub");
  std::ofstream(data / "a.txt") << "12345";
  std::ofstream(data / "sub" / "b.bin") << std::string(1000, 'x');
  std::ofstream(data / "skip.log") << std::string(77, 'y');
  auto d = f.Make();
  // Two files count, 5 bytes in a.txt and 1000 in sub/b.bin, which gives 1005. The 77 bytes of
  // skip.log are left out by the exclusion, and the directory sub isn't counted as a file.
  f.Order("validate_folder",
          {{"file_resource_id", 4}, {"folder_source", {{"path", data.string()}, {"exclusions", {"*.log"}}}}});
  EXPECT_EQ(f.channel->Pushed().back(),
            (std::pair<std::string, Json>{
                "folder_validation_result",
                {{"file_resource_id", 4}, {"valid", true}, {"estimated_size", 1005}, {"estimated_files", 2}}}));

  // A plain file, a missing path and the agent's own directory. These are proper questions with a
  // negative answer, so the dashboard gets a reply with a reason and no estimate.
  for (const fs::path& p : {data / "a.txt", data / "missing", f.dir}) {
    f.Order("validate_folder", {{"file_resource_id", 4}, {"folder_source", {{"path", p.string()}}}});
    const Json reply = f.channel->Pushed().back().second;
    EXPECT_EQ(reply["valid"], false);
    EXPECT_FALSE(reply["error"].get<std::string>().empty());
    EXPECT_FALSE(reply.contains("estimated_size"));
  }

  const std::size_t before = f.channel->Pushed().size();
  // An id of 0 or an empty path makes the order itself invalid. Unlike the folders above, these
  // get no reply, only a log line.
  f.Order("validate_folder", {{"file_resource_id", 0}, {"folder_source", {{"path", data.string()}}}});
  f.Order("validate_folder", {{"file_resource_id", 4}, {"folder_source", {{"path", ""}}}});
  EXPECT_EQ(f.channel->Pushed().size(), before);
  EXPECT_EQ(f.Messages().back(), "validate_folder: invalid payload (missing file_resource_id or folder path)");
}

// The confirmation of a rotation is lost after the dashboard stored the new
// key but not the re-sealed envelopes: it then holds envelopes sealed to
// either key. Both keep opening until a confirmed rotation replaces them all.
TEST(RotateCommKey, ALostConfirmationLeavesBothKeysEnvelopesOpenable) {
  Fixture f;
  const std::string dir = f.dir.string();
  ASSERT_TRUE(identity::GenerateCommKey(dir));
  const std::string k0 = Slurp(f.dir / "comm.key");
  const Json e0 = Sealed(dir, "alice", "hunter2", 7);
  auto d = f.Make();
  // Fails without the kRefused code, so the agent can't tell whether the dashboard stored the new
  // key. It must then keep the staged key, where a plain refusal would have let it delete it.
  f.channel->reply["comm_key_rotated"] = [](const Json&) -> Result<Json> { return Fail("no reply in time"); };
  f.Order("rotate_comm_key", {{"envelopes", {e0}}});
  // From here on a rotation is confirmed again, which the last part of the test relies on.
  f.channel->reply.clear();
  auto pushed = f.channel->Pushed();
  ASSERT_EQ(pushed.size(), 1u);
  const Json e1 = pushed[0].second["envelopes"][0];
  const std::string k1 = Slurp(f.dir / "comm.key.new");
  ASSERT_FALSE(k1.empty());

  // Sealed while the new key is staged: to the live key alone.
  auto k1_id = age::X25519Identity::Parse(k1);
  auto k0_id = age::X25519Identity::Parse(k0);
  ASSERT_TRUE(k0_id && k1_id);
  // Until the new key is confirmed, sealing must use the live one. If the staged key were later
  // dropped, anything sealed to it would be lost.
  const Json while_staged = Sealed(dir, "carol", "p-staged", 8);
  EXPECT_TRUE(agentcmd::decryptCredentialEnvelopeWith(while_staged, *k0_id));
  EXPECT_FALSE(agentcmd::decryptCredentialEnvelopeWith(while_staged, *k1_id));

  // Each envelope goes through an order that opens it.
  auto target = age::X25519Identity::Generate();
  // Sends the envelope through a real order and opens the result with the target's key. Gives the
  // password, or nothing if the agent pushed no reply or the reply doesn't open.
  auto reencrypt = [&](const Json& envelope) -> std::optional<std::string> {
    const std::size_t before = f.channel->Pushed().size();
    f.Order("reencrypt_credentials", {{"database_id", 7},
                                      {"target_agent_id", 2},
                                      {"target_comm_public_key", target->Recipient().String()},
                                      {"envelope", envelope}});
    auto now = f.channel->Pushed();
    if (now.size() == before) return std::nullopt;
    auto creds = agentcmd::decryptCredentialEnvelopeWith(now.back().second["credential_envelope"], *target);
    if (!creds) return std::nullopt;
    return creds->Password;
  };
  // Sealed to the new key: opens and commits it.
  EXPECT_EQ(reencrypt(e1), "hunter2");
  EXPECT_EQ(Slurp(f.dir / "comm.key"), k1);
  EXPECT_TRUE(f.Staged().empty());
  // Sealed to the old key, still held by the dashboard: still opens.
  EXPECT_EQ(reencrypt(e0), "hunter2");
  EXPECT_EQ(reencrypt(while_staged), "p-staged");
  EXPECT_EQ(Mode(f.dir / "previous_comm.keys"), 0600u);
  // What the agent seals now goes to the current key only.
  const Json after = Sealed(dir, "dave", "p-after", 9);
  EXPECT_TRUE(agentcmd::decryptCredentialEnvelopeWith(after, *k1_id));
  EXPECT_FALSE(agentcmd::decryptCredentialEnvelopeWith(after, *k0_id));

  // A confirmed rotation carrying envelopes of both keys re-seals them all;
  // from then on only its key opens anything.
  f.Order("rotate_comm_key", {{"envelopes", {e0, e1}}});
  pushed = f.channel->Pushed();
  ASSERT_EQ(pushed.back().first, "comm_key_rotated");
  const Json resealed = pushed.back().second["envelopes"];
  ASSERT_EQ(resealed.size(), 2u);
  EXPECT_EQ(f.LastLine()["msg"], "key rotation: done");
  EXPECT_FALSE(fs::exists(f.dir / "previous_comm.keys"));
  for (const Json& e : resealed) EXPECT_EQ(agentcmd::decryptCredentialEnvelope(dir, e)->Password, "hunter2");
  EXPECT_FALSE(agentcmd::decryptCredentialEnvelope(dir, e0));
  EXPECT_FALSE(agentcmd::decryptCredentialEnvelope(dir, e1));
}

// The new key may be committed by an envelope while the rotation still waits
// for its confirmation; the confirmation then still retires the old key.
TEST(RotateCommKey, AConfirmationAfterAnEnvelopeCommittedTheKeyRetiresTheOldOne) {
  Fixture f;
  const std::string dir = f.dir.string();
  ASSERT_TRUE(identity::GenerateCommKey(dir));
  const Json e0 = Sealed(dir, "alice", "hunter2", 7);
  auto d = f.Make();
  f.channel->reply["comm_key_rotated"] = [&](const Json& body) -> Result<Json> {
    // Opening the re-sealed envelope inside the hook commits the new key before the confirmation
    // has come back. The rotation then finds its staged key already in place, and must take that
    // as success.
    EXPECT_TRUE(agentcmd::decryptCredentialEnvelope(dir, body["envelopes"][0]));
    EXPECT_TRUE(fs::exists(f.dir / "previous_comm.keys"));
    return Json::object();
  };
  f.Order("rotate_comm_key", {{"envelopes", {e0}}});
  EXPECT_EQ(f.LastLine()["msg"], "key rotation: done");
  // If the confirmation did nothing because the key was already live, the old key would stay in
  // this file and e0 would go on opening.
  EXPECT_FALSE(fs::exists(f.dir / "previous_comm.keys"));
  EXPECT_FALSE(agentcmd::decryptCredentialEnvelope(dir, e0));
}
