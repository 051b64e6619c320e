#include "agentcmd/guardreport.h"

#include <algorithm>
#include <mutex>
#include <semaphore>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

using ostrel::agentcmd::Channel;
using ostrel::agentcmd::GuardEventForwarder;
using ostrel::agentcmd::GuardStatusReporter;

namespace {

// Records what would go to the dashboard; can be told to fail. Like the
// link's send queue, it holds at most `limit` messages (none leaves here).
class RecordingChannel : public Channel {
 public:
  void On(const std::string&, EventHandler) override {}
  ostrel::Result<void> Push(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu);
    if (fail) return ostrel::Fail("connection closed");
    if (pushed.size() >= limit) return ostrel::Fail("cannot Send: send queue full");
    pushed.emplace_back(event, payload);
    return {};
  }
  std::size_t Count(const std::string& event) {
    std::lock_guard lock(mu);
    return std::count_if(pushed.begin(), pushed.end(), [&](const auto& p) { return p.first == event; });
  }
  std::size_t limit = 1000;
  ostrel::Result<nlohmann::json> PushAndWait(const std::string&, const nlohmann::json&,
                                             std::chrono::milliseconds) override {
    return ostrel::Fail("not used");
  }
  std::mutex mu;
  bool fail = false;
  std::vector<std::pair<std::string, nlohmann::json>> pushed;
};

using ostrel::testing::MemorySink;

struct Fixture {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  ostrel::log::Logger logger{sink, ostrel::log::Level::Debug};
};

}  // namespace

TEST(GuardEventForwarder, DropsEventsWhileDisconnected) {
  Fixture f;
  GuardEventForwarder forwarder(f.logger);
  forwarder.Forward("unlinkat", "/srv/a", 12, 1000, "deny");
  ASSERT_EQ(f.sink->lines.size(), 1u);
  EXPECT_EQ(f.sink->lines[0]["level"], "WARN");
  EXPECT_EQ(f.sink->lines[0]["msg"], "Dararu Dovad event dropped (agent disconnected from the dashboard)");
  EXPECT_EQ(f.sink->lines[0]["path"], "/srv/a");

  auto channel = std::make_shared<RecordingChannel>();
  forwarder.SetClient(channel);
  forwarder.Drain();
  EXPECT_TRUE(channel->pushed.empty());  // the dropped event is never sent later
  forwarder.Forward("rmdir", "/srv/b", 13, 0, "observed");
  forwarder.Drain();
  ASSERT_EQ(channel->pushed.size(), 1u);
  EXPECT_EQ(channel->pushed[0].first, "safety_guard_event");
  EXPECT_EQ(channel->pushed[0].second,
            (nlohmann::json{{"op", "rmdir"}, {"path", "/srv/b"}, {"pid", 13}, {"uid", 0}, {"decision", "observed"}}));

  // A failing push logs the failure and the drop.
  channel->fail = true;
  f.sink->lines.clear();
  forwarder.Forward("renameat", "/srv/c", 14, 0, "deny");
  forwarder.Drain();
  ASSERT_EQ(f.sink->lines.size(), 2u);
  EXPECT_EQ(f.sink->lines[0]["msg"], "failed to forward Dararu Dovad data to the dashboard");
  EXPECT_EQ(f.sink->lines[0]["event"], "safety_guard_event");
  EXPECT_EQ(f.sink->lines[1]["msg"], "Dararu Dovad event dropped (agent disconnected from the dashboard)");
}

// A flood of guard events takes a bounded share of the link: they wait in
// their own queue, paced, the surplus is dropped and counted, and the other
// messages (an upload-token request here) still find room on the link.
TEST(GuardEventForwarder, FloodNeverCrowdsOutOtherMessages) {
  Fixture f;
  std::counting_semaphore<1 << 20> gate(0);  // one permit per paced push
  GuardEventForwarder::Options options;
  options.queue_limit = 8;
  options.pace = [&gate](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (gate.try_acquire_for(std::chrono::milliseconds(20))) return true;
    }
    return false;
  };
  GuardEventForwarder forwarder(f.logger, options);
  auto channel = std::make_shared<RecordingChannel>();
  channel->limit = 100;
  forwarder.SetClient(channel);

  forwarder.Forward("unlinkat", "/srv/a", 1, 1000, "deny");
  forwarder.Drain();  // pushed; the sender now waits for its pace
  const int flood = 5000;
  for (int i = 0; i < flood; ++i) forwarder.Forward("unlinkat", "/srv/a", 1, 1000, "deny", i == 0 ? 3 : 0);
  EXPECT_EQ(channel->Count("safety_guard_event"), 1u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(channel->Push("upload_token_request", nlohmann::json::object())) << i;
  }
  // One warning for the whole flood, not one per event.
  std::size_t warnings = 0;
  for (const auto& line : f.sink->lines) warnings += line["level"] == "WARN";
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(f.sink->lines.back()["msg"],
            "Dararu Dovad events dropped: their queue towards the dashboard is full (counted in the next event sent)");

  gate.release(options.queue_limit);
  forwarder.Drain();
  ASSERT_EQ(channel->Count("safety_guard_event"), 1 + options.queue_limit);
  // Every event is either sent or counted: the dropped ones (and the three the
  // companion held back) travel in the next event sent.
  std::int64_t counted = 0;
  for (const auto& [event, payload] : channel->pushed) {
    if (event == "safety_guard_event") counted += 1 + payload.value("suppressed", 0);
  }
  EXPECT_EQ(counted, 1 + flood + 3);
  forwarder.SetClient(nullptr);
}

TEST(GuardStatusReporter, PublishesTheLatestStatusOnEveryConnection) {
  Fixture f;
  GuardStatusReporter reporter(f.logger);
  auto first = std::make_shared<RecordingChannel>();
  reporter.SetClient(first);  // nothing reported yet: nothing sent
  EXPECT_TRUE(first->pushed.empty());
  reporter.SetClient(nullptr);

  reporter.ReportUnsupportedHost("kernel 5.4 lacks the BPF LSM");
  ASSERT_EQ(f.sink->lines.size(), 1u);
  EXPECT_EQ(f.sink->lines[0]["msg"],
            "Dararu Dovad status not reported (agent disconnected) — the dashboard still shows the previous state");
  EXPECT_EQ(f.sink->lines[0]["enforcing"], false);
  EXPECT_EQ(f.sink->lines[0]["reason"], "unsupported_host");

  const nlohmann::json unsupported = {
      {"enforcing", false}, {"mechanism", "none"}, {"reason", "unsupported_host"}, {"detail", "kernel 5.4 lacks the BPF LSM"}};
  for (int connection = 0; connection < 2; ++connection) {
    auto channel = std::make_shared<RecordingChannel>();
    reporter.SetClient(channel);
    ASSERT_EQ(channel->pushed.size(), 1u);
    EXPECT_EQ(channel->pushed[0].first, "safety_guard_status");
    EXPECT_EQ(channel->pushed[0].second, unsupported);
  }

  auto channel = std::make_shared<RecordingChannel>();
  reporter.SetClient(channel);
  reporter.Report(ostrel::guard::Status{true, "ebpf_lsm", "", ""});
  ASSERT_EQ(channel->pushed.size(), 2u);
  EXPECT_EQ(channel->pushed[1].second,
            (nlohmann::json{{"enforcing", true}, {"mechanism", "ebpf_lsm"}, {"reason", ""}, {"detail", ""}}));
}
