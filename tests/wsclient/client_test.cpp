// The parts of the dashboard connection that need no dashboard: the socket
// URL of a not-yet-enrolled agent, the status heartbeat payload, stops
// during Connect against peers that never answer, and the done signal of a
// connection that drops right after its join. The exchanges themselves run
// against devdash in tests/integration/link.
#include "wsclient/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <future>
#include <thread>

#include "fake_peer.h"
#include "support/fake_clients.h"
#include "platform/base/version.h"

namespace ostrel::wsclient {
namespace {

namespace fs = std::filesystem;

TEST(SocketURL, BootstrapLoginDropsThePathPrefix) {
  std::string tmpl = (fs::temp_directory_path() / "ostrel-wsc-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  config::AgentConfig cfg;
  cfg.IdentityDir = dir;
  cfg.APIBaseURL = "http://dash.example:4000/prefix";
  cfg.Token = "t+k/=";
  identity::Identity id;
  auto url = SocketURL({}, cfg, id);
  ASSERT_TRUE(url) << url.error().message();
  const std::string iid = *identity::InstallationID(dir);  // created by the call above
  EXPECT_EQ(*url, "ws://dash.example:4000/api/v1/agent/socket?installation_id=" + iid + "&token=t%2Bk%2F%3D&vsn=2.0.0");
  cfg.APIBaseURL = "https://dash.example";
  EXPECT_EQ(SocketURL({}, cfg, id)->rfind("wss://dash.example/api/v1/agent/socket?", 0), 0u);
  cfg.APIBaseURL = "dash.example:4000";
  auto bad = SocketURL({}, cfg, id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("invalid api_base_url: ", 0), 0u) << bad.error().message();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(HeartbeatPayload, ServiceAndSafety) {
  SetInstallationID("iid");
  auto p = HeartbeatPayload({true, "ebpf_lsm", "6.1.0", true, true, "linux-systemd"});
  EXPECT_EQ(p["version"], AgentVersion());
  EXPECT_EQ(p["installation_id"], "iid");
  EXPECT_EQ(p["system"]["os"], "linux");
  EXPECT_EQ(p["system"]["arch"], "amd64");
  EXPECT_EQ(p["system"]["safety"], (Json{{"block_available", true}, {"mechanism", "ebpf_lsm"}, {"kernel", "6.1.0"}}));
  EXPECT_EQ(p["service"], (Json{{"managed", true}, {"status", "running"}, {"method", "linux-systemd"}}));
  EXPECT_EQ(HeartbeatPayload({false, "none", "", true, false, "linux-systemd"})["service"]["status"], "stopped");
  EXPECT_EQ(HeartbeatPayload({})["service"], (Json{{"managed", false}, {"status", "not_installed"}, {"method", "manual"}}));
}

std::string TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "ostrel-wsc-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// A loopback port that completes TCP connections (in the kernel's backlog)
// and never reads nor answers: a dashboard that hangs.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Takes every connection made so far; true when each one was closed by
  // the client (end of file, or reset).
  bool AllClosedByClient() {
    pollfd l{fd_, POLLIN, 0};
    bool all = true;
    while (::poll(&l, 1, 0) == 1) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      pollfd p{c, POLLIN, 0};
      char buf[4096];
      for (;;) {
        if (::poll(&p, 1, 5000) != 1) {
          all = false;
          break;
        }
        const ssize_t n = ::read(c, buf, sizeof buf);  // the client's request, then the end
        if (n <= 0) break;
      }
      ::close(c);
    }
    return all;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    id_ = *identity::Generate(dir_);
    cfg_.IdentityDir = dir_;
    cfg_.Token = "tok";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void MakeEnrolled() {
    std::array<std::uint8_t, 32> key{};
    ASSERT_TRUE(identity::SaveServerPublicKey(dir_, Bytes(key.data(), key.size())));
  }
  // Options for a dashboard that never answers, at the step a case names:
  // the challenge request (enrolled), the WebSocket opening, or the join
  // reply (`peer` given: the socket opens, the join is never answered). The
  // protocol's own time-outs are out of reach.
  ConnectOptions SilentAt(bool enrolled, const std::string& url, std::shared_ptr<Peer> peer) {
    if (enrolled) MakeEnrolled();
    else fs::remove(identity::ServerPublicKeyPath(dir_));
    cfg_.APIBaseURL = url;
    ConnectOptions o;
    o.challenge_timeout = std::chrono::minutes(5);
    o.join_wait = std::chrono::minutes(5);
    o.settings.connect_timeout = std::chrono::minutes(5);
    o.settings.push_timeout = std::chrono::minutes(5);
    if (peer) o.settings.dialer = FakeDialer(std::move(peer));
    return o;
  }
  // Connect with a stop requested after `after`; the error it ended with.
  Result<std::shared_ptr<Client>> ConnectStoppedAfter(std::chrono::milliseconds after, const ConnectOptions& o) {
    std::stop_source stop;
    auto f = std::async(std::launch::async, [&] { return Connect(stop.get_token(), cfg_, id_, log::Logger(), o); });
    std::this_thread::sleep_for(after);
    stop.request_stop();
    // Generous: the waits being cut are of ten seconds and more.
    if (f.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
      ADD_FAILURE() << "Connect did not end within 3 s of the stop";
    }
    return f.get();
  }

  std::string dir_;
  identity::Identity id_;
  config::AgentConfig cfg_;
};

// The waits of Connect, each against a peer that says nothing there.
struct SilentStep {
  std::string name;
  bool enrolled;
  bool fake_peer;  // a peer that accepts the socket and never answers the join
};
const SilentStep kSilentSteps[] = {
    {"challenge request", true, false},
    {"websocket opening", false, false},
    {"join reply", false, true},
};

// A stop during each wait of Connect ends it at once, whatever the peer
// does: the challenge request, the WebSocket opening and the join reply
// that never come.
TEST_F(ConnectTest, StopEndsEveryWaitOfConnect) {
  SilentListener silent;
  auto peer = std::make_shared<Peer>();
  for (const auto& c : kSilentSteps) {
    SCOPED_TRACE(c.name);
    auto o = SilentAt(c.enrolled, silent.url(), c.fake_peer ? peer : nullptr);
    auto r = ConnectStoppedAfter(std::chrono::milliseconds(300), o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kCancelled) || r.error().message().find("cancel") != std::string::npos)
        << r.error().message();
  }
}

// Threads of this process now.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A deadline ends Connect against a dashboard that takes the connection
// and then says nothing, at each step: the challenge request, the
// WebSocket opening, the join reply of an opened socket. Connect returns
// the deadline error, with its socket closed and every thread it started
// joined.
TEST_F(ConnectTest, DeadlineEndsConnectAgainstSilentPeers) {
  for (const auto& c : kSilentSteps) {
    SCOPED_TRACE(c.name);
    SilentListener silent;
    auto peer = std::make_shared<Peer>();
    auto o = SilentAt(c.enrolled, silent.url(), c.fake_peer ? peer : nullptr);
    const std::size_t threads = ThreadCount();
    o.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    std::optional<Result<std::shared_ptr<Client>>> r;
    {
      auto f = std::async(std::launch::async, [&] { return Connect({}, cfg_, id_, log::Logger(), o); });
      ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "Connect outlived its deadline";
      r = f.get();
    }
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().is(kDeadlineExceeded)) << r->error().message();
    EXPECT_EQ(r->error().message(), "context deadline exceeded");
    EXPECT_EQ(ThreadCount(), threads);
    if (c.fake_peer) {
      EXPECT_TRUE(peer->WaitClosed());
    }
    else EXPECT_TRUE(silent.AllClosedByClient());
  }
}

// The deadline bounds Connect only: the connection it made outlives it,
// and a stop of the caller still reads as a cancellation.
TEST_F(ConnectTest, DeadlineBoundsConnectOnly) {
  cfg_.APIBaseURL = "http://dash.test";
  auto peer = std::make_shared<Peer>();
  ConnectOptions o;
  o.settings.dialer = FakeDialer(peer);
  o.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  std::thread dashboard([&] { peer->Reply(peer->Next(), {{"status", "ok"}, {"response", Json::object()}}); });
  auto client = Connect({}, cfg_, id_, log::Logger(), o);
  dashboard.join();
  ASSERT_TRUE(client) << client.error().message();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto waited = std::async(std::launch::async, [&] {
    return (*client)->PushAndWait({}, "list_backups", Json::object(), std::chrono::minutes(5));
  });
  peer->Reply(peer->Next(), {{"status", "ok"}, {"response", {{"n", 1}}}});
  ASSERT_EQ(waited.wait_for(kLimit), std::future_status::ready);
  auto r = waited.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["n"], 1);
  (*client)->Close();

  SilentListener silent;
  cfg_.APIBaseURL = silent.url();
  o.settings.dialer = nullptr;
  o.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  auto stopped = ConnectStoppedAfter(std::chrono::milliseconds(200), o);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(kCancelled)) << stopped.error().message();
}

// A WebSocket opening that fails ends Connect at once with its cause, not
// with the join time-out much later; a cause that quotes the login URL
// does not carry the bootstrap token along.
TEST_F(ConnectTest, FailedOpeningEndsConnectWithItsCause) {
  cfg_.Token = "s3cret+tok/en";
  struct Case {
    std::string name;
    Dialer dialer;
    std::string want;
  } cases[] = {
      {"nothing listens", nullptr, "websocket connection: websocket: "},
      {"cause quotes the URL",
       [](const std::string& url, const websocket::DialOptions&) -> Result<std::unique_ptr<websocket::Connection>> {
         return Fail("websocket: bad URL " + url);
       },
       "websocket connection: websocket: bad URL ws://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.APIBaseURL = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
    ConnectOptions o;
    o.join_wait = std::chrono::minutes(5);
    o.settings.push_timeout = std::chrono::minutes(5);
    o.settings.dialer = c.dialer;
    auto f = std::async(std::launch::async, [&] { return Connect({}, cfg_, id_, log::Logger(), o); });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
    EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos) << r.error().message();
  }
}

// The host probe of the status heartbeat holds up neither Connect nor
// Close: it runs on the heartbeat's thread and is told to stop on Close.
TEST_F(ConnectTest, HostProbeHoldsUpNeitherConnectNorClose) {
  auto peer = std::make_shared<Peer>();
  cfg_.APIBaseURL = "http://dash.test";
  ConnectOptions o;
  o.settings.dialer = FakeDialer(peer);
  std::promise<void> probing;
  std::atomic<bool> told_to_stop{false};
  o.host_status = [&](std::stop_token closed) {
    probing.set_value();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait_for(l, closed, std::chrono::minutes(5), [] { return false; });
    told_to_stop = closed.stop_requested();
    return HostStatus{};
  };
  std::thread dashboard([&] { peer->Reply(peer->Next(), {{"status", "ok"}, {"response", Json::object()}}); });
  auto client = Connect({}, cfg_, id_, log::Logger(), o);
  dashboard.join();
  ASSERT_TRUE(client) << client.error().message();
  auto p = probing.get_future();
  ASSERT_EQ(p.wait_for(kLimit), std::future_status::ready);
  auto closed = std::async(std::launch::async, [&] { (*client)->Close(); });
  // Close waits up to 1 s for the leave reply, which this peer never sends.
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(told_to_stop.load());
}

// A peer that closes right after its join reply: whichever comes first, the
// close or the registration of the close handler, Done fires.
TEST_F(ConnectTest, DoneFiresWhenThePeerClosesRightAfterTheJoin) {
  cfg_.APIBaseURL = "http://dash.test";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < 40 && std::chrono::steady_clock::now() < deadline; ++i) {
    SCOPED_TRACE(i);
    auto peer = std::make_shared<Peer>();
    ConnectOptions o;
    o.settings.dialer = FakeDialer(peer);
    o.settings.reconnect_after = std::chrono::hours(1);
    std::thread dashboard([&] {
      auto join = peer->Next();
      std::lock_guard l(peer->mu);
      peer->to_client.push_back(
          {websocket::MessageType::kText,
           EncodeFrame({join.join_ref, join.ref, join.topic, "phx_reply", {{"status", "ok"}, {"response", Json::object()}}})});
      peer->peer_closed = true;
      peer->cv.notify_all();
    });
    auto client = Connect({}, cfg_, id_, log::Logger(), o);
    dashboard.join();
    ASSERT_TRUE(client) << client.error().message();
    std::promise<void> done;
    std::stop_callback cb((*client)->Done(), [&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kLimit), std::future_status::ready);
    (*client)->Close();
  }
}

// A connection that ends while a push waits for its reply ends the wait at
// once with its own error, not the caller's time-out.
TEST_F(ConnectTest, PushAndWaitEndsWithTheConnection) {
  cfg_.APIBaseURL = "http://dash.test";
  auto peer = std::make_shared<Peer>();
  ConnectOptions o;
  o.settings.dialer = FakeDialer(peer);
  std::thread dashboard([&] { peer->Reply(peer->Next(), {{"status", "ok"}, {"response", Json::object()}}); });
  auto client = Connect({}, cfg_, id_, log::Logger(), o);
  dashboard.join();
  ASSERT_TRUE(client) << client.error().message();
  auto waited = std::async(std::launch::async, [&] {
    return (*client)->PushAndWait({}, "backup_completed", Json::object(), std::chrono::minutes(5));
  });
  EXPECT_EQ(peer->Next().event, "backup_completed");
  {
    std::lock_guard l(peer->mu);
    peer->peer_closed = true;
    peer->cv.notify_all();
  }
  ASSERT_EQ(waited.wait_for(kLimit), std::future_status::ready);
  auto r = waited.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "backup_completed: connection lost before the reply");
  (*client)->Close();
}

}  // namespace
}  // namespace ostrel::wsclient
