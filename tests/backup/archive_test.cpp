/*
 * Checks folder backup from the pattern rules up to the finished archive, and lets tar, bsdtar and
 * zstd judge the result. The exclusion and path tables call the matching code directly and touch
 * no files. The Folder fixture builds a source tree in a temporary directory; its tests run
 * RunFolder() on it, either directly or through Backup(), which also removes the zstd layer so
 * that Names() can list the tar. Swap stages races through a global hook in the walk, so it must
 * be gone before another test walks a folder. The estimate tests check that counting follows the
 * same exclusions.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "backup/backup.h"
#include "platform/tar/tar.h"
#include "support/bytes.h"
#include "support/catalog.h"
#include "support/run.h"

namespace ostrel::backup {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::Q;
using ostrel::testing::ReadFile;
using ostrel::testing::Shell;
using ostrel::testing::StringWriter;
using ostrel::testing::TempDir;
using ostrel::testing::WriteFile;

TEST(Exclusions, PatternTable) {
  // Neither the trailing slash nor the surrounding blanks may count: node_modules/ still matches
  // node_modules, and the padded *.log still matches logs/b.log.
  const std::vector<std::string> modules = {"node_modules/", " *.log "};
  const std::pair<const char*, bool> table[] = {
      {"node_modules", true}, {"src/node_modules", true}, {"src/node_modules/x/y.js", true},
      {"a.log", true},        {"logs/b.log", true},       {"logs", false},
      {"src/main.c", false},  {"node_modules2", false},
  };
  for (auto [rel, want] : table) EXPECT_EQ(internal::excluded(rel, modules), want) << rel;

  // After an inner slash the trailing one does count: cache/data/ matches neither the directory
  // nor what lies beneath it.
  EXPECT_FALSE(internal::excluded("cache/data", {"cache/data/"}));
  EXPECT_FALSE(internal::excluded("cache/data/x", {"cache/data/"}));
  EXPECT_TRUE(internal::excluded("cache/x.tmp", {"cache/*.tmp"}));
  EXPECT_FALSE(internal::excluded("sub/cache/x.tmp", {"cache/*.tmp"}));
  EXPECT_FALSE(internal::excluded("a[b", {"["}));
  // Malformed and blank patterns exclude nothing. If a blank entry in the list matched, it would
  // drop files without a word.
  EXPECT_FALSE(internal::excluded("anything", {"[", "", "   "}));
  EXPECT_TRUE(internal::excluded("x/file7", {"file[0-9]"}));
  EXPECT_FALSE(internal::excluded("x/filex", {"file[0-9]"}));
  EXPECT_TRUE(internal::excluded("x/filex", {"file[^0-9]"}));
  // The C++ literal spells the pattern a\*b, whose backslash turns the star into an ordinary
  // character.
  EXPECT_TRUE(internal::excluded("a*b", {"a\\*b"}));
  EXPECT_FALSE(internal::excluded("axb", {"a\\*b"}));
  EXPECT_TRUE(internal::excluded("dir/é.txt", {"?.txt"}));  // one character, two bytes
  EXPECT_FALSE(internal::excluded("a/b", {"a*"}));          // "*" stays within one element
  EXPECT_TRUE(internal::excluded("a/b", {"a/*"}));
}

TEST(Exclusions, CleanPath) {
  // In a/../../b the first .. cancels a and the second finds nothing to cancel, so ../b remains.
  // Above the root there is nowhere to go, so /../x becomes /x.
  const std::pair<const char*, const char*> table[] = {
      {"/srv/site/", "/srv/site"}, {"/srv//site/./x/..", "/srv/site"}, {"a/../../b", "../b"},
      {"/../x", "/x"},             {"", "."},                          {"/", "/"},
  };
  for (auto [in, want] : table) EXPECT_EQ(internal::CleanPath(in), want) << in;
}


// Builds a tree that strains the tar format: a setuid file, an empty directory, a non-ASCII name,
// a link, a pipe and a very long path. The output lies beside src_, not in it, so the backup does
// not pick up its own file.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = dir_ / "src";
    fs::create_directories(src_ / "b" / "empty");
    // With long-name.txt below them the path is 60 + 1 + 60 + 1 + 13 = 135 bytes, more than the
    // 100 bytes of the name field in a tar header.
    fs::create_directories(src_ / std::string(60, 'd') / std::string(60, 'e'));
    WriteFile(src_ / "a.txt", "alpha\n");
    // 100000 is 195 * 512 + 160, so the last tar block is partly filled and needs 352 bytes of
    // padding.
    WriteFile(src_ / "b" / "z.bin", std::string(100000, '\x01'));
    WriteFile(src_ / "café — ünïcode.txt", "non-ascii\n");
    WriteFile(src_ / std::string(60, 'd') / std::string(60, 'e') / "long-name.txt", "deep\n");
    ::chmod((src_ / "a.txt").c_str(), 04755);
    fs::create_symlink("a.txt", src_ / "link");
    ASSERT_EQ(::mkfifo((src_ / "pipe").c_str(), 0600), 0);
    // Must stay the last step on the tree, because creating an entry renews its parent's mtime. -h
    // stamps the link itself instead of a.txt, and a time in whole seconds survives the archive
    // unrounded.
    ASSERT_TRUE(Shell("cd " + Q(src_) + " && find . -exec touch -h -d @1700000000 {} +").ok);
    opts_.OutPath = dir_ / "out.tar.zst";
  }

  // Runs the folder backup and unpacks the tar stream beside it.
  ostrel::Result<backup::Result> Backup(const FolderOptions& f) {
    auto r = RunFolder(f, opts_);
    // Expects the default options, an unencrypted zstd stream; a test that turns on Encrypt has to
    // call RunFolder() itself. After a failed run out.tar still holds the previous archive.
    if (r) { EXPECT_TRUE(Shell("zstd -dcq " + Q(opts_.OutPath) + " > " + Q(dir_ / "out.tar")).ok); }
    return r;
  }
  // Lists the out.tar left by the last successful Backup(), in archive order, so comparisons with
  // it also fix the order of the walk.
  std::string Names(const char* tool) {
    auto out = Shell(std::string(tool) + " -tf " + Q(dir_ / "out.tar"));
    EXPECT_TRUE(out.ok) << out.output;
    return out.output;
  }
  // Type, mode, size, mtime, link target and content digest of every entry.
  std::string Describe(const fs::path& root) {
    // Sorted because find gives no fixed order. The root is left out, as the extraction directory
    // has an mtime of its own.
    auto out = Shell("cd " + Q(root) + " && find . -mindepth 1 -printf '%p %y %m %s %T@ %l\\n' | sort && "
                     "find . -type f -exec sha256sum {} + | sort");
    EXPECT_TRUE(out.ok) << out.output;
    return out.output;
  }

  TempDir dir_;
  fs::path src_;
  Options opts_;
};

TEST_F(Folder, GnuTarAndBsdtarReadTheArchiveAsTheSourceTree) {
  FolderOptions f;
  f.Path = src_.string() + "/";
  auto r = Backup(f);
  ASSERT_TRUE(r) << r.error().message();
  // a.txt, z.bin, the non-ASCII file and long-name.txt; directories, the link and the pipe are
  // archived but not counted.
  EXPECT_EQ(r->FilesCount, 4);
  const std::string d(60, 'd'), e(60, 'e');
  // Names are in byte order, a directory comes before its contents, and the root has no entry.
  const std::string want = "a.txt\nb/\nb/empty/\nb/z.bin\ncafé — ünïcode.txt\n" + d + "/\n" + d + "/" + e + "/\n" + d +
                           "/" + e + "/long-name.txt\nlink\npipe\n";
  EXPECT_EQ(Names("tar"), want);
  EXPECT_EQ(Names("bsdtar"), want);
  const std::string source = Describe(src_);
  for (const char* tool : {"tar -xpf", "bsdtar -xpf"}) {
    // The first letter and the command's length keep the directories apart: x-t8 for tar, x-b11
    // for bsdtar.
    fs::path x = dir_ / (std::string("x-") + tool[0] + std::to_string(std::strlen(tool)));
    fs::create_directories(x);
    auto ex = Shell("cd " + Q(x) + " && " + tool + " " + Q(dir_ / "out.tar"));
    ASSERT_TRUE(ex.ok) << ex.output;
    EXPECT_EQ(Describe(x), source) << tool;
  }
  // Owner names are stored; a numeric-only header would list ids.
  EXPECT_NE(Shell("tar -tvf " + Q(dir_ / "out.tar")).output.find("root/root"), std::string::npos);
}

TEST_F(Folder, ExclusionsPruneWholeSubtrees) {
  fs::create_directories(src_ / "node_modules" / "x");
  fs::create_directories(src_ / "logs");
  WriteFile(src_ / "node_modules" / "x" / "i.js", "");
  WriteFile(src_ / "logs" / "b.log", "");
  WriteFile(src_ / "x.log", "");
  FolderOptions f;
  f.Path = src_;
  f.Exclusions = {"node_modules/", "*.log", "b/", "pipe", std::string(60, 'd') + "/"};
  ASSERT_TRUE(Backup(f));
  // logs/ stays as an empty directory, since only the file in it matches a pattern.
  EXPECT_EQ(Names("tar"), "a.txt\ncafé — ünïcode.txt\nlink\nlogs/\n");
}

TEST_F(Folder, SymbolicLinksFollowedOrNot) {
  fs::remove(src_ / "pipe");
  fs::create_symlink("b", src_ / "dirlink");
  FolderOptions f;
  f.Path = src_;
  f.Exclusions = {std::string(60, 'd') + "/", "café*"};
  ASSERT_TRUE(Backup(f));
  auto plain = Shell("tar -tvf " + Q(dir_ / "out.tar")).output;
  EXPECT_NE(plain.find("link -> a.txt"), std::string::npos) << plain;

  f.FollowSymlinks = true;
  auto r = Backup(f);
  ASSERT_TRUE(r) << r.error().message();
  // A followed link to a directory becomes a bare directory entry; the contents of b are stored
  // once, under b/. The link to a.txt becomes a regular file, which makes the count below 3.
  EXPECT_EQ(Names("tar"), "a.txt\nb/\nb/empty/\nb/z.bin\ndirlink/\nlink\n");
  EXPECT_EQ(r->FilesCount, 3);
  EXPECT_EQ(Shell("tar -xOf " + Q(dir_ / "out.tar") + " link").output, "alpha\n");

  // While links are followed, one without a target fails the whole backup instead of being
  // skipped, and the message names it.
  fs::create_symlink("missing", src_ / "dangling");
  auto dangling = RunFolder(f, opts_);
  ASSERT_FALSE(dangling);
  EXPECT_NE(dangling.error().message().find("dangling"), std::string::npos) << dangling.error().message();
}

// The walk does not go through a link given as the root, even to a full tree: the run succeeds
// with no entries.
TEST_F(Folder, ARootThatIsALinkGivesAnEmptyArchive) {
  fs::create_symlink(src_, dir_ / "rootlink");
  FolderOptions f;
  f.Path = dir_ / "rootlink";
  auto r = Backup(f);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->FilesCount, 0);
  EXPECT_EQ(Names("tar"), "");
}

TEST_F(Folder, ASocketFailsTheBackupUnlessExcluded) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (src_ / "b" / "sock").string();
  // Copying one byte less than the zeroed field holds keeps the path terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  FolderOptions f;
  f.Path = src_;
  // With encryption on, even an error from the walk comes back under the encryption prefix, so the
  // cause has to be looked for further along in the message.
  opts_.Encrypt = true;
  opts_.AgeRecipient = "age1ql3z7hjy54pw3hyww5ayyfg7zqgvc7w3j2elw8zmrj2kg5sfn9aqmcac8p";
  auto r = RunFolder(f, opts_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("backup: encryption: ", 0), 0u);
  EXPECT_NE(r.error().message().find("sock"), std::string::npos) << r.error().message();
  f.Exclusions = {"sock"};
  EXPECT_TRUE(RunFolder(f, opts_));
}

TEST_F(Folder, AFileThatChangesSizeWhileArchivedFailsTheBackup) {
  // /proc files announce size 0 and then yield content.
  fs::create_symlink("/proc/self/status", src_ / "growing");
  FolderOptions f;
  f.Path = src_;
  f.FollowSymlinks = true;
  auto r = RunFolder(f, opts_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("grew"), std::string::npos) << r.error().message();

  // And the shrinking side, at the archive writer.
  StringWriter out;
  auto tw = tar::ArchiveWriter::Open(out);
  ASSERT_TRUE(tw);
  tar::Header h;
  h.name = "f";
  // The header promises 10 bytes and only 5 follow. The writer can't know that more won't come, so
  // the shortfall shows at Close().
  h.size = 10;
  ASSERT_TRUE((*tw)->WriteHeader(h));
  const std::uint8_t five[5] = {};
  ASSERT_TRUE((*tw)->WriteData(five));
  auto c = (*tw)->Close();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("shrank"), std::string::npos);
}

TEST_F(Folder, MissingOrNotADirectory) {
  FolderOptions f;
  f.Path = dir_ / "missing";
  auto r = RunFolder(f, opts_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("No such file or directory"), std::string::npos);
  f.Path = src_ / "a.txt";
  EXPECT_EQ(RunFolder(f, opts_).error().message(), "not a directory: " + f.Path);
  // Neither refusal leaves an output file behind.
  EXPECT_FALSE(fs::exists(opts_.OutPath));
}

// Replaces an entry of the folder just after the walk read its status and
// before it is opened, as a racing user would.
class Swap {
 public:
  Swap(std::string rel, std::function<void()> act) {
    // The hook is one global shared by the process, so two Swaps must not overlap. It is called
    // with relative paths and acts on an exact match only.
    internal::walkHookForTests = [rel = std::move(rel), act = std::move(act)](const std::string& seen) {
      if (seen == rel) act();
    };
  }
  // The callback holds references to the test's locals and must not outlive them.
  ~Swap() { internal::walkHookForTests = nullptr; }
};

TEST_F(Folder, AnEntrySwappedDuringTheWalkFailsTheBackupWithoutItsTarget) {
  fs::path secret = dir_ / "secret";
  fs::create_directories(secret);
  WriteFile(secret / "key", "SECRET-KEY-BYTES\n");
  // The same bytes as a.txt, so neither size nor content can give the third swap away.
  WriteFile(dir_ / "other", "alpha\n");
  struct Case {
    std::string rel;
    std::function<void()> swap;
  };
  const Case cases[] = {
      // A directory swapped for a link to another directory.
      {"b", [&] { fs::rename(src_ / "b", dir_ / "b-moved"); fs::create_symlink(secret, src_ / "b"); }},
      // A file swapped for a link to a file outside.
      {"a.txt",
       [&] {
         fs::rename(src_ / "a.txt", dir_ / "a-moved");
         fs::create_symlink(secret / "key", src_ / "a.txt");
       }},
      // A file swapped for another file.
      {"a.txt", [&] { fs::rename(dir_ / "other", src_ / "a.txt"); }},
      // A file swapped for a pipe: no reader must block the walk.
      {"a.txt", [&] { fs::remove(src_ / "a.txt"); ::mkfifo((src_ / "a.txt").c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // Clears what an earlier case moved aside: the second one leaves a-moved behind, because a.txt
    // is written anew and not moved back.
    fs::remove_all(dir_ / "b-moved");
    fs::remove(dir_ / "a-moved");
    FolderOptions f;
    f.Path = src_;
    ostrel::Result<backup::Result> r;
    {
      // Lives in its own block so that the hook is off before the tree is repaired.
      Swap swap(c.rel, c.swap);
      r = RunFolder(f, opts_);
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find((src_ / c.rel).string() +
                                       ": replaced by another file while the folder was being archived"),
              std::string::npos)
        << r.error().message();
    // Put the tree back for the next case.
    fs::remove(src_ / c.rel);
    if (fs::exists(dir_ / "b-moved")) fs::rename(dir_ / "b-moved", src_ / "b");
    if (c.rel == "a.txt") WriteFile(src_ / "a.txt", "alpha\n");
    // The third case moves this file into the tree, so it is made again.
    if (!fs::exists(dir_ / "other")) WriteFile(dir_ / "other", "alpha\n");
  }
}

TEST_F(Folder, TheAgentsDataDirectoryIsNeverArchived) {
  fs::path data = src_ / "var" / "agent";
  fs::create_directories(data / "tmp");
  WriteFile(data / "age.key", "SECRET-KEY-BYTES\n");
  WriteFile(data / "tmp" / "x", "SECRET-KEY-BYTES\n");
  fs::path outside = dir_ / "outside-data";
  fs::create_directories(outside);
  WriteFile(outside / "age.key", "SECRET-KEY-BYTES\n");
  fs::create_symlink(outside / "age.key", src_ / "keylink");
  fs::remove(src_ / "pipe");
  fs::create_symlink(data, dir_ / "alias");

  FolderOptions f;
  f.Path = src_;
  f.Exclusions = {std::string(60, 'd') + "/", "café*", "b/"};
  // Named through another path: matched by identity, not by name.
  f.AgentDirs = {(dir_ / "alias").string(), outside.string()};
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow);
    f.FollowSymlinks = follow;
    auto r = Backup(f);
    ASSERT_TRUE(r) << r.error().message();
    // var/ remains while var/agent is gone. Unfollowed, keylink is stored as a mere link;
    // followed, it would bring in a key from the other agent directory, so it is dropped.
    EXPECT_EQ(Names("tar"), "a.txt\n" + std::string(follow ? "" : "keylink\n") + "link\nvar/\n");
    // Compares the printed count and not the exit status, since grep exits with 1 when it finds
    // nothing.
    EXPECT_EQ(Shell("tar -xOf " + Q(dir_ / "out.tar") + " | grep -c SECRET").output, "0\n");
  }
  auto est = EstimateFolder(src_, false, f.Exclusions, f.AgentDirs);
  ASSERT_TRUE(est.Status);
  // Just a.txt: the estimate skips the agent's directories as the backup does.
  EXPECT_EQ(est.FilesCount, 1);

  // A folder inside the data directory is refused.
  f.Path = data / "tmp";
  auto inside = RunFolder(f, opts_);
  ASSERT_FALSE(inside);
  // The message gives the real directory, although AgentDirs names it through the alias link.
  EXPECT_NE(inside.error().message().find((data / "tmp").string() + " is inside the agent's own data directory " +
                                          data.string()),
            std::string::npos)
      << inside.error().message();
}

TEST(EstimateFolder, CountsRegularFilesOnly) {
  TempDir dir;
  WriteFile(dir / "ten", std::string(10, 'x'));
  fs::create_directories(dir / "sub");
  WriteFile(dir / "sub" / "twenty", std::string(20, 'x'));
  WriteFile(dir / "skip.log", std::string(99, 'x'));
  fs::create_symlink("ten", dir / "link");
  auto e = EstimateFolder(dir.path(), true, {"*.log"});
  ASSERT_TRUE(e.Status);
  // 10 + 20 bytes: the 99 of skip.log are excluded, and the link to ten adds nothing.
  EXPECT_EQ(e.TotalBytes, 30);
  EXPECT_EQ(e.FilesCount, 2);
  auto missing = EstimateFolder((dir / "nope").string(), false, {});
  EXPECT_FALSE(missing.Status);
  EXPECT_EQ(missing.TotalBytes, 0);
  auto file = EstimateFolder((dir / "ten").string(), false, {});
  EXPECT_EQ(file.Status.error().message(), "not a directory: " + (dir / "ten").string());
}

}  // namespace
}  // namespace ostrel::backup
