/*
 * Turns an order's JSON connection and the configured test limits into the structs the database
 * handlers pass to the database test. parseConnection validates nothing, so its caller must check
 * the members it depends on, such as an empty engine.
 */
#include "agentcmd/orders/database.h"

#include <ctime>

#include <fmt/format.h>

#include "agentcmd/payload.h"

namespace ostrel::agentcmd::orders::database {

Connection parseConnection(const nlohmann::json& conn, bool with_database, bool with_credentials) {
  Connection c;
  c.Engine = payload::Text(conn, "engine");
  c.Conf.Host = payload::Text(conn, "host");
  c.Conf.Port = payload::Integer(conn, "port");
  c.Conf.SSLMode = payload::Text(conn, "ssl_mode");
  if (with_database) c.Conf.DB = payload::Text(conn, "database_name");
  if (with_credentials) {
    c.Conf.User = payload::Text(conn, "username");
    c.Conf.Pass = db::Secret(payload::Text(conn, "password"));
  }
  return c;
}

dbtest::Budget testBudget(const config::TestBudgetConfig& cfg) {
  dbtest::Budget b = dbtest::DefaultBudget();
  auto set = [](std::chrono::nanoseconds& part, std::int64_t seconds) {
    // Zero or negative settings keep the default: TCPSeconds 0 with QuerySeconds 20 changes Query
    // alone. Total is set on its own, not summed.
    if (seconds > 0) part = std::chrono::seconds(seconds);
  };
  set(b.TCP, cfg.TCPSeconds);
  set(b.TLS, cfg.TLSSeconds);
  set(b.Auth, cfg.AuthSeconds);
  set(b.Query, cfg.QuerySeconds);
  set(b.Total, cfg.TotalSeconds);
  return b;
}

}  // namespace ostrel::agentcmd::orders::database
