// Connection tests and database listings for the dashboard, run through the
// engines' own command-line clients ("psql"; "mysql", also for MariaDB).
//
// Every answer is a value: each client run is bounded by the caller's
// deadline (the client's whole process group is killed and reaped when it
// expires), and every failure becomes one of a fixed set of error codes with
// its English message, which the dashboard shows as they are. Clients get
// argument vectors, never a shell; passwords reach them only through
// PGPASSWORD / MYSQL_PWD in their environment. Captured client output is
// bounded whatever the client prints. In a mode that requires TLS, the
// server is asked whether it offers TLS before any client runs
// (dump::CheckTLSOffered); one that does not gives kTLSError with
// kTLSNotOfferedMessage, and no client ever reaches it.
//
// Engines are named "postgresql", "mysql" and "mariadb" ("mariadb" is
// handled exactly like "mysql").
//
// Thread-safety: the functions keep no state and may run on any threads at
// once; a Config is only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "platform/base/error.h"

namespace ostrel::dbtest {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Error codes (the complete set) and their messages.
inline constexpr const char* kConnectionTimeout = "CONNECTION_TIMEOUT";
inline constexpr const char* kHostUnreachable = "HOST_UNREACHABLE";
inline constexpr const char* kAuthenticationFailed = "AUTHENTICATION_FAILED";
inline constexpr const char* kDatabaseNotFound = "DATABASE_NOT_FOUND";
inline constexpr const char* kInsufficientPermissions = "INSUFFICIENT_PERMISSIONS";
inline constexpr const char* kTLSError = "TLS_ERROR";
inline constexpr const char* kUnsupportedDatabaseVersion = "UNSUPPORTED_DATABASE_VERSION";
// The message of kInsufficientPermissions when the user can connect but not
// read every table of the database.
inline constexpr const char* kCannotReadTablesMessage =
    "the user cannot read this database's tables \u2014 a backup would fail";
// The message of kTLSError when the mode requires TLS ("require",
// "verify-ca", "verify-full") and the server does not offer it: nothing was
// sent to it beyond the protocol's opening.
inline constexpr const char* kTLSNotOfferedMessage = "TLS was required and the server does not offer it";

// The outcome of one test.
struct Result {
  bool Success = false;
  std::string Engine;         // on success: the engine name given
  std::string ServerVersion;  // on success: the version text, trimmed
  std::string DatabaseName;   // on success: the tested database
  std::int64_t LatencyMs = 0;  // on success: the version query, whole ms
  bool DumpToolAvailable = false;  // on success: Path+"pg_dump"/"mysqldump" is executable
  std::string ErrorCode;  // empty on success
  std::string Message;    // empty on success
  std::chrono::system_clock::time_point TestedAt{};  // when the test finished
};

// Time limits of one test. TCP bounds the reachability check (Total when
// zero or less) and Total the whole test; TLS, Auth and Query are carried for
// the configuration and bound no step of their own.
struct Budget {
  std::chrono::nanoseconds TCP{};
  std::chrono::nanoseconds TLS{};
  std::chrono::nanoseconds Auth{};
  std::chrono::nanoseconds Query{};
  std::chrono::nanoseconds Total{};
};
// 5, 10, 10, 10 and 30 seconds.
Budget DefaultBudget();

// Tests one database: a TCP reachability check (no credentials are sent to
// a host that does not answer), the version query, then whether the user can
// read every ordinary table (a dump would otherwise fail half-way). Bounded
// by the earlier of `deadline` and Total from now. Never fails: every
// problem is a Result with Success false.
Result Test(Deadline deadline, std::string_view engine, const Budget& budget, const db::Config& conf);

// The databases of conf's server that this user could back up: the server's
// list without the engine's system databases, keeping those whose tables the
// user can all read (checked at most 8 at a time), in the server's order.
// PostgreSQL lists through conf.DB; MySQL selects no database. A client
// failure fails with the client's own text (trimmed, bounded); an unknown
// engine with "unsupported database engine: <engine>". Bounded only by
// `deadline`.
ostrel::Result<std::vector<std::string>> ListDatabases(Deadline deadline, std::string_view engine,
                                                       const db::Config& conf);

// The error code and message of a client's error text: the MySQL rules for
// "mysql" and "mariadb", the PostgreSQL rules for any other engine.
Result ClassifyError(std::string_view engine, std::string_view text);

// "information_schema" for "mysql" and "mariadb", "postgres" otherwise.
std::string MaintenanceDatabase(std::string_view engine);

}  // namespace ostrel::dbtest
