#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "guard/internal.h"
#include "support/catalog.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace ostrel;
using namespace ostrel::guard;

namespace {

// Records the policies applied; fails those whose mode is "fail".
class FakeEnforcer : public Enforcer {
 public:
  Result<void> Apply(const SetPolicy& policy) override {
    std::lock_guard lock(mu);
    applied.push_back(policy);
    if (policy.Mode == "fail") return Fail("protected_paths map missing");
    return {};
  }
  Result<void> Close() override { return {}; }
  void Events(std::stop_token, const std::function<void(const Event&)>&) override {}
  guard::Status Status() const override { return {false, "none", "load_failed", "bpf object load: Operation not permitted"}; }
  std::mutex mu;
  std::vector<SetPolicy> applied;
};

class GuardServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "guard.sock").string();
  }
  void TearDown() override {
    stop_.request_stop();
    if (loop_.joinable()) loop_.join();
    server_.reset();
  }
  void Start() {
    server_ = std::make_unique<guardServer>(log::Logger(sink_, log::Level::Debug), enforcer_, path_);
    ASSERT_TRUE(server_->listen());
    loop_ = std::thread([this] { server_->acceptLoop(stop_.get_token()); });
  }
  int Dial() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  static void Send(int fd, const std::string& data) {
    ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  }
  // The next line, "" at the end of the stream or after the time-out.
  static std::string Line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  static std::string Policy(const std::string& paths_json, const std::string& mode) {
    return R"({"v":1,"type":"set_policy","set_policy":{"paths":)" + paths_json + R"(,"mode":")" + mode + "\"}}\n";
  }
  // Returns once the server made `fd` its event target: it does so before it
  // reads the connection's first line, so the answer to a policy proves it.
  static void Attach(int fd) {
    Send(fd, Policy("[]", "block"));
    ASSERT_NE(Line(fd).find(R"("type":"ack")"), std::string::npos);
  }
  // Ends the connection from this side and returns once the server let it
  // go: it drops it as the event target before it shuts its end down, which
  // shows here as the end of the stream.
  static void Hangup(int fd) {
    ::shutdown(fd, SHUT_WR);
    char c;
    EXPECT_EQ(::read(fd, &c, 1), 0) << "the server kept the connection";
    ::close(fd);
  }

  ostrel::testing::TempDir dir_;
  std::string path_;
  FakeEnforcer enforcer_;
  std::shared_ptr<ostrel::testing::MemorySink> sink_ = std::make_shared<ostrel::testing::MemorySink>();
  std::unique_ptr<guardServer> server_;
  std::stop_source stop_;
  std::thread loop_;
};

}  // namespace

TEST_F(GuardServerTest, AnswersEveryPolicyAndSkipsJunk) {
  std::ofstream(path_) << "stale socket left by a crash";
  Start();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  int fd = Dial();
  Send(fd, "junk\n{\"type\":7}\n" + std::string("{\"v\":1,\"type\":\"set_policy\"}\n") +
               R"({"v":1,"type":"ping"})" "\n" + Policy("null", "block"));
  EXPECT_EQ(Line(fd),
            R"({"v":1,"type":"ack","ack":{"ok":true,"status":{"enforcing":false,"mechanism":"none","reason":"load_failed","detail":"bpf object load: Operation not permitted"}}})");
  Send(fd, Policy(R"(["/srv/a","relative"])", "monitor") + Policy("[]", "fail"));
  EXPECT_NE(Line(fd).find(R"("ok":true)"), std::string::npos);
  const std::string failed = Line(fd);
  EXPECT_NE(failed.find(R"("ok":false,"error":"protected_paths map missing")"), std::string::npos) << failed;

  std::lock_guard lock(enforcer_.mu);
  ASSERT_EQ(enforcer_.applied.size(), 3u);  // the body-less set_policy got nothing
  EXPECT_FALSE(enforcer_.applied[0].Paths.has_value());
  EXPECT_EQ(enforcer_.applied[1].Paths, (std::vector<std::string>{"/srv/a", "relative"}));
  ::close(fd);
}

TEST_F(GuardServerTest, OverlongLineEndsOnlyThatConnection) {
  Start();
  int fd = Dial();
  // The too-long line and a valid policy in one write: the connection ends
  // (end of stream, not the read time-out) and the policy gets no answer.
  Send(fd, std::string(kMaxLineBytes + 1, 'x') + "\n" + Policy("[]", "block"));
  char c;
  ssize_t n;
  while ((n = ::read(fd, &c, 1)) == 1) ADD_FAILURE() << "unexpected answer";
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
  ::close(fd);
  fd = Dial();
  Send(fd, Policy("[]", "block"));
  EXPECT_NE(Line(fd).find(R"("type":"ack")"), std::string::npos);
  ::close(fd);
}

TEST_F(GuardServerTest, EventsGoToTheNewestConnectionOnly) {
  Start();
  int older = Dial();
  Attach(older);
  int newer = Dial();
  Attach(newer);
  const Event e{"unlinkat", "/srv/data/x", 7, 0, "deny"};
  server_->emit(e);
  EXPECT_EQ(Line(newer), R"({"v":1,"type":"event","event":{"op":"unlinkat","path":"/srv/data/x","pid":7,"uid":0,"decision":"deny"}})");
  // Both still get acknowledgements for their own policies.
  Send(older, Policy("[]", "block"));
  EXPECT_NE(Line(older).find(R"("type":"ack")"), std::string::npos);

  // When the newer closes, events are dropped: the older is not promoted.
  Hangup(newer);
  server_->emit(e);
  Send(older, Policy("[]", "block"));
  EXPECT_NE(Line(older).find(R"("type":"ack")"), std::string::npos);  // the ack, not the event
  ::close(older);
}

// A burst passes whole, then the bucket refills at its rate; each event that
// goes out carries the number held back before it.
TEST(GuardEventLimiter, HoldsBackPastTheBurstAndCountsIt) {
  eventLimiter limiter(2, 3);
  const auto t0 = eventLimiter::Clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    bool admitted;
    std::int64_t held;  // carried when admitted
  };
  const std::vector<Step> steps = {
      {0ms, true, 0},    {0ms, true, 0},     {0ms, true, 0},  // the burst
      {0ms, false, 0},   {250ms, false, 0},
      {500ms, true, 2},  // one token after 0.5 s at 2 per second, with the two held back
      {500ms, false, 0}, {5s, true, 1},      {5s, true, 0}, {5s, true, 0}, {5s, false, 0},  // refilled to the burst only
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::int64_t held = -1;
    EXPECT_EQ(limiter.Admit(t0 + steps[i].at, held), steps[i].admitted) << "step " << i;
    if (steps[i].admitted) {
      EXPECT_EQ(held, steps[i].held) << "step " << i;
    }
  }
  EXPECT_EQ(limiter.Held(), 1);
}

// A flood of kernel decisions reaches the agent as the burst, then events
// carrying the count of those held back.
TEST_F(GuardServerTest, FloodIsRateLimitedWithACount) {
  Start();
  int fd = Dial();
  Attach(fd);
  const auto t0 = eventLimiter::Clock::now();
  const Event e{"unlinkat", "/srv/data/x", 7, 1000, "deny"};
  const int flood = 1000;
  for (int i = 0; i < flood; ++i) server_->emit(e, t0);
  server_->emit(e, t0 + 10s);
  std::int64_t received = 0, suppressed = 0;
  for (int i = 0; i <= static_cast<int>(eventLimiter::kBurst); ++i) {
    auto env = DecodeEnvelope(Line(fd));
    ASSERT_TRUE(env && env->Event) << i;
    ++received;
    suppressed += env->Event->Suppressed;
  }
  EXPECT_EQ(received, static_cast<std::int64_t>(eventLimiter::kBurst) + 1);
  EXPECT_EQ(received + suppressed, flood + 1);  // every decision sent or counted
  std::size_t held_lines = 0;
  for (const auto& line : sink_->Snapshot()) held_lines += line["msg"] == "Dararu Dovad events held back by the rate limit (counted in the next event sent)";
  EXPECT_EQ(held_lines, 1u);  // one line for the flood, not one per decision
  ::close(fd);
}

TEST_F(GuardServerTest, CloseRemovesTheSocket) {
  Start();
  stop_.request_stop();
  loop_.join();
  server_->close();
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST(GuardBinaryWatch, RenameOverThePathIsAReplacement) {
  const ostrel::testing::TempDir dir;
  const std::string exe = (dir / "agent").string();
  std::ofstream(exe) << "v1";
  struct stat initial {};
  ASSERT_EQ(::stat(exe.c_str(), &initial), 0);
  EXPECT_FALSE(binaryReplaced(initial.st_dev, initial.st_ino, exe));
  std::ofstream(exe, std::ios::trunc) << "v1 rewritten in place";
  EXPECT_FALSE(binaryReplaced(initial.st_dev, initial.st_ino, exe));
  std::ofstream(dir / "agent.new") << "v2";
  std::filesystem::rename(exe, dir / "agent.old");  // keeps the old inode alive
  EXPECT_FALSE(binaryReplaced(initial.st_dev, initial.st_ino, exe));  // briefly missing
  std::filesystem::rename(dir / "agent.new", exe);
  EXPECT_TRUE(binaryReplaced(initial.st_dev, initial.st_ino, exe));
}
