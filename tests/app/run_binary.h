// Runs the built ostrel-agent executable with an argument vector and captures
// its exit status, standard output and standard error.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Passed to posix_spawn so that the child inherits the test's environment.
extern char** environ;

namespace ostrel::testing {

struct RunOutput {
  // Stays -1 if the process could not be started, which no exit status can equal.
  int status = -1;
  std::string out;
  std::string err;
};

// Falls back to the current directory when the variable is unset, so tests must then start from
// the build root.
inline std::string AgentBinary() {
  const char* dir = std::getenv("OSTREL_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/src/app/ostrel-agent";
}

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Blocks until the child ends, with no time limit, then reads both files back; runs sharing a
// scratch directory must not overlap.
inline RunOutput RunAgent(const std::vector<std::string>& args, const std::string& scratch_dir) {
  const std::string out_path = scratch_dir + "/stdout", err_path = scratch_dir + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string binary = AgentBinary();
  std::vector<char*> argv{binary.data()};
  // argv needs writable pointers, so they point into this copy, which must not change size
  // afterwards.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  RunOutput result;
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // Death by a signal is reported as 128 plus its number: SIGKILL (9) gives 137.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = ReadWhole(out_path);
  result.err = ReadWhole(err_path);
  return result;
}

}  // namespace ostrel::testing
