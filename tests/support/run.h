// Runs a shell command line in tests (the product itself never uses a shell).
#pragma once

#include <string>

#include "platform/process/process.h"

namespace ostrel::testing {

struct ShellResult {
  bool ok;
  std::string output;  // standard output and error
};

inline ShellResult Shell(const std::string& script) {
  process::Command c;
  c.program = "/bin/bash";
  c.args = {"-c", script};
  c.env = process::CurrentEnvironment();
  c.stdout_mode = process::Output::kCapture;
  c.stderr_mode = process::ErrorOutput::kToStdout;
  c.capture_limit = 16 << 20;
  auto out = process::Run(c);
  return {static_cast<bool>(out.status), out.output};
}

// Single-quotes a path or word for a bash command line.
inline std::string Q(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace ostrel::testing
