// The `verify` command (see verify.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.h"

namespace ostrel::app {

struct VerifyArgs {
  std::string config;
  std::int64_t backup_id = 0;  // 0 with --file or --latest
  std::string file;            // --file
  std::string checksum;        // --checksum, with --file only
  bool latest = false;         // --latest: the newest backup of the record
  std::string source;          // --source, with --latest only
  bool json = false;
};

// The argument checks: exactly one of a backup id, --latest and --file;
// --checksum only with --file, in "sha256:" and 64 hexadecimal digits;
// --source only with --latest.
Result<void> CheckVerifyArgs(const VerifyArgs& a);

// Runs the command and gives its exit status: 0 verified, 1 not verified
// (or not verifiable), 2 a usage error.
int Verify(VerifyArgs a);

}  // namespace ostrel::app
