// The walk that keeps root's writes inside the service user's directories:
// whatever another user plants where a file or directory is expected, the
// write is refused with a clear error and the planted thing's target stays
// as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/fs.h"
#include "support/bytes.h"

namespace ostrel::fs {
namespace {

namespace stdfs = std::filesystem;

// A directory anyone may write to (as the service user's directories are to
// root: another user's), beside a victim directory and file that nothing
// may reach through it.
class PlantedLinks : public ::testing::Test {
 public:
  void SetUp() override {
    shared_ = (dir_.path() / "shared").string();
    victim_dir_ = (dir_.path() / "victim").string();
    victim_ = victim_dir_ + "/file";
    stdfs::create_directories(shared_);
    stdfs::create_directories(victim_dir_);
    // Not sticky: any user could have made or swapped what is in there.
    ASSERT_EQ(::chmod(shared_.c_str(), 0777), 0);
    testing::WriteFile(victim_, "victim content");
    victim_dir_perms_ = stdfs::status(victim_dir_).permissions();
  }

  std::vector<std::string> VictimEntries() const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(victim_dir_)) names.push_back(e.path().filename().string());
    return names;
  }

  testing::TempDir dir_;
  std::string shared_, victim_dir_, victim_;
  stdfs::perms victim_dir_perms_{};
};

TEST_F(PlantedLinks, EveryWriteIsRefusedAndTheTargetStaysUntouched) {
  using Op = std::function<Result<void>(const std::string& shared)>;
  const auto open_file = [](std::string rel, int flags) -> Op {
    return [rel, flags](const std::string& shared) -> Result<void> {
      auto fd = OpenFile(shared + "/" + rel, flags, 0644);
      if (!fd) return Fail(fd.error());
      return WriteAll(fd->get(), "written", rel);
    };
  };
  const Op append_log = open_file("agent.log", O_WRONLY | O_APPEND | O_CREAT);
  const Op truncate_output = open_file("agent.log", O_WRONLY | O_CREAT | O_TRUNC);
  const Op temp_file = open_file("tmp/ostrel-restore-1-2.age", O_WRONLY | O_CREAT | O_TRUNC);
  const Op make_dirs = [](const std::string& shared) { return MkdirAll(shared + "/tmp/sub", 0700); };
  const Op atomic = [](const std::string& shared) { return WriteFileAtomic(shared + "/tmp/marker.json", "{}", 0600); };
  const Op private_file = [](const std::string& shared) { return WritePrivateFile(shared + "/tmp", "m.json", "{}"); };

  const auto link_to = [](std::string target, std::string name) {
    return [target, name](const PlantedLinks& t) {
      const std::string to = target == "file" ? t.victim_ : t.victim_dir_;
      ASSERT_EQ(::symlink(to.c_str(), (t.shared_ + "/" + name).c_str()), 0);
    };
  };
  struct Case {
    const char* what;
    std::function<void(const PlantedLinks&)> plant;
    Op op;
    std::string_view kind;
  };
  const std::vector<Case> cases = {
      {"the log file is a link", link_to("file", "agent.log"), append_log, kErrLinkRefused},
      {"an output file is a link (truncating)", link_to("file", "agent.log"), truncate_output, kErrLinkRefused},
      {"the temporary directory is a link (file in it)", link_to("dir", "tmp"), temp_file, kErrLinkRefused},
      {"the temporary directory is a link (directories made in it)", link_to("dir", "tmp"), make_dirs, kErrLinkRefused},
      {"the temporary directory is a link (atomic write)", link_to("dir", "tmp"), atomic, kErrLinkRefused},
      {"the temporary directory is a link (private file)", link_to("dir", "tmp"), private_file, kErrLinkRefused},
      {"the log file is a hard link",
       [](const PlantedLinks& t) { ASSERT_EQ(::link(t.victim_.c_str(), (t.shared_ + "/agent.log").c_str()), 0); },
       truncate_output, kErrHardLinked},
      {"the log file is a pipe",
       [](const PlantedLinks& t) { ASSERT_EQ(::mkfifo((t.shared_ + "/agent.log").c_str(), 0666), 0); }, append_log,
       kErrNotRegular},
      {"a directory stands where the log file goes",
       [](const PlantedLinks& t) { stdfs::create_directory(t.shared_ + "/agent.log"); }, append_log, kErrNotRegular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(shared_);
    stdfs::create_directories(shared_);
    ASSERT_EQ(::chmod(shared_.c_str(), 0777), 0);
    c.plant(*this);
    auto r = c.op(shared_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    EXPECT_NE(r.error().message().find(shared_), std::string::npos) << r.error().message();
    EXPECT_EQ(testing::ReadFile(victim_), "victim content");
    EXPECT_EQ(VictimEntries(), std::vector<std::string>{"file"});
    EXPECT_EQ(stdfs::status(victim_dir_).permissions(), victim_dir_perms_);
  }
}

// Root's reads of the service user's files: what stands in a file's place
// is refused at once (a pipe is never waited on), the refusal says it was
// not read, and nothing of the victim comes back. ReadFile and OpenReadable
// serve paths the caller chose: they follow a link, but never wait on a
// pipe nor read a directory.
TEST_F(PlantedLinks, EveryReadIsRefusedAtOnceAndNothingOfTheTargetComesBack) {
  using Read = std::function<Result<std::string>(const std::string& path)>;
  const Read regular = [](const std::string& p) { return ReadRegularFile(p, 1 << 20); };
  const Read chosen = [](const std::string& p) { return ReadFile(p, 1 << 20); };
  const Read readable = [](const std::string& p) -> Result<std::string> {
    auto fd = OpenReadable(p);
    if (!fd) return Fail(fd.error());
    return std::string("opened");
  };
  struct Plant {
    const char* what;
    std::function<void(const std::string& at, const PlantedLinks&)> make;
    std::string_view kind;  // of ReadRegularFile's refusal
    bool followed_by_chosen;
  };
  const std::vector<Plant> plants = {
      {"a pipe", [](const std::string& at, const PlantedLinks&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); },
       kErrNotRegular, false},
      {"a link to a file of root's",
       [](const std::string& at, const PlantedLinks& t) { ASSERT_EQ(::symlink(t.victim_.c_str(), at.c_str()), 0); },
       kErrLinkRefused, true},
      {"a directory", [](const std::string& at, const PlantedLinks&) { stdfs::create_directory(at); },
       kErrNotRegular, false},
      {"a hard link to a file of root's",
       [](const std::string& at, const PlantedLinks& t) { ASSERT_EQ(::link(t.victim_.c_str(), at.c_str()), 0); },
       kErrHardLinked, true},
  };
  const std::string at = shared_ + "/storage.json";
  for (const auto& p : plants) {
    SCOPED_TRACE(p.what);
    stdfs::remove_all(at);
    p.make(at, *this);
    auto r = regular(at);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), p.kind);
    EXPECT_TRUE(IsRefusal(r.error()));
    EXPECT_NE(r.error().message().find(at), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("read"), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("victim content"), std::string::npos);
    for (const Read& read : {chosen, readable}) {
      auto c = read(at);
      EXPECT_EQ(bool(c), p.followed_by_chosen) << (c ? *c : c.error().message());
      if (!c) {
        EXPECT_EQ(c.error().kind(), kErrNotRegular);
      }
    }
    EXPECT_EQ(testing::ReadFile(victim_), "victim content");
  }
}

// A restore's output replaces whatever file stood at its path: the new file
// is the caller's with the mode asked, the old one is never written into,
// and until the commit (or after a discard) the old one stays as it was.
TEST_F(PlantedLinks, AReplacementFileNeverWritesIntoTheFileItReplaces) {
  const std::string out = shared_ + "/dump.sql";
  testing::WriteFile(out, "old dump");
  ASSERT_EQ(::chmod(out.c_str(), 0666), 0);
  // A second name of the old file, as another user could keep to read it.
  ASSERT_EQ(::link(out.c_str(), (shared_ + "/kept").c_str()), 0);
  {
    auto file = ReplacementFile::Create(out, 0600);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(WriteAll(file->fd(), "partial", "dump"));
    EXPECT_EQ(testing::ReadFile(out), "old dump");
  }  // dropped without a commit: removed
  EXPECT_EQ(testing::ReadFile(out), "old dump");
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(shared_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dump.sql", "kept"}));

  auto file = ReplacementFile::Create(out, 0600);
  ASSERT_TRUE(file);
  ASSERT_TRUE(WriteAll(file->fd(), "new dump", "dump"));
  ASSERT_TRUE(file->Commit());
  EXPECT_EQ(testing::ReadFile(out), "new dump");
  EXPECT_EQ(testing::ReadFile(shared_ + "/kept"), "old dump");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_nlink, 1u);

  // A link or a pipe at the path is refused before anything is made.
  for (const bool pipe : {false, true}) {
    stdfs::remove(out);
    if (pipe) {
      ASSERT_EQ(::mkfifo(out.c_str(), 0666), 0);
    } else {
      ASSERT_EQ(::symlink(victim_.c_str(), out.c_str()), 0);
    }
    auto refused = ReplacementFile::Create(out, 0600);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), pipe ? kErrNotRegular : kErrLinkRefused);
  }
  EXPECT_EQ(testing::ReadFile(victim_), "victim content");
}

TEST_F(PlantedLinks, LinksOnlyTrustedUsersCouldPlaceAreFollowedAndRemovalNeverFollowsOne) {
  // The data directory reached through a link of this user's own, in a
  // directory only it can write: followed, as an operator's layout needs.
  const std::string own = (dir_.path() / "own").string();
  stdfs::create_directories(own);
  ASSERT_EQ(::chmod(own.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(victim_dir_.c_str(), (own + "/data").c_str()), 0);
  ASSERT_TRUE(MkdirAll(own + "/data/tmp", 0700));
  EXPECT_EQ(stdfs::status(victim_dir_ + "/tmp").permissions(), stdfs::perms::owner_all);
  auto fd = OpenFile(own + "/data/tmp/x", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_TRUE(stdfs::exists(victim_dir_ + "/tmp/x"));
  ASSERT_TRUE(RemoveFile(own + "/data/tmp/x"));
  EXPECT_FALSE(stdfs::exists(victim_dir_ + "/tmp/x"));
  EXPECT_TRUE(RemoveFile(own + "/data/tmp/x"));  // already gone: fine
  // A file that is a link of this user's own, there, is read through it.
  ASSERT_EQ(::symlink(victim_.c_str(), (own + "/settings.json").c_str()), 0);
  auto read = ReadRegularFile(own + "/settings.json", 1 << 20);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "victim content");

  // A planted link is removed itself, never its target's entry.
  ASSERT_EQ(::symlink(victim_dir_.c_str(), (shared_ + "/tmp").c_str()), 0);
  auto removed = RemoveFile(shared_ + "/tmp/file");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), kErrLinkRefused);
  EXPECT_TRUE(stdfs::exists(victim_));
}

}  // namespace
}  // namespace ostrel::fs
