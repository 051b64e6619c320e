// Building blocks of the connection tester, reached by its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbtest/dbtest.h"
#include "platform/process/process.h"

namespace ostrel::dbtest::internal {

// Bytes of client output kept in memory (the rest is read and dropped).
inline constexpr std::size_t kOutputLimit = 1 << 20;
// Bytes of client text kept in an error.
inline constexpr std::size_t kErrorTextLimit = 4096;
// Capability checks of one listing at a time.
inline constexpr int kCapabilityChecks = 8;

inline constexpr const char* kPostgresVersionQuery = "SELECT version()";
inline constexpr const char* kMySQLVersionQuery = "SELECT VERSION()";
inline constexpr const char* kPostgresListQuery =
    "SELECT datname FROM pg_database WHERE datistemplate = false ORDER BY datname";
inline constexpr const char* kMySQLListQuery = "SHOW DATABASES";
extern const char* const kPostgresCapableQuery;
extern const char* const kMySQLCapableQuery;

bool IsMySQL(std::string_view engine);

// One finished client run.
struct ClientRun {
  ostrel::Result<void> status;
  std::string out;  // PostgreSQL: standard output and error together
  std::string err;  // MySQL: standard error
};

// The argument vectors (after the program) of one query.
std::vector<std::string> psqlArgs(std::string_view query, const db::Config& conf);
std::vector<std::string> mysqlArgs(std::string_view query, bool select_database, const db::Config& conf);
// The "--loose-ssl-mode=..." option of `mode`, or nothing.
std::string mysqlSSLModeArg(std::string_view mode);

ClientRun runPsql(Deadline deadline, std::string_view query, const db::Config& conf);
ClientRun runMySQL(Deadline deadline, std::string_view query, bool select_database, const db::Config& conf);

// Empty when the server answered within the time, else the failure.
std::optional<Result> tcpPrecheck(const std::string& host, int port, std::chrono::nanoseconds tcp,
                                  std::chrono::nanoseconds total, Deadline deadline);

Result classifyPostgresError(std::string_view text);
Result classifyMySQLError(std::string_view text);

std::vector<std::string> splitLines(std::string_view text);
std::vector<std::string> filterInternal(std::string_view engine, std::vector<std::string> names);
// Trimmed and cut to kErrorTextLimit bytes (on a character boundary).
std::string errorText(std::string_view text);

}  // namespace ostrel::dbtest::internal
