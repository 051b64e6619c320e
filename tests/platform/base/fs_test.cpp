/*
 * Runs the file helpers against real files in temporary directories and checks the outcome from
 * outside them: modes by lstat, contents read back, failures by their errno, a hash against the
 * sha256sum tool. Two tests change the umask, which belongs to the whole process, and put it back
 * before they compare modes. The stage test sends one stream through nested tees to a file, a hash
 * and a counter, then reads the file back through a second descriptor.
 */
#include "platform/base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/scope.h"
#include "platform/base/stages.h"
#include "platform/base/strings.h"
#include "support/bytes.h"
#include "support/run.h"

namespace ostrel::fs {
namespace {

namespace stdfs = std::filesystem;

// lstat reports on a link itself, so a link left where a file belongs would show its own mode. The
// mask drops the file type and keeps the permissions with setuid, setgid and sticky.
mode_t ModeOf(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Fs, WriteFileAtomicHasTheExactModeWhateverTheUmaskAndReplaces) {
  testing::TempDir dir;
  const auto path = (dir.path() / "key").string();
  const mode_t old = ::umask(0);
  // A leftover ".tmp" with a wide mode (a crash of an earlier write) neither
  // leaks its mode nor blocks the write.
  testing::WriteFile(path + ".tmp", "stale");
  ::chmod((path + ".tmp").c_str(), 0666);
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0600));
  ::umask(old);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_FALSE(stdfs::exists(path + ".tmp"));
  ASSERT_TRUE(WriteFileAtomic(path, "second", 0644));
  EXPECT_EQ(*ReadFile(path), "second");
  EXPECT_EQ(ModeOf(path), 0644u);
}

TEST(Fs, WriteFileAtomicNeverWritesThroughALinkAndLeavesTheOldFileOnFailure) {
  testing::TempDir dir;
  const auto path = (dir.path() / "state.json").string();
  const auto victim = (dir.path() / "victim").string();
  testing::WriteFile(victim, "untouched");
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0600));
  // A link planted at the ".tmp" name is replaced, never followed.
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600));
  EXPECT_EQ(*ReadFile(victim), "untouched");
  EXPECT_EQ(*ReadFile(path), "new");

  // Into a missing directory: fails, nothing published.
  auto r = WriteFileAtomic((dir.path() / "missing" / "x").string(), "data", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sys_errno(), ENOENT);
}

TEST(Fs, MkdirAllGivesMadeDirectoriesTheirModeAndKeepsExistingOnes) {
  testing::TempDir dir;
  const auto existing = dir.path() / "data";
  ASSERT_EQ(::mkdir(existing.c_str(), 0711), 0);
  // Under umask 077 a plain mkdir with 0755 would give 0700, so 0755 on both new levels shows that
  // the mode does not depend on the umask.
  const mode_t old = ::umask(077);
  auto r = MkdirAll((existing / "a" / "b").string(), 0755);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ModeOf(existing), 0711u);
  EXPECT_EQ(ModeOf(existing / "a"), 0755u);
  EXPECT_EQ(ModeOf(existing / "a" / "b"), 0755u);
  EXPECT_TRUE(MkdirAll((existing / "a").string(), 0700));  // exists: success
  testing::WriteFile(dir.path() / "file", "x");
  auto bad = MkdirAll((dir.path() / "file").string(), 0700);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().sys_errno(), ENOTDIR);
}

TEST(Fs, ReadFileRefusesPastItsLimitAndNamesThePath) {
  testing::TempDir dir;
  const auto path = (dir.path() / "big").string();
  testing::WriteFile(path, std::string(100000, 'x'));
  EXPECT_EQ(ReadFile(path)->size(), 100000u);
  // Past the limit there is an error, not a shortened result: 100000 bytes against 1000 give EFBIG
  // instead of the first 1000 bytes.
  auto capped = ReadFile(path, 1000);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().sys_errno(), EFBIG);
  auto missing = ReadFile(path + ".none");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find(path + ".none"), std::string::npos);
}

TEST(Fs, PathsTable) {
  // A trailing slash does not count as a level, so "/a/b/" gives "/a" and not "/a/b". A name
  // without a slash gives ".", and the root is its own parent.
  const std::pair<std::string, std::string> dirs[] = {
      {"/a/b", "/a"}, {"/a/b/", "/a"}, {"a", "."}, {"/a", "/"}, {"/", "/"}, {"a//b", "a"},
  };
  for (const auto& [in, want] : dirs) EXPECT_EQ(DirName(in), want) << in;
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
  // An empty first part adds no slash: "/b" would turn a relative path into an absolute one.
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(Trim(" \t x y \r\n"), "x y");
  EXPECT_EQ(Trim(" \n "), "");
}

TEST(Fs, UniqueFdClosesOnceAndScopeExitRunsUnlessDismissed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), fds[0]);
  }
  // Tested before anything else is opened: the system hands out the lowest free descriptor and
  // could give this number away again.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed by b
  int runs = 0;
  {
    ScopeExit count([&] { ++runs; });
  }
  {
    ScopeExit count([&] { ++runs; });
    count.Dismiss();
  }
  EXPECT_EQ(runs, 1);
  ::close(fds[1]);
}

TEST(Stages, TeeHashCountAndFdEndsMatchTheRealTools) {
  testing::TempDir dir;
  const auto path = (dir.path() / "out").string();
  const std::string data = testing::SqlLikeText(300000);
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    FdWriter file(fd.get(), path);
    HashWriter hash;
    CountWriter count;
    // A TeeWriter feeds two writers, so three sinks take two of them: a block goes to the file and
    // to beside, which passes it to the hash and the counter.
    TeeWriter beside(hash, count);
    TeeWriter all(file, beside);
    testing::StringReader src(data);
    ASSERT_TRUE(Copy(src, all, 4096));
    ASSERT_TRUE(all.Close());
    EXPECT_EQ(count.count(), data.size());
    const auto digest = hash.Digest();
    auto tool = testing::Shell("sha256sum " + testing::Q(path));
    ASSERT_TRUE(tool.ok);
    EXPECT_EQ(digest, "sha256:" + tool.output.substr(0, 64));
    EXPECT_EQ(*HashFile(path), digest);
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  FdReader in(fd.get(), path);
  testing::StringWriter back;
  ASSERT_TRUE(Copy(in, back));
  EXPECT_EQ(back.s, data);
  EXPECT_EQ(HashWriter().Digest(), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Fs, AFullDiskIsRecognisedWhereTheWriteFailsAndFreeSpaceIsMeasured) {
  // /dev/full refuses every write with ENOSPC, as a full file system does.
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  FdWriter out(full.get(), "/dev/full");
  EXPECT_EQ(out.failed_errno(), 0);
  auto w = out.Write(Bytes(reinterpret_cast<const std::uint8_t*>("x"), 1));
  ASSERT_FALSE(w);
  EXPECT_TRUE(IsNoSpace(w.error()));
  // Kept even when a stage above rewords the error.
  EXPECT_EQ(out.failed_errno(), ENOSPC);
  // An exhausted quota counts as no space, like a full disk; 0 and an error without an errno do
  // not.
  for (int err : {ENOSPC, EDQUOT}) EXPECT_TRUE(IsNoSpace(err)) << err;
  for (int err : {0, EIO, EACCES}) EXPECT_FALSE(IsNoSpace(err)) << err;
  EXPECT_FALSE(IsNoSpace(Error("no errno")));

  testing::TempDir dir;
  auto free = FreeBytes(dir.str());
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_GT(*free, 0u);
  auto missing = FreeBytes((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
}

TEST(Fs, FormatBytesForPeople) {
  // The unit is chosen before rounding: 1048575 is below 1024 * 1024, so it stays in KiB, and
  // 1048575 / 1024 = 1023.999 prints as 1024.0KiB rather than 1.0MiB.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0B"}, {1023, "1023B"}, {1024, "1.0KiB"}, {1536, "1.5KiB"}, {1048575, "1024.0KiB"}, {8 << 20, "8.0MiB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(FormatBytes(n), want) << n;
}

}  // namespace
}  // namespace ostrel::fs
