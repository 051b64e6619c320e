// The installer against a real host, made throwaway: the test process enters
// a mount namespace of its own, and each case lays copy-on-write overlays
// over /etc, /var and /opt, so the real `useradd` and `userdel` change only
// the overlay's passwd and group files and every directory, file and unit the
// installer makes vanishes with the case. (Bind-mounting copies of the passwd
// files is not enough: useradd replaces them by rename, which a mount point
// refuses.) `systemctl` is a recording stand-in first on the search path;
// there is no systemd here to run units.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "platform/base/base64.h"
#include "platform/base/host_layout.h"
#include "platform/systemd/systemd.h"
#include "provenance/provenance.h"
#include "selfupdate/staged.h"
#include "service/install.h"
#include "service/internal.h"
#include "signing/ed25519_test_key.h"
#include "signing/signing.h"
#include "support/bytes.h"
#include "support/temp_dir.h"

namespace ostrel::service {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

bool g_isolated = false;
std::string g_skip_reason;

// Enters a private mount namespace before any test (and any thread) runs.
class Namespace : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) {
      g_skip_reason = "needs root";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      g_skip_reason = std::string("no private mount namespace: ") + std::strerror(errno);
      return;
    }
    g_isolated = true;
  }
};
[[maybe_unused]] const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new Namespace);

// The recording systemctl, shared with the screens' throwaway-root test.
std::string StubSystemctl() {
  const char* src = std::getenv("OSTREL_SOURCE_DIR");
  return ReadFile(std::string(src ? src : OSTREL_SOURCE_DIR_FALLBACK) + "/tests/support/systemctl_stub.sh");
}

struct Owner {
  mode_t mode;
  uid_t uid;
  gid_t gid;
  bool operator==(const Owner&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Owner& o) {
  return os << std::oct << o.mode << std::dec << " " << o.uid << ":" << o.gid;
}
Owner OwnerOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {0, 0, 0};
  return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_isolated) GTEST_SKIP() << g_skip_reason;
    scratch_ = scratch_dir_.str();
    ASSERT_EQ(::mount("tmpfs", scratch_.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    for (const char* top : {"/etc", "/var", "/opt"}) {
      const std::string base = scratch_ + "/overlay" + top;
      fs::create_directories(base + "/upper");
      fs::create_directories(base + "/work");
      const std::string opts = std::string("lowerdir=") + top + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
      ASSERT_EQ(::mount("overlay", top, "overlay", 0, opts.c_str()), 0) << top << ": " << std::strerror(errno);
      mounted_.push_back(top);
    }
    // Nothing of a previous installation shows through from the host.
    ASSERT_FALSE(fs::exists("/etc/ostrel"));
    ASSERT_EQ(::getpwnam("ostrel"), nullptr);

    fs::create_directories(scratch_ + "/bin");
    fs::create_directories(scratch_ + "/state");
    const std::string stub = StubSystemctl();
    ASSERT_FALSE(stub.empty()) << "tests/support/systemctl_stub.sh not found (OSTREL_SOURCE_DIR)";
    WriteFile(scratch_ + "/bin/systemctl", stub);
    ::chmod((scratch_ + "/bin/systemctl").c_str(), 0755);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
    ::setenv("PATH", (scratch_ + "/bin:" + old_path_).c_str(), 1);

    config_ = scratch_ + "/agent.yml";
    WriteFile(config_, "api_base_url: https://dashboard.invalid\ntoken: t0ken\n");
    host_ = Host{SystemHost().run, [] { return true; }};
  }

  void TearDown() override {
    if (scratch_.empty()) return;
    ::setenv("PATH", old_path_.c_str(), 1);
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    ::umount2(scratch_.c_str(), MNT_DETACH);
  }

  // The systemctl calls since the last look, one line each.
  std::vector<std::string> Calls() {
    const std::string log = scratch_ + "/systemctl.log";
    std::vector<std::string> lines;
    std::string text = ReadFile(log);
    for (std::size_t at = 0; at < text.size();) {
      std::size_t eol = text.find('\n', at);
      lines.push_back(text.substr(at, eol - at));
      at = eol + 1;
    }
    fs::remove(log);
    return lines;
  }

  // What the agent and the update units do with a signed update order from
  // the dashboard holding `dashboard`: the new file and the request left in
  // the service user's staging directory, then the root step as its unit runs
  // it (installed version 1.0.0). The outcome it reports.
  selfupdate::Outcome RootStepTakes(const ostrel::testing::TestKey& dashboard, std::int64_t timestamp,
                                    const std::string& content) {
    const std::string staging = selfupdate::kStagingDir;
    fs::create_directories(staging);
    WriteFile(staging + "/ostrel-agent-update-1", content);
    WriteFile(scratch_ + "/hashed", content);
    provenance::Record order;
    order.Event = provenance::kUpdateEvent;
    order.CommandID = "cmd-" + std::to_string(timestamp);
    order.Timestamp = timestamp;
    order.Nonce = "n-" + std::to_string(timestamp);
    order.Payload = {{"version", "2.0.0"},
                     {"download_url", "https://dashboard.invalid/v2"},
                     {"sha256", provenance::HashFile(scratch_ + "/hashed").value_or("")}};
    order.Signature = EncodeBase64(
        dashboard.Sign(signing::String(order.Event, order.CommandID, order.Timestamp, order.Nonce, order.Payload)));
    for (const auto& e : fs::recursive_directory_iterator("/var/lib/ostrel")) {
      ::lchown(e.path().c_str(), Uid(), Gid());
    }
    selfupdate::StagedPaths agent;
    EXPECT_TRUE(selfupdate::StageRequest(agent, staging + "/ostrel-agent-update-1", order));
    selfupdate::StagedPaths root;
    root.installed_version = "1.0.0";
    root.group = Gid();
    auto out = selfupdate::ApplyStaged(root);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : selfupdate::Outcome{};
  }
  static std::int64_t Now() { return static_cast<std::int64_t>(::time(nullptr)); }

  uid_t Uid() { return ::getpwnam("ostrel")->pw_uid; }
  gid_t Gid() { return ::getpwnam("ostrel")->pw_gid; }

  ostrel::testing::TempDir scratch_dir_{"ostrel-install"};
  std::string scratch_;
  std::string config_;
  std::string old_path_;
  std::vector<std::string> mounted_;
  Host host_;
};

std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

TEST_F(InstallTest, InstallLaysOutTheHostAndReinstallRepairsIt) {
  InstallResult res;
  auto r = Install(config_, false, res, host_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(res.UserCreated);
  EXPECT_FALSE(res.UnitReinstalled);
  EXPECT_TRUE(res.GuardSkipped);
  EXPECT_FALSE(res.GuardInstalled);
  EXPECT_TRUE(res.TrustKeyMissing);

  passwd* pw = ::getpwnam("ostrel");
  ASSERT_NE(pw, nullptr);
  EXPECT_STREQ(pw->pw_shell, "/usr/sbin/nologin");
  EXPECT_LT(pw->pw_uid, 1000u);  // a system account
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  EXPECT_FALSE(fs::exists(pw->pw_dir));

  struct Want {
    const char* path;
    Owner owner;
  } layout[] = {
      {"/etc/ostrel", {0750, 0, gid}},
      {"/var/lib/ostrel", {0700, uid, gid}},
      {"/var/log/ostrel", {0750, uid, gid}},
      {"/opt/ostrel", {0755, 0, 0}},
      {"/opt/ostrel/bin", {0755, 0, 0}},
      {"/opt/ostrel/bin/ostrel-agent", {0755, 0, 0}},
      {"/etc/ostrel/agent.yml", {0640, 0, gid}},
      {"/etc/ostrel/update_applied", {0644, 0, 0}},
      {"/etc/systemd/system/ostrel-agent.service", {0644, 0, 0}},
      {"/etc/systemd/system/ostrel-agent-update.service", {0644, 0, 0}},
      {"/etc/systemd/system/ostrel-agent-update.path", {0644, 0, 0}},
  };
  for (const auto& w : layout) EXPECT_EQ(OwnerOf(w.path), w.owner) << w.path;
  EXPECT_EQ(ReadFile("/opt/ostrel/bin/ostrel-agent"), ReadFile(SelfPath()));
  EXPECT_EQ(ReadFile("/etc/ostrel/agent.yml"), ReadFile(config_));
  EXPECT_EQ(ReadFile("/etc/systemd/system/ostrel-agent.service"), *systemd::Render(internal::newService()));
  EXPECT_EQ(ReadFile("/etc/systemd/system/ostrel-agent-update.service"),
            *systemd::Render(internal::newUpdateService()));
  EXPECT_EQ(ReadFile("/etc/systemd/system/ostrel-agent-update.path"), *systemd::Render(internal::newUpdatePath()));
  // No order signed before the installation is ever applied.
  const long long stamp = std::stoll(ReadFile("/etc/ostrel/update_applied"));
  EXPECT_GT(stamp, static_cast<long long>(::time(nullptr)) - 3600);
  EXPECT_LE(stamp, static_cast<long long>(::time(nullptr)));
  EXPECT_FALSE(fs::exists("/etc/systemd/system/ostrel-guard.service"));
  EXPECT_FALSE(fs::exists(provenance::kPinPath));
  EXPECT_FALSE(fs::exists("/etc/ostrel/agent.yml.tmp"));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"is-active ostrel-agent.service",
                                               "list-unit-files -t service ostrel-agent.service",
                                               "enable ostrel-agent.service", "daemon-reload",
                                               "start ostrel-agent.service", "enable ostrel-agent-update.service",
                                               "daemon-reload", "enable ostrel-agent-update.path", "daemon-reload",
                                               "start ostrel-agent-update.path"}));

  // What the service meets later: files a root run left in its data and log
  // directories, a link out of the data directory, and the installed
  // executable itself running the installer (here: bound onto the test's own).
  fs::create_directories("/var/lib/ostrel/inflight");
  WriteFile("/var/lib/ostrel/inflight/m.json", "{}");
  WriteFile("/var/log/ostrel/agent.log", "{}\n");
  WriteFile(scratch_ + "/elsewhere", "root's");
  fs::create_symlink(scratch_ + "/elsewhere", "/var/lib/ostrel/link");
  ASSERT_EQ(::mount(SelfPath().c_str(), "/opt/ostrel/bin/ostrel-agent", nullptr, MS_BIND, nullptr), 0);
  mounted_.push_back("/opt/ostrel/bin/ostrel-agent");

  res = {};
  r = Install("", true, res, host_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(res.UserCreated);
  EXPECT_TRUE(res.UnitReinstalled);
  EXPECT_TRUE(res.GuardInstalled);
  EXPECT_FALSE(res.GuardSkipped);
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "is-active ostrel-agent.service", "stop ostrel-agent.service",
                         "disable ostrel-agent.service", "daemon-reload", "enable ostrel-agent.service",
                         "daemon-reload", "start ostrel-agent.service", "stop ostrel-agent-update.path",
                         "disable ostrel-agent-update.path", "daemon-reload", "stop ostrel-agent-update.service",
                         "disable ostrel-agent-update.service", "daemon-reload", "enable ostrel-agent-update.service",
                         "daemon-reload", "enable ostrel-agent-update.path", "daemon-reload",
                         "start ostrel-agent-update.path", "is-active ostrel-guard.service",
                         "list-unit-files -t service ostrel-guard.service", "enable ostrel-guard.service",
                         "daemon-reload", "start ostrel-guard.service"}));
  for (const char* p : {"/var/lib/ostrel/inflight", "/var/lib/ostrel/inflight/m.json", "/var/log/ostrel/agent.log"}) {
    EXPECT_EQ(OwnerOf(p).uid, uid) << p;
    EXPECT_EQ(OwnerOf(p).gid, gid) << p;
  }
  EXPECT_EQ(OwnerOf("/var/lib/ostrel/link").uid, uid);
  EXPECT_EQ(OwnerOf(scratch_ + "/elsewhere").uid, 0u);  // the link's target keeps its owner
  EXPECT_EQ(ReadFile("/etc/ostrel/agent.yml"), ReadFile(config_));  // kept

  // The companion's trust: the pin of the installed executable, and no
  // dashboard key before enrollment.
  auto digest = provenance::HashFile(SelfPath());
  ASSERT_TRUE(digest);
  EXPECT_EQ(ReadFile(provenance::kPinPath), *digest + "\n");
  EXPECT_EQ(OwnerOf(provenance::kPinPath), (Owner{0640, 0, gid}));
  EXPECT_FALSE(fs::exists(provenance::kKeyPath));
  EXPECT_EQ(ReadFile("/etc/systemd/system/ostrel-guard.service"), *systemd::Render(internal::newGuardService()));

  // The dashboard's key in the data directory is the service user's file:
  // an install never copies it. Root's copy comes from an enrollment.
  WriteFile("/var/lib/ostrel/server_public.key", std::string(43, 'A') + "=\n");
  res = {};
  ASSERT_TRUE(Install("", true, res, host_));
  EXPECT_FALSE(fs::exists(provenance::kKeyPath));
  const std::vector<std::uint8_t> key(32, 7);
  ASSERT_TRUE(TrustDashboardKey(key));
  EXPECT_EQ(ReadFile(provenance::kKeyPath), EncodeBase64(key) + "\n");
  EXPECT_EQ(OwnerOf(provenance::kKeyPath), (Owner{0640, 0, gid}));
  res = {};
  ASSERT_TRUE(Install("", false, res, host_));
  EXPECT_FALSE(res.TrustKeyMissing);

  // Restart: the companion first, then the agent.
  Calls();
  ASSERT_TRUE(Restart(host_));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"is-active ostrel-guard.service", "restart ostrel-guard.service",
                                               "is-active ostrel-agent.service", "restart ostrel-agent.service"}));
}

// A unit that keeps failing is still installed: a reinstall replaces it
// (its unit file would otherwise block the new one) and Restart restarts it.
TEST_F(InstallTest, AFailedUnitIsReplacedAndRestarted) {
  InstallResult res;
  ASSERT_TRUE(Install(config_, false, res, host_));
  fs::remove(scratch_ + "/state/ostrel-agent.service");
  WriteFile(scratch_ + "/state/ostrel-agent.service.failed", "");
  Calls();

  res = {};
  auto r = Install("", false, res, host_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(res.UnitReinstalled);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"is-active ostrel-agent.service", "stop ostrel-agent.service",
                                               "disable ostrel-agent.service", "daemon-reload",
                                               "enable ostrel-agent.service", "daemon-reload",
                                               "start ostrel-agent.service", "stop ostrel-agent-update.path",
                                               "disable ostrel-agent-update.path", "daemon-reload",
                                               "stop ostrel-agent-update.service",
                                               "disable ostrel-agent-update.service", "daemon-reload",
                                               "enable ostrel-agent-update.service", "daemon-reload",
                                               "enable ostrel-agent-update.path", "daemon-reload",
                                               "start ostrel-agent-update.path"}));

  fs::remove(scratch_ + "/state/ostrel-agent.service");
  ASSERT_TRUE(Restart(host_));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"is-active ostrel-guard.service",
                                               "list-unit-files -t service ostrel-guard.service",
                                               "is-active ostrel-agent.service", "restart ostrel-agent.service"}));
}

TEST_F(InstallTest, NoConfigurationAnywhere) {
  InstallResult res;
  auto r = Install("", false, res, host_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), i18n::T("service.err_no_config", {{"Path", "/etc/ostrel/agent.yml"}}));
  EXPECT_TRUE(res.UserCreated);
  ASSERT_NE(::getpwnam("ostrel"), nullptr);
  for (const char* dir : {"/etc/ostrel", "/var/lib/ostrel", "/var/log/ostrel", "/opt/ostrel/bin"}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  EXPECT_FALSE(fs::exists("/etc/systemd/system/ostrel-agent.service"));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(InstallTest, ConfigurationSourceMustBeAPlainFile) {
  WriteFile(scratch_ + "/secret", "root only\n");
  ::chmod((scratch_ + "/secret").c_str(), 0600);
  fs::create_symlink(scratch_ + "/secret", scratch_ + "/link.yml");
  fs::create_directories(scratch_ + "/dir.yml");
  struct Case {
    std::string path;
    std::string says;
  } cases[] = {
      {scratch_ + "/link.yml", i18n::T("service.err_config_link", {{"Path", scratch_ + "/link.yml"}})},
      {scratch_ + "/dir.yml", i18n::T("service.err_config_not_file", {{"Path", scratch_ + "/dir.yml"}})},
      {scratch_ + "/missing.yml", i18n::T("service.err_read_file", {{"Path", scratch_ + "/missing.yml"},
                                                                    {"Error", "No such file or directory"}})}};
  for (const auto& c : cases) {
    InstallResult res;
    auto r = Install(c.path, false, res, host_);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.says);
    EXPECT_FALSE(fs::exists("/etc/ostrel/agent.yml")) << c.path;
    EXPECT_FALSE(fs::exists("/etc/ostrel/agent.yml.tmp")) << c.path;
    EXPECT_FALSE(fs::exists("/etc/systemd/system/ostrel-agent.service")) << c.path;
  }
}

TEST_F(InstallTest, UninstallKeepsDataUnlessPurged) {
  InstallResult res;
  ASSERT_TRUE(Install(config_, true, res, host_));
  ASSERT_TRUE(res.GuardInstalled);
  ostrel::testing::TestKey dashboard;
  ASSERT_TRUE(TrustDashboardKey(dashboard.public_key()));
  Calls();

  UninstallResult un;
  auto r = Uninstall(false, un, host_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(un.Purged);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"stop ostrel-guard.service", "disable ostrel-guard.service",
                                               "daemon-reload", "stop ostrel-agent-update.path",
                                               "disable ostrel-agent-update.path", "daemon-reload",
                                               "stop ostrel-agent-update.service",
                                               "disable ostrel-agent-update.service", "daemon-reload",
                                               "stop ostrel-agent.service", "disable ostrel-agent.service",
                                               "daemon-reload"}));
  for (const char* gone : {"/etc/systemd/system/ostrel-agent.service", "/etc/systemd/system/ostrel-guard.service",
                           "/etc/systemd/system/ostrel-agent-update.service",
                           "/etc/systemd/system/ostrel-agent-update.path", "/opt/ostrel/bin", provenance::kPinPath}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  for (const char* kept : {"/etc/ostrel/agent.yml", "/var/lib/ostrel", "/var/log/ostrel"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_NE(::getpwnam("ostrel"), nullptr);
  // The enrollment stays, and so does root's copy of its dashboard key: the
  // next install takes signed updates through the root step again, which
  // rewrites the pin for the build it installs.
  EXPECT_EQ(ReadFile(provenance::kKeyPath), EncodeBase64(dashboard.public_key()) + "\n");
  res = {};
  ASSERT_TRUE(Install(config_, true, res, host_));
  EXPECT_FALSE(res.TrustKeyMissing);
  const std::string next = "#!/bin/sh\necho 2.0.0\n";
  auto out = RootStepTakes(dashboard, Now() + 1, next);
  EXPECT_EQ(out.verdict, selfupdate::Verdict::kApplied) << out.error;
  EXPECT_EQ(ReadFile("/opt/ostrel/bin/ostrel-agent"), next);
  EXPECT_EQ(OwnerOf("/opt/ostrel/bin/ostrel-agent"), (Owner{0755, 0, 0}));
  EXPECT_EQ(ReadFile(provenance::kPinPath), provenance::HashFile("/opt/ostrel/bin/ostrel-agent").value_or("?") + "\n");
  EXPECT_EQ(OwnerOf(provenance::kPinPath), (Owner{0640, 0, Gid()}));
  // Without root's key (a host enrolled before it was kept), the step says so.
  fs::remove(provenance::kKeyPath);
  out = RootStepTakes(dashboard, Now() + 2, next + "#\n");
  EXPECT_EQ(out.verdict, selfupdate::Verdict::kNoKey) << out.error;
  EXPECT_EQ(ReadFile("/opt/ostrel/bin/ostrel-agent"), next);
  ASSERT_TRUE(Uninstall(false, un, host_));

  // Nothing installed any more: purging still goes through, and removes a
  // link out of the data directory without following it.
  fs::create_directories(scratch_ + "/outside");
  WriteFile(scratch_ + "/outside/keep", "not the agent's");
  fs::create_directory_symlink(scratch_ + "/outside", "/var/lib/ostrel/outside");
  r = Uninstall(true, un, host_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(un.Purged);
  for (const char* gone : {"/etc/ostrel", "/var/lib/ostrel", "/var/log/ostrel"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_EQ(::getpwnam("ostrel"), nullptr);
  EXPECT_EQ(ReadFile(scratch_ + "/outside/keep"), "not the agent's");
}

// The rule install lays in /etc/logrotate.d, run by the real logrotate as
// root: the log is rotated as the service user, the agent and the companion
// are told to reopen (SIGHUP through systemd), and a link the service user
// planted among the logs never makes root read or write through it.
// Uninstall removes the rule.
TEST_F(InstallTest, TheLogRotationRuleRotatesAsTheServiceUserAndNeverThroughAPlantedLink) {
  InstallResult res;
  ASSERT_TRUE(Install(config_, false, res, host_));
  const std::string rule = host::kLogRotateRule;
  EXPECT_EQ(OwnerOf(rule), (Owner{0644, 0, 0}));
  EXPECT_EQ(ReadFile(rule), internal::LogRotateRule());
  Calls();

  const std::string log = "/var/log/ostrel/agent.log";
  const std::string victim = "/etc/ostrel-victim";
  WriteFile(victim, "root only\n");
  ::chmod(victim.c_str(), 0600);
  auto as_ostrel = [&](const std::vector<std::string>& argv) {
    std::vector<std::string> full{"runuser", "-u", "ostrel", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    std::string cmd;
    for (const auto& a : full) cmd += "'" + a + "' ";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  WriteFile(log, "first line\n");
  ASSERT_EQ(::chown(log.c_str(), Uid(), Gid()), 0);
  const std::string state = scratch_ + "/logrotate.state";
  const std::string run = "logrotate -f -s '" + state + "' '" + rule + "' 2>'" + scratch_ + "/logrotate.err'";
  ASSERT_EQ(std::system(run.c_str()), 0) << ReadFile(scratch_ + "/logrotate.err");
  EXPECT_EQ(ReadFile(log + ".1"), "first line\n");
  EXPECT_EQ(OwnerOf(log), (Owner{0640, Uid(), Gid()}));
  EXPECT_EQ(OwnerOf(log + ".1").uid, Uid());
  EXPECT_EQ(Calls(), (std::vector<std::string>{"kill --kill-who=main --signal=HUP ostrel-agent.service",
                                               "kill --kill-who=main --signal=HUP ostrel-guard.service"}));

  // Planted: the log a link to a file of root's, the previous generation
  // too. Nothing of root's is read, moved or written.
  fs::remove(log);
  fs::remove(log + ".1");
  as_ostrel({"ln", "-s", victim, log});
  as_ostrel({"ln", "-s", victim, log + ".1"});
  as_ostrel({"ln", "-s", victim, "/var/log/ostrel/verify.log"});
  (void)std::system(run.c_str());
  EXPECT_EQ(ReadFile(victim), "root only\n");
  EXPECT_EQ(OwnerOf(victim), (Owner{0600, 0, 0}));
  for (const auto& e : fs::directory_iterator("/var/log/ostrel")) {
    if (fs::is_symlink(e.path())) continue;
    EXPECT_EQ(ReadFile(e.path().string()).find("root only"), std::string::npos) << e.path();
  }

  UninstallResult un;
  ASSERT_TRUE(Uninstall(false, un, host_));
  EXPECT_FALSE(fs::exists(rule));
}

TEST_F(InstallTest, PurgeStopsAtADirectoryItCannotRemove) {
  InstallResult res;
  ASSERT_TRUE(Install(config_, false, res, host_));
  // A mount point cannot be removed.
  ASSERT_EQ(::mount("tmpfs", "/var/lib/ostrel", "tmpfs", 0, nullptr), 0);
  mounted_.push_back("/var/lib/ostrel");

  UninstallResult un;
  auto r = Uninstall(true, un, host_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("removing /var/lib/ostrel: "), std::string::npos) << r.error().message();
  EXPECT_FALSE(un.Purged);
  EXPECT_FALSE(fs::exists("/etc/ostrel"));
  EXPECT_TRUE(fs::exists("/var/log/ostrel"));
  EXPECT_NE(::getpwnam("ostrel"), nullptr);
}

// What root runs and trusts is out of the service user's reach: as `ostrel`
// (its own uid and group, as the services run), each attempt to replace the
// executable, to edit the configuration, the pin, the trusted key or the
// update step's files fails, and every target stays as it was; root's next
// install does not take a key the service user planted either.
TEST_F(InstallTest, TheServiceUserCannotChangeWhatRootRunsOrTrusts) {
  InstallResult res;
  ASSERT_TRUE(Install(config_, true, res, host_));
  ASSERT_TRUE(TrustDashboardKey(std::vector<std::uint8_t>(32, 7)));
  // An executable the service user owned (an earlier layout) is replaced by
  // a new root-owned file at the next install.
  ASSERT_EQ(::chown("/opt/ostrel/bin", Uid(), Gid()), 0);
  ASSERT_EQ(::chown("/opt/ostrel/bin/ostrel-agent", Uid(), Gid()), 0);
  struct stat st {};
  ASSERT_EQ(::stat("/opt/ostrel/bin/ostrel-agent", &st), 0);
  const ino_t old_inode = st.st_ino;
  ASSERT_TRUE(Install("", true, res, host_));
  ASSERT_EQ(::stat("/opt/ostrel/bin/ostrel-agent", &st), 0);
  EXPECT_NE(st.st_ino, old_inode);
  EXPECT_EQ(OwnerOf("/opt/ostrel/bin/ostrel-agent"), (Owner{0755, 0, 0}));
  EXPECT_EQ(OwnerOf("/opt/ostrel/bin"), (Owner{0755, 0, 0}));

  const std::vector<std::string> targets = {"/opt/ostrel/bin/ostrel-agent", "/etc/ostrel/agent.yml",
                                            provenance::kPinPath, provenance::kKeyPath,
                                            "/etc/ostrel/update_applied"};
  struct Snapshot {
    std::string content;
    Owner owner;
    bool operator==(const Snapshot&) const = default;
  };
  auto snapshot = [&] {
    std::vector<Snapshot> out;
    for (const auto& t : targets) out.push_back({ReadFile(t), OwnerOf(t)});
    return out;
  };
  const auto before = snapshot();
  ASSERT_FALSE(before[3].content.empty());

  // Runs `script` with sh as the service user; its exit status.
  auto as_service = [](const std::string& script) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("setpriv", "setpriv", "--reuid=ostrel", "--regid=ostrel", "--clear-groups", "/bin/sh", "-c",
               script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  };
  ASSERT_EQ(as_service("test \"$(id -u)\" = " + std::to_string(Uid()) + " && printf x > /var/tmp/mine"), 0)
      << "setpriv runs as the service user";
  const char* attempts[] = {
      "printf evil > /opt/ostrel/bin/ostrel-agent",
      "printf evil > /opt/ostrel/bin/new",
      "mv -f /var/tmp/mine /opt/ostrel/bin/ostrel-agent",
      "mv /opt/ostrel/bin/ostrel-agent /opt/ostrel/bin/ostrel-agent.old",
      "mv /opt/ostrel/bin /opt/ostrel/elsewhere",
      "chmod 0777 /opt/ostrel/bin/ostrel-agent",
      "printf 'token: evil\\n' >> /etc/ostrel/agent.yml",
      "rm -f /etc/ostrel/agent.yml",
      "chmod 0666 /etc/ostrel/agent.yml",
      "printf 0 > /etc/ostrel/guard_binary.pin",
      "rm -f /etc/ostrel/guard_binary.pin",
      "printf AAAA > /etc/ostrel/guard_server.key",
      "ln -sf /var/tmp/mine /etc/ostrel/guard_server.key",
      "printf 1 > /etc/ostrel/update_applied",
      "printf '{}' > /etc/ostrel/update_result.json",
  };
  for (const char* attempt : attempts) {
    EXPECT_NE(as_service(attempt), 0) << attempt;
    EXPECT_EQ(snapshot(), before) << attempt;
  }
  // The service user's own copy of the dashboard's key, replaced with
  // another key, is not what root trusts after the next install.
  ASSERT_EQ(as_service("printf '" + EncodeBase64(std::vector<std::uint8_t>(32, 9)) +
                       "\\n' > /var/lib/ostrel/server_public.key"),
            0);
  ASSERT_TRUE(Install("", true, res, host_));
  const auto after = snapshot();
  for (std::size_t i = 1; i < targets.size(); ++i) {
    if (targets[i] == provenance::kPinPath || targets[i] == "/etc/ostrel/update_applied") continue;  // rewritten
    EXPECT_EQ(after[i], before[i]) << targets[i];
  }
  EXPECT_EQ(after[0], before[0]);
}

// The installer's ownership walk and the purge's removal walk stay on the
// file system they start on and leave alone a file with a second name: a
// root-owned file linked into the data directory and a file system mounted
// inside it keep their owner and their content.
TEST_F(InstallTest, WalksStayOnTheirFileSystemAndLeaveSecondNames) {
  InstallResult res;
  ASSERT_TRUE(Install(config_, false, res, host_));
  WriteFile("/var/tmp/root-only", "root's secret");
  ASSERT_EQ(::chmod("/var/tmp/root-only", 0600), 0);
  fs::create_hard_link("/var/tmp/root-only", "/var/lib/ostrel/second-name");
  fs::create_directories("/var/lib/ostrel/mnt");
  ASSERT_EQ(::mount("tmpfs", "/var/lib/ostrel/mnt", "tmpfs", 0, "mode=0755"), 0);
  mounted_.push_back("/var/lib/ostrel/mnt");
  WriteFile("/var/lib/ostrel/mnt/inside", "another file system");
  WriteFile("/var/lib/ostrel/plain", "the agent's");

  ASSERT_TRUE(Install("", false, res, host_));
  for (const char* kept : {"/var/tmp/root-only", "/var/lib/ostrel/mnt", "/var/lib/ostrel/mnt/inside"}) {
    EXPECT_EQ(OwnerOf(kept).uid, 0u) << kept;
  }
  EXPECT_EQ(OwnerOf("/var/lib/ostrel/plain").uid, Uid());

  UninstallResult un;
  auto r = Uninstall(true, un, host_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("left as it is"), std::string::npos) << r.error().message();
  EXPECT_FALSE(un.Purged);
  EXPECT_EQ(ReadFile("/var/tmp/root-only"), "root's secret");
  EXPECT_EQ(ReadFile("/var/lib/ostrel/mnt/inside"), "another file system");
  EXPECT_FALSE(fs::exists("/var/lib/ostrel/plain"));
}

}  // namespace
}  // namespace ostrel::service
