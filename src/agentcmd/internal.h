// Pieces of the agentcmd package that its tests reach directly; not part of
// the package's interface.
#pragma once

#include <chrono>

#include "agentcmd/dispatcher.h"

namespace ostrel::agentcmd::internal {

struct TestAccess {
  // Shortens the waits between transfer attempts (2 s in service).
  static void SetRetryDelay(Dispatcher& d, std::chrono::nanoseconds first) { d.retryDelay_ = first; }
};

}  // namespace ostrel::agentcmd::internal
