// The agent's version, fixed when the executable is built. The one place
// every package reads it from: the command line, the status screen, the
// dashboard's heartbeat and the update order all show the same text.
//
// Safe from any thread.
#pragma once

#include <string>

namespace ostrel {

// The version string compiled in (OSTREL_VERSION), "dev" when none was given.
const std::string& AgentVersion();

}  // namespace ostrel
