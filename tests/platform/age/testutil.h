// Test helpers shared by the encryption tests: in-memory streams, temporary
// directories and running the real `age` tools with argument vectors.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/stream.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. RunProgram passes it on, so the child inherits the
// test's environment.
extern char** environ;

namespace ostrel::testutil {

// Collects everything written in `out`, which stays readable after Close. `writes` counts accepted
// calls, so a test can see how the data was split.
class MemoryWriter : public Writer {
 public:
  Result<void> Write(Bytes data) override {
    // Refused before anything changes, so a late write leaves both `out` and `writes` as they
    // were.
    if (closed) return Fail("write after close");
    out.insert(out.end(), data.begin(), data.end());
    ++writes;
    return {};
  }
  Result<void> Close() override {
    closed = true;
    return {};
  }
  std::vector<std::uint8_t> out;
  bool closed = false;
  int writes = 0;
};

// Yields data in pieces of at most `max_read` bytes, to exercise short reads.
class MemoryReader : public Reader {
 public:
  explicit MemoryReader(std::vector<std::uint8_t> data, std::size_t max_read = SIZE_MAX)
      : data_(std::move(data)), max_read_(max_read) {}
  Result<std::size_t> Read(MutableBytes buf) override {
    // With 25 bytes, a limit of 10 and a buffer of 50, the calls return 10, 10, 5 and then 0,
    // which means the end.
    std::size_t n = std::min({buf.size(), data_.size() - pos_, max_read_});
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::size_t max_read_;
};

// The standard fixes the output of mt19937, so a given seed and length yield the same bytes on
// every run.
inline std::vector<std::uint8_t> RandomData(std::size_t n, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

using ostrel::testing::TempDir;

// The stream is flushed and closed on return, so a program started next sees the whole file.
inline void WriteFile(const std::string& path, const std::vector<std::uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}
inline std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened reads as empty.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}
inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct RunResult {
  int status = -1;  // exit status, or -1 if it did not exit normally
  std::string err;  // standard error
};

// Runs argv[0] (a full path) with no shell; stdin from /dev/null, stdout to
// stdout_path (or /dev/null), stderr captured.
inline RunResult RunProgram(const std::vector<std::string>& argv, const std::string& stdout_path = "/dev/null") {
  // mkstemp replaces the X's in place, so this must be a writable array; the final name is used
  // again below to read and remove the file.
  char err_tmpl[] = "/tmp/ostrel-stderr-XXXXXX";
  int err_fd = mkstemp(err_tmpl);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // These actions run in the child, in the order added; the test's own descriptors are untouched.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  std::vector<char*> args;
  // The pointers refer to the caller's strings, which must stay unchanged until the spawn. The
  // cast only satisfies the C signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  RunResult res;
  // There is no PATH search. If the spawn fails, status stays -1.
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  close(err_fd);
  // Read after the child has ended, so the text is complete. Using a file instead of a pipe means
  // a child with much to say cannot block on a full pipe.
  res.err = ReadText(err_tmpl);
  unlink(err_tmpl);
  return res;
}

}  // namespace ostrel::testutil
