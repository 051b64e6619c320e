// Extraction against hostile and foreign archives. Hostile archives are made
// here with the tar writer, so each case is a small explicit fixture.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/tar/tar.h"
#include "restore/internal.h"
#include "restore/restore.h"
#include "support/bytes.h"
#include "support/catalog.h"
#include "support/run.h"

namespace ostrel::restore {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::Q;
using ostrel::testing::ReadFile;
using ostrel::testing::Shell;
using ostrel::testing::StringReader;
using ostrel::testing::StringWriter;
using ostrel::testing::TempDir;
using ostrel::testing::WriteFile;
using ostrel::restore::internal::safeJoin;

struct Entry {
  tar::Type type;
  std::string name;
  std::string content_or_target;
  std::uint32_t mode = 0644;
};

std::string Archive(const std::vector<Entry>& entries) {
  StringWriter out;
  auto tw = tar::ArchiveWriter::Open(out);
  EXPECT_TRUE(tw);
  for (const auto& e : entries) {
    tar::Header h;
    h.name = e.name;
    h.type = e.type;
    h.mode = e.mode;
    h.mtime = 1700000000;
    if (e.type == tar::Type::kSymlink || e.type == tar::Type::kHardlink) h.linkname = e.content_or_target;
    if (e.type == tar::Type::kRegular) h.size = static_cast<std::int64_t>(e.content_or_target.size());
    EXPECT_TRUE((*tw)->WriteHeader(h));
    if (e.type == tar::Type::kRegular) {
      EXPECT_TRUE((*tw)->WriteData(
          Bytes(reinterpret_cast<const std::uint8_t*>(e.content_or_target.data()), e.content_or_target.size())));
    }
  }
  EXPECT_TRUE((*tw)->Close());
  return out.s;
}

class Extract : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    fs::create_directories(outside_);
    WriteFile(outside_ / "passwd", "original\n");
  }
  ostrel::Result<std::string> Run(const std::vector<Entry>& entries, ExtractOptions o = {}) {
    StringReader r(Archive(entries));
    return ExtractTar(r, dest_, o);
  }
  // Nothing was created or changed outside the destination.
  void ExpectOutsideUntouched() {
    EXPECT_EQ(ReadFile(outside_ / "passwd"), "original\n");
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(outside_)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"passwd"});
    std::vector<std::string> top;
    for (auto& e : fs::directory_iterator(dir_.path())) top.push_back(e.path().filename());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"dest", "outside"}));
  }

  TempDir dir_;
  fs::path dest_ = dir_ / "dest";
  fs::path outside_ = dir_ / "outside";
};

TEST_F(Extract, TraversalNamesAreRefused) {
  for (const char* name : {"../evil", "a/../../evil", "../outside/passwd"}) {
    auto r = Run({{tar::Type::kRegular, name, "x"}}, {.Overwrite = true});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), std::string("unsafe path in archive (path traversal): ") + name);
  }
  ExpectOutsideUntouched();
}

TEST_F(Extract, AbsoluteAndEmptyNamesStayBelowTheRoot) {
  auto r = Run({{tar::Type::kDirectory, "./", ""},
                {tar::Type::kRegular, "/etc/x", "inside"},
                {tar::Type::kRegular, "a/./b/../c", "clean"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, dest_.string());
  EXPECT_EQ(ReadFile(dest_ / "etc" / "x"), "inside");
  EXPECT_EQ(ReadFile(dest_ / "a" / "c"), "clean");
  EXPECT_TRUE(safeJoin("/r", ""));
  EXPECT_EQ(*safeJoin("/r", ""), "/r");
  EXPECT_EQ(*safeJoin("/", "../../x"), "/x");
}

TEST_F(Extract, NoWritePassesThroughASymbolicLink) {
  const std::string out = outside_.string();
  // A link to a directory outside, then a file through it.
  auto r = Run({{tar::Type::kSymlink, "l", out}, {tar::Type::kRegular, "l/passwd", "pwned\n"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsafe path in archive (path traversal): l/passwd");
  // The classic: a link to /etc, then /etc/passwd through it.
  const std::string passwd = ReadFile("/etc/passwd");
  r = Run({{tar::Type::kSymlink, "etc", "/etc"}, {tar::Type::kRegular, "etc/passwd", "pwned\n"}}, {.Overwrite = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsafe path in archive (path traversal): etc/passwd");
  EXPECT_EQ(ReadFile("/etc/passwd"), passwd);
  // The same with a directory entry and a deeper file.
  r = Run({{tar::Type::kSymlink, "l", out}, {tar::Type::kDirectory, "l/sub/", ""}}, {.Overwrite = true});
  ASSERT_FALSE(r);
  r = Run({{tar::Type::kSymlink, "l", out}, {tar::Type::kRegular, "l/new/file", "x"}}, {.Overwrite = true});
  ASSERT_FALSE(r);
  // A link to a file outside, then a regular file of the same name.
  r = Run({{tar::Type::kSymlink, "f", out + "/passwd"}, {tar::Type::kRegular, "f", "pwned\n"}}, {.Overwrite = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsafe path in archive (path traversal): f");
  ExpectOutsideUntouched();
}

TEST_F(Extract, ALinkNamedLikeAnExistingDirectory) {
  const std::string out = outside_.string();
  // A non-empty directory cannot be replaced by the link: the link fails.
  auto r = Run({{tar::Type::kDirectory, "d/", ""},
                {tar::Type::kRegular, "d/keep", "k"},
                {tar::Type::kSymlink, "d", out},
                {tar::Type::kRegular, "d/passwd", "pwned\n"}});
  ASSERT_FALSE(r);
  // An empty one is replaced, and the write through it is refused.
  r = Run({{tar::Type::kDirectory, "e/", ""}, {tar::Type::kSymlink, "e", out}, {tar::Type::kRegular, "e/passwd", "x"}},
          {.Overwrite = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsafe path in archive (path traversal): e/passwd");
  ExpectOutsideUntouched();
}

TEST_F(Extract, PermissionsAndSkippedTypes) {
  std::vector<Entry> entries = {{tar::Type::kDirectory, "d/", "", 0700},
                                {tar::Type::kRegular, "d/suid", "x", 04755},
                                {tar::Type::kRegular, "plain", "y", 0600},
                                {tar::Type::kFifo, "fifo", ""},
                                {tar::Type::kHardlink, "hard", "plain"}};
  auto r = Run(entries);
  ASSERT_TRUE(r);
  EXPECT_EQ(fs::status(dest_ / "d" / "suid").permissions(), fs::perms(0644));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / "fifo")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / "hard")));
  EXPECT_EQ(fs::last_write_time(dest_ / "plain").time_since_epoch().count() != 0, true);

  auto kept = Run(entries, {.PreservePermissions = true, .PreserveTimestamps = true});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, dest_.string() + "_1");
  struct stat st {};
  ASSERT_EQ(::stat((dest_.string() + "_1/d/suid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // set-user-id dropped
  ASSERT_EQ(::stat((dest_.string() + "_1/plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtime, 1700000000);
}

// Mode of a restored entry under the default umask (022) and with none (0):
// never more open than archived, and directories with an explicit mode.
TEST_F(Extract, ModesAreNeverMoreOpenThanArchived) {
  struct Case {
    tar::Type type;
    std::uint32_t archived;
    bool preserve;
    mode_t umask;
    std::uint32_t want;
  };
  const Case cases[] = {
      {tar::Type::kRegular, 0600, false, 022, 0600}, {tar::Type::kRegular, 0600, true, 022, 0600},
      {tar::Type::kRegular, 0640, false, 022, 0640}, {tar::Type::kRegular, 0755, false, 022, 0644},
      {tar::Type::kRegular, 0666, false, 0, 0644},   {tar::Type::kRegular, 0666, true, 022, 0644},
      {tar::Type::kRegular, 0600, false, 0, 0600},   {tar::Type::kDirectory, 0700, false, 022, 0700},
      {tar::Type::kDirectory, 0700, true, 022, 0700}, {tar::Type::kDirectory, 0750, false, 0, 0750},
      {tar::Type::kDirectory, 0777, false, 0, 0755}, {tar::Type::kDirectory, 0555, false, 022, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("type {} archived {:o} preserve {} umask {:o}", static_cast<int>(c.type), c.archived,
                             c.preserve, c.umask));
    fs::remove_all(dest_);
    ::umask(c.umask);
    const bool dir = c.type == tar::Type::kDirectory;
    // The entry sits below a parent that has no entry of its own.
    auto r = Run({{c.type, dir ? "implicit/e/" : "implicit/e", "data", c.archived}},
                 {.PreservePermissions = c.preserve});
    ::umask(022);
    ASSERT_TRUE(r) << r.error().message();
    struct stat st {};
    ASSERT_EQ(::stat((dest_ / "implicit" / "e").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    ASSERT_EQ(::stat((dest_ / "implicit").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u & ~c.umask);
    ASSERT_EQ(::stat(dest_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u & ~c.umask);
  }
  // An existing file written over is narrowed to the archived mode.
  fs::remove_all(dest_);
  fs::create_directories(dest_);
  WriteFile(dest_ / "secret", "old");
  ::chmod((dest_ / "secret").c_str(), 0666);
  ASSERT_TRUE(Run({{tar::Type::kRegular, "secret", "new", 0600}}, {.Overwrite = true}));
  EXPECT_EQ(fs::status(dest_ / "secret").permissions(), fs::perms(0600));
  EXPECT_EQ(ReadFile(dest_ / "secret"), "new");
}

// A pipe or a device planted where an entry goes fails that entry at once
// (a pipe with no reader used to block the restore forever), and a file
// hard-linked elsewhere is replaced, not written through.
TEST_F(Extract, APlantedPipeDeviceOrHardLinkIsNotWrittenThrough) {
  fs::create_directories(dest_);
  ASSERT_EQ(::mkfifo((dest_ / "pipe").c_str(), 0666), 0);
  ASSERT_EQ(::mknod((dest_ / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::link((outside_ / "passwd").c_str(), (dest_ / "hard").c_str()), 0);
  for (const char* name : {"pipe", "null"}) {
    SCOPED_TRACE(name);
    auto pending =
        std::async(std::launch::async, [&] { return Run({{tar::Type::kRegular, name, "x"}}, {.Overwrite = true}); });
    if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Give the stuck open a reader so the test can end, then fail.
      int unblock = ::open((dest_ / name).c_str(), O_RDONLY | O_NONBLOCK);
      pending.wait();
      if (unblock >= 0) ::close(unblock);
      FAIL() << "the restore blocked on " << name;
    }
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string(name) +
                                        ": something other than a regular file (a pipe, a device or a socket) is in "
                                        "the way; nothing was written to it");
  }
  auto r = Run({{tar::Type::kRegular, "hard", "replaced\n", 0600}}, {.Overwrite = true});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadFile(dest_ / "hard"), "replaced\n");
  ExpectOutsideUntouched();
}

// The destination itself, or a directory on the way to it, swapped for a
// link to another directory is never written through.
TEST_F(Extract, ADestinationThatIsALinkIsNotWrittenThrough) {
  fs::create_symlink(outside_, dest_);
  // Without overwrite the name is taken: the extraction goes to a new dest_1.
  auto r = Run({{tar::Type::kRegular, "passwd", "pwned\n"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, dest_.string() + "_1");
  EXPECT_EQ(ReadFile(dest_.string() + "_1/passwd"), "pwned\n");
  fs::remove_all(dest_.string() + "_1");
  // With overwrite the link is refused.
  r = Run({{tar::Type::kRegular, "passwd", "pwned\n"}}, {.Overwrite = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "restore destination " + dest_.string() +
                                     " is or passes through a symbolic link that another user could have placed; "
                                     "choose another destination");
  ExpectOutsideUntouched();

  // A link higher up, in a directory other users can write to, is refused;
  // the same link in a directory only root can change is followed.
  fs::path shared = dir_ / "shared";
  fs::create_directories(shared);
  fs::create_symlink(outside_, shared / "via");
  ::chmod(shared.c_str(), 01777);
  StringReader in(Archive({{tar::Type::kRegular, "f", "x"}}));
  auto via = ExtractTar(in, (shared / "via" / "new").string(), {});
  ASSERT_FALSE(via);
  EXPECT_EQ(via.error().message(), "restore destination " + (shared / "via" / "new").string() +
                                       " is or passes through a symbolic link that another user could have placed; "
                                       "choose another destination");
  EXPECT_FALSE(fs::exists(outside_ / "new"));
  ::chmod(shared.c_str(), 0755);
  StringReader again(Archive({{tar::Type::kRegular, "f", "x"}}));
  auto trusted = ExtractTar(again, (shared / "via" / "new").string(), {});
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(ReadFile(outside_ / "new" / "f"), "x");
}

// The agent's own directories are refused as destinations, by identity, so
// another path to them is refused too; nothing is created in them.
TEST_F(Extract, ADestinationInsideTheAgentsDirectoriesIsRefused) {
  fs::path data = dir_ / "data";
  fs::create_directories(data / "keys");
  fs::create_symlink(data, dir_ / "alias");  // in a directory only root can change: followed
  const ExtractOptions o{.Overwrite = true, .ProtectedDirs = {"", (dir_ / "missing").string(), data.string()}};
  for (const fs::path& target : {data, data / "keys", data / "new" / "deeper", dir_ / "alias" / "x"}) {
    SCOPED_TRACE(target.string());
    StringReader in(Archive({{tar::Type::kRegular, "f", "x"}}));
    auto r = ExtractTar(in, target.string(), o);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("is inside the agent's own directory " + data.string()), std::string::npos)
        << r.error().message();
  }
  std::vector<std::string> names;
  for (auto& e : fs::recursive_directory_iterator(data)) names.push_back(e.path().lexically_relative(data));
  EXPECT_EQ(names, std::vector<std::string>{"keys"});
  StringReader in(Archive({{tar::Type::kRegular, "f", "x"}}));
  EXPECT_TRUE(ExtractTar(in, dest_.string(), o));
}

TEST_F(Extract, ArchivesWrittenByGnuTar) {
  fs::path src = dir_ / "gnusrc";
  fs::create_directories(src / "deep" / std::string(120, 'x'));
  WriteFile(src / "deep" / std::string(120, 'x') / "f", "long\n");
  WriteFile(src / "ü.txt", "umlaut\n");
  fs::create_symlink("ü.txt", src / "rel-link");
  for (const char* format : {"gnu", "pax", "ustar"}) {
    fs::path tarball = dir_ / (std::string(format) + ".tar");
    auto made = Shell("tar --format=" + std::string(format) + " -C " + Q(src) + " -cf " + Q(tarball) + " .");
    if (std::string(format) == "ustar") {
      // USTAR cannot hold the long name; GNU tar says so and skips it.
      made.ok = true;
    }
    ASSERT_TRUE(made.ok) << made.output;
    StringReader r(ReadFile(tarball));
    auto out = ExtractTar(r, (dir_ / format).string(), DefaultFolderExtract());
    ASSERT_TRUE(out) << format << ": " << out.error().message();
    EXPECT_EQ(ReadFile(dir_ / format / "ü.txt"), "umlaut\n");
    EXPECT_EQ(fs::read_symlink(dir_ / format / "rel-link"), "ü.txt");
    if (std::string(format) != "ustar") {
      EXPECT_EQ(ReadFile(dir_ / format / "deep" / std::string(120, 'x') / "f"), "long\n") << format;
    }
  }
}

TEST_F(Extract, ATruncatedArchiveIsAReadError) {
  std::string data = Archive({{tar::Type::kRegular, "f", std::string(5000, 'z')}});
  StringReader r(data.substr(0, 1500));
  auto out = ExtractTar(r, dest_, {});
  EXPECT_FALSE(out);
}

}  // namespace
}  // namespace ostrel::restore
