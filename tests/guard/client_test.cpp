#include "guard/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "guard/policy.h"
#include "guard/protocol.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace ostrel::guard;

TEST(GuardProtocol, EncodesKeysInOrderAndOmitsEmptyParts) {
  struct Case {
    Envelope env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{1, "set_policy", SetPolicy{std::vector<std::string>{"/srv/a", "/srv/b"}, "block"}, {}, {}},
       R"({"v":1,"type":"set_policy","set_policy":{"paths":["/srv/a","/srv/b"],"mode":"block"}})"},
      {{1, "set_policy", SetPolicy{std::nullopt, "monitor"}, {}, {}},
       R"({"v":1,"type":"set_policy","set_policy":{"paths":null,"mode":"monitor"}})"},
      {{1, "set_policy", SetPolicy{std::vector<std::string>{"/srv/a", "/srv/v"}, "monitor", {"/srv/v"}}, {}, {}},
       R"({"v":1,"type":"set_policy","set_policy":{"paths":["/srv/a","/srv/v"],"mode":"monitor","sealed":["/srv/v"]}})"},
      {{1, "ack", {}, {}, Ack{true, "", Status{true, "ebpf_lsm", "", ""}}},
       R"({"v":1,"type":"ack","ack":{"ok":true,"status":{"enforcing":true,"mechanism":"ebpf_lsm"}}})"},
      {{1, "ack", {}, {}, Ack{false, "boom", std::nullopt}}, R"({"v":1,"type":"ack","ack":{"ok":false,"error":"boom"}})"},
      {{1, "ack", {}, {}, Ack{true, "", Status{true, "ebpf_lsm", "", "", {"/home/a: Permission denied"}, {"/srv/a/f"}}}},
       R"({"v":1,"type":"ack","ack":{"ok":true,"status":{"enforcing":true,"mechanism":"ebpf_lsm","unresolved":["/home/a: Permission denied"],"linked":["/srv/a/f"]}}})"},
      {{1, "event", {}, Event{"unlinkat", "/srv/a/x", 42, 1000, "deny"}, {}},
       R"({"v":1,"type":"event","event":{"op":"unlinkat","path":"/srv/a/x","pid":42,"uid":1000,"decision":"deny"}})"},
      {{1, "event", {}, Event{"truncate", "/srv/a/x", 42, 1000, "deny", 17}, {}},
       R"({"v":1,"type":"event","event":{"op":"truncate","path":"/srv/a/x","pid":42,"uid":1000,"decision":"deny","suppressed":17}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeEnvelope(c.env), c.want + "\n");
    auto back = DecodeEnvelope(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(EncodeEnvelope(*back), c.want + "\n");
  }
}

TEST(GuardProtocol, RejectsWrongTypes) {
  for (std::string line : {"", "[]", "not json", R"({"type":5})", R"({"v":"1","type":"ack"})",
                           R"({"type":"event","event":{"pid":"12"}})", R"({"type":"event","event":{"pid":1.5}})",
                           R"({"type":"ack","ack":{"status":"yes"}})", R"({"type":"set_policy","set_policy":{"paths":"/a"}})",
                           R"({"type":"set_policy","set_policy":{"sealed":"/a"}})",
                           R"({"type":"set_policy","set_policy":{"sealed":[null]}})",
                           R"({"type":"ack","ack":{"status":{"unresolved":"/a"}}})",
                           R"({"type":"ack","ack":{"status":{"linked":[1]}}})"}) {
    auto env = DecodeEnvelope(line);
    ASSERT_FALSE(env) << line;
    EXPECT_EQ(env.error().message(), "guard: malformed message") << line;
  }
  // Unknown members and types decode; the client ignores what it does not know.
  auto env = DecodeEnvelope(R"({"v":7,"type":"hello","extra":{"a":1}})");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Type, "hello");
}

namespace {

// A stand-in companion: a listening Unix socket whose connections the test
// drives line by line.
class FakeCompanion {
 public:
  FakeCompanion() {
    path_ = (dir_ / "guard.sock").string();
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
  }
  ~FakeCompanion() {
    Hangup();
    ::close(listen_fd_);
  }
  const std::string& path() const { return path_; }

  void Accept() {
    conn_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn_, 0);
    reader_ = std::make_unique<LineReader>(conn_);
  }
  std::string ReadLine() {
    auto line = reader_->Next();
    return line && *line ? **line : std::string("<closed>");
  }
  // Best effort: the client may hang up in the middle of a long line.
  void Send(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(conn_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void Hangup() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

 private:
  ostrel::testing::TempDir dir_;
  std::string path_;
  int listen_fd_ = -1;
  int conn_ = -1;
  std::unique_ptr<LineReader> reader_;
};

// Collects callback values and lets the test wait for them.
template <class T>
class Inbox {
 public:
  void Put(const T& v) {
    std::lock_guard lock(mu_);
    items_.push_back(v);
    cv_.notify_all();
  }
  T Take() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return !items_.empty(); }));
    if (items_.empty()) return T{};
    T v = items_.front();
    items_.pop_front();
    return v;
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

}  // namespace

TEST(GuardClient, SendsPolicyFirstAndRelaysAcksAndEvents) {
  FakeCompanion companion;
  Inbox<Status> statuses;
  Inbox<Event> events;
  Client client(ostrel::log::Logger(), SetPolicy{std::vector<std::string>{"/srv/data"}, "block"},
                [&](const Event& e) { events.Put(e); }, [&](const Status& s) { statuses.Put(s); },
                Client::Options{companion.path(), 10ms, 40ms, nullptr});
  std::stop_source stop;
  std::thread serving([&] { client.Serve(stop.get_token()); });

  companion.Accept();
  EXPECT_EQ(companion.ReadLine(), R"({"v":1,"type":"set_policy","set_policy":{"paths":["/srv/data"],"mode":"block"}})");

  // "ok" is not consulted: an enforcing status counts as enforced.
  companion.Send(R"({"v":1,"type":"ack","ack":{"ok":false,"status":{"enforcing":true,"mechanism":"ebpf_lsm"}}})" "\n");
  EXPECT_EQ(statuses.Take(), (Status{true, "ebpf_lsm", "", ""}));
  // An ack without a status means nothing is enforced.
  companion.Send("{\"v\":1,\"type\":\"ack\",\"ack\":{\"ok\":true}}\r\n");
  EXPECT_EQ(statuses.Take(), (Status{false, "none", "load_failed", ""}));
  companion.Send("{\"v\":1,\"type\":\"ack\"}\n");
  EXPECT_EQ(statuses.Take(), (Status{false, "none", "load_failed", ""}));

  // Junk, unknown types and bodiless events are skipped; good events pass.
  companion.Send("garbage\n{\"type\":\"mystery\"}\n{\"v\":1,\"type\":\"event\"}\n");
  companion.Send(R"({"v":1,"type":"event","event":{"op":"rmdir","path":"/srv/data/x","pid":7,"uid":0,"decision":"observed"}})" "\n");
  EXPECT_EQ(events.Take(), (Event{"rmdir", "/srv/data/x", 7, 0, "observed"}));
  EXPECT_EQ(events.size(), 0u);

  // A change while connected is sent at once.
  client.SetPolicy({"/srv/a", "/srv/b"}, "monitor");
  EXPECT_EQ(companion.ReadLine(), R"({"v":1,"type":"set_policy","set_policy":{"paths":["/srv/a","/srv/b"],"mode":"monitor"}})");

  // The companion restarts: the client redials and sends the current policy first.
  companion.Hangup();
  client.SetPolicy({"/srv/c"}, "block");  // may land while disconnected: stored for the next connection
  companion.Accept();
  std::string first = companion.ReadLine();
  if (first != R"({"v":1,"type":"set_policy","set_policy":{"paths":["/srv/c"],"mode":"block"}})") {
    // The change raced with the old connection's end and was sent on the new one after the old policy.
    EXPECT_EQ(companion.ReadLine(), R"({"v":1,"type":"set_policy","set_policy":{"paths":["/srv/c"],"mode":"block"}})");
  }

  // A line longer than the limit ends the connection; the client comes back.
  companion.Send(std::string(kMaxLineBytes + 10, 'x'));
  companion.Accept();
  EXPECT_EQ(companion.ReadLine(), R"({"v":1,"type":"set_policy","set_policy":{"paths":["/srv/c"],"mode":"block"}})");

  stop.request_stop();
  serving.join();
}

TEST(GuardClient, StopsWhileNoCompanionListens) {
  std::promise<void> waiting;
  Client client(ostrel::log::Logger(), SetPolicy{}, nullptr, nullptr,
                Client::Options{"/nonexistent/guard.sock", 60s, 60s, [&] { waiting.set_value(); }});
  std::stop_source stop;
  std::promise<void> returned;
  auto done = returned.get_future();
  std::thread serving([&] {
    client.Serve(stop.get_token());
    returned.set_value();
  });
  client.SetPolicy({"/srv"}, "block");  // stored only
  // The first dial failed and the minute's wait has begun.
  EXPECT_EQ(waiting.get_future().wait_for(30s), std::future_status::ready);
  stop.request_stop();
  // Returns at once although the back-off wait is a minute; a regression
  // fails here instead of holding the test until its time-out.
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  serving.join();
}

// Seals come from agent.yml: the dashboard's policies (through the applier's
// SetPolicy) change paths and mode, never the seals, which stay protected and
// sealed whatever the new policy lists.
TEST(GuardClient, KeepsTheOperatorsSealsThroughEveryPolicy) {
  FakeCompanion companion;
  Client client(ostrel::log::Logger(), SealedPolicy({"/srv/data"}, "block", {"/srv/vault", "/srv/data", "/srv/vault"}),
                nullptr, nullptr, Client::Options{companion.path(), 10ms, 40ms, nullptr});
  std::stop_source stop;
  std::thread serving([&] { client.Serve(stop.get_token()); });
  companion.Accept();
  EXPECT_EQ(companion.ReadLine(),
            R"({"v":1,"type":"set_policy","set_policy":{"paths":["/srv/data","/srv/vault"],"mode":"block","sealed":["/srv/vault","/srv/data"]}})");
  // The dashboard drops every path and asks for monitoring only.
  client.SetPolicy({}, "monitor");
  EXPECT_EQ(companion.ReadLine(),
            R"({"v":1,"type":"set_policy","set_policy":{"paths":["/srv/vault","/srv/data"],"mode":"monitor","sealed":["/srv/vault","/srv/data"]}})");
  // It adds a path of its own: added, seals kept.
  client.SetPolicy({"/srv/other"}, "block");
  EXPECT_EQ(companion.ReadLine(),
            R"({"v":1,"type":"set_policy","set_policy":{"paths":["/srv/other","/srv/vault","/srv/data"],"mode":"block","sealed":["/srv/vault","/srv/data"]}})");
  stop.request_stop();
  serving.join();
}
