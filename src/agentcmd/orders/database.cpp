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
    if (seconds > 0) part = std::chrono::seconds(seconds);
  };
  set(b.TCP, cfg.TCPSeconds);
  set(b.TLS, cfg.TLSSeconds);
  set(b.Auth, cfg.AuthSeconds);
  set(b.Query, cfg.QuerySeconds);
  set(b.Total, cfg.TotalSeconds);
  return b;
}

std::string FormatUTC(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos > 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

}  // namespace ostrel::agentcmd::orders::database
