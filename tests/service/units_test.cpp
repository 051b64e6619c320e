/*
 * Pins the exact text of four systemd units. Each builder returns a systemd::Unit, Render turns it
 * into text, and that text is compared with a literal and then handed to an offline verifier. Any
 * change to a unit definition, even in line order, needs the same change in its literal. The test
 * also ties the watched request path to the constants of the update staging code.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/systemd/systemd.h"
#include "selfupdate/staged.h"
#include "service/install.h"
#include "service/internal.h"
#include "support/unit_verify.h"

namespace ostrel::service {
namespace {

// Line by line, as the units must read on the host.
constexpr const char* kAgentUnitText =
    "[Unit]\n"
    "Description=OSTREL backup agent\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=/opt/ostrel/bin/ostrel-agent \"run\" \"--config\" \"/etc/ostrel/agent.yml\"\n"
    "User=ostrel\n"
    "Group=ostrel\n"
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "NoNewPrivileges=true\n"
    "ProtectSystem=full\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// The service runs as a plain user, so its capabilities come from the ambient set; the bounding
// set repeats the same four and caps what the process can ever gain. ProtectSystem=strict makes
// the file system read-only, while RuntimeDirectory gives it a writable /run/ostrel. Mode 0710
// lets the group enter that directory but not list it.
constexpr const char* kGuardUnitText =
    "[Unit]\n"
    "Description=OSTREL Dararu Dovad (privileged companion)\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=/opt/ostrel/bin/ostrel-agent \"guard\" \"--config\" \"/etc/ostrel/agent.yml\"\n"
    "User=ostrel\n"
    "Group=ostrel\n"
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

// The root update step: root (no User=), no network, writes only where an
// update lands; started by the path unit when the agent's request appears.
constexpr const char* kUpdateUnitText =
    "[Unit]\n"
    "Description=OSTREL agent update (root step)\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "ExecStart=/opt/ostrel/bin/ostrel-agent \"apply-update\"\n"
    "PrivateNetwork=true\n"
    "NoNewPrivileges=true\n"
    "ProtectSystem=strict\n"
    "ProtectHome=true\n"
    "ReadWritePaths=/opt/ostrel/bin /etc/ostrel /var/lib/ostrel\n";

// This unit has an [Install] section and the update service has none: enabling the path unit is
// what arms updates at boot, and the service runs when the file exists.
constexpr const char* kUpdatePathText =
    "[Unit]\n"
    "Description=OSTREL agent update request\n"
    "\n"
    "[Path]\n"
    "PathExists=/var/lib/ostrel/update/request.json\n"
    "Unit=ostrel-agent-update.service\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

TEST(ServiceUnits, RenderedExactlyAndAcceptedBySystemd) {
  struct Case {
    systemd::Unit unit;
    const char* want;
  } cases[] = {{internal::newService(), kAgentUnitText},
               {internal::newGuardService(), kGuardUnitText},
               {internal::newUpdateService(), kUpdateUnitText},
               {internal::newUpdatePath(), kUpdatePathText}};
  for (const auto& c : cases) {
    auto text = systemd::Render(c.unit);
    // A fatal check, because the lines below dereference text.
    ASSERT_TRUE(text) << c.unit.name << ": " << text.error().message();
    EXPECT_EQ(*text, c.want) << c.unit.name;
    // The update service text goes along under its file name because the path unit refers to it
    // through Unit=. The other units are verified with the same extra entry.
    auto verify = testing::VerifyUnitOffline(c.unit.name, *text, std::string(kInstalledBinary),
                                             {{"ostrel-agent-update.service", kUpdateUnitText}});
    EXPECT_TRUE(verify.ok) << c.unit.name << ": " << verify.output;
  }
  // The two plain services carry names without a suffix. The update pair is compared through
  // UnitFileName, which must give .path for one and .service for the other, since the shared stem
  // alone would not tell them apart.
  EXPECT_EQ(internal::newService().name, "ostrel-agent");
  EXPECT_EQ(internal::newGuardService().name, "ostrel-guard");
  EXPECT_EQ(systemd::UnitFileName(internal::newUpdatePath().name), "ostrel-agent-update.path");
  EXPECT_EQ(systemd::UnitFileName(internal::newUpdateService().name), "ostrel-agent-update.service");
  // The path the unit watches is where the agent leaves its request.
  EXPECT_NE(std::string(kUpdatePathText).find(std::string(selfupdate::kStagingDir) + "/" + selfupdate::kRequestName),
            std::string::npos);
}

}  // namespace
}  // namespace ostrel::service
