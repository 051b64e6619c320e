// Which protected paths the agent hands to the guard. A path is left out,
// with a warning naming it, when the kernel program could not match it (empty
// or relative), when it is "/", or when it is one of the agent's own
// directories or above one: in block mode the kernel would then refuse the
// agent's own renames and removals (markers, key commits, temporary files)
// for as long as the policy stands. The rest of the policy still applies.
//
// Pure functions over their arguments (AgentDirectories reads the running
// executable's link); safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "guard/protocol.h"
#include "platform/log/log.h"

namespace ostrel::guard {

enum class SkipReason { kNotAbsolute, kRoot, kAgentDirectory };

struct SkippedPath {
  std::string path;
  SkipReason reason = SkipReason::kNotAbsolute;
  std::string agent_dir;  // kAgentDirectory: the agent's directory it holds
};

struct PathSplit {
  std::vector<std::string> kept;  // as given, in order
  std::vector<SkippedPath> skipped;
};

// The agent's own directories, absolute: the data and temporary directories,
// the directories of the configuration file and of the log file, the
// directory of the running executable, and the installed layout's
// configuration, data, log and installation directories.
std::vector<std::string> AgentDirectories(const config::AgentConfig& cfg);

// Splits `paths` into those to protect and those to leave out. A path counts
// as "above" an agent directory when, written without trailing slashes and
// with "." and ".." resolved by their text, it equals the directory or is
// one of its parents; the same holds for what the path resolves to on disk
// when it exists (a link to the data directory is the data directory).
PathSplit SplitProtectedPaths(const std::vector<std::string>& paths, const std::vector<std::string>& agent_dirs);

// One warning per skipped path: "path", and "dir" for an agent directory.
void LogSkippedPaths(const log::Logger& logger, const std::vector<SkippedPath>& skipped);

// The policy handed to the companion: `paths` and `mode` (from the dashboard's
// safety.json or from agent.yml), with the operator's `sealed` roots from
// agent.yml always added. A sealed root is protected and sealed whatever the
// paths and the mode say, so no policy from the dashboard can lift a seal.
// Paths keep their order; seals not among them follow, duplicates folded.
SetPolicy SealedPolicy(const std::vector<std::string>& paths, const std::string& mode,
                       const std::vector<std::string>& sealed);

}  // namespace ostrel::guard
