// Screens not part of this build yet end with this error.
#include <fmt/core.h>

#include "tui/tui.h"

namespace ostrel::tui {

namespace {
// Answers the list, restore, install and uninstall calls with an error at once, ignoring their
// arguments; RunMenu receives it as an ordinary failed Result and returns it.
Result<void> NotAvailable(std::string_view screen) {
  return Fail(fmt::format("{}: not available in this build yet", screen));
}
}  // namespace

Result<void> RunListBackups(const config::AgentConfig&, const std::string&, std::int64_t) {
  return NotAvailable("list-backups");
}

Result<std::optional<catalog::Entry>> pickBackupToRestore(const config::AgentConfig&) {
  auto failed = NotAvailable("restore");
  // The two Result types differ, so the error is taken out and wrapped again.
  return Fail(failed.error());
}

Result<void> RunRestore(const config::AgentConfig&, std::int64_t, const std::string&) {
  return NotAvailable("restore");
}

Result<void> RunInstall(const std::string&) { return NotAvailable("install"); }

Result<void> RunUninstall(bool) { return NotAvailable("uninstall"); }

}  // namespace ostrel::tui
