// The operator README written by `init` and `readme`: what the agent does, its
// commands and the emergency procedure for an unreachable platform, in English
// then French. It is a fixed document compiled into the program.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace ostrel::agentcmd {

// The README's text.
std::string_view ReadmeText();

// Writes "README.md" (mode 0644, replacing any earlier one) into `dir`, which
// is created with its parents (mode 0755). Returns the path written.
Result<std::string> WriteReadme(const std::string& dir);

}  // namespace ostrel::agentcmd
