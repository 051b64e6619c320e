// What every screen shares.
#include "tui/common.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "config/config.h"
#include "platform/base/host_layout.h"

namespace ostrel::tui::internal {

log::Logger discardLogger() { return log::Logger(); }

bool ServicesAgent(const std::string& identity_dir) {
  namespace stdfs = std::filesystem;
  std::string host_dir(host::kDataDir);
  struct stat st {};
  if (::stat(host::kConfigFile, &st) == 0) {
    auto installed = config::Load(host::kConfigFile);
    // An installed configuration that exists but fails to load answers false; it does not fall
    // back to the data directory, because its IdentityDir is unknown.
    if (!installed) return false;
    host_dir = installed->IdentityDir;
  }
  // Paths are compared by spelling: "keys/../id/" becomes "<cwd>/id", while symbolic links stay
  // unresolved, so a link and its target count as different directories.
  auto normal = [](const std::string& p) {
    std::error_code ec;
    std::string n = stdfs::absolute(p, ec).lexically_normal().string();
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    return n;
  };
  return normal(identity_dir) == normal(host_dir);
}

service::TrustedKey KeyStateFor(const std::string& identity_dir) {
  return ServicesAgent(identity_dir) ? service::DashboardKeyState() : service::TrustedKey::kUnknown;
}

}  // namespace ostrel::tui::internal
