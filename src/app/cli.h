// The command tree of the ostrel-agent executable: the root command and its
// thirteen subcommands, their flags and argument checks, and how a command's
// error ends the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace ostrel::app {

// The catalog language chosen from the command line before any command is
// built: the file named by the last "--config X" or "--config=X" argument,
// when it can be read and parsed and has a non-empty top-level "language".
// Otherwise "en". `args` excludes the program name.
std::string DetectLanguage(const std::vector<std::string>& args);

// `list-backups --last`: "7d", "7" and " 7d " give 7; the number must be > 0.
Result<std::int64_t> ParseLastDays(const std::string& value);

// `restore <backup_id>`: exactly one argument, a decimal integer.
Result<std::int64_t> ParseBackupID(const std::vector<std::string>& args);

// Builds the command tree, runs the command chosen by `args` (program name
// excluded) and returns the process exit status: 0, or 1 after printing the
// error as "Error: <message>", the usage, then the message alone.
int Run(const std::vector<std::string>& args);

// Whether Run would accept `args` (program name excluded): the command tree's
// parsing and the argument checks a command makes before its work, without
// doing the work or printing anything. The error is the parser's or the
// check's message.
Result<void> CheckCommandLine(const std::vector<std::string>& args);

}  // namespace ostrel::app
