// The non-interactive install that an installation script runs with a
// prepared agent.yml: make sure the keys exist, make sure the agent is
// enrolled with the dashboard, then install and start the system services,
// without asking anything.
//
// Idempotent: on an enrolled agent with its keys in place it generates
// nothing, sends nothing and only repeats the installation. A failure stops
// at the failing step; what earlier steps wrote stays and is reused by the
// next run. The bootstrap token never appears in an error or a log line.
#pragma once

#include <string>

#include "platform/base/error.h"

namespace ostrel::bootstrap {

// The whole bootstrap command. Prints the "installed" line on success.
Result<void> Run(const std::string& config_path);

}  // namespace ostrel::bootstrap
