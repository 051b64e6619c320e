// The version compiled into the executable, alone in its translation unit: an
// executable that links its own build of this file (with another
// OSTREL_VERSION) takes that definition instead of the library's, which is
// how the boot test gets the same program under a newer version.
#include "app/cli.h"

#ifndef OSTREL_VERSION
#define OSTREL_VERSION "dev"
#endif

namespace ostrel::app {

const std::string& BuildVersion() {
  static const std::string version = OSTREL_VERSION;
  return version;
}

}  // namespace ostrel::app
