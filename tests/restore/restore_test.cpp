/*
 * Runs whole restores on backups made by the real backup code and compares the outcome with the
 * original bytes. The fixture holds a key and a database-like text: MakeBackup turns the text into
 * a file, DumpOptions describes that file, and Restore runs it while recording key requests and
 * progress reports. Those records show how far a failed run got; a checksum failure, for one, must
 * leave no key request and no output. The tests reuse fixed file names in one temporary directory,
 * so loops clear old output and records where these would affect a later check.
 */
#include "restore/restore.h"

#include <gtest/gtest.h>

#include "backup/backup.h"
#include "config/config.h"
#include "support/bytes.h"
#include "support/catalog.h"
#include "support/run.h"

namespace ostrel::restore {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::Q;
using ostrel::testing::ReadFile;
using ostrel::testing::Shell;
using ostrel::testing::SqlLikeText;
using ostrel::testing::StringReader;
using ostrel::testing::StringWriter;
using ostrel::testing::TempDir;
using ostrel::testing::WriteFile;

class RestoreRun : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = *age::X25519Identity::Generate();
    // That is 3,145,745 bytes, enough that a stop during decompression leaves a dump shorter than
    // the original, which the stop test relies on. The count is odd, so the data does not end on
    // an even block boundary.
    plain_ = SqlLikeText(3 * 1024 * 1024 + 17, 7);
  }

  // A backup file made by the real backup stage.
  backup::Result MakeBackup(const std::string& compression, bool encrypt) {
    backup::Options o;
    o.OutPath = dir_ / "backup.age";
    o.Compression = zip::ParseCompression(compression);
    o.Encrypt = encrypt;
    o.AgeRecipient = key_.Recipient().String();
    StringReader src(plain_);
    auto r = backup::internal::runStream(src, o);
    EXPECT_TRUE(r) << r.error().message();
    return *r;
  }

  // The checksum comes from the backup result, so a test that wants the check to fail or be
  // skipped changes it afterwards. Compression is a separate argument, which lets a test name the
  // wrong one.
  Options DumpOptions(const backup::Result& b, bool encrypted, const std::string& compression) {
    Options o;
    o.SourcePath = b.Path;
    o.OutputPath = dir_ / "dump.sql";
    o.Checksum = b.SHA256;
    o.Compression = zip::ParseCompression(compression);
    o.Encrypted = encrypted;
    return o;
  }

  // The callback reads key_ when the key is asked for, so replacing key_ before the call changes
  // what the restore decrypts with. Each report is stored as one string, percentage first, such as
  // "100 done".
  ostrel::Result<Result> Restore(const Options& o) {
    return restore::Run(
        [this]() -> ostrel::Result<age::X25519Identity> {
          ++identity_calls_;
          return key_;
        },
        [this](int p, const std::string& stage) { stages_.push_back(std::to_string(p) + " " + stage); }, o);
  }

  TempDir dir_;
  age::X25519Identity key_ = *age::X25519Identity::Generate();
  std::string plain_;
  // This counter and stages_ add up across the restores of one test unless the test resets them.
  int identity_calls_ = 0;
  std::vector<std::string> stages_;
};

TEST_F(RestoreRun, DumpRoundTripsForEachCompressionWithProgress) {
  for (const char* compression : {"gzip", "zstd"}) {
    for (bool encrypt : {true, false}) {
      stages_.clear();
      auto b = MakeBackup(compression, encrypt);
      auto r = Restore(DumpOptions(b, encrypt, compression));
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->OutputPath, (dir_ / "dump.sql").string());
      EXPECT_TRUE(ReadFile(dir_ / "dump.sql") == plain_) << compression << encrypt;
      // Plain database content: readable by the agent's user only.
      EXPECT_EQ(fs::status(dir_ / "dump.sql").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      // Removed so that the later check for a missing file proves the streamed restore wrote none.
      fs::remove(dir_ / "dump.sql");
      std::vector<std::string> want = {"20 verifying checksum", "40 decrypting", "70 decompressing", "100 done"};
      // An unencrypted backup has no decrypting stage, so the second of the four reports is
      // dropped.
      if (!encrypt) want.erase(want.begin() + 1);
      EXPECT_EQ(stages_, want);

      // The same into a writer (a load into a database): no file at all.
      StringWriter sink;
      Options into = DumpOptions(b, encrypt, compression);
      // OutputPath is still set in these options: the writer takes precedence, and the result
      // reports an empty path.
      into.OutputWriter = &sink;
      auto streamed = Restore(into);
      ASSERT_TRUE(streamed) << streamed.error().message();
      EXPECT_TRUE(sink.s == plain_) << compression << encrypt;
      EXPECT_EQ(streamed->OutputPath, "");
      EXPECT_FALSE(fs::exists(dir_ / "dump.sql"));
    }
  }
}

TEST_F(RestoreRun, AWrongChecksumStopsBeforeAnythingIsDecryptedOrWritten) {
  auto b = MakeBackup("zstd", true);
  auto o = DumpOptions(b, true, "zstd");
  // The seven characters of the prefix are put back in lower case, so just the hex digits differ
  // from the true digest. The comparison is case-sensitive: "ab" does not match "AB".
  std::string upper = o.Checksum;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.replace(0, 7, "sha256:");
  const std::string wrong = "sha256:" + std::string(64, '0');
  for (const auto& expected : {upper, wrong}) {
    o.Checksum = expected;
    auto r = Restore(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "restore: invalid checksum (expected " + expected + ", got " + b.SHA256 +
                                       ") — file possibly corrupted or altered");
  }
  EXPECT_EQ(identity_calls_, 0);
  EXPECT_FALSE(fs::exists(o.OutputPath));
  EXPECT_EQ(stages_, (std::vector<std::string>{"20 verifying checksum", "20 verifying checksum"}));
}

// A fetched file comes with the digest computed while it was written: that
// digest is what the expected one is held against, and the file is not read
// again for it. The backup here is sound, so only the given digest decides.
TEST_F(RestoreRun, ADigestComputedDuringTheFetchReplacesTheCheckPass) {
  auto b = MakeBackup("zstd", true);
  const std::string other = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string source_digest, checksum;
    bool restores;
  } cases[] = {
      // Hashing the file would find b.SHA256 and refuse: the file was not read.
      {other, other, true},
      // The file matches the expected digest, but the download did not.
      {other, b.SHA256, false},
      {b.SHA256, b.SHA256, true},
      // No expected digest: nothing to compare.
      {other, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source_digest + " " + c.checksum);
    stages_.clear();
    identity_calls_ = 0;
    // A dump left by an earlier case would break the check that a refused restore writes no file.
    // Removing a missing file is not an error.
    fs::remove(dir_ / "dump.sql");
    auto o = DumpOptions(b, true, "zstd");
    o.SourceDigest = c.source_digest;
    o.Checksum = c.checksum;
    auto r = Restore(o);
    ASSERT_EQ(bool(r), c.restores) << (r ? "" : r.error().message());
    if (c.restores) {
      EXPECT_TRUE(ReadFile(dir_ / "dump.sql") == plain_);
      continue;
    }
    // The "got" part names the digest handed in, although the file itself hashes to b.SHA256.
    EXPECT_EQ(r.error().message(), "restore: invalid checksum (expected " + c.checksum + ", got " + c.source_digest +
                                       ") — file possibly corrupted or altered");
    EXPECT_EQ(identity_calls_, 0);
    EXPECT_FALSE(fs::exists(o.OutputPath));
    EXPECT_EQ(stages_, std::vector<std::string>{"20 verifying checksum"});
  }
}

// Damage in an encrypted file is reported as a decompression error too, because the payload is
// decrypted while the decompressor reads it. A key that does not fit fails earlier, with the
// decryption error.
TEST_F(RestoreRun, DamagedOrTruncatedFilesFailInDecompression) {
  for (bool encrypt : {true, false}) {
    auto b = MakeBackup("zstd", encrypt);
    std::string data = ReadFile(b.Path);
    auto o = DumpOptions(b, encrypt, "zstd");
    o.Checksum.clear();  // the check is skipped: the stream itself must notice
    std::string last = data;
    // Flips one bit, so the length stays right and just the content is wrong; the other variant
    // loses its last 100 bytes.
    last.back() ^= 1;
    std::string truncated = data.substr(0, data.size() - 100);
    for (const auto& bad : {last, truncated}) {
      WriteFile(b.Path, bad);
      auto r = Restore(o);
      ASSERT_FALSE(r) << encrypt;
      EXPECT_EQ(r.error().message().rfind("restore: decompression: ", 0), 0u) << r.error().message();
    }
  }
}

// Quitting a restore stops it at the stage it is in: nothing after that
// stage runs, and what was written so far stays in place.
TEST_F(RestoreRun, AStopEndsTheStageRunningAtItsNextRead) {
  struct Case {
    std::string compression;
    int stop_at;  // the progress percentage whose report requests the stop
    bool identity_asked;
  };
  // A stop at 20 ends the run before the key is asked for. At 40 the key has been asked for but no
  // output exists. At 70 the output has been created and is left incomplete.
  for (const auto& c : std::vector<Case>{{"zstd", 20, false}, {"zstd", 40, true}, {"zstd", 70, true},
                                         {"gzip", 70, true}}) {
    identity_calls_ = 0;
    fs::remove(dir_ / "dump.sql");
    auto b = MakeBackup(c.compression, true);
    auto o = DumpOptions(b, true, c.compression);
    std::stop_source stop;
    o.Stop = stop.get_token();
    auto r = restore::Run(
        [this]() -> ostrel::Result<age::X25519Identity> {
          ++identity_calls_;
          return key_;
        },
        [&](int p, const std::string&) {
          // Requested from inside the report, so the stop is in place before the reported stage
          // reads on, and the test depends on no timing.
          if (p == c.stop_at) stop.request_stop();
        },
        o);
    ASSERT_FALSE(r) << c.compression << " " << c.stop_at;
    EXPECT_NE(r.error().message().find("context canceled"), std::string::npos) << r.error().message();
    EXPECT_EQ(identity_calls_ > 0, c.identity_asked) << c.stop_at;
    if (c.stop_at < 70) {
      EXPECT_FALSE(fs::exists(dir_ / "dump.sql")) << c.stop_at;
    } else {
      // This file_size throws when the file is missing, so the line also proves that the partial
      // dump was kept.
      EXPECT_LT(fs::file_size(dir_ / "dump.sql"), plain_.size()) << c.compression;
    }
  }
}

TEST_F(RestoreRun, WrongCompressionKeyOrHeader) {
  auto b = MakeBackup("zstd", true);
  auto o = DumpOptions(b, true, "gzip");
  auto r = Restore(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("restore: decompression: ", 0), 0u) << r.error().message();

  o.Compression = zip::Compression::kZstd;
  key_ = *age::X25519Identity::Generate();  // not a recipient of the file
  r = Restore(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("restore: decryption: ", 0), 0u) << r.error().message();

  // The callback's own message follows the hint about init. Run accepts an empty progress
  // callback.
  auto missing = restore::Run([]() -> ostrel::Result<age::X25519Identity> { return Fail("no such file"); }, {}, o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "restore: local decryption key not found (run `ostrel-agent init` again?): no such file");

  // The source is still the encrypted file, now described as plain. The error is nevertheless
  // about the output, which shows that the output is created before decompression can fail on that
  // input.
  o.Encrypted = false;
  o.OutputPath = dir_ / "missing-dir" / "dump.sql";
  o.Checksum.clear();
  r = Restore(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("restore: could not create the output file: ", 0), 0u);
}

TEST_F(RestoreRun, FolderRoundTripIntoAFreshDirectory) {
  fs::create_directories(dir_ / "src" / "sub");
  WriteFile(dir_ / "src" / "sub" / "f.txt", plain_);
  // Linux allows such names although the byte 0xff cannot occur in UTF-8. The hyphen also ends the
  // hex escape.
  WriteFile(dir_ / "src" / "\xff-not-utf8", "raw name\n");
  fs::create_symlink("sub/f.txt", dir_ / "src" / "link");
  backup::Options bo;
  bo.OutPath = dir_ / "folder.age";
  bo.Encrypt = true;
  bo.AgeRecipient = key_.Recipient().String();
  backup::FolderOptions f;
  f.Path = dir_ / "src";
  auto b = backup::RunFolder(f, bo);
  ASSERT_TRUE(b) << b.error().message();

  // With site and site_1 taken, the first free name is site_2, which the result must report.
  fs::create_directories(dir_ / "site");
  fs::create_directories(dir_ / "site_1");
  Options o;
  o.SourcePath = b->Path;
  o.Checksum = b->SHA256;
  o.Encrypted = true;
  o.Folder = true;
  o.OutputDir = dir_ / "site";
  o.Extract = DefaultFolderExtract();
  auto r = Restore(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->OutputPath, (dir_ / "site_2").string());
  EXPECT_TRUE(ReadFile(dir_ / "site_2" / "sub" / "f.txt") == plain_);
  EXPECT_EQ(ReadFile(dir_ / "site_2" / "\xff-not-utf8"), "raw name\n");
  EXPECT_EQ(fs::read_symlink(dir_ / "site_2" / "link"), "sub/f.txt");
  EXPECT_TRUE(fs::is_empty(dir_ / "site"));

  // A damaged archive stream is an extraction error.
  std::string data = ReadFile(b->Path);
  data[data.size() / 2] ^= 1;
  WriteFile(b->Path, data);
  o.Checksum.clear();
  auto bad = Restore(o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("could not extract the folder archive: ", 0), 0u) << bad.error().message();
}

// Run refuses to extract into the agent's data, configuration or install
// directory, whatever the order asked for.
TEST_F(RestoreRun, AFolderIsNeverExtractedIntoTheAgentsOwnDirectories) {
  fs::create_directories(dir_ / "src");
  WriteFile(dir_ / "src" / "f", "x");
  backup::Options bo;
  bo.OutPath = dir_ / "folder.zst";
  backup::FolderOptions f;
  f.Path = dir_ / "src";
  auto b = backup::RunFolder(f, bo);
  ASSERT_TRUE(b) << b.error().message();

  config::AgentConfig cfg;
  cfg.IdentityDir = dir_ / "data";
  cfg.ConfigPath = (dir_ / "etc" / "agent.yml").string();
  fs::create_directories(dir_ / "data");
  fs::create_directories(dir_ / "etc");
  // On Linux this link names the running program, here the test binary, so its directory takes the
  // role of the install directory.
  const std::string exe_dir = fs::read_symlink("/proc/self/exe").parent_path().string();
  // For the configuration, the protected entry is the directory that holds the file: etc, not
  // etc/agent.yml.
  EXPECT_EQ(AgentDirectories(cfg), (std::vector<std::string>{dir_ / "data", dir_ / "etc", exe_dir}));
  Options o;
  o.SourcePath = b->Path;
  o.Folder = true;
  o.Extract = DefaultFolderExtract();
  // Overwriting keeps an existing target as it is. Without it, etc would give way to the free name
  // etc_1, which is not protected, and the refusal would go untested.
  o.Extract.Overwrite = true;
  o.Extract.ProtectedDirs = AgentDirectories(cfg);
  for (const fs::path& target : {dir_ / "data" / "restored", dir_ / "etc", fs::path(exe_dir) / "restored"}) {
    SCOPED_TRACE(target.string());
    o.OutputDir = target;
    auto r = restore::Run(AgentIdentity(cfg), nullptr, o);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("is inside the agent's own directory"), std::string::npos)
        << r.error().message();
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "data"));
  EXPECT_FALSE(fs::exists(fs::path(exe_dir) / "restored"));
  // The same options with another target succeed, so it was the target that caused the refusals.
  o.OutputDir = dir_ / "site";
  EXPECT_TRUE(restore::Run(AgentIdentity(cfg), nullptr, o));
  EXPECT_EQ(ReadFile(dir_ / "site" / "f"), "x");
}

// Suffixes are tried from 1 upwards until a name is free, and a plain file takes a name just as a
// directory does. Overwriting returns the name unchanged.
TEST(ResolveDestination, PicksTheFirstFreeSuffix) {
  TempDir dir;
  std::string site = (dir / "site").string();
  EXPECT_EQ(ResolveDestination(site, false), site);
  fs::create_directories(site);
  EXPECT_EQ(ResolveDestination(site, false), site + "_1");
  EXPECT_EQ(ResolveDestination(site, true), site);
  WriteFile(site + "_1", "");
  EXPECT_EQ(ResolveDestination(site, false), site + "_2");
}

// With no expected digest the file is not needed, so even a path that does not exist passes. With
// one, the system's error text is passed on.
TEST(VerifyChecksum, EmptySkipsAndMissingFileIsAnError) {
  EXPECT_TRUE(verifyChecksum("/nonexistent", ""));
  auto r = verifyChecksum("/nonexistent", "sha256:00");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::restore
