// What every screen shares.
#include "tui/common.h"

namespace ostrel::tui::internal {

log::Logger discardLogger() { return log::Logger(); }

}  // namespace ostrel::tui::internal
