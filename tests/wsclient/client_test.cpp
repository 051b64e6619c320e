// The parts of the dashboard connection that need no dashboard: the socket
// URL of a not-yet-enrolled agent and the status heartbeat payload. The
// exchanges themselves run against devdash in tests/integration/link.
#include "wsclient/client.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace ostrel::wsclient {
namespace {

namespace fs = std::filesystem;

TEST(SocketURL, BootstrapLoginDropsThePathPrefix) {
  std::string tmpl = (fs::temp_directory_path() / "ostrel-wsc-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  config::AgentConfig cfg;
  cfg.IdentityDir = dir;
  cfg.APIBaseURL = "http://dash.example:4000/prefix";
  cfg.Token = "t+k/=";
  identity::Identity id;
  auto url = SocketURL({}, cfg, id);
  ASSERT_TRUE(url) << url.error().message();
  const std::string iid = *identity::InstallationID(dir);  // created by the call above
  EXPECT_EQ(*url, "ws://dash.example:4000/api/v1/agent/socket?installation_id=" + iid + "&token=t%2Bk%2F%3D&vsn=2.0.0");
  cfg.APIBaseURL = "https://dash.example";
  EXPECT_EQ(SocketURL({}, cfg, id)->rfind("wss://dash.example/api/v1/agent/socket?", 0), 0u);
  cfg.APIBaseURL = "dash.example:4000";
  auto bad = SocketURL({}, cfg, id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("invalid api_base_url: ", 0), 0u) << bad.error().message();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(HeartbeatPayload, ServiceAndSafety) {
  SetAgentVersion("1.2.3");
  SetInstallationID("iid");
  auto p = HeartbeatPayload({true, "ebpf_lsm", "6.1.0", true, true, "linux-systemd"});
  EXPECT_EQ(p["version"], "1.2.3");
  EXPECT_EQ(p["installation_id"], "iid");
  EXPECT_EQ(p["system"]["os"], "linux");
  EXPECT_EQ(p["system"]["arch"], "amd64");
  EXPECT_EQ(p["system"]["safety"], (Json{{"block_available", true}, {"mechanism", "ebpf_lsm"}, {"kernel", "6.1.0"}}));
  EXPECT_EQ(p["service"], (Json{{"managed", true}, {"status", "running"}, {"method", "linux-systemd"}}));
  EXPECT_EQ(HeartbeatPayload({false, "none", "", true, false, "linux-systemd"})["service"]["status"], "stopped");
  EXPECT_EQ(HeartbeatPayload({})["service"], (Json{{"managed", false}, {"status", "not_installed"}, {"method", "manual"}}));
}

}  // namespace
}  // namespace ostrel::wsclient
