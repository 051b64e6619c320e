// Bootstrap's enrollment against the development dashboard (tools/devdash):
// a fresh agent is keyed, enrolled and installed; a second run connects
// nowhere; a damaged dashboard key is enrolled again; a refused token and a
// silent dashboard end with clear errors that never show the token.
#include <random>

#include "fixture.h"
#include "platform/base/base64.h"
#include "platform/base/strings.h"
#include "support/devdash.h"
#include "support/fake_clients.h"

namespace ostrel::bootstrap {
namespace {


class BootstrapEnroll : public testing::DevdashSuite<ScratchAgent> {
 protected:
  // A token devdash knows and has not used yet.
  static std::string FreshToken() {
    std::string t = "tok-" + std::to_string(std::random_device{}()) + "-x9q";
    dash().Control("POST", "/control/tokens", {{"token", t}});
    return t;
  }
  std::string StoredServerKey() const { return ReadAll(identity::ServerPublicKeyPath(dir_)); }
};

TEST_F(BootstrapEnroll, FreshAgentThenSecondRunWithoutConnecting) {
  WriteConfig(dash().api(), FreshToken());
  auto r = RunBootstrap();
  ASSERT_TRUE(r) << r.error().message();
  for (const auto& p : identity::StoreFilePaths(dir_)) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(StoredServerKey(), dash().public_key());
  // As root, the enrollment's own key (not the file) becomes root's trusted copy.
  if (::geteuid() == 0) {
    ASSERT_EQ(trusted_.size(), 1u);
    EXPECT_EQ(EncodeBase64(trusted_[0]), Trim(dash().public_key()));
  }
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].config_path, config_);
  EXPECT_EQ(calls_[0].guard_available, HostBlockAvailable());
  EXPECT_EQ(out_.str(), kInstalledLine);
  auto enrolled = dash().Control("GET", "/control/events?event=enroll");
  ASSERT_EQ(enrolled["events"].size(), 1u);
  EXPECT_EQ(enrolled["events"][0]["payload"]["public_key"], identity::Load(dir_)->Fingerprint());

  // Second run: the dashboard's port is closed now, and nothing is needed
  // from it.
  const auto keys = StoreFiles();
  WriteConfig("http://127.0.0.1:" + std::to_string(testing::ClosedPort()), "tok-spent");
  r = RunBootstrap();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(StoreFiles(), keys);
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_LE(trusted_.size(), 1u) << "no enrollment, nothing newly trusted";
  EXPECT_EQ(out_.str(), kInstalledLine);
}

// A dashboard key that does not load counts as not enrolled: bootstrap
// enrolls again (the agent logs in with its signed challenge, the spent
// token is not needed) and stores the key.
TEST_F(BootstrapEnroll, DamagedServerKeyIsEnrolledAgain) {
  WriteConfig(dash().api(), FreshToken());
  ASSERT_TRUE(RunBootstrap());
  std::ofstream(identity::ServerPublicKeyPath(dir_), std::ios::trunc) << "%%% not base64";
  ASSERT_FALSE(identity::LoadServerPublicKey(dir_));
  dash().Control("DELETE", "/control/events");
  auto r = RunBootstrap();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(StoredServerKey(), dash().public_key());
  auto opened = dash().Control("GET", "/control/events?event=socket_opened");
  ASSERT_EQ(opened["events"].size(), 1u);
  EXPECT_EQ(opened["events"][0]["payload"]["login"], "challenge");
  EXPECT_EQ(calls_.size(), 2u);
}

// Enrollment failures stop bootstrap before the installation, with a clear
// error; the token appears neither in it, nor in the output, nor in the
// log file; the log is closed on these paths too.
TEST_F(BootstrapEnroll, EnrollmentFailuresAreClearAndNeverShowTheToken) {
  testing::ListeningPort silent;  // takes connections, never answers
  struct Case {
    std::string name;
    std::string api;
    bool silent_enroll;  // devdash opens the socket, never answers "enroll"
    std::string want;
  } cases[] = {
      {"refused token", dash().api(), false,
       "enroll: connecting: websocket connection: websocket: bad handshake (HTTP status 403)"},
      {"silent listener", "http://127.0.0.1:" + std::to_string(silent.port()), false,
       "enroll: connecting: context deadline exceeded"},
      {"silent enroll", dash().api(), true, "enroll: context deadline exceeded"},
  };
  const std::string token = "tok-secret-7f3a9";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.silent_enroll) {
      dash().Control("POST", "/control/tokens", {{"token", token}});
      dash().Control("POST", "/control/config", {{"replies", {{"enroll", {{"status", "none"}}}}}});
    }
    const fs::path log = fs::path(root_) / (c.name + ".log");
    WriteConfig(c.api, token, log.string());
    const std::size_t fds = OpenFds();
    const auto start = std::chrono::steady_clock::now();
    auto r = RunBootstrap(std::chrono::milliseconds(1500));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_TRUE(calls_.empty());
    EXPECT_FALSE(identity::Enrolled(dir_));
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(OpenFds(), fds);
    EXPECT_TRUE(fs::exists(log));
    for (const std::string& text : {r.error().message(), out_.str(), ReadAll(log)}) {
      EXPECT_EQ(text.find("7f3a9"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace ostrel::bootstrap
