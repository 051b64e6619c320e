/*
 * Checks a PostgreSQL, MySQL or MariaDB server by running its own command-line client, and lists
 * the databases whose tables the login can read. Test works in steps: a plain TCP connect, a
 * version query that is also timed, then a query on SELECT rights; the first step that fails
 * decides the error code. Engine hides which client is used and which of its outputs holds the
 * error text, and the classify functions turn that text into a code. One absolute deadline is
 * passed down, and each client gets as its timeout what is left of it. Arguments, ports and
 * environment come from the dump code, so a test connects the way a dump does.
 */
#include "dbtest/dbtest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "db/dump/dump.h"
#include "dbtest/internal.h"
#include "healthcheck/healthcheck.h"
#include "i18n/i18n.h"
#include "parallel/parallel.h"
#include "platform/base/strings.h"

namespace ostrel::dbtest {

namespace internal {

// Answers true when the login may SELECT from every ordinary and partitioned table outside the
// system schemas. Over no rows bool_and gives NULL, which coalesce turns into true, so a database
// without tables passes.
const char* const kPostgresCapableQuery =
    "SELECT coalesce(bool_and(has_table_privilege(c.oid, 'SELECT')), true) FROM pg_catalog.pg_class c JOIN "
    "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r','p') AND n.nspname NOT IN "
    "('pg_catalog','information_schema') AND n.nspname !~ '^pg_'";

// Answers 1 when the selected database shows no base tables, or when each one is covered by a
// SELECT grant at global, schema or table level. The grant views store the grantee with quotes
// around both parts, so CURRENT_USER() is rewritten to match: app@% becomes 'app'@'%'.
const char* const kMySQLCapableQuery =
    "SELECT ((SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=DATABASE() AND "
    "table_type='BASE TABLE') = 0 OR NOT EXISTS (SELECT 1 FROM information_schema.tables t WHERE "
    "t.table_schema=DATABASE() AND t.table_type='BASE TABLE' AND NOT (EXISTS (SELECT 1 FROM "
    "information_schema.user_privileges WHERE grantee=CONCAT(\"'\",REPLACE(CURRENT_USER(),'@',\"'@'\"),\"'\") AND "
    "privilege_type='SELECT') OR EXISTS (SELECT 1 FROM information_schema.schema_privileges WHERE "
    "grantee=CONCAT(\"'\",REPLACE(CURRENT_USER(),'@',\"'@'\"),\"'\") AND table_schema=t.table_schema AND "
    "privilege_type='SELECT') OR EXISTS (SELECT 1 FROM information_schema.table_privileges WHERE "
    "grantee=CONCAT(\"'\",REPLACE(CURRENT_USER(),'@',\"'@'\"),\"'\") AND table_schema=t.table_schema AND "
    "table_name=t.table_name AND privilege_type='SELECT'))))";

bool IsMySQL(std::string_view engine) { return engine == "mysql" || engine == "mariadb"; }

// Builds the dump tools' base arguments from a throwaway configuration and picks out the SSL mode
// option; the host and user are only fillers. Returns an empty string when the mapping yields no
// such option.
std::string mysqlSSLModeArg(std::string_view mode) {
  db::Config c;
  c.Host = "h";
  c.User = "u";
  c.SSLMode = std::string(mode);
  // The mapping of the dump tools, so tests and backups speak alike.
  auto base = dump::internal::mysqlBaseArgs(c);
  for (const auto& a : base) {
    if (a.starts_with("--loose-ssl-mode=")) return a;
  }
  return {};
}

// With -w psql fails instead of waiting at a password prompt. -t and -A strip headers and
// alignment, so the output is the bare value that callers compare or split into lines.
std::vector<std::string> psqlArgs(std::string_view query, const db::Config& conf) {
  return {"-h" + conf.Host,
          fmt::format("-p{}", dump::internal::PostgresPort(conf)),
          "-U" + conf.User,
          "-w",
          "-d",
          dump::internal::PgDatabaseParam(conf.DB),
          "-tAc",
          std::string(query)};
}

std::vector<std::string> mysqlArgs(std::string_view query, bool select_database, const db::Config& conf) {
  return dump::internal::mysqlQueryArgs(query, select_database, conf);
}

namespace {

// Rounds up, so 0.3 ms left still gives a timeout of 1 ms and not zero. No value means the
// deadline has been reached and no client should be started.
std::optional<std::chrono::milliseconds> Remaining(Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
  return left;
}

ClientRun DeadlinePassed(std::string_view program) {
  return {Fail(i18n::T("dbtest.err_deadline", {{"Program", std::string(program)}})), {}, {}};
}

// A value-less option such as "-h" would take the next argument as its
// value: refuse an empty host or user name before any client starts.
std::optional<ClientRun> MissingConnectionValue(const db::Config& conf) {
  if (conf.Host.empty()) return ClientRun{Fail(i18n::T("dbtest.err_missing_host")), {}, {}};
  if (conf.User.empty()) return ClientRun{Fail(i18n::T("dbtest.err_missing_user")), {}, {}};
  return std::nullopt;
}

}  // namespace

// The cheap checks come first: connection values, then time left, then the TLS question to the
// server, and only then the process.
ClientRun runPsql(Deadline deadline, std::string_view query, const db::Config& conf) {
  if (auto missing = MissingConnectionValue(conf)) return std::move(*missing);
  auto left = Remaining(deadline);
  if (!left) return DeadlinePassed("psql");
  if (auto tls = dump::CheckTLSOffered(dump::Wire::kPostgres, conf, std::chrono::steady_clock::now() + *left); !tls) {
    // The message also goes into the output field, because that is where PostgreSQL failures are
    // read from. The status carries the error itself, whose kind RunTest looks at.
    return {Fail(tls.error()), tls.error().message(), {}};
  }
  process::Command cmd;
  cmd.program = conf.Path + "psql";
  cmd.args = psqlArgs(query, conf);
  cmd.env = dump::internal::pgEnv(conf);
  cmd.stdout_mode = process::Output::kCapture;
  // Error output is merged into the captured output, so a failed run's out field holds psql's
  // error message.
  cmd.stderr_mode = process::ErrorOutput::kToStdout;
  cmd.capture_limit = kOutputLimit;
  cmd.timeout = *left;
  auto outcome = process::Run(cmd);
  return {std::move(outcome.status), std::move(outcome.output), {}};
}

// Unlike runPsql, this keeps the client's two outputs apart: answers are read from out, failures
// from err.
ClientRun runMySQL(Deadline deadline, std::string_view query, bool select_database, const db::Config& conf) {
  if (auto missing = MissingConnectionValue(conf)) return std::move(*missing);
  auto left = Remaining(deadline);
  if (!left) return DeadlinePassed("mysql");
  auto run = dump::internal::runMySQLQuery(query, select_database, conf, *left, kOutputLimit);
  return {std::move(run.status), std::move(run.out), std::move(run.err)};
}

// No value means the port accepted a connection and the test may go on; a Result is the final
// failure.
std::optional<Result> tcpPrecheck(const std::string& host, int port, std::chrono::nanoseconds tcp,
                                  std::chrono::nanoseconds total, Deadline deadline) {
  // A TCP budget of zero or less falls back to the total. The limit is then cut to the time left:
  // a budget of 5 s with 2 s remaining gives 2 s, and a passed deadline gives zero.
  auto limit = std::chrono::ceil<std::chrono::milliseconds>(tcp > std::chrono::nanoseconds::zero() ? tcp : total);
  if (auto left = Remaining(deadline); !left) {
    limit = std::chrono::milliseconds::zero();
  } else {
    limit = std::min(limit, *left);
  }
  Result r;
  switch (healthcheck::TryConnect(host, port, limit)) {
    case healthcheck::Dial::kOpen: return std::nullopt;
    case healthcheck::Dial::kTimedOut:
      r.ErrorCode = kConnectionTimeout;
      r.Message = "connection timed out";
      return r;
    case healthcheck::Dial::kFailed: break;
  }
  r.ErrorCode = kHostUnreachable;
  r.Message = "host unreachable";
  return r;
}

namespace {

Result Code(const char* code, const char* message) {
  Result r;
  r.ErrorCode = code;
  r.Message = message;
  return r;
}

bool Has(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

}  // namespace

// The first match wins, so the order matters: a text that reports a failed password and also
// mentions SSL counts as an authentication failure. A missing role does too, and it is tested
// before a missing database because both share the words "does not exist". Matching is
// case-sensitive, and unrecognised text ends as host unreachable.
Result classifyPostgresError(std::string_view t) {
  if (Has(t, "password authentication failed")) return Code(kAuthenticationFailed, "authentication failed");
  if (Has(t, "role") && Has(t, "does not exist")) return Code(kAuthenticationFailed, "authentication failed");
  if (Has(t, "database") && Has(t, "does not exist")) return Code(kDatabaseNotFound, "database not found");
  if (Has(t, "permission denied")) return Code(kInsufficientPermissions, "insufficient permissions");
  if (Has(t, "SSL") || Has(t, "TLS") || Has(t, "certificate")) return Code(kTLSError, "TLS error");
  return Code(kHostUnreachable, "host unreachable");
}

// Has no separate result for missing permissions: every text with "Access denied" becomes an
// authentication failure.
Result classifyMySQLError(std::string_view t) {
  if (Has(t, "Access denied")) return Code(kAuthenticationFailed, "authentication failed");
  if (Has(t, "Unknown database")) return Code(kDatabaseNotFound, "database not found");
  if (Has(t, "SSL") || Has(t, "TLS")) return Code(kTLSError, "TLS error");
  return Code(kHostUnreachable, "host unreachable");
}

// Trims each line and drops blank ones: "a\n\nb\n" gives "a" and "b".
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = Trim(text.substr(0, nl));
    if (!line.empty()) out.emplace_back(line);
    // Needed to end the loop after a last line without a newline: npos + 1 wraps to 0, so
    // remove_prefix would take nothing away.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Removes exact matches only and keeps the order of the rest. Any engine that is not MySQL or
// MariaDB gets the PostgreSQL list.
std::vector<std::string> filterInternal(std::string_view engine, std::vector<std::string> names) {
  static const std::vector<std::string> kPostgres = {"template0", "template1", "postgres"};
  static const std::vector<std::string> kMySQL = {"information_schema", "performance_schema", "mysql", "sys"};
  const auto& system = IsMySQL(engine) ? kMySQL : kPostgres;
  std::erase_if(names, [&](const std::string& n) { return std::find(system.begin(), system.end(), n) != system.end(); });
  return names;
}

std::string errorText(std::string_view text) {
  text = Trim(text);
  if (text.size() <= kErrorTextLimit) return std::string(text);
  // The limit counts bytes, so the cut may land inside a UTF-8 character. It moves back while it
  // points at a continuation byte (10xxxxxx): if it falls on the second byte of a two-byte
  // character, it steps back one and the whole character is left out.
  std::size_t cut = kErrorTextLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

}  // namespace internal

using namespace internal;

namespace {

// An error made from a failed client: its own text, else the run's error.
Error ClientError(const ClientRun& run, std::string_view text) {
  auto t = errorText(text);
  // Some failures leave no client text, such as a deadline that passed before the client started;
  // the run's own error is used then.
  if (t.empty() && !run.status) return run.status.error();
  return Error(t);
}

bool Expired(Deadline deadline) { return Clock::now() >= deadline; }

// Program names without "/" are looked up on the agent's own search path.
bool Executable(const std::string& program) {
  auto usable = [](const std::string& p) {
    struct stat st{};
    // The regular file check matters because a directory can also pass the X_OK test.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) return usable(program);
  std::string path;
  for (const auto& e : process::CurrentEnvironment()) {
    if (e.starts_with("PATH=")) path = e.substr(5);
  }
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH entry means the current directory: "/usr/bin::/opt" tries /usr/bin, then ".",
    // then /opt. A missing or empty PATH therefore tries "." alone.
    if (dir.empty()) dir = ".";
    if (usable(dir + "/" + program)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// Selects the client, queries and error rules of one engine family, so that RunTest and
// ListDatabases need no separate paths.
struct Engine {
  bool mysql;
  int Port(const db::Config& c) const {
    return mysql ? dump::internal::MySQLPort(c) : dump::internal::PostgresPort(c);
  }
  // select_db matters only for mysql; psql's arguments always name conf.DB.
  ClientRun Query(Deadline d, std::string_view q, bool select_db, const db::Config& c) const {
    return mysql ? runMySQL(d, q, select_db, c) : runPsql(d, q, c);
  }
  // The text a failure is judged by.
  const std::string& FailureText(const ClientRun& r) const { return mysql ? r.err : r.out; }
  Result Classify(const ClientRun& r) const {
    return mysql ? classifyMySQLError(FailureText(r)) : classifyPostgresError(FailureText(r));
  }
  const char* VersionQuery() const { return mysql ? kMySQLVersionQuery : kPostgresVersionQuery; }
  const char* CapableQuery() const { return mysql ? kMySQLCapableQuery : kPostgresCapableQuery; }
  // The clients print a true value differently: mysql as 1, psql as t.
  const char* CapableAnswer() const { return mysql ? "1" : "t"; }
  const char* DumpTool() const { return mysql ? "mysqldump" : "pg_dump"; }
};

Result RunTest(const Engine& e, Deadline parent, const Budget& budget, const db::Config& conf) {
  // The earlier limit wins, so the budget can shorten the caller's deadline but never extend it.
  const Deadline deadline = std::min(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(budget.Total));
  if (auto failed = tcpPrecheck(conf.Host, e.Port(conf), budget.TCP, budget.Total, deadline)) return *failed;

  // The latency covers the whole client run, including process start and login, not just the
  // query's round trip.
  const auto started = Clock::now();
  ClientRun version = e.Query(deadline, e.VersionQuery(), true, conf);
  const auto latency = Clock::now() - started;
  // Tested before the status, so a version query that ends too late is reported as a timeout even
  // if it succeeded.
  if (Expired(deadline)) return Code(kConnectionTimeout, "connection timed out");
  // Goes by the error's kind, not its wording, and so must come before the text is classified.
  if (!version.status && version.status.error().is(dump::kErrTLSNotOffered)) {
    return Code(kTLSError, kTLSNotOfferedMessage);
  }
  if (!version.status) return e.Classify(version);

  ClientRun capable = e.Query(deadline, e.CapableQuery(), true, conf);
  if (!capable.status) {
    // Here the deadline counts only after a failure; a good answer that arrives late is still
    // accepted.
    if (Expired(deadline)) return Code(kConnectionTimeout, "connection timed out");
    return e.Classify(capable);
  }
  if (Trim(capable.out) != e.CapableAnswer()) return Code(kInsufficientPermissions, kCannotReadTablesMessage);

  Result r;
  r.Success = true;
  r.ServerVersion = std::string(Trim(version.out));
  r.DatabaseName = conf.DB;
  r.LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(latency).count();
  // A missing dump tool does not fail the test, it only clears this flag. Path is put directly
  // before the program name, so a directory needs its trailing slash; an empty Path leads to the
  // PATH search.
  r.DumpToolAvailable = Executable(conf.Path + e.DumpTool());
  return r;
}

}  // namespace

Budget DefaultBudget() {
  using std::chrono::seconds;
  return {seconds(5), seconds(10), seconds(10), seconds(10), seconds(30)};
}

// TestedAt is set on failures too, while Engine is filled in only on success. An unknown engine
// name is refused without contacting the server.
Result Test(Deadline deadline, std::string_view engine, const Budget& budget, const db::Config& conf) {
  Result r;
  if (engine == "postgresql" || IsMySQL(engine)) {
    r = RunTest(Engine{IsMySQL(engine)}, deadline, budget, conf);
  } else {
    r = Code(kUnsupportedDatabaseVersion, "unsupported database engine");
  }
  r.TestedAt = std::chrono::system_clock::now();
  if (r.Success) r.Engine = std::string(engine);
  return r;
}

// Lists the names first, removes the system databases, then runs the SELECT rights query against
// each remaining one. Only a failed listing is an error for the caller.
ostrel::Result<std::vector<std::string>> ListDatabases(Deadline deadline, std::string_view engine,
                                                       const db::Config& conf) {
  if (engine != "postgresql" && !IsMySQL(engine)) {
    return Fail(i18n::T("dbtest.err_unsupported_engine", {{"Engine", std::string(engine)}}));
  }
  const Engine e{IsMySQL(engine)};
  ClientRun listed = e.Query(deadline, e.mysql ? kMySQLListQuery : kPostgresListQuery, false, conf);
  if (!listed.status) return Fail(ClientError(listed, e.FailureText(listed)));

  auto names = filterInternal(engine, splitLines(listed.out));
  // Each check on its own copy of the parameters (the copy's password is
  // wiped when the check ends).
  auto keep = parallel::Map(names, kCapabilityChecks, [&](const std::string& name) {
    db::Config one = conf;
    one.DB = name;
    ClientRun r = e.Query(deadline, e.CapableQuery(), true, one);
    // A failed check, even one caused by the deadline, just leaves that database out of the list.
    return r.status && Trim(r.out) == e.CapableAnswer();
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (keep[i]) out.push_back(std::move(names[i]));
  }
  return out;
}

// Unlike Test, this does not reject unknown engines; they are judged by the PostgreSQL rules.
Result ClassifyError(std::string_view engine, std::string_view text) {
  return IsMySQL(engine) ? classifyMySQLError(text) : classifyPostgresError(text);
}

// Both names are among those filterInternal removes, so ListDatabases does not return them.
std::string MaintenanceDatabase(std::string_view engine) {
  return IsMySQL(engine) ? "information_schema" : "postgres";
}

}  // namespace ostrel::dbtest
