// Bootstrap without a dashboard: the configuration check, the keys it
// creates and keeps, an enrolled agent that connects nowhere, the
// installer's verdict, and what is handed to the service user.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "fixture.h"
#include "support/fake_clients.h"

namespace ostrel::bootstrap {
namespace {

std::string ClosedPortURL() { return "http://127.0.0.1:" + std::to_string(testing::ClosedPort()); }

// Marks the agent enrolled (any dashboard key that loads) so that a run
// connects nowhere.
void MarkEnrolled(const std::string& dir) {
  std::array<std::uint8_t, 32> key{};
  key[0] = 7;
  ASSERT_TRUE(identity::SaveServerPublicKey(dir, Bytes(key.data(), key.size())));
}

TEST_F(ScratchAgent, MissingURLOrTokenFailsBeforeTouchingAnything) {
  struct Case {
    std::string api, token;
  } cases[] = {{"http://127.0.0.1:1", ""}, {"", "tok-abc"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api + "|" + c.token);
    WriteConfig(c.api, c.token);
    auto r = RunBootstrap();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bootstrap: agent.yml must define both api_base_url and token");
    EXPECT_FALSE(fs::exists(dir_));  // no keys, no agent.log
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(out_.str(), "");
  }
  auto missing = internal::Run((fs::path(root_) / "absent.yml").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("absent.yml"), std::string::npos) << missing.error().message();
}

// Only the missing keys are made; what exists is kept byte for byte. An
// enrolled agent does not connect (the dashboard's port is closed), and
// the installation is repeated each time.
TEST_F(ScratchAgent, CreatesOnlyMissingKeysAndKeepsTheRest) {
  struct Case {
    std::string name;
    std::vector<std::string> removed;  // key files taken away before the run
  } cases[] = {
      {"age key missing", {identity::AgePrivateKeyPath(""), identity::AgePublicKeyPath("")}},
      {"age and communication keys missing",
       {identity::AgePrivateKeyPath(""), identity::AgePublicKeyPath(""), identity::CommPrivateKeyPath(""),
        identity::CommPublicKeyPath("")}},
      {"nothing missing", {}},
  };
  WriteConfig(ClosedPortURL(), "tok-abc");
  ASSERT_TRUE(identity::Generate(dir_));
  ASSERT_TRUE(identity::GenerateAgeKey(dir_));
  ASSERT_TRUE(identity::GenerateCommKey(dir_));
  MarkEnrolled(dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : c.removed) fs::remove(fs::path(dir_) / name);
    const auto before = StoreFiles();
    calls_.clear();
    auto r = RunBootstrap();
    ASSERT_TRUE(r) << r.error().message();
    const auto after = StoreFiles();
    for (const auto& [path, content] : before) EXPECT_EQ(after.at(path), content) << path;
    for (const auto& name : c.removed) EXPECT_TRUE(after.contains((fs::path(dir_) / name).string())) << name;
    EXPECT_EQ(after.size(), before.size() + c.removed.size());
    EXPECT_TRUE(identity::LoadAgeIdentity(dir_));
    EXPECT_TRUE(identity::LoadCommIdentity(dir_));
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].config_path, config_);
    EXPECT_EQ(calls_[0].guard_available, HostBlockAvailable());
    EXPECT_EQ(out_.str(), kInstalledLine);
  }
}

// An installer failure comes back unchanged, nothing is printed, and the
// log file is closed on this path as on the others.
TEST_F(ScratchAgent, InstallerFailureIsReturnedAndTheLogClosed) {
  WriteConfig(ClosedPortURL(), "tok-abc");
  ASSERT_TRUE(identity::Generate(dir_));
  MarkEnrolled(dir_);
  install_result_ = std::unexpected(Error("creating the system user: useradd exploded"));
  const std::size_t fds = OpenFds();
  auto r = RunBootstrap();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "creating the system user: useradd exploded");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(OpenFds(), fds);
  EXPECT_TRUE(fs::exists(fs::path(dir_) / "agent.log"));
  // The next run reuses what this one made.
  const auto keys = StoreFiles();
  install_result_ = {};
  ASSERT_TRUE(RunBootstrap());
  EXPECT_EQ(StoreFiles(), keys);
  EXPECT_EQ(OpenFds(), fds);
}

// Run as root, bootstrap gives the service user what it made for the
// agent: the directories it created, its key files (also those an earlier
// failed run left) and a log file it created. What existed before and is
// not the agent's keeps its owner, and a link is changed itself, never
// followed.
TEST_F(ScratchAgent, WhatRootMadeIsHandedToTheServiceUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  passwd* pw = ::getpwnam(service_user_.c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  auto owner = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_uid;
  };

  dir_ = (fs::path(root_) / "srv" / "agent" / "keys").string();
  const fs::path log = fs::path(root_) / "logs" / "deep" / "agent.log";
  WriteConfig(ClosedPortURL(), "tok-abc", log.string());
  // An earlier run made the authentication key and the dashboard's key,
  // then failed; the operator keeps a file of their own beside them.
  fs::create_directories(dir_);
  ASSERT_TRUE(identity::Generate(dir_));
  MarkEnrolled(dir_);
  std::ofstream(fs::path(dir_) / "notes.txt") << "mine";
  const fs::path outside = fs::path(root_) / "outside.txt";
  std::ofstream(outside) << "not the agent's";
  fs::create_symlink(outside, identity::AgentIDPath(dir_));

  ASSERT_TRUE(RunBootstrap());
  for (const fs::path& p : {fs::path(dir_) / "private.key", fs::path(dir_) / "public.key",
                           fs::path(identity::AgePrivateKeyPath(dir_)), fs::path(identity::CommPrivateKeyPath(dir_)),
                           fs::path(identity::ServerPublicKeyPath(dir_)), fs::path(identity::AgentIDPath(dir_)),
                           log, log.parent_path(), log.parent_path().parent_path()}) {
    EXPECT_EQ(owner(p), uid) << p;
  }
  // Directories that existed before the run (made above, as root), the
  // operator's file and the link's target keep their owner.
  for (const fs::path& p : {fs::path(dir_), fs::path(dir_) / "notes.txt", outside, fs::path(root_)}) {
    EXPECT_EQ(owner(p), 0u) << p;
  }

  // Nothing is handed over when the installation failed.
  fs::remove(identity::AgePrivateKeyPath(dir_));
  fs::remove(identity::AgePublicKeyPath(dir_));
  install_result_ = std::unexpected(Error("no"));
  ASSERT_FALSE(RunBootstrap());
  EXPECT_EQ(owner(identity::AgePrivateKeyPath(dir_)), 0u);
}

}  // namespace
}  // namespace ostrel::bootstrap
