// The record of completed backups: its file (bounded, rewritten atomically,
// private), what a damaged or planted file reads as, and how a backup read
// from the bucket is held against it.
#include "catalog/record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/catalog.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ostrel::catalog {
namespace {

namespace fsys = std::filesystem;

// A well-formed checksum made of one repeated digit. Pass a lowercase hex digit: the damaged files
// below show that uppercase ones are refused.
std::string Sum(char c) { return "sha256:" + std::string(64, c); }

// Everything follows from the arguments, so two calls with the same ones compare equal and tests
// can rebuild what they stored. Id 481 gives 1481 bytes, and id 2 completes at 00:00:02 UTC. A
// higher id therefore means a later completion time.
RecordedBackup Backup(std::int64_t id, char sum = 'a') {
  RecordedBackup b;
  b.BackupID = id;
  b.Checksum = Sum(sum);
  b.SizeBytes = 1000 + id;
  b.Compression = "zstd";
  b.Encrypted = true;
  b.CompletedAt = std::chrono::time_point_cast<Time::duration>(std::chrono::sys_days(std::chrono::year(2026) /
                                                                                      3 / 5)) +
                  std::chrono::seconds(id);
  return b;
}

// Truncates the file in place, so its inode stays the same. The temporary stream closes at the end
// of the statement, so the text is on file before the next line runs.
void WriteText(const fsys::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

std::string ReadText(const fsys::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The logger is built from the sink, so sink must stay declared first. Tests take a fresh Logged
// wherever they count lines, so that lines from earlier calls are not included.
struct Logged {
  std::shared_ptr<testing::MemorySink> sink = std::make_shared<testing::MemorySink>();
  log::Logger logger{sink, log::Level::Info};
};

TEST(Record, KeepsTheNewestThousandOnceEach) {
  Record r;
  // 1005 backups against a limit of 1000: ids 1 to 5 fall out, the front is 6, and the order runs
  // from oldest to newest.
  for (std::int64_t id = 1; id <= 1005; ++id) r.Add(Backup(id));
  ASSERT_EQ(r.Backups().size(), kRecordLimit);
  EXPECT_EQ(r.Backups().front().BackupID, 6);
  EXPECT_EQ(r.Backups().back().BackupID, 1005);
  EXPECT_EQ(r.Find(5), nullptr);

  // Recorded again: one entry, now the newest, with the new values.
  r.Add(Backup(500, 'b'));
  // Replacing must not cost another backup its place: 999 others plus the new 500 make 1000 again.
  ASSERT_EQ(r.Backups().size(), kRecordLimit);
  EXPECT_EQ(r.Backups().back().BackupID, 500);
  ASSERT_NE(r.Find(500), nullptr);
  EXPECT_EQ(r.Find(500)->Checksum, Sum('b'));
  EXPECT_EQ(std::count_if(r.Backups().begin(), r.Backups().end(), [](const auto& b) { return b.BackupID == 500; }),
            1);

  // A file written by hand with more than the bound keeps the newest.
  std::string text = R"({"format": 1, "backups": [)";
  // All entries share one completed_at, so only their position in the file can tell which are
  // newest. Of 1002 the first two are dropped, which leaves id 3 in front. The doubled braces are
  // fmt's escapes for single ones.
  for (std::int64_t id = 1; id <= 1002; ++id) {
    text += fmt::format(R"({}{{"backup_id": {}, "checksum": "{}", "size_bytes": 1, "compression": "gzip",)"
                        R"( "encrypted": false, "completed_at": "2026-03-05T10:00:00Z"}})",
                        id == 1 ? "" : ",", id, Sum('c'));
  }
  auto decoded = Record::Decode(text + "]}");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->Backups().size(), kRecordLimit);
  EXPECT_EQ(decoded->Backups().front().BackupID, 3);
}

// `verify --latest [--source NAME]`: the newest backup, of one source when
// asked; the source survives the file, and records without one still read.
TEST(Record, TheLatestBackupOverallAndPerSource) {
  Record r;
  EXPECT_EQ(r.Latest(), nullptr);
  for (auto [id, source] : std::vector<std::pair<std::int64_t, std::string>>{
           {1, "shop"}, {2, "/srv/www"}, {3, "shop"}, {4, ""}, {5, "/srv/www"}}) {
    RecordedBackup b = Backup(id);
    b.Source = source;
    r.Add(b);
  }
  r.Add(Backup(1));  // completed again (no source kept this time): now the newest
  ASSERT_NE(r.Latest(), nullptr);
  // The order of adding decides, not CompletedAt: Backup(1) has the earliest time of all five and
  // is still the latest here.
  EXPECT_EQ(r.Latest()->BackupID, 1);
  ASSERT_NE(r.Latest("shop"), nullptr);
  EXPECT_EQ(r.Latest("shop")->BackupID, 3);
  EXPECT_EQ(r.Latest("/srv/www")->BackupID, 5);
  // Source names are compared whole; a prefix finds nothing.
  EXPECT_EQ(r.Latest("sho"), nullptr);

  auto decoded = Record::Decode(r.Encode());
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->Backups(), r.Backups());
  // An empty source is left out of the file rather than written as an empty string.
  EXPECT_EQ(r.Encode().find(R"("source":"")"), std::string::npos);
  // The source may be missing, but one of the wrong type makes the whole record unreadable.
  EXPECT_FALSE(Record::Decode(R"({"format": 1, "backups": [{"backup_id": 1, "checksum": ")" + Sum('a') +
                              R"(", "size_bytes": 1, "compression": "gzip", "encrypted": false,)"
                              R"( "completed_at": "2026-03-05T10:00:00Z", "source": 7}]})"));
}

TEST(Record, FileIsPrivateRewrittenByRenameAndKeepsWhatItDoesNotRead) {
  testing::TempDir dir;
  Logged log;
  const fsys::path file = dir / "completed_backups.json";
  EXPECT_EQ(RecordPath(dir.str()), file.string());

  ASSERT_TRUE(AddToRecord(dir.str(), Backup(1), log.logger));
  struct stat first {};
  ASSERT_EQ(::stat(file.c_str(), &first), 0);
  // The mask keeps the permission and special bits and drops the file type, so the mode must be
  // exactly 0600.
  EXPECT_EQ(first.st_mode & 07777, 0600u);

  // A later version's member of a backup survives this version's rewrite.
  std::string text = ReadText(file);
  // Replacing zero characters inserts the new member just before "backup_id", inside the backup's
  // own object and not at the top level.
  const std::string with_more = std::string(text).replace(text.find("\"backup_id\""), 0,
                                                          R"("manifest": {"rows": 3}, )");
  WriteText(file, with_more);
  ASSERT_TRUE(AddToRecord(dir.str(), Backup(2, 'b'), log.logger));

  struct stat second {};
  ASSERT_EQ(::stat(file.c_str(), &second), 0);
  // WriteText above kept the inode, so a new number can only come from AddToRecord putting another
  // file in place.
  EXPECT_NE(second.st_ino, first.st_ino) << "rewritten in place, not renamed over";
  EXPECT_EQ(second.st_mode & 07777, 0600u);
  EXPECT_FALSE(fsys::exists(dir / "completed_backups.json.tmp"));

  auto r = ReadRecord(dir.str());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Backups().size(), 2u);
  RecordedBackup kept = Backup(1);
  // Members the reader does not know are held in More, which takes part in the comparison and is
  // written back.
  kept.More = nlohmann::json::parse(R"({"manifest": {"rows": 3}})");
  EXPECT_EQ(r->Backups()[0], kept);
  EXPECT_EQ(r->Backups()[1], Backup(2, 'b'));
  EXPECT_NE(ReadText(file).find(R"("completed_at":"2026-03-05T00:00:02Z")"), std::string::npos) << ReadText(file);
  // Starting a record where no file exists is normal and logs nothing, unlike starting over from a
  // damaged one.
  EXPECT_TRUE(log.sink->Snapshot().empty());
}

TEST(Record, MissingDamagedOrPlantedFileReadsAsEmptyWithOneLine) {
  // The valid text that the damaged variants are cut or changed from. The block below decodes it
  // first, so a refusal later comes from the change and not from a mistake in this text.
  const std::string good = fmt::format(
      R"({{"format": 1, "backups": [{{"backup_id": 7, "checksum": "{}", "size_bytes": 5, "compression": "zstd",)"
      R"( "encrypted": true, "completed_at": "2026-03-05T10:00:00+01:00"}}]}})",
      Sum('a'));
  {
    auto r = Record::Decode(good);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NE(r->Find(7), nullptr);
  }
  // Changes the first match in a copy of good. The text in from has to occur there: otherwise find
  // gives npos and replace throws.
  auto spoil = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    return s.replace(s.find(from), from.size(), to);
  };
  // One bad member is enough to refuse the whole file; valid parts are not salvaged. The string
  // with the NUL byte needs its explicit length of 9, or it would end at the first character.
  const std::vector<std::string> damaged = {
      "",
      good.substr(0, good.size() / 2),  // cut short
      "[]",
      std::string("\x00\x01garbage", 9),
      spoil(R"("format": 1)", R"("format": 2)"),
      R"({"format": 1, "backups": {}})",
      R"({"format": 1, "backups": [7]})",
      spoil(R"("backup_id": 7)", R"("backup_id": -7)"),
      spoil(R"("backup_id": 7)", R"("backup_id": "7")"),
      spoil(Sum('a'), "sha256:" + std::string(64, 'A')),
      spoil(Sum('a'), "md5:abc"),
      spoil(R"("size_bytes": 5)", R"("size_bytes": -5)"),
      spoil(R"("compression": "zstd")", R"("compression": "")"),
      spoil(R"("encrypted": true)", R"("encrypted": "yes")"),
      spoil(R"("completed_at": "2026-03-05T10:00:00+01:00")", R"("completed_at": "yesterday")"),
      spoil(R"(, "encrypted": true)", ""),
  };
  for (const auto& text : damaged) {
    testing::TempDir dir;
    WriteText(dir / "completed_backups.json", text);
    Logged log;
    // LoadRecord has no error to return: the caller gets an empty record, and the log line is the
    // only sign that something was wrong.
    EXPECT_TRUE(LoadRecord(dir.str(), log.logger).Backups().empty()) << text;
    auto lines = log.sink->Snapshot();
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_EQ(lines[0]["level"], "WARN");
    EXPECT_EQ(lines[0]["msg"], "record of completed backups unreadable, treated as empty: backups restored from the "
                               "bucket cannot be checked");

    // The next completed backup starts a new record (and says so once).
    Logged writer;
    ASSERT_TRUE(AddToRecord(dir.str(), Backup(9), writer.logger)) << text;
    EXPECT_EQ(writer.sink->Snapshot().size(), 1u);
    auto r = ReadRecord(dir.str());
    ASSERT_TRUE(r) << text;
    ASSERT_EQ(r->Backups().size(), 1u);
    // Just the new backup is there: id 7 is not carried over, even from files where its text was
    // still mostly intact.
    EXPECT_EQ(r->Backups()[0].BackupID, 9);
  }

  // None at all: empty, one informational line; the first backup starts it quietly.
  testing::TempDir dir;
  Logged log;
  EXPECT_TRUE(LoadRecord(dir.str(), log.logger).Backups().empty());
  ASSERT_EQ(log.sink->Snapshot().size(), 1u);
  // A missing file is what a new agent has, hence INFO here and WARN for a damaged one.
  EXPECT_EQ(log.sink->Snapshot()[0]["level"], "INFO");
  EXPECT_EQ(log.sink->Snapshot()[0]["path"], (dir / "completed_backups.json").string());

  // A link or a pipe where the record should be is not read through, in a
  // directory another user can change (as the service user's is to root).
  ASSERT_EQ(::chmod(dir.str().c_str(), 0777), 0);
  // The target holds a valid record with id 7, so an empty result proves that the link was not
  // followed, not that its target was bad.
  WriteText(dir / "elsewhere.json", good);
  fsys::create_symlink(dir / "elsewhere.json", dir / "completed_backups.json");
  Logged linked;
  EXPECT_TRUE(LoadRecord(dir.str(), linked.logger).Backups().empty());
  EXPECT_EQ(linked.sink->Snapshot().size(), 1u);
  // Removes the link itself, not its target; mkfifo fails if the name is still taken.
  fsys::remove(dir / "completed_backups.json");
  // Opening a pipe for reading normally waits for a writer, and there is none here. The test
  // ending at all shows that the load does not block on it.
  ASSERT_EQ(::mkfifo((dir / "completed_backups.json").c_str(), 0600), 0);
  Logged piped;
  EXPECT_TRUE(LoadRecord(dir.str(), piped.logger).Backups().empty());
  EXPECT_EQ(piped.sink->Snapshot().size(), 1u);
}

TEST(Record, ConcurrentCompletionsAreAllKept) {
  testing::TempDir dir;
  Logged log;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. The ids are 1 to 25, 101 to
    // 125, 201 to 225 and 301 to 325, so no two threads replace each other's entries.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(AddToRecord(dir.str(), Backup(t * 100 + i + 1), log.logger));
    });
  }
  // Destroying a jthread joins it, so all writers have finished before the record is read.
  threads.clear();
  auto r = ReadRecord(dir.str());
  ASSERT_TRUE(r) << r.error().message();
  // 4 * 25 = 100, far below the limit, so nothing is dropped for age. A smaller number means that
  // two writers read the same old record and one overwrote the other's addition.
  EXPECT_EQ(r->Backups().size(), 100u);
}

TEST(Record, ABucketEntryMustAgreeWithItsRecordedBackup) {
  Record record;
  record.Add(Backup(481));  // zstd, encrypted, 1481 bytes, checksum a…

  Entry seen;
  seen.BackupID = 481;
  seen.Compression = "zstd";
  seen.Encrypted = true;
  seen.SizeBytes = 1481;

  // Agreeing: takes the recorded checksum, so the restore checks the file.
  Entry ok = seen;
  // On agreement the entry is changed: it receives the recorded checksum. The result is true only
  // when a recorded backup was found and matched.
  auto held = CheckAgainstRecord(record, ok);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(*held);
  EXPECT_EQ(ok.Checksum, Sum('a'));
  // Passes because ok received its checksum in the first call; the same entry without one is
  // refused under this rule further down.
  EXPECT_TRUE(*CheckAgainstRecord(record, ok, ChecksumRule::kRequired));
  Entry unsized = seen;
  // A size of 0 counts as unknown and is not compared, as with an entry read from an object key
  // alone.
  unsized.SizeBytes = 0;
  EXPECT_TRUE(*CheckAgainstRecord(record, unsized));

  struct Case {
    const char* what;
    void (*change)(Entry&);
    // How the message describes the entry. A checksum is named here only if the entry has one,
    // while the expected side always names the recorded one.
    const char* got;
  };
  const Case cases[] = {
      {"plain key", [](Entry& e) { e.Encrypted = false; }, "1481 bytes, zstd, plain"},
      {"other compression", [](Entry& e) { e.Compression = "gzip"; }, "1481 bytes, gzip, encrypted"},
      {"other size", [](Entry& e) { e.SizeBytes = 1482; }, "1482 bytes, zstd, encrypted"},
      {"other checksum", [](Entry& e) { e.Checksum = "sha256:" + std::string(64, 'b'); },
       "sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb, 1481 bytes, zstd, encrypted"},
  };
  for (const auto& c : cases) {
    Entry e = seen;
    c.change(e);
    // Copied after the change, so the comparison at the end shows that a refusal leaves the entry
    // as it was, without the recorded checksum.
    const Entry before = e;
    auto r = CheckAgainstRecord(record, e);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is(kNotAsRecorded)) << c.what;
    EXPECT_EQ(r.error().message(),
              fmt::format("restore: invalid checksum (expected {}, 1481 bytes, zstd, encrypted, got {}) — file possibly "
                          "corrupted or altered",
                          Sum('a'), c.got))
        << c.what;
    EXPECT_EQ(e, before) << c.what;
  }

  // Without the checksum where one is required: refused.
  Entry bare = seen;
  // bare agrees with the record in everything it states and would pass under the default rule; the
  // missing checksum alone gets it refused.
  EXPECT_FALSE(CheckAgainstRecord(record, bare, ChecksumRule::kRequired));

  // Not recorded: left as the bucket says, whatever it says.
  Entry other = seen;
  other.BackupID = 482;
  other.Encrypted = false;
  const Entry before = other;
  auto r = CheckAgainstRecord(record, other, ChecksumRule::kRequired);
  ASSERT_TRUE(r);
  // Success holding false means "not recorded", which differs from both a match and a refusal.
  // Even kRequired does not turn it into an error, so a caller must look at the value and not just
  // at whether the call succeeded.
  EXPECT_FALSE(*r);
  EXPECT_EQ(other, before);
}

}  // namespace
}  // namespace ostrel::catalog
