/*
 * Checks the marker files that record a running operation, from their names and encoding to
 * writing, listing and removal, and the two sweeps that clear temporary files left by a killed
 * run. The fixture gives each test a fresh temporary directory, where the test plants files or
 * lets a Tracker write them. Results are checked from two sides: what Pending() or the log
 * reports, and what a plain read or listing of the directory finds.
 */
#include "resilience/resilience.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace ostrel::resilience {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// The test keeps its own shared_ptr to the sink, so the lines outlive the temporary Logger. Tests
// read lines without taking mu, and so only after the sweep has returned.
class MemorySink : public log::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.push_back(nlohmann::json::parse(line));
  }
  std::mutex mu;
  std::vector<nlohmann::json> lines;
};

// Reads in binary so the bytes come back unchanged. The open is not checked: a missing file reads
// as an empty string, which the callers' starts_with checks then reject.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ResilienceTest : public ::testing::Test {
 protected:
  // tmp_ must stay above root_: members are initialised in declaration order and root_ is taken
  // from tmp_.
  ostrel::testing::TempDir tmp_{"ostrel-resilience-test"};
  fs::path root_ = tmp_.path();
};

TEST_F(ResilienceTest, MarkerFileLayout) {
  Tracker tracker((root_ / "data/inflight").string());
  // The two clock readings bracket the stored time. This needs the marker to keep the clock's full
  // resolution: a time rounded down to the second would usually fall before the first reading.
  auto before = Clock::now();
  ASSERT_TRUE(tracker.Start("backup", 12).has_value());
  auto after = Clock::now();
  fs::path file = root_ / "data/inflight/backup_12.json";
  std::string text = ReadAll(file);

  const std::string head = R"({"kind":"backup","id":12,"started_at":")";
  ASSERT_TRUE(text.starts_with(head)) << text;
  ASSERT_TRUE(text.ends_with("\"}")) << text;
  // The time is what lies between head and the closing quote and brace, hence the 2 taken off the
  // length.
  auto started = log::ParseTime(text.substr(head.size(), text.size() - head.size() - 2));
  ASSERT_TRUE(started.has_value()) << text;
  EXPECT_GE(*started, before);
  EXPECT_LE(*started, after);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ / "data/inflight").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ResilienceTest, StartTwiceKeepsOneMarkerWithTheLaterTime) {
  Tracker tracker((root_ / "inflight").string());
  ASSERT_TRUE(tracker.Start("backup", 12).has_value());
  auto first = tracker.Pending();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  ASSERT_TRUE(tracker.Start("backup", 12).has_value());
  auto second = tracker.Pending();
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_GE((*second)[0].StartedAt, (*first)[0].StartedAt);
  // Counts directory entries directly, because Pending() would not show a leftover temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "inflight"), fs::directory_iterator()),
            1);
}

// Both markers carry id 5, so removing the restore one shows that Done matches the kind as well as
// the id. A second Done, or one for an id never started, still succeeds, so callers may repeat it.
TEST_F(ResilienceTest, DoneRemovesAndToleratesMissing) {
  Tracker tracker((root_ / "inflight").string());
  ASSERT_TRUE(tracker.Start("restore", 5).has_value());
  ASSERT_TRUE(tracker.Start("backup", 5).has_value());
  EXPECT_TRUE(tracker.Done("restore", 5).has_value());
  EXPECT_TRUE(tracker.Done("restore", 5).has_value());
  EXPECT_TRUE(tracker.Done("backup", 999).has_value());
  auto pending = tracker.Pending();
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].Kind, "backup");
  EXPECT_EQ((*pending)[0].ID, 5);
}

TEST_F(ResilienceTest, PendingReportsDamagedMarkersByNameAndLeavesThem) {
  fs::path dir = root_ / "inflight";
  Tracker tracker(dir.string());
  EXPECT_TRUE(tracker.Pending().has_value());  // no directory yet
  EXPECT_TRUE(tracker.Pending()->empty());

  fs::create_directories(dir / "a_directory.json");
  std::ofstream(dir / "backup_1.json") << "{not json";
  // Valid JSON is not enough: the id is a string here and started_at is absent, so the marker
  // counts as damaged. Kind and id are still reported, because they can be taken from the file
  // name.
  std::ofstream(dir / "backup_2.json") << R"({"kind":"backup","id":"2"})";
  std::ofstream(dir / "backup_3.json") << R"({"kind":"backup","id":3,"started_at":"yesterday"})";
  // With no content at all, restore and 4 can only come from the name; the -2 is a suffix and not
  // part of the id.
  std::ofstream(dir / "restore_4-2.json") << "";  // cut by a power failure
  // No kind and id can be read from this name, so the file is left out of the list altogether,
  // unlike a damaged marker.
  std::ofstream(dir / "empty.json") << "";
  std::ofstream(dir / "backup_5.json.tmp") << "";  // a write in progress
  std::ofstream(dir / "restore_9.json")
      << R"({"kind":"restore","id":9,"started_at":"2026-12-15T11:02:03.5+01:00"})";
  std::ofstream(dir / "backup_7.json")
      << R"({"kind":"backup","id":7,"started_at":"2026-12-15T10:00:00Z","extra":true})";

  auto pending = tracker.Pending();
  ASSERT_TRUE(pending.has_value());
  struct Want {
    const char* file;
    const char* kind;
    std::int64_t id;
    bool damaged;
  };
  // Listed by file name, not in order of creation: restore_9.json was written before backup_7.json
  // yet comes after it. Directory iteration has no fixed order, so Pending() has to sort.
  const std::vector<Want> want = {
      {"backup_1.json", "backup", 1, true},    {"backup_2.json", "backup", 2, true},
      {"backup_3.json", "backup", 3, true},    {"backup_7.json", "backup", 7, false},
      {"restore_4-2.json", "restore", 4, true}, {"restore_9.json", "restore", 9, false},
  };
  ASSERT_EQ(pending->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*pending)[i].File, want[i].file);
    EXPECT_EQ((*pending)[i].Kind, want[i].kind) << want[i].file;
    EXPECT_EQ((*pending)[i].ID, want[i].id) << want[i].file;
    EXPECT_EQ((*pending)[i].Damaged, want[i].damaged) << want[i].file;
  }
  // Entry 5 is restore_9.json: 11:02:03.5 at +01:00 is 10:02:03.5 in UTC, so the offset has to be
  // applied on reading.
  EXPECT_EQ(log::FormatTime((*pending)[5].StartedAt), log::FormatTime(*log::ParseTime(
                                                          "2026-12-15T10:02:03.5Z")));
  for (const char* kept : {"a_directory.json", "backup_1.json", "backup_2.json", "backup_3.json",
                           "empty.json", "restore_4-2.json"}) {
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  }

  // A marker directory that is a file is a listing error.
  std::ofstream(root_ / "notadir") << "x";
  EXPECT_FALSE(Tracker((root_ / "notadir").string()).Pending().has_value());
}

TEST_F(ResilienceTest, MarkerNamesRoundTrip) {
  struct Case {
    std::string name;
    bool ok;
    const char* kind;
    std::int64_t id;
  };
  // A minus sign right after the underscore belongs to the id, as in -4, while one after the
  // digits starts a suffix that needs digits of its own. The twenty nines exceed the int64 limit
  // of about 9.2e18 and are refused rather than cut down to fit.
  const std::vector<Case> cases = {
      {MarkerName("backup", 12), true, "backup", 12},
      {MarkerName("restore", 7, 3), true, "restore", 7},
      {MarkerName("backup", -4), true, "backup", -4},
      {"backup_12.json", true, "backup", 12},
      {"backup_12-2.json", true, "backup", 12},
      {"backup_.json", false, "", 0},
      {"backup_x.json", false, "", 0},
      {"backup_12-.json", false, "", 0},
      {"backup_12-a.json", false, "", 0},
      {"_12.json", false, "", 0},
      {"Backup_12.json", false, "", 0},
      {"backup_12.json.tmp", false, "", 0},
      {"backup_99999999999999999999.json", false, "", 0},
  };
  for (const auto& c : cases) {
    auto parts = ParseMarkerName(c.name);
    ASSERT_EQ(parts.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(parts->Kind, c.kind) << c.name;
    EXPECT_EQ(parts->ID, c.id) << c.name;
  }
  // Number 1 adds no suffix, so the first marker keeps the plain name and numbering shows from 2
  // on.
  EXPECT_EQ(MarkerName("backup", 12, 1), "backup_12.json");
  EXPECT_EQ(MarkerName("backup", 12, 2), "backup_12-2.json");
}

TEST_F(ResilienceTest, FinalEventIsStoredAfterTheKnownKeys) {
  Tracker tracker((root_ / "inflight").string());
  Marker m{"backup", 12, Clock::now(), {}, {}, {}, false};
  // Write stores the marker under File as given; a name rebuilt from kind and id alone would lose
  // the -2.
  m.File = MarkerName("backup", 12, 2);
  m.FinalEvent = "backup_completed";
  m.FinalPayload = R"({"backup_id":12,"checksum":"sha256:ab","size_bytes":5})";
  ASSERT_TRUE(tracker.Write(m));
  const std::string text = ReadAll(root_ / "inflight/backup_12-2.json");
  EXPECT_TRUE(text.starts_with(R"({"kind":"backup","id":12,"started_at":")")) << text;
  // Nothing but the file itself is left behind by the write.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "inflight"), fs::directory_iterator()), 1);

  auto pending = tracker.Pending();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].FinalEvent, "backup_completed");
  EXPECT_EQ(nlohmann::json::parse((*pending)[0].FinalPayload), nlohmann::json::parse(m.FinalPayload));
  EXPECT_FALSE((*pending)[0].Damaged);

  // A stored payload that is not an object is not kept: the marker then
  // reads as an operation cut short.
  auto odd = DecodeMarker(R"({"kind":"backup","id":1,"final_event":"backup_failed","final_payload":[1]})");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->FinalEvent.empty());

  ASSERT_TRUE(tracker.Remove(m.File));
  EXPECT_TRUE(tracker.Pending()->empty());
}

TEST_F(ResilienceTest, StartFailsWhenTheDirectoryCannotBeMade) {
  std::ofstream(root_ / "plainfile") << "x";
  // The parent is a regular file, so creating the directory fails even for root, which a
  // permission bit would not ensure.
  Tracker tracker((root_ / "plainfile/inflight").string());
  EXPECT_FALSE(tracker.Start("backup", 1).has_value());
}

TEST_F(ResilienceTest, MarkerRoundTrip) {
  Marker m{"restore", -4, Clock::now(), {}, {}, {}, false};
  auto back = DecodeMarker(EncodeMarker(m));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Kind, m.Kind);
  EXPECT_EQ(back->ID, m.ID);
  // Exact equality needs the text form to keep the clock's full resolution.
  EXPECT_EQ(back->StartedAt, m.StartedAt);
}

TEST_F(ResilienceTest, CleanOrphanTempFiles) {
  fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp);
  // A .age name goes when it starts with ostrel-backup- or ostrel-restore-, and the middle need
  // not be numeric, as ostrel-restore-dir-1.age below shows. A .age.part name must be
  // ostrel-restore-, an id, a dash and a number: ostrel-restore--2-5 qualifies with id -2, while
  // ostrel-restore-7 lacks the number and ostrel-restore-7-1-2 has one too many.
  for (const char* name : {"ostrel-backup-42-1765000000000000000.age", "ostrel-restore-3-1.age",
                           "ostrel-backup-1-2.age", "keep.age", "ostrel-backup-1.txt",
                           "other-ostrel-backup-1.age",
                           // Partial bucket downloads: only the exact form goes.
                           "ostrel-restore-7-1765000000000000000.age.part", "ostrel-restore--2-5.age.part",
                           "ostrel-restore-7.age.part", "ostrel-restore-x-1.age.part",
                           "ostrel-restore-7-1.age.part.keep", "ostrel-restore-7-1-2.age.part",
                           "ostrel-backup-7-1.age.part", "ostrel-restore-7-1.agepart"}) {
    std::ofstream(tmp / name) << "x";
  }
  fs::create_directories(tmp / "ostrel-restore-dir-1.age" / "inside");  // cannot be removed

  auto sink = std::make_shared<MemorySink>();
  CleanOrphanTempFiles(tmp.string(), log::Logger(sink, log::Level::Info));

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"keep.age", "ostrel-backup-1.txt", "ostrel-backup-7-1.age.part",
                                            "ostrel-restore-7-1-2.age.part", "ostrel-restore-7-1.age.part.keep",
                                            "ostrel-restore-7-1.agepart", "ostrel-restore-7.age.part",
                                            "ostrel-restore-dir-1.age", "ostrel-restore-x-1.age.part",
                                            "other-ostrel-backup-1.age"}));

  std::vector<std::string> lines;
  for (const auto& j : sink->lines) {
    lines.push_back(j["level"].get<std::string>() + " " + j["msg"].get<std::string>() + " " +
                    fs::path(j["path"].get<std::string>()).filename().string());
  }
  const std::string removed = "INFO removed an orphaned temporary file left by a previous run ";
  // The test does not sort these lines, so the sweep's order counts: the .age names first, then
  // the .age.part names, each group sorted. In one plain sort, ostrel-restore--2-5.age.part would
  // come before ostrel-restore-3-1.age.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       removed + "ostrel-backup-1-2.age",
                       removed + "ostrel-backup-42-1765000000000000000.age",
                       removed + "ostrel-restore-3-1.age",
                       "WARN could not remove an orphaned temporary file ostrel-restore-dir-1.age",
                       removed + "ostrel-restore--2-5.age.part",
                       removed + "ostrel-restore-7-1765000000000000000.age.part",
                   }));
  EXPECT_TRUE(sink->lines[3].contains("error"));

  // A missing directory is not a failure and logs nothing.
  auto quiet = std::make_shared<MemorySink>();
  CleanOrphanTempFiles((root_ / "absent").string(), log::Logger(quiet, log::Level::Info));
  EXPECT_TRUE(quiet->lines.empty());
}


// A kill between a marker's temporary write and its rename leaves
// "<marker>.tmp" beside the marker; the next run removes it and nothing else.
TEST_F(ResilienceTest, CleanInterruptedMarkerWrites) {
  Tracker tracker(Tracker::DirOf(root_.string()));
  ASSERT_TRUE(tracker.Start("restore", 1028));
  fs::path dir = tracker.dir();
  for (const char* name : {"restore_1028.json.tmp", "backup_7-2.json.tmp", "notes.tmp", "backup_x.json.tmp"}) {
    std::ofstream(dir / name) << "{\"kind\":";
  }
  // This directory is empty, so a plain remove would delete it: the sweep has to look at the file
  // type and not just the name.
  fs::create_directories(dir / "backup_9.json.tmp");

  auto sink = std::make_shared<MemorySink>();
  CleanInterruptedMarkerWrites(tracker, log::Logger(sink, log::Level::Info));

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"backup_9.json.tmp", "backup_x.json.tmp", "notes.tmp",
                                            "restore_1028.json"}));
  // One line for each of the two removals; the directory is passed over silently, unlike the
  // warning CleanOrphanTempFiles gives.
  EXPECT_EQ(sink->lines.size(), 2u);
  auto pending = tracker.Pending();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].ID, 1028);

  auto quiet = std::make_shared<MemorySink>();
  CleanInterruptedMarkerWrites(Tracker((root_ / "absent").string()), log::Logger(quiet, log::Level::Info));
  EXPECT_TRUE(quiet->lines.empty());
}

}  // namespace
}  // namespace ostrel::resilience
