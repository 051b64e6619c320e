/*
 * Builds throwaway process trees in a temporary directory and checks which database engines a scan
 * of them reports. Two tests write pid/comm files through the fixture and pass its root to the
 * scanner, so the result does not depend on what the machine runs; the third passes a path that
 * does not exist.
 */
#include "discover/discover.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ostrel::discover::Entry;

namespace {

class FakeProc {
 public:
  void Process(const std::string& pid, const std::string& comm) {
    fs::create_directories(root_ / pid);
    std::ofstream(root_ / pid / "comm") << comm;
  }
  std::string path() const { return root_.string(); }
  ostrel::testing::TempDir tmp_{"ostrel-proc"};
  // Initialised from tmp_, so it must stay declared after it.
  fs::path root_ = tmp_.path();
};

}  // namespace

TEST(Discover, ReportsEachRunningEngineOnce) {
  FakeProc proc;
  proc.Process("10", "postgres\n");
  proc.Process("11", "postgres\n");
  proc.Process("12", "postgres\n");
  proc.Process("20", "mysqld\n");
  proc.Process("30", "bash\n");
  proc.Process("self", "mongod\n");  // not a process id
  proc.Process("sys", "mariadbd\n");
  fs::create_directories(proc.root_ / "40");  // a process that ended: no comm
  auto entries = ostrel::discover::scanProcDir(proc.path());
  std::vector<Entry> want{{"postgresql", "postgresql"}, {"mysql", "mysql"}};
  EXPECT_EQ(entries, want);
}

TEST(Discover, TrimsTheKernelsLineFeed) {
  FakeProc proc;
  proc.Process("7", "mongod\n");
  proc.Process("8", "mariadbd");
  auto names = ostrel::discover::runningProcessNames(proc.path());
  EXPECT_EQ(names, (std::set<std::string>{"mongod", "mariadbd"}));
  auto entries = ostrel::discover::scanProcDir(proc.path());
  // The comparison is order-sensitive: mariadb is expected first although mongod has the lower
  // pid.
  std::vector<Entry> want{{"mariadb", "mariadb"}, {"mongodb", "mongodb"}};
  EXPECT_EQ(entries, want);
}

TEST(Discover, UnreadableDirectoryGivesNothing) {
  EXPECT_TRUE(ostrel::discover::scanProcDir("/nonexistent/proc").empty());
}
