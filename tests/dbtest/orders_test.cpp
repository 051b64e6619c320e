// The database orders over stand-in clients put first on the search path:
// the sibling scan's bound, and the configured test budget.
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "agentcmd/envelope.h"
#include "agentcmd/orders/database.h"
#include "support/catalog.h"
#include "support/fake_clients.h"
#include "support/order_agent.h"

namespace ostrel::agentcmd::orders {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WriteScript;

// Puts `dir` first on this process's search path until destroyed.
class SearchPathFirst {
 public:
  explicit SearchPathFirst(const fs::path& dir) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
  }
  ~SearchPathFirst() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(DatabaseOrders, BudgetPartsComeFromTheConfiguration) {
  config::TestBudgetConfig cfg;
  cfg.TotalSeconds = 60;
  cfg.TCPSeconds = -3;
  auto b = database::testBudget(cfg);
  EXPECT_EQ(b.TCP, 5s);
  EXPECT_EQ(b.TLS, 10s);
  EXPECT_EQ(b.Auth, 10s);
  EXPECT_EQ(b.Query, 10s);
  EXPECT_EQ(b.Total, 60s);
  cfg = {2, 3, 4, 0, 0};
  b = database::testBudget(cfg);
  EXPECT_EQ(b.TCP, 2s);
  EXPECT_EQ(b.TLS, 3s);
  EXPECT_EQ(b.Auth, 4s);
  EXPECT_EQ(b.Query, 10s);
  EXPECT_EQ(b.Total, 30s);
  EXPECT_EQ(FormatUTC(std::chrono::system_clock::time_point(1781517723500ms)), "2026-06-15T10:02:03.5Z");
}

// A server that never answers: the test ends at the configured total,
// and the client is gone.
TEST(DatabaseOrders, TestOrderUsesTheConfiguredTotal) {
  testing::TempDir bin;
  WriteScript(bin.path(), "psql", "exec sleep 60\n");
  SearchPathFirst path(bin.path());
  testing::ListeningPort port;
  testing::Agent a;
  a.cfg.TestBudget.TotalSeconds = 1;
  a.d = NewDispatcher(std::make_shared<const config::AgentConfig>(a.cfg), a.channel, a.signer.PublicKey(),
                      log::Logger(a.sink, log::Level::Debug), nullptr, nullptr, a.stop.get_token());
  a.d->orders().RunOrdersInline(true);
  const auto start = std::chrono::steady_clock::now();
  a.Order("test_database_connection",
          {{"database_id", 3},
           {"connection",
            {{"engine", "postgresql"}, {"host", "127.0.0.1"}, {"port", port.port()}, {"username", "u"},
             {"password", "p"}, {"database_name", "d"}}}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  auto pushed = a.channel->Take();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].second["error_code"], "CONNECTION_TIMEOUT");
  EXPECT_EQ(pushed[0].second["message"], "connection timed out");
}

// Six sources: at most three listings run at once, and each source gets
// its own reply.
TEST(DatabaseOrders, SiblingScanRunsThreeSourcesAtATime) {
  testing::TempDir bin;
  const auto running = bin / "running";
  fs::create_directories(running);
  // A listing registers itself and notes how many run; until three have been
  // seen together once it waits for them (up to 3 s).
  WriteScript(bin.path(), "psql",
              "q=\"${@: -1}\"\ncase \"$q\" in *pg_database*) ;; *) echo t; exit 0;; esac\n"
              "R='" + running.string() + "'\nG='" + (bin / "gathered").string() + "'\ntouch \"$R/$$\"\n"
              "ls \"$R\" | wc -l >> '" + (bin / "counts").string() + "'\n"
              "for i in $(seq 1 60); do [ -e \"$G\" ] && break;"
              " [ $(ls \"$R\" | wc -l) -ge 3 ] && { touch \"$G\"; break; }; sleep 0.05; done\n"
              "sleep 0.2\nrm -f \"$R/$$\"\nprintf 'postgres\\napp\\n'\n");
  SearchPathFirst path(bin.path());
  testing::Agent a;
  nlohmann::json sources = nlohmann::json::array();
  for (int id = 1; id <= 6; ++id) {
    sources.push_back(nlohmann::json{{"database_id", id},
                       {"connection", {{"engine", "postgresql"}, {"host", "127.0.0.1"}, {"database_name", "app"}}},
                       {"credential_envelope", *encryptCredentials(a.cfg.IdentityDir, "u", "p")}});
  }
  a.Order("scan_databases", {{"sources", sources}});
  auto pushed = a.channel->Take();
  ASSERT_EQ(pushed.size(), 6u);
  std::set<std::int64_t> ids;
  for (const auto& [event, body] : pushed) {
    EXPECT_EQ(event, "sibling_databases");
    EXPECT_EQ(body["databases"], nlohmann::json({"app"}));
    ids.insert(body["database_id"].get<std::int64_t>());
  }
  EXPECT_EQ(ids.size(), 6u);
  int most = 0;
  std::istringstream counts(testing::ReadAll(bin / "counts"));
  for (int n; counts >> n;) most = std::max(most, n);
  EXPECT_EQ(most, 3);
}

// A payload without a list of sources reports the engines only.
TEST(DatabaseOrders, ScanWithoutSourcesReportsEnginesOnly) {
  testing::Agent a;
  a.Order("scan_databases", {{"sources", "not a list"}});
  EXPECT_TRUE(a.channel->Take().empty());
}

}  // namespace
}  // namespace ostrel::agentcmd::orders
