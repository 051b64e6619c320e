#include "agentcmd/guardreport.h"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

using ostrel::agentcmd::Channel;
using ostrel::agentcmd::GuardEventForwarder;
using ostrel::agentcmd::GuardStatusReporter;

namespace {

// Records what would go to the dashboard; can be told to fail.
class RecordingChannel : public Channel {
 public:
  void On(const std::string&, EventHandler) override {}
  ostrel::Result<void> Push(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu);
    if (fail) return ostrel::Fail("connection closed");
    pushed.emplace_back(event, payload);
    return {};
  }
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
  EXPECT_TRUE(channel->pushed.empty());  // the dropped event is never sent later
  forwarder.Forward("rmdir", "/srv/b", 13, 0, "observed");
  ASSERT_EQ(channel->pushed.size(), 1u);
  EXPECT_EQ(channel->pushed[0].first, "safety_guard_event");
  EXPECT_EQ(channel->pushed[0].second,
            (nlohmann::json{{"op", "rmdir"}, {"path", "/srv/b"}, {"pid", 13}, {"uid", 0}, {"decision", "observed"}}));

  // A failing push logs the failure and the drop.
  channel->fail = true;
  f.sink->lines.clear();
  forwarder.Forward("renameat", "/srv/c", 14, 0, "deny");
  ASSERT_EQ(f.sink->lines.size(), 2u);
  EXPECT_EQ(f.sink->lines[0]["msg"], "failed to forward Dararu Dovad data to the dashboard");
  EXPECT_EQ(f.sink->lines[0]["event"], "safety_guard_event");
  EXPECT_EQ(f.sink->lines[1]["msg"], "Dararu Dovad event dropped (agent disconnected from the dashboard)");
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
