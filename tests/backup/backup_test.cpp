/*
 * Checks the stage that compresses, encrypts and hashes a backup stream, and the database backups
 * that feed it. The stream tests push a reader through internal::runStream() and undo the result
 * with age, gzip and zstd, so the format is judged by outside tools. The FakeDump tests put shell
 * scripts in the place of the database clients, which runs real child processes without a server.
 * Failures are compared by message, because the prefix tells which stage gave up.
 */
#include "backup/backup.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/age/age.h"
#include "support/bytes.h"
#include "support/catalog.h"
#include "support/run.h"

namespace ostrel::backup {
namespace {

using ostrel::testing::Q;
using ostrel::testing::ReadFile;
using ostrel::testing::Shell;
using ostrel::testing::SqlLikeText;
using ostrel::testing::StringReader;
using ostrel::testing::TempDir;
using ostrel::testing::WriteFile;

// Both halves as text: the identity goes into a key file for age -i, the recipient into Options.
struct Key {
  std::string identity;
  std::string recipient;
};

Key NewKey() {
  auto id = age::X25519Identity::Generate();
  EXPECT_TRUE(id);
  return {id->String(), id->Recipient().String()};
}

// Computes the digest outside the code under test. The cut at 64 hex digits drops the newline, and
// the prefix matches the form of Result::SHA256.
std::string Sha256Of(const std::filesystem::path& p) {
  auto out = Shell("sha256sum " + Q(p) + " | cut -d' ' -f1");
  return "sha256:" + out.output.substr(0, 64);
}

TEST(BackupOptions, RecipientsAreDeduplicatedInOrder) {
  Options o;
  o.AgeRecipient = "age1primary";
  // The empty entry is dropped, and so are the repeat of the primary key and the second age1extra.
  // The primary key stays first.
  o.ExtraRecipients = {"", "age1primary", "age1extra", "age1extra"};
  EXPECT_EQ(o.recipients(), (std::vector<std::string>{"age1primary", "age1extra"}));
}

TEST(BackupOptions, EncryptionWithoutAKeyFailsBeforeAnythingIsCreated) {
  TempDir dir;
  Options o;
  o.OutPath = dir / "out.age";
  o.Encrypt = true;
  FolderOptions f;
  f.Path = dir.path();
  auto r = RunFolder(f, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "backup: encryption requested but no age key configured (age_recipient)");
  EXPECT_FALSE(std::filesystem::exists(o.OutPath));
  db::Config conf;
  conf.Path = "/nonexistent/";  // no process may start either
  // The same message as for a folder shows that the key check comes before the client program is
  // looked for; otherwise the bad path would surface here.
  EXPECT_EQ(RunPostgres({}, conf, o).error().message(), r.error().message());
  EXPECT_EQ(RunMySQL({}, conf, o).error().message(), r.error().message());
}

// The stream stage, read back by the real tools: age -d, then zstd or gunzip.
TEST(BackupStream, OutputIsReadableByAgeAndTheCompressionTools) {
  TempDir dir;
  Key key = NewKey(), extra = NewKey();
  WriteFile(dir / "key", key.identity + "\n");
  WriteFile(dir / "extra", extra.identity + "\n");
  // 2097155 bytes, so the input does not end on a round buffer boundary.
  const std::string plain = SqlLikeText(2 * 1024 * 1024 + 3);
  // Only the exact name gzip selects gzip. An empty, upper-case or unknown name falls back to
  // zstd, so none still compresses.
  const std::pair<const char*, const char*> cases[] = {
      {"gzip", "gzip -dc"}, {"zstd", "zstd -dc"}, {"", "zstd -dc"}, {"GZIP", "zstd -dc"}, {"none", "zstd -dc"}};
  for (auto [compression, tool] : cases) {
    Options o;
    o.OutPath = dir / "out.age";
    o.Compression = zip::ParseCompression(compression);
    o.Encrypt = true;
    o.AgeRecipient = key.recipient;
    o.ExtraRecipients = {extra.recipient};
    // A new reader for each case, as the previous one has been read to its end.
    StringReader src(plain);
    auto r = internal::runStream(src, o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Path, o.OutPath);
    EXPECT_EQ(r->SizeBytes, static_cast<std::int64_t>(std::filesystem::file_size(o.OutPath)));
    EXPECT_EQ(r->SHA256, Sha256Of(o.OutPath));
    EXPECT_EQ(r->FilesCount, 0);
    // Either key alone must open the file, since the stream is encrypted to both recipients.
    for (const char* k : {"key", "extra"}) {
      auto dec = Shell("age -d -i " + Q(dir / k) + " " + Q(o.OutPath) + " | " + tool + " > " + Q(dir / "plain"));
      ASSERT_TRUE(dec.ok) << compression << ": " << dec.output;
      // A plain comparison keeps a failure from printing both 2 MiB texts.
      EXPECT_TRUE(ReadFile(dir / "plain") == plain) << compression << " with " << k;
    }
  }
}

TEST(BackupStream, WithoutEncryptionTheFileIsTheBareCompressedStream) {
  TempDir dir;
  Options o;
  // The suffix has no say in the format; Encrypt is off, so the file holds bare zstd data.
  o.OutPath = dir / "out.age";
  StringReader src("SELECT 1;\n");
  auto r = internal::runStream(src, o);
  ASSERT_TRUE(r) << r.error().message();
  auto dec = Shell("zstd -dc < " + Q(o.OutPath));
  ASSERT_TRUE(dec.ok);
  EXPECT_EQ(dec.output, "SELECT 1;\n");
  EXPECT_EQ(r->SHA256, Sha256Of(o.OutPath));
}

TEST(BackupStream, AnUnparsableRecipientFailsAsAnEncryptionError) {
  TempDir dir;
  Options o;
  o.OutPath = dir / "out.age";
  o.Encrypt = true;
  o.AgeRecipient = NewKey().recipient;
  // One bad recipient is enough to fail the stage, even though the primary one is valid.
  o.ExtraRecipients = {"age1notarecipient"};
  StringReader src(SqlLikeText(10 << 20));
  bool aborted = false;
  // The callback runs when the stage fails, which gives the caller a chance to stop whatever feeds
  // the stream.
  auto r = internal::runStream(src, o, [&] { aborted = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("backup: encryption: ", 0), 0u) << r.error().message();
  EXPECT_GT(r.error().message().size(), std::string("backup: encryption: ").size());
  EXPECT_TRUE(aborted);
}

TEST(BackupStream, ASourceFailureFailsTheStage) {
  class Broken final : public Reader {
   public:
    ostrel::Result<std::size_t> Read(MutableBytes buf) override {
      // The counter passes 0, 1 and 2, so three full buffers go through and the fourth read fails
      // with output already under way.
      if (n_++ < 3) {
        std::fill(buf.begin(), buf.end(), 'x');
        return buf.size();
      }
      return Fail("disk on fire");
    }

   private:
    int n_ = 0;
  };
  TempDir dir;
  Options o;
  o.OutPath = dir / "out";
  Broken src;
  auto r = internal::runStream(src, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "backup: writing: disk on fire");
  o.Encrypt = true;
  o.AgeRecipient = NewKey().recipient;
  // A fresh source, because the counter of the first is used up and it would fail on its first
  // read.
  Broken again;
  EXPECT_EQ(internal::runStream(again, o).error().message(), "backup: encryption: disk on fire");
}

TEST(BackupStream, AnOutputThatCannotBeCreatedIsReportedAsIs) {
  Options o;
  o.OutPath = "/nonexistent/dir/out";
  StringReader src("x");
  auto r = internal::runStream(src, o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("No such file or directory"), std::string::npos);
}

// Database backups with stand-in client programs: the real process plumbing,
// without a server (the integration tests use real ones).
class FakeDump : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_.Host = "127.0.0.1";
    conf_.User = "u";
    conf_.DB = "shop";
    // The path is put directly in front of the program names, hence the closing slash. It makes
    // the backup start the scripts written by Tool().
    conf_.Path = dir_.path().string() + "/";
    // Reports a ready server, so that a Postgres run can get as far as pg_dump.
    Tool("pg_isready", "exit 0");
    opts_.OutPath = dir_ / "out";
  }
  void Tool(const std::string& name, const std::string& body) {
    WriteFile(dir_ / name, "#!/bin/sh\n" + body + "\n");
    ::chmod((dir_ / name).c_str(), 0755);
  }
  TempDir dir_;
  db::Config conf_;
  Options opts_;
};

TEST_F(FakeDump, ADumpThatFailsAfterWritingFailsTheBackup) {
  // Sends 3000000 bytes before it fails: output that arrived in full must not hide the exit
  // status. The text on stderr is not part of the returned message.
  Tool("pg_dump", "head -c 3000000 /dev/urandom; echo 'pg_dump: error: connection lost' >&2; exit 1");
  auto r = RunPostgres({}, conf_, opts_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "backup: dump: exit status 1");
}

TEST_F(FakeDump, ASuccessfulDumpIsCompressedWhole) {
  // The script prints its own arguments, so the backup's content records how it was called.
  Tool("mysqldump", "echo \"-- dump of $*\"");
  auto r = RunMySQL({"audit_log"}, conf_, opts_);
  ASSERT_TRUE(r) << r.error().message();
  auto dec = Shell("zstd -dc < " + Q(opts_.OutPath));
  // Two calls end up in one stream: first the structure of audit_log without its rows, then the
  // rest of the database without that table. The port is not set in conf_, so 3306 is the default.
  EXPECT_EQ(dec.output,
            "-- dump of -h127.0.0.1 -uu -P3306 --no-data -- shop audit_log\n"
            "-- dump of -h127.0.0.1 -uu -P3306 --routines --events --ignore-table=shop.audit_log -- shop\n");
}

TEST_F(FakeDump, AFailingStageKillsTheDump) {
  // A dump that never ends; the output file cannot take it.
  Tool("pg_dump", "echo $$ > " + dir_.path().string() + "/pid; exec cat /dev/zero");
  opts_.OutPath = "/dev/full";
  auto r = RunPostgres({}, conf_, opts_);
  ASSERT_FALSE(r);
  // /dev/full answers every write as a full disk does; not being a regular
  // file, it is not removed.
  EXPECT_EQ(r.error().message().rfind("backup: the disk holding /dev ran out of space after 0B of backup were written (", 0), 0u)
      << r.error().message();
  EXPECT_TRUE(std::filesystem::exists("/dev/full"));
  // exec keeps the shell's process id, so the file names the endless cat itself.
  pid_t pid = std::stoi(ReadFile(dir_ / "pid"));
  // Signal 0 only asks whether the process exists. A killed child that nobody waited for would
  // still answer, so -1 shows that it was also reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
}

}  // namespace
}  // namespace ostrel::backup
