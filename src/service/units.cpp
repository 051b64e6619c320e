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

// The companion needs no network, and exactly the three capabilities that
// load and attach the LSM program; its runtime directory holds the socket.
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
    "AmbientCapabilities=CAP_BPF CAP_PERFMON CAP_MAC_ADMIN\n"
    "CapabilityBoundingSet=CAP_BPF CAP_PERFMON CAP_MAC_ADMIN\n"
    "NoNewPrivileges=true\n"
    "ProtectSystem=strict\n"
    "ProtectHome=true\n"
    "RuntimeDirectory=ostrel\n"
    "RuntimeDirectoryMode=0710\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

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
