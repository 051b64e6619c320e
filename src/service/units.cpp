#include <fmt/format.h>

#include "platform/base/host_layout.h"
#include "service/install.h"
#include "service/internal.h"

namespace ostrel::service::internal {

const std::string_view kAgentTemplate =
    "[Unit]\n"
    "Description={{Description}}\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart={{ExecStart}}\n"
    "{{UserGroup}}\n"
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "NoNewPrivileges=true\n"
    "ProtectSystem=full\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// The companion needs no network, the three capabilities that load and
// attach the LSM program, and CAP_DAC_READ_SEARCH to resolve every protected
// root to what it is, below directories the service user cannot search (it
// reads no file content with it); its runtime directory holds the socket.
const std::string_view kGuardTemplate =
    "[Unit]\n"
    "Description={{Description}}\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart={{ExecStart}}\n"
    "{{UserGroup}}\n"
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "AmbientCapabilities=CAP_BPF CAP_PERFMON CAP_MAC_ADMIN CAP_DAC_READ_SEARCH\n"
    "CapabilityBoundingSet=CAP_BPF CAP_PERFMON CAP_MAC_ADMIN CAP_DAC_READ_SEARCH\n"
    "NoNewPrivileges=true\n"
    "ProtectSystem=strict\n"
    "ProtectHome=true\n"
    "RuntimeDirectory=ostrel\n"
    "RuntimeDirectoryMode=0710\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// The root half of the self-update: started by the path unit below when the
// agent leaves an update request in its staging directory; it runs once, as
// root, with no network, and may write only where an update lands.
// Filled from the host layout when the program starts (units hold a view).
namespace {
const std::string kUpdateText = fmt::format(
    "[Unit]\n"
    "Description={{{{Description}}}}\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "ExecStart={{{{ExecStart}}}}\n"
    "PrivateNetwork=true\n"
    "NoNewPrivileges=true\n"
    "ProtectSystem=strict\n"
    "ProtectHome=true\n"
    "ReadWritePaths={} {} {}\n",
    host::kBinaryDir, host::kConfigDir, host::kDataDir);
const std::string kUpdatePathText = fmt::format(
    "[Unit]\n"
    "Description={{{{Description}}}}\n"
    "\n"
    "[Path]\n"
    "PathExists={}\n"
    "Unit=ostrel-agent-update.service\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n",
    host::kUpdateRequestFile);
}  // namespace

const std::string_view kUpdateTemplate = kUpdateText;
const std::string_view kUpdatePathTemplate = kUpdatePathText;

systemd::Unit newService() {
  return systemd::Unit{std::string(kAgentUnit),
                       "OSTREL backup agent",
                       std::string(kInstalledBinary),
                       {"run", "--config", std::string(kInstalledConfig)},
                       std::string(kServiceUser),
                       kAgentTemplate};
}

systemd::Unit newGuardService() {
  return systemd::Unit{std::string(kGuardUnit),
                       "OSTREL Dararu Dovad (privileged companion)",
                       std::string(kInstalledBinary),
                       {"guard", "--config", std::string(kInstalledConfig)},
                       std::string(kServiceUser),
                       kGuardTemplate};
}

}  // namespace ostrel::service::internal

namespace ostrel::service::internal {

systemd::Unit newUpdateService() {
  return systemd::Unit{std::string(kUpdateUnit), "OSTREL agent update (root step)", std::string(kInstalledBinary),
                       {"apply-update"}, "", kUpdateTemplate};
}

systemd::Unit newUpdatePath() {
  return systemd::Unit{std::string(kUpdatePathUnit), "OSTREL agent update request", "", {}, "", kUpdatePathTemplate};
}

}  // namespace ostrel::service::internal
