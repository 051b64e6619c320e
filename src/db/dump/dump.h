// The database engines' own command-line clients: pg_isready, pg_dump and
// psql for PostgreSQL; mysqldump and mysql for MySQL and MariaDB.
//
// No shell is involved: every program gets an argument vector in which an
// option and its value are one entry, and a database name is placed where it
// can never be read as an option or as extra connection settings. Passwords
// reach the clients only through their environment (PGPASSWORD, MYSQL_PWD).
// Table and target names are checked against one identifier pattern before
// any process starts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "platform/base/error.h"
#include "platform/base/net.h"
#include "platform/base/stream.h"
#include "platform/process/process.h"

namespace ostrel::dump {

// "^[a-zA-Z_][a-zA-Z0-9_]{0,62}$": the names accepted for excluded tables and
// restore targets (at most 63 characters, PostgreSQL's longest identifier).
bool MatchesNamePattern(std::string_view name);

// A running dump: the concatenation, in start order, of the standard outputs
// of one or more client processes. Read it to its end and call Wait once; or
// give up with KillAll. A Stream destroyed before Wait kills and reaps its
// processes, so no client outlives the operation.
class Stream final : public Reader {
 public:
  explicit Stream(std::vector<std::unique_ptr<process::Child>> procs);
  ~Stream() override;

  Result<std::size_t> Read(MutableBytes buf) override;
  // Waits for every process in start order, even after one failed, and
  // returns the first failure: its exit status, followed in parentheses by
  // what the tool wrote on its error output when that was kept (mysqldump).
  Result<void> Wait();
  // Kills every process (SIGKILL), then waits for each, in start order.
  void KillAll();
  // Only sends SIGKILL to every process; safe while another task is still
  // reading the stream (the reads then end). KillAll must follow.
  void SignalKill();

  std::size_t size() const { return procs_.size(); }

 private:
  std::vector<std::unique_ptr<process::Child>> procs_;
  std::size_t current_ = 0;
  bool done_ = false;
};

// How a MySQL dump keeps the tables it reads consistent with each other.
enum class MySQLConsistency {
  // One transaction (--single-transaction): a consistent snapshot that
  // blocks no writer. Only sound when every table is transactional.
  kSnapshot,
  // The dump tool's own default: the tables of the database locked while
  // they are read, so writers wait for the dump.
  kLockTables,
};

// Why a MySQL dump locks its tables, told before it starts: the base tables
// whose engine cannot take part in a transaction (MyISAM, Aria, MEMORY,
// ...), or, when the engines could not be read, that failure.
struct MySQLLocking {
  std::vector<std::string> Tables;
  std::optional<Error> Unknown;
};
using MySQLLockingNotice = std::function<void(const MySQLLocking&)>;

// Transport security. The modes "require", "verify-ca" and "verify-full"
// never let a client program talk to the server in clear text, whichever
// client family is installed: MySQL's clients get --ssl-mode, MariaDB's
// --ssl (and --ssl-verify-server-cert for the verify modes, which checks the
// host name too), PostgreSQL's PGSSLMODE. MariaDB's client uses TLS only
// when the server offers it, so before any client program runs in such a
// mode, every operation here asks the server itself (CheckTLSOffered).
bool RequiresTLS(std::string_view mode);

// Error kind of a server that does not offer TLS to a mode that requires it.
inline constexpr const char* kErrTLSNotOffered = "tls_not_offered";

enum class Wire { kPostgres, kMySQL };

// For a mode that requires TLS, asks the server whether it offers TLS at
// all: PostgreSQL's SSLRequest, the TLS flag of the MySQL/MariaDB handshake.
// Only the protocol's opening is exchanged (no user name, no password), and
// the connection is closed. A server that answers no fails with kind
// kErrTLSNotOffered ("dump.err_tls_not_offered"); one that cannot be asked,
// with "dump.err_tls_probe" (kErrDeadlineExceeded kept when time ran out).
// A connection through the local socket (a PostgreSQL host that is a
// directory, MySQL's "localhost") crosses no network and is not asked, as
// the clients themselves treat it; nor is a mode that requires nothing.
Result<void> CheckTLSOffered(Wire wire, const db::Config& conf, net::Deadline deadline);

Result<void> PostgresReady(const db::Config& conf);
Result<std::unique_ptr<Stream>> PostgresDump(const std::vector<std::string>& excluded,
                                             const db::Config& conf);
// Starts the dump of conf.DB with its triggers, routines and events. It first
// asks the server for the engines of the database's tables: when all are
// transactional the dump reads one snapshot and locks nothing; otherwise it
// keeps the tool's table locks and tells `locking` why, before any dump
// process starts.
Result<std::unique_ptr<Stream>> MySQLDump(const std::vector<std::string>& excluded,
                                          const db::Config& conf, const MySQLLockingNotice& locking = {});

// The base tables of conf.DB that cannot take part in a transaction, in name
// order. The database is selected by the connection and named in no SQL.
Result<std::vector<std::string>> MySQLNonTransactionalTables(const db::Config& conf);

// The size of conf.DB on the server in bytes (tables and indexes), the
// estimate of what a dump reads.
Result<std::int64_t> PostgresDatabaseSize(const db::Config& conf);
Result<std::int64_t> MySQLDatabaseSize(const db::Config& conf);

Result<void> PostgresCreateDatabase(std::string_view name, const db::Config& conf);
Result<void> MySQLCreateDatabase(std::string_view name, const db::Config& conf);

// Feed the plain SQL read from `dump` into the database `name` and wait for
// the client. A read failure of `dump` kills the client and fails the load.
Result<void> PostgresRestore(std::string_view name, Reader& dump, const db::Config& conf);
Result<void> MySQLRestore(std::string_view name, Reader& dump, const db::Config& conf);

// The name of a new database for restoring a backup of `source` at `now`:
// the cleaned source name (at most 48 characters) and "_YYYYMMDDhhmmss" in
// local time, so every restore gets a database that did not exist before.
Result<std::string> RestoreTargetName(std::string_view source,
                                      std::chrono::system_clock::time_point now);

// Building blocks, exposed for tests.
namespace internal {

int PostgresPort(const db::Config& conf);
int MySQLPort(const db::Config& conf);
// "dbname='...'" with quotes and backslashes escaped.
std::string PgDatabaseParam(std::string_view db);
std::vector<std::string> pgDumpArgs(const std::vector<std::string>& excluded, const db::Config& conf);
std::vector<std::string> pgIsReadyArgs(const db::Config& conf);
std::vector<std::string> psqlAdminArgs(std::string_view statement, const db::Config& conf);
std::vector<std::string> psqlRestoreArgs(std::string_view name, const db::Config& conf);
std::vector<std::string> pgEnv(const db::Config& conf);
std::vector<std::string> mysqlBaseArgs(const db::Config& conf);
std::vector<std::vector<std::string>> mysqldumpArgs(const std::vector<std::string>& excluded,
                                                    const db::Config& conf, MySQLConsistency consistency);
// The "mysql" arguments of one query: base arguments, "-N", "-B", "-e", the
// query, then "--database=" and conf.DB when `select_database` and DB is set.
std::vector<std::string> mysqlQueryArgs(std::string_view query, bool select_database, const db::Config& conf);
// One finished "mysql" query: its status, standard output and standard
// error, each kept up to `limit` bytes (the rest is read and dropped).
struct MySQLQueryRun {
  Result<void> status;
  std::string out;
  std::string err;
};
MySQLQueryRun runMySQLQuery(std::string_view query, bool select_database, const db::Config& conf,
                            std::chrono::milliseconds timeout, std::size_t limit);
// The queries behind MySQLNonTransactionalTables and the size estimates.
extern const char* const kMySQLNonTransactionalQuery;
extern const char* const kMySQLSizeQuery;
extern const char* const kPostgresSizeQuery;
process::Command mysqldumpCmd(std::vector<std::string> args, const db::Config& conf);
std::string PgQuoteIdent(std::string_view name);
std::string MySQLQuoteIdent(std::string_view name);
Result<void> checkTableNames(const std::vector<std::string>& excluded);
std::string sanitizeDatabaseName(std::string_view source);
// Starts every command with its standard output piped; when one cannot
// start, the ones already started are killed and reaped and no Stream is made.
// The commands are taken (they may hold a password) and wiped on return.
Result<std::unique_ptr<Stream>> startAll(std::vector<process::Command> cmds);

}  // namespace internal
}  // namespace ostrel::dump
