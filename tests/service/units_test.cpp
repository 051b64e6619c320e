#include <string>

#include <gtest/gtest.h>

#include "platform/systemd/systemd.h"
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

TEST(ServiceUnits, RenderedExactlyAndAcceptedBySystemd) {
  struct Case {
    systemd::Unit unit;
    const char* want;
  } cases[] = {{internal::newService(), kAgentUnitText}, {internal::newGuardService(), kGuardUnitText}};
  for (const auto& c : cases) {
    auto text = systemd::Render(c.unit);
    ASSERT_TRUE(text) << c.unit.name << ": " << text.error().message();
    EXPECT_EQ(*text, c.want) << c.unit.name;
    auto verify = testing::VerifyUnitOffline(c.unit.name, *text, std::string(kInstalledBinary));
    EXPECT_TRUE(verify.ok) << c.unit.name << ": " << verify.output;
  }
  EXPECT_EQ(internal::newService().name, "ostrel-agent");
  EXPECT_EQ(internal::newGuardService().name, "ostrel-guard");
}

}  // namespace
}  // namespace ostrel::service
