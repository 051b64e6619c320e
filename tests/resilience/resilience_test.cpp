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

namespace ostrel::resilience {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

class MemorySink : public log::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.push_back(nlohmann::json::parse(line));
  }
  std::mutex mu;
  std::vector<nlohmann::json> lines;
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ResilienceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-resilience-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(ResilienceTest, MarkerFileLayout) {
  Tracker tracker((root_ / "data/inflight").string());
  auto before = Clock::now();
  ASSERT_TRUE(tracker.Start("backup", 12).has_value());
  auto after = Clock::now();
  fs::path file = root_ / "data/inflight/backup_12.json";
  std::string text = ReadAll(file);

  const std::string head = R"({"kind":"backup","id":12,"started_at":")";
  ASSERT_TRUE(text.starts_with(head)) << text;
  ASSERT_TRUE(text.ends_with("\"}")) << text;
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
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "inflight"), fs::directory_iterator()),
            1);
}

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

TEST_F(ResilienceTest, PendingSkipsWhatItCannotReadAndLeavesIt) {
  fs::path dir = root_ / "inflight";
  Tracker tracker(dir.string());
  EXPECT_TRUE(tracker.Pending().has_value());  // no directory yet
  EXPECT_TRUE(tracker.Pending()->empty());

  fs::create_directories(dir / "a_directory.json");
  std::ofstream(dir / "backup_1.json") << "{not json";
  std::ofstream(dir / "backup_2.json") << R"({"kind":"backup","id":"2"})";
  std::ofstream(dir / "backup_3.json") << R"({"kind":"backup","id":3,"started_at":"yesterday"})";
  std::ofstream(dir / "empty.json") << "";
  std::ofstream(dir / "restore_9.json")
      << R"({"kind":"restore","id":9,"started_at":"2026-12-15T11:02:03.5+01:00"})";
  std::ofstream(dir / "backup_7.json")
      << R"({"kind":"backup","id":7,"started_at":"2026-12-15T10:00:00Z","extra":true})";

  auto pending = tracker.Pending();
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].Kind, "backup");  // file-name order
  EXPECT_EQ((*pending)[0].ID, 7);
  EXPECT_EQ((*pending)[1].Kind, "restore");
  EXPECT_EQ((*pending)[1].ID, 9);
  EXPECT_EQ(log::FormatTime((*pending)[1].StartedAt), log::FormatTime(*log::ParseTime(
                                                          "2026-12-15T10:02:03.5Z")));
  for (const char* kept : {"a_directory.json", "backup_1.json", "backup_2.json", "backup_3.json",
                           "empty.json"}) {
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  }

  // A marker directory that is a file is a listing error.
  std::ofstream(root_ / "notadir") << "x";
  EXPECT_FALSE(Tracker((root_ / "notadir").string()).Pending().has_value());
}

TEST_F(ResilienceTest, StartFailsWhenTheDirectoryCannotBeMade) {
  std::ofstream(root_ / "plainfile") << "x";
  Tracker tracker((root_ / "plainfile/inflight").string());
  EXPECT_FALSE(tracker.Start("backup", 1).has_value());
}

TEST_F(ResilienceTest, MarkerRoundTrip) {
  Marker m{"restore", -4, Clock::now()};
  auto back = DecodeMarker(EncodeMarker(m));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Kind, m.Kind);
  EXPECT_EQ(back->ID, m.ID);
  EXPECT_EQ(back->StartedAt, m.StartedAt);
}

TEST_F(ResilienceTest, CleanOrphanTempFiles) {
  fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp);
  for (const char* name : {"ostrel-backup-42-1765000000000000000.age", "ostrel-restore-3-1.age",
                           "ostrel-backup-1-2.age", "keep.age", "ostrel-backup-1.txt",
                           "other-ostrel-backup-1.age"}) {
    std::ofstream(tmp / name) << "x";
  }
  fs::create_directories(tmp / "ostrel-restore-dir-1.age" / "inside");  // cannot be removed

  auto sink = std::make_shared<MemorySink>();
  CleanOrphanTempFiles(tmp.string(), log::Logger(sink, log::Level::Info));

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"keep.age", "ostrel-backup-1.txt",
                                            "ostrel-restore-dir-1.age",
                                            "other-ostrel-backup-1.age"}));

  std::vector<std::string> lines;
  for (const auto& j : sink->lines) {
    lines.push_back(j["level"].get<std::string>() + " " + j["msg"].get<std::string>() + " " +
                    fs::path(j["path"].get<std::string>()).filename().string());
  }
  const std::string removed = "INFO removed an orphaned temporary file left by a previous run ";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       removed + "ostrel-backup-1-2.age",
                       removed + "ostrel-backup-42-1765000000000000000.age",
                       removed + "ostrel-restore-3-1.age",
                       "WARN could not remove an orphaned temporary file ostrel-restore-dir-1.age",
                   }));
  EXPECT_TRUE(sink->lines.back().contains("error"));

  // A missing directory is not a failure and logs nothing.
  auto quiet = std::make_shared<MemorySink>();
  CleanOrphanTempFiles((root_ / "absent").string(), log::Logger(quiet, log::Level::Info));
  EXPECT_TRUE(quiet->lines.empty());
}

}  // namespace
}  // namespace ostrel::resilience
