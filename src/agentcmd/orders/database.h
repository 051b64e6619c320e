// What the database orders share: the connection members of a payload, the
// test budget from the configuration, and the credential envelope's place
// in them. Internal to the order handlers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "db/db.h"
#include "dbtest/dbtest.h"
#include "platform/base/utc.h"

namespace ostrel::agentcmd::orders::database {

// Added to the test's Total for the handler's own deadline.
inline constexpr std::chrono::seconds kHandlerGrace{5};
// Sibling scans of one order at a time.
inline constexpr int kSiblingScans = 3;

// One connection as the dashboard sends it.
struct Connection {
  std::string Engine;
  db::Config Conf;  // Path is always empty
};
// "engine", "host", "port", "ssl_mode", and on request "database_name" and
// the clear "username"/"password".
Connection parseConnection(const nlohmann::json& conn, bool with_database, bool with_credentials);

// DefaultBudget with every part the configuration sets above zero replaced.
dbtest::Budget testBudget(const config::TestBudgetConfig& cfg);


}  // namespace ostrel::agentcmd::orders::database
