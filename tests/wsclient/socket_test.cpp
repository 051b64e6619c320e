// Channel protocol behaviour against an in-memory peer: the test plays the
// dashboard frame by frame. Durations are shortened through Settings; waits
// are bounded liveness limits, never timing assertions.
#include "wsclient/socket.h"

#include <gtest/gtest.h>

#include "fake_peer.h"

#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>

#include <fmt/format.h>

namespace ostrel::wsclient {
namespace {

template <class T>
T Get(std::future<T>& f) {
  if (f.wait_for(kLimit) != std::future_status::ready) {
    // get() would block for good: end the test binary with the failure
    // shown rather than hang until the runner's time-out.
    ADD_FAILURE() << "no result within the time limit";
    std::fflush(stdout);
    std::abort();
  }
  return f.get();
}

// Each test ends by releasing its socket: that joins every handler and
// callback while the test's locals they point to still exist.
class SocketTest : public ::testing::Test {
 protected:
  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
  Settings settings;
  std::unique_ptr<Socket> socket;

  void SetUp() override {
    settings.heartbeat_interval = std::chrono::hours(1);
    settings.rejoin_after = [](int) { return std::chrono::milliseconds(20); };
    settings.dialer = FakeDialer(peer);
  }
  void Start() {
    socket = std::make_unique<Socket>("ws://dash.test/api/v1/agent/socket?token=t", settings);
    ASSERT_TRUE(socket->Connect());
  }
  // Joins "agent:self" and answers the join with ok.
  Channel Joined(Message* join_frame = nullptr) {
    auto ch = socket->GetChannel("agent:self");
    EXPECT_TRUE(ch.Join());
    auto join = peer->Next();
    peer->Reply(join, {{"status", "ok"}, {"response", {{"heartbeat_interval", 30}}}});
    if (join_frame) *join_frame = join;
    // The reply is read in the background: wait until it has been taken in.
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (ch.state() != ChannelState::kJoined && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ch.state(), ChannelState::kJoined);
    return ch;
  }
};

TEST_F(SocketTest, JoinFrameAndPushesCarryTheJoinRef) {
  Start();
  auto ch = socket->GetChannel("agent:self");
  std::promise<Json> joined;
  ch.On("phx_join", [&](const Json& r) { joined.set_value(r); });
  ASSERT_TRUE(ch.Join());
  auto join = peer->Next();
  EXPECT_EQ(join.event, "phx_join");
  EXPECT_EQ(join.join_ref, join.ref);
  EXPECT_NE(join.ref, 0u);
  EXPECT_TRUE(join.payload.is_null());
  EXPECT_EQ(peer->last_raw, fmt::format(R"(["{0}","{0}","agent:self","phx_join",null])", join.ref));
  // A push while the join is pending carries the pending join's ref.
  ASSERT_TRUE(ch.Send("databases", {{"databases", Json::array()}}));
  auto early = peer->Next();
  EXPECT_EQ(early.join_ref, join.ref);
  peer->Reply(join, {{"status", "ok"}, {"response", {{"agent_id", 3}}}});
  auto f = joined.get_future();
  EXPECT_EQ(Get(f)["agent_id"], 3.0);
  EXPECT_EQ(ch.state(), ChannelState::kJoined);
  ASSERT_TRUE(ch.Send("heartbeat", nullptr));
  auto push = peer->Next();
  EXPECT_EQ(push.join_ref, join.ref);
  EXPECT_GT(push.ref, early.ref);
  socket.reset();  // joins every handler while the locals they use still exist
}

TEST_F(SocketTest, BadAndStaleRepliesAreDropped) {
  Start();
  Message join;
  auto ch = Joined(&join);
  auto push = ch.Send("list_backups", nullptr);
  ASSERT_TRUE(push);
  std::promise<Json> ok;
  push->Receive("ok", [&](const Json& r) { ok.set_value(r); });
  auto sent = peer->Next();
  // Each of these is dropped without touching the pending push.
  peer->Send(fmt::format(R"(["{}",{},"agent:self","phx_reply",{{"status":"ok","response":1}}])", join.ref, sent.ref));
  peer->Send(EncodeFrame({join.ref + 1000, sent.ref, "agent:self", "phx_reply", {{"status", "ok"}, {"response", 2}}}));
  peer->Send(EncodeFrame({join.ref, sent.ref + 1000, "agent:self", "phx_reply", {{"status", "ok"}, {"response", 3}}}));
  peer->Send(EncodeFrame({join.ref, sent.ref, "agent:other", "phx_reply", {{"status", "ok"}, {"response", 4}}}));
  peer->Send("[garbage");
  peer->Send(EncodeFrame({0, sent.ref, "agent:self", "phx_reply", {{"status", "ok"}, {"response", 5}}}));
  auto f = ok.get_future();
  EXPECT_EQ(Get(f), 5.0);  // join_ref "" is delivered
  // An event from an earlier join is dropped; one with a current or empty join_ref is handled.
  std::promise<Json> order;
  ch.On("run_backup", [&](const Json& p) { order.set_value(p); });
  peer->Send(EncodeFrame({join.ref + 1000, 0, "agent:self", "run_backup", 1}));
  peer->Send(EncodeFrame({join.ref, 0, "agent:self", "run_backup", 2}));
  auto g = order.get_future();
  EXPECT_EQ(Get(g), 2.0);
  socket.reset();  // joins every handler while the locals they use still exist
}

TEST_F(SocketTest, LateReplyRunsTimeoutThenOk) {
  settings.push_timeout = std::chrono::milliseconds(50);
  Start();
  auto ch = Joined();
  auto push = ch.Send("enroll", nullptr);
  ASSERT_TRUE(push);
  std::mutex mu;
  std::vector<std::string> seen;
  std::promise<void> timed_out, answered;
  push->Receive("timeout", [&](const Json&) {
    std::lock_guard l(mu);
    seen.push_back("timeout");
    timed_out.set_value();
  });
  push->Receive("ok", [&](const Json& r) {
    std::lock_guard l(mu);
    seen.push_back("ok:" + r["server_public_key"].get<std::string>());
    answered.set_value();
  });
  auto sent = peer->Next();
  auto t = timed_out.get_future();
  Get(t);
  peer->Reply(sent, {{"status", "ok"}, {"response", {{"server_public_key", "K"}}}});
  auto a = answered.get_future();
  Get(a);
  EXPECT_EQ(seen, (std::vector<std::string>{"timeout", "ok:K"}));
  // A callback registered after the reply runs at once.
  std::promise<Json> again;
  push->Receive("ok", [&](const Json& r) { again.set_value(r); });
  auto g = again.get_future();
  EXPECT_EQ(Get(g)["server_public_key"], "K");
  socket.reset();  // joins every handler while the locals they use still exist
}

TEST_F(SocketTest, ReplyWithoutStatusCancelsTheTimeout) {
  settings.push_timeout = std::chrono::seconds(1);
  Start();
  auto ch = Joined();
  auto push = ch.Send("x", nullptr);
  std::atomic<int> calls{0};
  for (const char* s : {"ok", "error", "timeout"}) push->Receive(s, [&](const Json&) { ++calls; });
  auto sent = peer->Next();
  peer->Reply(sent, {{"response", {}}});
  peer->Reply(sent, {{"status", "ok"}, {"response", {}}});  // the push is settled: ignored
  // A later push still works and nothing ran for the first one.
  auto second = ch.Send("y", nullptr);
  std::promise<void> done;
  second->Receive("error", [&](const Json&) { done.set_value(); });
  auto s2 = peer->Next();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the first push's time-out
  peer->Reply(s2, {{"status", "error"}, {"response", {}}});
  auto f = done.get_future();
  Get(f);
  EXPECT_EQ(calls.load(), 0);
  socket.reset();  // joins every handler while the locals they use still exist
}

TEST_F(SocketTest, JoinRefusedClearsJoinRefAndRejoins) {
  Start();
  auto ch = socket->GetChannel("agent:self");
  ASSERT_TRUE(ch.Join());
  auto first = peer->Next();
  peer->Reply(first, {{"status", "error"}, {"response", {{"reason", "unauthorized"}}}});
  auto second = peer->Next();  // the rejoin
  EXPECT_EQ(second.event, "phx_join");
  EXPECT_EQ(second.join_ref, second.ref);
  EXPECT_GT(second.ref, first.ref);
  peer->Reply(second, {{"status", "ok"}, {"response", {}}});
  // Server says the channel crashed: errored, then rejoined.
  peer->Send(EncodeFrame({second.ref, 0, "agent:self", "phx_error", {}}));
  auto third = peer->Next();
  EXPECT_EQ(third.event, "phx_join");
  EXPECT_GT(third.ref, second.ref);
  socket.reset();  // joins every handler while the locals they use still exist
}

TEST_F(SocketTest, JoinTimeoutSendsLeaveAndRejoins) {
  settings.push_timeout = std::chrono::milliseconds(50);
  Start();
  auto ch = socket->GetChannel("agent:self");
  auto join = ch.Join();
  ASSERT_TRUE(join);
  std::promise<void> timeout;
  join->Receive("timeout", [&](const Json&) { timeout.set_value(); });
  auto first = peer->Next();
  auto leave = peer->Next();
  EXPECT_EQ(leave.event, "phx_leave");
  EXPECT_TRUE(leave.payload.is_null());
  auto rejoin = peer->Next();
  EXPECT_EQ(rejoin.event, "phx_join");
  EXPECT_GT(rejoin.ref, first.ref);
  auto f = timeout.get_future();
  Get(f);
  socket.reset();  // joins every handler while the locals they use still exist
}

TEST_F(SocketTest, HeartbeatFrameAndTimeout) {
  settings.heartbeat_interval = std::chrono::milliseconds(400);
  Start();
  std::promise<void> closed;
  std::atomic<int> errors{0};
  socket->OnClose([&] { closed.set_value(); });
  socket->OnError([&](const Error&) { ++errors; });
  auto hb = peer->Next(true);
  EXPECT_EQ(peer->last_raw, fmt::format(R"(["","{}","phoenix","heartbeat",null])", hb.ref));
  peer->Reply(hb, {{"status", "ok"}, {"response", {}}});
  auto hb2 = peer->Next(true);
  EXPECT_GT(hb2.ref, hb.ref);
  // No reply to the second one: the next interval drops the connection.
  auto f = closed.get_future();
  Get(f);
  EXPECT_EQ(peer->close_code, 1000);
  EXPECT_EQ(errors.load(), 0);
  socket.reset();  // joins every handler while the locals they use still exist
}

TEST_F(SocketTest, BinaryFrameEndsTheConnection) {
  Start();
  auto ch = Joined();
  std::promise<std::string> error;
  std::promise<void> channel_error;
  socket->OnError([&](const Error& e) { error.set_value(e.message()); });
  ch.On("phx_error", [&](const Json&) { channel_error.set_value(); });
  peer->Send("\x01\x02", websocket::MessageType::kBinary);
  auto f = error.get_future();
  EXPECT_EQ(Get(f), "Got unsupported websocket message type 2");
  EXPECT_TRUE(peer->WaitClosed());
  auto g = channel_error.get_future();
  Get(g);
  EXPECT_EQ(ch.state(), ChannelState::kErrored);
  EXPECT_EQ(ch.Send("x", nullptr).error().message(), "cannot Send when not connected or connecting");
  socket.reset();  // joins every handler while the locals they use still exist
}

// Both kinds of handler run once each. Their relative order is not part of
// the contract: they are posted in that order to a pool of callback workers.
TEST_F(SocketTest, PeerCloseRunsErrorAndCloseHandlersOnce) {
  Start();
  Joined();
  std::promise<void> closed, errored;
  std::atomic<int> closes{0}, errors{0};
  socket->OnClose([&] {
    if (closes++ == 0) closed.set_value();
  });
  socket->OnError([&](const Error&) {
    if (errors++ == 0) errored.set_value();
  });
  {
    std::lock_guard l(peer->mu);
    peer->peer_closed = true;
    peer->cv.notify_all();
  }
  auto e = errored.get_future();
  auto c = closed.get_future();
  Get(e);
  Get(c);
  socket.reset();  // joins every handler while the locals they use still exist
  EXPECT_EQ(errors.load(), 1);
  EXPECT_EQ(closes.load(), 1);
}

TEST_F(SocketTest, LeaveRunsCloseHandlers) {
  Start();
  auto ch = Joined();
  std::promise<void> closed;
  ch.On("phx_close", [&](const Json&) { closed.set_value(); });
  ASSERT_TRUE(ch.Leave());
  EXPECT_EQ(ch.Leave().error().message(), "leave already in progress");
  auto leave = peer->Next();
  EXPECT_EQ(leave.event, "phx_leave");
  peer->Reply(leave, {{"status", "ok"}, {"response", {}}});
  auto f = closed.get_future();
  Get(f);
  EXPECT_EQ(ch.state(), ChannelState::kClosed);
  EXPECT_EQ(ch.Leave().error().message(), "cannot leave closed channel");
  socket.reset();  // joins every handler while the locals they use still exist
}

TEST_F(SocketTest, SynchronousErrors) {
  Socket never("ws://dash.test/s", settings);
  EXPECT_EQ(never.Disconnect().error().message(), "not connected");
  EXPECT_EQ(never.GetChannel("t").Join().error().message(), "cannot join before connecting the socket");
  EXPECT_EQ(never.GetChannel("t").Send("e", nullptr).error().message(), "cannot push before calling Join");
  Socket ftp("ftp://dash.test/s", settings);
  EXPECT_EQ(ftp.Connect().error().message(), "invalid scheme for websocket transport, must be 'ws://' or 'wss://'");
  Start();
  EXPECT_EQ(socket->Connect().error().message(), "connect was already called");
  auto ch = socket->GetChannel("agent:self");
  ASSERT_TRUE(ch.Join());
  EXPECT_EQ(ch.Join().error().message(), "join already in progress");
  peer->Reply(peer->Next(), {{"status", "ok"}, {"response", {}}});
  while (ch.state() != ChannelState::kJoined) std::this_thread::yield();
  EXPECT_EQ(ch.Join().error().message(), "already joined");
  socket.reset();  // joins every handler while the locals they use still exist
}

TEST_F(SocketTest, SendQueueIsBounded) {
  std::promise<void> release;
  auto released = release.get_future().share();
  settings.dialer = [released](const std::string&, const websocket::DialOptions&) {
    released.wait();
    return Result<std::unique_ptr<websocket::Connection>>(Fail("refused"));
  };
  Start();
  auto ch = socket->GetChannel("agent:self");
  ASSERT_TRUE(ch.Join());  // frame 1, queued while dialling
  for (int i = 2; i <= 1000; ++i) ASSERT_TRUE(ch.Send("e", i)) << i;
  EXPECT_FALSE(ch.Send("e", 1001));
  release.set_value();
  socket.reset();  // joins every handler while the locals they use still exist
}

// A handler that throws is reported and the socket goes on: the next event
// is handled.
TEST_F(SocketTest, HandlerExceptionIsLoggedAndTheSocketGoesOn) {
  auto sink = std::make_shared<MemorySink>();
  settings.logger = log::Logger(sink, log::Level::Debug);
  Start();
  auto ch = Joined();
  std::promise<Json> second;
  ch.On("boom", [&](const Json& p) {
    if (p == 1.0) throw std::runtime_error("handler exploded");
    second.set_value(p);
  });
  peer->Send(EncodeFrame({0, 0, "agent:self", "boom", 1}));
  peer->Send(EncodeFrame({0, 0, "agent:self", "boom", 2}));
  auto f = second.get_future();
  EXPECT_EQ(Get(f), 2.0);
  socket.reset();  // joins the handlers: the first one's failure is logged by now
  auto lines = sink->Lines("event handler or callback failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "handler exploded");
}

// Events wait in a bounded queue behind busy handlers; past it they are
// dropped with a log line, never a thread each. Replies still reach their
// callbacks while every handler is busy, and one payload is shared, not
// copied, by the handlers of its event.
TEST_F(SocketTest, EventsAreBoundedAndRepliesAreNotStarved) {
  auto sink = std::make_shared<MemorySink>();
  settings.logger = log::Logger(sink, log::Level::Debug);
  settings.handler_workers = 1;
  settings.handler_queue = 2;
  Start();
  auto ch = Joined();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<double> handled;
  std::vector<const Json*> seen;
  std::promise<void> entered;
  std::vector<double> refused;  // the events the queue could not take
  ch.OnDropped("order", [&](const Json& p) {
    std::lock_guard l(mu);
    refused.push_back(p.get<double>());
    cv.notify_all();
  });
  ch.On("order", [&](const Json& p) {
    if (p == 1.0) entered.set_value();
    released.wait();
    std::lock_guard l(mu);
    handled.push_back(p.get<double>());
    cv.notify_all();
  });
  ch.On("shared", [&](const Json& p) {
    std::lock_guard l(mu);
    seen.push_back(&p);
    cv.notify_all();
  });
  ch.On("shared", [&](const Json& p) {
    std::lock_guard l(mu);
    seen.push_back(&p);
    cv.notify_all();
  });
  peer->Send(EncodeFrame({0, 0, "agent:self", "order", 1}));
  auto busy = entered.get_future();
  Get(busy);
  for (int i = 2; i <= 10; ++i) peer->Send(EncodeFrame({0, 0, "agent:self", "order", i}));
  // While the worker is busy and the queue full: a reply gets through.
  auto push = ch.Send("request_upload_token", nullptr);
  ASSERT_TRUE(push);
  std::promise<Json> reply;
  push->Receive("ok", [&](const Json& r) { reply.set_value(r); });
  peer->Reply(peer->Next(), {{"status", "ok"}, {"response", {{"upload_token", "T"}}}});
  auto r = reply.get_future();
  EXPECT_EQ(Get(r)["upload_token"], "T");
  {
    // Each of the seven dropped is handed to the dropped-event callback.
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, kLimit, [&] { return refused.size() >= 7; }));
    std::sort(refused.begin(), refused.end());
    EXPECT_EQ(refused, (std::vector<double>{4, 5, 6, 7, 8, 9, 10}));
  }
  release.set_value();
  {
    std::unique_lock l(mu);
    // One ran, two waited; the other seven were dropped.
    ASSERT_TRUE(cv.wait_for(l, kLimit, [&] { return handled.size() >= 3; }));
  }
  peer->Send(EncodeFrame({0, 0, "agent:self", "shared", Json::array({1, 2, 3})}));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, kLimit, [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[0], seen[1]);
  }
  socket.reset();
  std::lock_guard l(mu);
  EXPECT_EQ(handled, (std::vector<double>{1, 2, 3}));
  auto lines = sink->Lines("dashboard event dropped");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]["event"], "order");
}

// Disconnect during a dial that never ends abandons it at once.
TEST_F(SocketTest, DisconnectAbandonsADialInProgress) {
  std::atomic<bool> cancelled{false};
  settings.connect_timeout = std::chrono::minutes(5);
  settings.dialer = [&](const std::string&, const websocket::DialOptions& o) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait_for(l, o.stop, o.timeout, [] { return false; });
    cancelled = o.stop.stop_requested();
    return Result<std::unique_ptr<websocket::Connection>>(Fail("cancelled"));
  };
  Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto f = std::async(std::launch::async, [&] { return socket->Disconnect(); });
  ASSERT_EQ(f.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(cancelled.load());
  socket.reset();  // joins every handler while the locals they use still exist
}

TEST(EndpointURL, PathAndSortedFormEncodedQuery) {
  EXPECT_EQ(*EndpointURL("http://h:4000/api/v1/agent/socket?token=a+b/c=&vsn=1&agent_id=5"),
            "ws://h:4000/api/v1/agent/socket/websocket?agent_id=5&token=a+b%2Fc%3D&vsn=2.0.0");
  EXPECT_EQ(*EndpointURL("https://h/s?signature=ab%2B%2F%3D"), "wss://h/s/websocket?signature=ab%2B%2F%3D&vsn=2.0.0");
}

}  // namespace
}  // namespace ostrel::wsclient
