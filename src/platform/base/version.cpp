// The version compiled into the executable, alone in its translation unit: an
// executable that links its own build of this file (with another
// OSTREL_VERSION) takes that definition instead of the library's, which is
// how the boot test gets the same program under a newer version.
#include "platform/base/version.h"

#ifndef OSTREL_VERSION
#define OSTREL_VERSION "dev"
#endif

namespace ostrel {

const std::string& AgentVersion() {
  static const std::string version = OSTREL_VERSION;
  return version;
}

}  // namespace ostrel
