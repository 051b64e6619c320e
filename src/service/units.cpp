#include <fmt/format.h>

#include "platform/base/host_layout.h"
#include "service/install.h"
#include "service/internal.h"

namespace ostrel::service::internal {

// The agent runs database clients, archives folders anywhere on the host and
// restores into them, and talks to the network: it keeps the file system
// (beyond ProtectSystem=full), /tmp (database sockets live there on some
// hosts) and /proc (engine discovery reads other users' processes), and
// loses every capability, the kernel's knobs, namespaces and the system calls
// no service needs.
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
    "CapabilityBoundingSet=\n"
    "PrivateDevices=true\n"
    "ProtectKernelTunables=true\n"
    "ProtectKernelModules=true\n"
    "ProtectKernelLogs=true\n"
    "ProtectControlGroups=true\n"
    "ProtectClock=true\n"
    "ProtectHostname=true\n"
    "RestrictNamespaces=true\n"
    "RestrictRealtime=true\n"
    "RestrictSUIDSGID=true\n"
    "LockPersonality=true\n"
    "MemoryDenyWriteExecute=true\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallErrorNumber=EPERM\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// The companion needs no network, the three capabilities that load and
// attach the LSM program, and CAP_DAC_READ_SEARCH to resolve every protected
// root to what it is, below directories the service user cannot search (it
// reads no file content with it); its runtime directory holds the socket (a
// file socket, reachable from the agent across the private network
// namespace). Beyond the services' system calls it needs bpf() and
// perf_event_open(). It must see the host's own /home and /tmp: a protected
// root there is resolved to its device and inode through this process's view
// of the file system, so neither may be hidden or replaced by a private copy.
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
    "ProtectHome=read-only\n"
    "RuntimeDirectory=ostrel\n"
    "RuntimeDirectoryMode=0710\n"
    "PrivateNetwork=true\n"
    "PrivateDevices=true\n"
    "ProtectKernelTunables=true\n"
    "ProtectKernelModules=true\n"
    "ProtectKernelLogs=true\n"
    "ProtectControlGroups=true\n"
    "ProtectClock=true\n"
    "ProtectHostname=true\n"
    "RestrictNamespaces=true\n"
    "RestrictRealtime=true\n"
    "RestrictSUIDSGID=true\n"
    "LockPersonality=true\n"
    "MemoryDenyWriteExecute=true\n"
    "RestrictAddressFamilies=AF_UNIX\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service bpf perf_event_open\n"
    "SystemCallErrorNumber=EPERM\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// The root half of the self-update: started by the path unit below when the
// agent leaves an update request in its staging directory; it runs once, as
// root, with no network, and may write only where an update lands. Of root's
// capabilities it keeps two: reading and clearing the service user's staging
// directory (CAP_DAC_OVERRIDE) and giving what the agent reads to the
// service's group (CAP_CHOWN). The time-out bounds the copy and hash of the
// largest executable accepted.
// The path unit stops watching (and fails) if it is triggered more often
// than any agent asks: the step always takes the request away, so that can
// only be a request it cannot remove.
// Filled from the host layout when the program starts (units hold a view).
namespace {
const std::string kUpdateText = fmt::format(
    "[Unit]\n"
    "Description={{{{Description}}}}\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "ExecStart={{{{ExecStart}}}}\n"
    "TimeoutStartSec=10min\n"
    "PrivateNetwork=true\n"
    "NoNewPrivileges=true\n"
    "ProtectSystem=strict\n"
    "ProtectHome=true\n"
    "ReadWritePaths={} {} {}\n"
    "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE\n"
    "UMask=0077\n"
    "PrivateTmp=true\n"
    "PrivateDevices=true\n"
    "ProtectKernelTunables=true\n"
    "ProtectKernelModules=true\n"
    "ProtectKernelLogs=true\n"
    "ProtectControlGroups=true\n"
    "ProtectClock=true\n"
    "ProtectHostname=true\n"
    "ProtectProc=invisible\n"
    "ProcSubset=pid\n"
    "RestrictNamespaces=true\n"
    "RestrictRealtime=true\n"
    "RestrictSUIDSGID=true\n"
    "LockPersonality=true\n"
    "MemoryDenyWriteExecute=true\n"
    "RestrictAddressFamilies=AF_UNIX\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallErrorNumber=EPERM\n",
    host::kBinaryDir, host::kConfigDir, host::kDataDir);
const std::string kUpdatePathText = fmt::format(
    "[Unit]\n"
    "Description={{{{Description}}}}\n"
    "\n"
    "[Path]\n"
    "PathExists={}\n"
    "Unit=ostrel-agent-update.service\n"
    "TriggerLimitIntervalSec=1min\n"
    "TriggerLimitBurst=10\n"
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
