// What every screen shares.
#include "tui/common.h"

#include "tui/tui.h"

namespace ostrel::tui {

namespace {
std::string& VersionHolder() {
  static std::string version = "dev";
  return version;
}
}  // namespace

void SetAgentVersion(const std::string& version) { VersionHolder() = version; }

namespace internal {

const std::string& agentVersion() { return VersionHolder(); }

log::Logger discardLogger() { return log::Logger(); }

Error Deadline::Explain(const Error& err) const {
  if (!expired()) return err;
  std::string text = err.message();
  constexpr std::string_view kCanceled = "context canceled";
  if (auto pos = text.find(kCanceled); pos != std::string::npos) {
    text.replace(pos, kCanceled.size(), "context deadline exceeded");
  } else {
    text = "context deadline exceeded";
  }
  return Error(std::move(text), "deadline_exceeded");
}

}  // namespace internal

}  // namespace ostrel::tui
