// A hostile local user against folder backups and restores. As root, the
// test makes a throwaway user who owns a folder and the directory restores
// go to; a child process running as her swaps her subdirectories, files and
// restore destinations for symbolic links to a secret directory (standing in
// for the agent's data directory) and to a sentinel directory, in a tight
// loop, while the test runs backups of her folder and restores into her
// destination. Afterwards no archive holds a byte of the secret and nothing
// outside the destination changed.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backup/backup.h"
#include "platform/process/process.h"
#include "platform/tar/tar.h"
#include "restore/restore.h"
#include "support/bytes.h"
#include "support/catalog.h"
#include "support/run.h"
#include "zip/zip.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::Q;
using ostrel::testing::Shell;
using ostrel::testing::StringReader;
using ostrel::testing::StringWriter;
using ostrel::testing::TempDir;
using ostrel::testing::WriteFile;

constexpr auto kRaceTime = std::chrono::seconds(40);
constexpr int kSubdirs = 4;
const char kSecret[] = "SECRET-AGENT-KEY-7f3c9a";

bool RunArgv(const std::string& program, std::vector<std::string> args) {
  process::Command c;
  c.program = program;
  c.args = std::move(args);
  c.env = process::CurrentEnvironment();
  c.stdout_mode = process::Output::kCapture;
  c.stderr_mode = process::ErrorOutput::kToStdout;
  return static_cast<bool>(process::Run(c).status);
}

// A user made for the test and removed at its end, even on failure. Users
// left by an earlier run that was killed (its process gone) are removed
// first.
class ThrowawayUser {
 public:
  ThrowawayUser() {
    ::setpwent();
    std::vector<std::string> stale;
    while (struct passwd* pw = ::getpwent()) {
      int pid = 0;
      if (std::sscanf(pw->pw_name, "ostrelrace%dx", &pid) == 1 && pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
        stale.emplace_back(pw->pw_name);
      }
    }
    ::endpwent();
    for (const auto& name : stale) RunArgv("/usr/sbin/userdel", {"--force", name});
    std::random_device rd;
    name_ = fmt::format("ostrelrace{}x{}", ::getpid(), rd() % 100000);
    made_ = RunArgv("/usr/sbin/useradd", {"--no-create-home", "--shell", "/usr/sbin/nologin", name_});
    if (!made_) return;
    if (struct passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~ThrowawayUser() {
    if (made_) RunArgv("/usr/sbin/userdel", {"--force", name_});
  }
  bool ok() const { return made_ && uid_ != 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// The racing child, killed and reaped when the owner goes.
class Racer {
 public:
  Racer(const ThrowawayUser& user, const fs::path& folder, const fs::path& restores, const fs::path& secret,
        const fs::path& sentinel) {
    // Every path the child needs is built before fork: the child only makes
    // system calls.
    struct Swap {
      std::string path, away, target;
    };
    std::vector<Swap> swaps;
    for (int k = 0; k < kSubdirs; ++k) {
      const fs::path d = folder / fmt::format("d{}", k);
      swaps.push_back({d.string(), d.string() + ".away", secret.string()});
      swaps.push_back({(d / "sub").string(), (d / "sub").string() + ".away", secret.string()});
      swaps.push_back({(d / "f0").string(), (d / "f0").string() + ".away", (secret / "age.key").string()});
      for (const char* site : {"site", "site_1", "site_2"}) {
        const fs::path s = restores / site / fmt::format("d{}", k) / "sub";
        swaps.push_back({s.string(), s.string() + ".away", sentinel.string()});
      }
    }
    // The destination itself, made by an earlier restore, swapped for a link.
    swaps.push_back({(restores / "site").string(), (restores / "site").string() + ".away", sentinel.string()});
    std::vector<std::string> destinations;
    for (const char* site : {"site", "site_1", "site_2", "site_3"}) destinations.push_back((restores / site).string());
    const std::string sentinel_path = sentinel.string();

    pid_ = ::fork();
    if (pid_ != 0) return;
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid()) != 0 || ::setuid(user.uid()) != 0) ::_exit(2);
    const auto end = std::chrono::steady_clock::now() + kRaceTime + std::chrono::seconds(5);
    unsigned n = 0;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& s : swaps) {
        if (::rename(s.path.c_str(), s.away.c_str()) == 0) {
          (void)::symlink(s.target.c_str(), s.path.c_str());
          if (++n % 4 == 0) ::usleep(50);
          (void)::unlink(s.path.c_str());
          (void)::rename(s.away.c_str(), s.path.c_str());
        }
      }
      for (const auto& d : destinations) {
        // A link where a new destination would be made, taken back at once
        // half of the time.
        if (::symlink(sentinel_path.c_str(), d.c_str()) == 0 && (++n % 2 == 0)) (void)::unlink(d.c_str());
      }
      ::usleep(200);
    }
    ::_exit(0);
  }
  ~Racer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// What of the secret directory the archive at `path` holds, read in process
// with libarchive: a content byte sequence or a name found only by walking
// into it; nullopt when none.
std::optional<std::string> SecretIn(const std::string& path) {
  std::string compressed = ostrel::testing::ReadFile(path);
  StringReader in(compressed);
  StringWriter tar_bytes;
  if (auto r = zip::UnzstdStream(in, tar_bytes); !r) return "unreadable: " + r.error().message();
  if (tar_bytes.s.find(kSecret) != std::string::npos) return std::string("holds the secret's content");
  StringReader tar_in(tar_bytes.s);
  auto ar = tar::ArchiveReader::Open(tar_in);
  if (!ar) return "unreadable: " + ar.error().message();
  for (;;) {
    auto next = (*ar)->Next();
    if (!next) return "unreadable: " + next.error().message();
    if (!*next) return std::nullopt;
    if ((*next)->name.find("signing.key") != std::string::npos) return "holds " + (*next)->name;
  }
}

// Content digest and listing of a tree, links and modes included.
std::string Fingerprint(const fs::path& root) {
  auto out = Shell("cd " + Q(root) + " && find . -printf '%p %y %m %U %s %l\\n' | sort && "
                   "find . -type f -exec sha256sum {} + | sort");
  EXPECT_TRUE(out.ok) << out.output;
  return out.output;
}

TEST(FoldersRace, LinkSwapsNeverRedirectABackupOrARestore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
  if (::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/sbin/userdel", X_OK) != 0) {
    GTEST_SKIP() << "useradd is missing";
  }
  ThrowawayUser user;
  ASSERT_TRUE(user.ok()) << "useradd failed";

  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path secret = dir / "secret", sentinel = dir / "sentinel", home = dir / "home";
  const fs::path folder = home / "folder", restores = home / "restores", archives = dir / "archives";
  fs::create_directories(secret / "keys");
  WriteFile(secret / "age.key", std::string(kSecret) + "\n");
  WriteFile(secret / "keys" / "signing.key", std::string(kSecret) + "-signing\n");
  ::chmod(secret.c_str(), 0700);
  fs::create_directories(sentinel / "inner");
  WriteFile(sentinel / "config", "untouched\n");
  WriteFile(sentinel / "inner" / "f0", "untouched too\n");
  fs::create_directories(archives);
  for (int k = 0; k < kSubdirs; ++k) {
    const fs::path d = folder / fmt::format("d{}", k);
    fs::create_directories(d / "sub");
    for (int i = 0; i < 3; ++i) {
      WriteFile(d / fmt::format("f{}", i), fmt::format("public {} {}\n", k, i));
      WriteFile(d / "sub" / fmt::format("g{}", i), std::string(3000, static_cast<char>('a' + i)));
    }
  }
  fs::create_directories(restores);
  ASSERT_TRUE(Shell(fmt::format("chown -R {}:{} {}", user.uid(), user.gid(), Q(home))).ok);
  const std::string secret_before = Fingerprint(secret);
  const std::string sentinel_before = Fingerprint(sentinel);

  int backups_ok = 0, backups_failed = 0, restores_ok = 0, restores_failed = 0;
  {
    Racer racer(user, folder, restores, secret, sentinel);
    ASSERT_TRUE(racer.started());
    const auto end = std::chrono::steady_clock::now() + kRaceTime;
    std::string last_archive;
    std::set<std::string> kept;
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
      backup::Options bo;
      bo.OutPath = archives / fmt::format("{}.tar.zst", i);
      backup::FolderOptions f;
      f.Path = folder;
      f.FollowSymlinks = i % 2 == 1;
      f.AgentDirs = {secret.string()};
      auto b = backup::RunFolder(f, bo);
      if (b) {
        ++backups_ok;
        // Every archive is read back at once; a sample stays on disk for
        // the real tar program at the end.
        if (auto leak = SecretIn(b->Path)) ADD_FAILURE() << b->Path << ": " << *leak;
        if (!last_archive.empty() && !kept.contains(last_archive)) fs::remove(last_archive);
        if (backups_ok <= 5 || backups_ok % 200 == 0) kept.insert(b->Path);
        last_archive = b->Path;
      } else {
        ++backups_failed;
        fs::remove(bo.OutPath);
      }
      if (last_archive.empty()) continue;

      restore::Options ro;
      ro.SourcePath = last_archive;
      ro.Folder = true;
      ro.OutputDir = restores / "site";
      ro.Extract = restore::DefaultFolderExtract();
      ro.Extract.PreserveOwner = true;  // restored subdirectories are hers: she races inside them too
      ro.Extract.Overwrite = i % 3 == 0;
      ro.Extract.ProtectedDirs = {secret.string()};
      auto r = restore::Run(nullptr, nullptr, ro);
      r ? ++restores_ok : ++restores_failed;
      // Keep the destinations few: drop the numbered ones now and then.
      if (i % 8 == 7) {
        for (int n = 1; n <= 40; ++n) {
          std::error_code ec;
          fs::remove_all(restores / fmt::format("site_{}", n), ec);
        }
      }
    }
  }
  RecordProperty("backups_ok", backups_ok);
  RecordProperty("restores_ok", restores_ok);
  std::cout << fmt::format("backups {} ok, {} failed; restores {} ok, {} failed\n", backups_ok, backups_failed,
                           restores_ok, restores_failed);
  EXPECT_GT(backups_ok, 0);
  EXPECT_GT(restores_ok + restores_failed, 0);

  // The archives kept, read by GNU tar: no byte of the secret, and no name
  // only a walk into the secret directory could have found (a link to it
  // is archived as a link, its target text naming the secret's path).
  int listed = 0;
  for (const auto& e : fs::directory_iterator(archives)) {
    const std::string a = Q(e.path());
    auto names = Shell("zstd -dcq " + a + " | tar -tvf -");
    ASSERT_TRUE(names.ok) << e.path() << ": " << names.output;
    EXPECT_EQ(names.output.find("signing.key"), std::string::npos) << e.path() << ":\n" << names.output;
    auto content = Shell("zstd -dcq " + a + " | tar -xOf - | grep -c " + Q(kSecret) + " || true");
    EXPECT_EQ(content.output, "0\n") << e.path();
    ++listed;
  }
  EXPECT_GT(listed, 0);

  // Nothing outside the destination changed.
  EXPECT_EQ(Fingerprint(sentinel), sentinel_before);
  EXPECT_EQ(Fingerprint(secret), secret_before);
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(dir.path())) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"archives", "home", "secret", "sentinel"}));
}

}  // namespace
}  // namespace ostrel
