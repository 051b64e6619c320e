#include "singleinstance/singleinstance.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace ostrel::singleinstance {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = root_ + "/run/sub/agent.lock";
  }
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }

  // Starts a process that takes the lock, reports on a pipe and then waits to
  // be killed. Returns once the child holds the lock.
  void StartHolder() {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      ::close(fds[0]);
      auto lock = Acquire(path_);
      char status = lock ? 'y' : 'n';
      (void)!::write(fds[1], &status, 1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char status = 0;
    ASSERT_EQ(::read(fds[0], &status, 1), 1);
    ::close(fds[0]);
    ASSERT_EQ(status, 'y');
  }

  ostrel::testing::TempDir tmp_{"ostrel-lock-test"};
  std::string root_ = tmp_.str(), path_;
  pid_t child_ = -1;
};

TEST_F(LockTest, AcquireWritesPidAndCreatesDirectories) {
  auto lock = Acquire(path_);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(ReadAll(path_), std::to_string(::getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_TRUE(lock->Release().has_value());
  EXPECT_TRUE(lock->Release().has_value());  // second release is harmless
  EXPECT_FALSE(lock->held());
  EXPECT_TRUE(fs::exists(path_));            // the file stays with the last number
  EXPECT_EQ(ReadAll(path_), std::to_string(::getpid()) + "\n");

  auto again = Acquire(path_);  // released: can be taken again
  EXPECT_TRUE(again.has_value());
}

TEST_F(LockTest, StaleContentIsReplaced) {
  fs::create_directories(fs::path(path_).parent_path());
  std::ofstream(path_) << "123456789012345\ntrailing junk\n";
  auto lock = Acquire(path_);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(ReadAll(path_), std::to_string(::getpid()) + "\n");
}

TEST_F(LockTest, HeldByAnotherProcessUntilItDies) {
  StartHolder();
  std::string holder_pid = std::to_string(child_) + "\n";
  EXPECT_EQ(ReadAll(path_), holder_pid);

  auto second = Acquire(path_);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is(kErrLocked));
  EXPECT_EQ(second.error().message(), "another agent is already running on this server");
  EXPECT_EQ(ReadAll(path_), holder_pid);  // the holder's number is untouched

  ASSERT_EQ(::kill(child_, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child_, nullptr, 0), child_);
  child_ = -1;

  auto third = Acquire(path_);
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_EQ(ReadAll(path_), std::to_string(::getpid()) + "\n");
}

TEST_F(LockTest, LockIsNotInheritedByChildPrograms) {
  auto lock = Acquire(path_);
  ASSERT_TRUE(lock.has_value());
  // A program started by the holder must not keep the lock once the holder
  // lets go. The pipe's write end is close-on-exec too: EOF on the read end
  // means the child has exec'd.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  child_ = pid;
  ::close(fds[1]);
  char c;
  ASSERT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);
  ASSERT_TRUE(lock->Release().has_value());
  auto next = Acquire(path_);
  EXPECT_TRUE(next.has_value()) << next.error().message();
}

TEST_F(LockTest, Failures) {
  std::ofstream(root_ + "/plainfile") << "x";
  auto dir = Acquire(root_ + "/plainfile/agent.lock");
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(dir.error().message().starts_with("create lock directory: ")) << dir.error().message();

  auto open = Acquire(root_);  // a directory cannot be opened read-write
  ASSERT_FALSE(open.has_value());
  EXPECT_TRUE(open.error().message().starts_with("open lock file: ")) << open.error().message();
  EXPECT_FALSE(open.error().is(kErrLocked));
}

}  // namespace
}  // namespace ostrel::singleinstance
