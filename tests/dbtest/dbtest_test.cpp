/*
 * Drives the connection test, the database listing and their helpers without a real database
 * server. Shell scripts named after the command-line clients are written into a temporary
 * directory, and Conf points the configuration's Path there, so the code under test runs the
 * scripts instead. Scripts that start with RecordRun leave their arguments and environment under
 * "rec", which Runs reads back for the checks. Test probes the port before it starts a client, so
 * a case that should get as far as a script keeps a ListeningPort open, while the Listing tests
 * open none.
 */
#include "dbtest/dbtest.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "dbtest/internal.h"
#include "support/fake_clients.h"
#include "support/bytes.h"
#include "support/catalog.h"
#include "support/eventually.h"

namespace ostrel::dbtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ClosedPort;
using testing::ListeningPort;
using testing::RecordRun;
using testing::Runs;
using testing::TempDir;
using testing::WriteScript;

// A Deadline is a fixed point in time, so In is evaluated afresh at each call; storing one result
// and reusing it would make later calls share what is left of the first allowance.
Deadline In(std::chrono::seconds s) { return Clock::now() + s; }

// The trailing slash makes Path a directory prefix, so the scripts in bin are the clients that get
// run. The db argument is the database the client is asked to open.
db::Config Conf(const fs::path& bin, int port, const std::string& db = "app") {
  db::Config c;
  c.Host = "127.0.0.1";
  c.Port = port;
  c.User = "tester";
  c.Pass = db::Secret("pw");
  c.DB = db;
  c.Path = bin.string() + "/";
  return c;
}

// Each row gives an engine, a client's error text and the expected result. Several rows hold words
// that more than one rule could claim: "does not exist" occurs for a role, a database and a
// certificate file, and each must end in a different code. Text that no rule matches falls back to
// host unreachable, and an engine that is not MySQL or MariaDB gets the PostgreSQL rules, as the
// "other" row shows.
TEST(Classify, FollowsTheRulesInOrder) {
  struct Case {
    const char* engine;
    const char* text;
    const char* code;
    const char* message;
  } cases[] = {
      {"postgresql", "FATAL:  password authentication failed for user \"x\"", kAuthenticationFailed,
       "authentication failed"},
      {"postgresql", "FATAL:  role \"x\" does not exist", kAuthenticationFailed, "authentication failed"},
      // The role rule comes first even when the role is called database.
      {"postgresql", "FATAL:  role \"database\" does not exist", kAuthenticationFailed, "authentication failed"},
      {"postgresql", "FATAL:  database \"x\" does not exist", kDatabaseNotFound, "database not found"},
      {"postgresql", "ERROR:  permission denied for table t", kInsufficientPermissions, "insufficient permissions"},
      {"postgresql", "server does not support SSL, but SSL was required", kTLSError, "TLS error"},
      {"postgresql", "root certificate file does not exist", kTLSError, "TLS error"},
      {"postgresql", "could not translate host name \"nohost\" to address", kHostUnreachable, "host unreachable"},
      {"other", "FATAL:  database \"x\" does not exist", kDatabaseNotFound, "database not found"},
      {"mysql", "ERROR 1045 (28000): Access denied for user 'x'@'localhost'", kAuthenticationFailed,
       "authentication failed"},
      {"mariadb", "ERROR 1049 (42000): Unknown database 'x'", kDatabaseNotFound, "database not found"},
      {"mysql", "ERROR 2026 (HY000): TLS/SSL error: self-signed certificate", kTLSError, "TLS error"},
      // A server asked about TLS and found without it (a listing's error
      // text, in either catalog language).
      {"postgresql", "TLS was required (ssl_mode require) and the server at h:5432 does not offer it", kTLSError,
       "TLS error"},
      {"mariadb", "TLS était exigé (ssl_mode verify-ca) et le serveur h:3306 ne le propose pas", kTLSError,
       "TLS error"},
      // Case-sensitive: lower-case "access denied" is not the rule.
      {"mysql", "access denied", kHostUnreachable, "host unreachable"},
      {"mysql", "FATAL:  password authentication failed", kHostUnreachable, "host unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + ": " + c.text);
    auto r = ClassifyError(c.engine, c.text);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.ErrorCode, c.code);
    EXPECT_EQ(r.Message, c.message);
  }
}

TEST(Names, MaintenanceDatabasesSystemDatabasesAndLines) {
  EXPECT_EQ(MaintenanceDatabase("mysql"), "information_schema");
  EXPECT_EQ(MaintenanceDatabase("mariadb"), "information_schema");
  EXPECT_EQ(MaintenanceDatabase("postgresql"), "postgres");
  // An engine name that is not known gets the PostgreSQL answer instead of an error; refusing such
  // engines is left to Test and ListDatabases.
  EXPECT_EQ(MaintenanceDatabase("oracle"), "postgres");
  // Lines are trimmed at both ends and blank ones dropped, so carriage returns and padding in
  // client output never become part of a database name.
  EXPECT_EQ(internal::splitLines(" a \r\n\n\tb\nc"), (std::vector<std::string>{"a", "b", "c"}));
  // The system names depend on the engine: a PostgreSQL database called mysql is an ordinary one
  // and stays, just as one called postgres stays under MariaDB below. The order of the input is
  // kept.
  EXPECT_EQ(internal::filterInternal("postgresql", {"app", "postgres", "template0", "mysql", "template1", "z"}),
            (std::vector<std::string>{"app", "mysql", "z"}));
  EXPECT_EQ(internal::filterInternal("mariadb", {"sys", "information_schema", "postgres", "mysql",
                                                 "performance_schema", "shop"}),
            (std::vector<std::string>{"postgres", "shop"}));
  // The four stage limits add up to 35 s, more than the 30 s of Total, so Total is a cap of its
  // own and not their sum.
  const auto b = DefaultBudget();
  EXPECT_EQ(b.TCP, 5s);
  EXPECT_EQ(b.TLS, 10s);
  EXPECT_EQ(b.Auth, 10s);
  EXPECT_EQ(b.Query, 10s);
  EXPECT_EQ(b.Total, 30s);
}

// The port is open and the script would answer "t", so nothing but the engine name can make these
// calls fail. The empty record at the end shows that the refusal comes before any client is
// started.
TEST(Engines, UnknownEngineRunsNothing) {
  TempDir dir;
  WriteScript(dir.path(), "psql", RecordRun(dir / "rec") + "echo t\n");
  ListeningPort port;
  // The namespace is spelled out because a TEST body is a member of a class derived from
  // GoogleTest's own Test, and a bare Test would name that class.
  auto r = dbtest::Test(In(10s), "oracle", DefaultBudget(), Conf(dir.path(), port.port()));
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.ErrorCode, kUnsupportedDatabaseVersion);
  EXPECT_EQ(r.Message, "unsupported database engine");
  EXPECT_TRUE(r.Engine.empty());
  // The time is filled in even when the test is refused at once.
  EXPECT_NE(r.TestedAt, std::chrono::system_clock::time_point{});
  auto l = ListDatabases(In(10s), "oracle", Conf(dir.path(), port.port()));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "unsupported database engine: oracle");
  EXPECT_TRUE(Runs(dir / "rec").empty());
}

// Nothing listens: the test stops at the reachability check, before any
// client (and so any password) is involved.
TEST(Engines, ClosedPortIsUnreachableWithoutAClient) {
  TempDir dir;
  WriteScript(dir.path(), "psql", RecordRun(dir / "rec") + "echo t\n");
  WriteScript(dir.path(), "mysql", RecordRun(dir / "rec") + "echo 1\n");
  const int port = ClosedPort();
  for (const char* engine : {"postgresql", "mysql"}) {
    auto r = dbtest::Test(In(10s), engine, DefaultBudget(), Conf(dir.path(), port));
    EXPECT_EQ(r.ErrorCode, kHostUnreachable) << engine;
    EXPECT_EQ(r.Message, "host unreachable");
  }
  auto unknown = Conf(dir.path(), port);
  // The .invalid top-level domain is reserved and never resolves, so this covers a failed name
  // lookup, which must give the same code as a refused connection.
  unknown.Host = "no-such-host.invalid";
  EXPECT_EQ(dbtest::Test(In(10s), "postgresql", DefaultBudget(), unknown).ErrorCode, kHostUnreachable);
  EXPECT_TRUE(Runs(dir / "rec").empty());
}

// Passwords and names that a shell, an option parser or a connection
// string would misread reach the clients intact, the password only in the
// environment.
TEST(Clients, HostileTextsArriveIntactAndPasswordsOnlyInTheEnvironment) {
  TempDir dir;
  WriteScript(dir.path(), "psql", RecordRun(dir / "rec") +
                                      "case \"$q\" in *version*) echo ' PostgreSQL 15.9 ';; *) echo t;; esac\n");
  WriteScript(dir.path(), "mysql", RecordRun(dir / "rec") +
                                       "case \"$q\" in *VERSION*) echo '10.11.9-MariaDB';; *) echo 1;; esac\n");
  WriteScript(dir.path(), "pg_dump", "exit 0\n");
  ListeningPort port;
  // Between them the passwords hold both kinds of quotes, a backslash, shell expansions, a line
  // break, non-ASCII text and something that looks like client options.
  const std::string passwords[] = {"it's \"quoted\" \\ back$lash `x` $(id)", "line1\nline2 spaced",
                                   "mot de passe ✓ 密码", "-p -h evil=pw"};
  // These serve as user and as database name. Unprotected, the first and last would be read as
  // options, the second as connection parameters that change the host, and the third would end a
  // quoted value early.
  const std::string names[] = {"-h evil", "dbname=x host=y", "o'brien\\db", "--help"};
  for (const auto& pass : passwords) {
    for (const auto& name : names) {
      // The record is cleared for each pair of password and name, so that the count of four below
      // covers this round alone.
      fs::remove_all(dir / "rec");
      auto c = Conf(dir.path(), port.port(), name);
      c.User = name;
      c.Pass = db::Secret(pass);
      for (const char* engine : {"postgresql", "mariadb"}) {
        SCOPED_TRACE(std::string(engine) + " / " + name);
        auto r = dbtest::Test(In(20s), engine, DefaultBudget(), c);
        ASSERT_TRUE(r.Success) << r.ErrorCode;
        EXPECT_EQ(r.DatabaseName, name);
        EXPECT_EQ(r.Engine, engine);
      }
      auto runs = Runs(dir / "rec");
      ASSERT_EQ(runs.size(), 4u);  // version and capability query per engine
      for (const auto& run : runs) {
        for (const auto& arg : run.argv) EXPECT_EQ(arg.find(pass), std::string::npos) << arg;
        // Both scripts record into the same directory, so a run is recognised by its arguments:
        // "-tAc" is the option group passed to psql.
        const bool pg = std::find(run.argv.begin(), run.argv.end(), "-tAc") != run.argv.end();
        if (pg) {
          EXPECT_EQ(run.Get("pgpassword"), pass);
          EXPECT_FALSE(run.Has("mysql_pwd"));
          // The user is one argument; the database a quoted connection
          // parameter after "-d".
          EXPECT_EQ(run.argv[2], "-U" + name);
          auto d = std::find(run.argv.begin(), run.argv.end(), "-d");
          ASSERT_NE(d, run.argv.end());
          // Builds the expected value by the quoting rule of PostgreSQL connection strings, where
          // a quote or backslash inside single quotes takes a backslash before it. The name
          // o'brien\db becomes dbname='o\'brien\\db'.
          std::string quoted = "dbname='";
          for (char ch : name) {
            if (ch == '\'' || ch == '\\') quoted += '\\';
            quoted += ch;
          }
          EXPECT_EQ(*(d + 1), quoted + "'");
        } else {
          EXPECT_EQ(run.Get("mysql_pwd"), pass);
          EXPECT_FALSE(run.Has("pgpassword"));
          // The name is joined to its option in one argument, so a value such as --help cannot be
          // taken for an option itself. The same holds for the user in the next check.
          EXPECT_EQ(run.argv.back(), "--database=" + name);
          EXPECT_NE(std::find(run.argv.begin(), run.argv.end(), "-u" + name), run.argv.end());
        }
      }
    }
  }
}

TEST(Clients, PasswordAndTLSVariables) {
  TempDir dir;
  WriteScript(dir.path(), "psql", RecordRun(dir / "rec") + "echo t\n");
  WriteScript(dir.path(), "mysql", RecordRun(dir / "rec") + "echo 1\n");
  ListeningPort port;
  auto c = Conf(dir.path(), port.port());
  c.Pass = db::Secret("");
  // PostgreSQL clients know "allow" and get it through their environment; the MySQL mapping below
  // has no counterpart for it.
  c.SSLMode = "allow";
  ASSERT_TRUE(dbtest::Test(In(10s), "postgresql", DefaultBudget(), c).Success);
  ASSERT_TRUE(dbtest::Test(In(10s), "mysql", DefaultBudget(), c).Success);
  for (const auto& run : Runs(dir / "rec")) {
    const bool pg = std::find(run.argv.begin(), run.argv.end(), "-tAc") != run.argv.end();
    if (pg) {
      // Always set, also when empty, so an inherited one never counts.
      EXPECT_TRUE(run.Has("pgpassword"));
      EXPECT_EQ(run.Get("pgpassword"), "");
      EXPECT_EQ(run.Get("pgsslmode"), "allow");
    } else {
      EXPECT_FALSE(run.Has("mysql_pwd"));
      for (const auto& arg : run.argv) EXPECT_FALSE(arg.starts_with("--ssl")) << arg;
    }
  }
  // The "loose-" prefix makes a MySQL or MariaDB client warn about an option it does not know
  // instead of stopping, so clients without ssl-mode can still run.
  EXPECT_EQ(internal::mysqlSSLModeArg("require"), "--loose-ssl-mode=REQUIRED");
  EXPECT_EQ(internal::mysqlSSLModeArg("verify-full"), "--loose-ssl-mode=VERIFY_IDENTITY");
  EXPECT_EQ(internal::mysqlSSLModeArg("allow"), "");
}

// Test asks for the version first and then runs a capability query that answers "t" or "f". The
// rows cover success, a plain "f", a failure of the first query and a failure of the second alone.
// An empty code marks the row that must succeed.
TEST(Clients, OutcomesOfTheTwoQueries) {
  TempDir dir;
  ListeningPort port;
  struct Case {
    std::string script;  // after the recorder
    std::string code, message;
    bool dump_tool;
  } cases[] = {
      {"case \"$q\" in *version*) echo ' PostgreSQL 15 ';; *) echo t;; esac\n", "", "", true},
      {"case \"$q\" in *version*) echo v;; *) echo f;; esac\n", kInsufficientPermissions, kCannotReadTablesMessage,
       false},
      {"echo 'FATAL:  database \"app\" does not exist' >&2; exit 2\n", kDatabaseNotFound, "database not found", false},
      {"case \"$q\" in *version*) echo v;; *) echo 'ERROR:  permission denied for schema s' >&2; exit 1;; esac\n",
       kInsufficientPermissions, "insufficient permissions", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Removed in each round so that a pg_dump left by an earlier row cannot make the tool look
    // available; removing a file that is not there is no error.
    fs::remove(dir / "pg_dump");
    if (c.dump_tool) WriteScript(dir.path(), "pg_dump", "exit 0\n");
    WriteScript(dir.path(), "psql", RecordRun(dir / "rec") + c.script);
    auto r = dbtest::Test(In(10s), "postgresql", DefaultBudget(), Conf(dir.path(), port.port()));
    EXPECT_EQ(r.Success, c.code.empty());
    EXPECT_EQ(r.ErrorCode, c.code);
    EXPECT_EQ(r.Message, c.message);
    if (r.Success) {
      EXPECT_EQ(r.ServerVersion, "PostgreSQL 15");
      EXPECT_EQ(r.DumpToolAvailable, c.dump_tool);
      EXPECT_GE(r.LatencyMs, 0);
    }
  }
  // Without pg_dump beside it the test still passes, and says so.
  WriteScript(dir.path(), "psql", "echo t\n");
  fs::remove(dir / "pg_dump");
  auto r = dbtest::Test(In(10s), "postgresql", DefaultBudget(), Conf(dir.path(), port.port()));
  EXPECT_TRUE(r.Success);
  EXPECT_FALSE(r.DumpToolAvailable);
}

// A client that floods its output is drained and cut, not held whole.
TEST(Clients, FloodedOutputIsBounded) {
  TempDir dir;
  // The script writes eight million bytes before it exits. A reader that stopped at its limit
  // without draining the pipe would leave the script blocked on a full pipe until the deadline.
  WriteScript(dir.path(), "psql", "head -c 8000000 /dev/zero | tr '\\0' 'x'; echo ' role missing does not exist'; exit 2\n");
  WriteScript(dir.path(), "mysql", "head -c 8000000 /dev/zero | tr '\\0' 'y' >&2; head -c 8000000 /dev/zero; exit 1\n");
  ListeningPort port;
  auto pg = ListDatabases(In(30s), "postgresql", Conf(dir.path(), port.port()));
  ASSERT_FALSE(pg);
  EXPECT_LE(pg.error().message().size(), internal::kErrorTextLimit);
  auto my = ListDatabases(In(30s), "mysql", Conf(dir.path(), port.port()));
  ASSERT_FALSE(my);
  EXPECT_LE(my.error().message().size(), internal::kErrorTextLimit);
  // The MySQL error text is taken from standard error, which holds the "y" bytes, and it is cut at
  // the end, so its beginning survives.
  EXPECT_EQ(my.error().message().substr(0, 3), "yyy");
  auto run = internal::runMySQL(In(30s), "q", false, Conf(dir.path(), port.port()));
  // Equality shows that capture went up to the limit and stopped there. It works only while
  // kOutputLimit is no more than the 8,000,000 bytes the script writes to each stream.
  EXPECT_EQ(run.out.size(), internal::kOutputLimit);
  EXPECT_EQ(run.err.size(), internal::kOutputLimit);
}

// Signal 0 delivers nothing and only checks that the process exists. A killed process that has not
// yet been reaped still counts as alive.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A client that hangs (and has started a child of its own) is killed with
// its whole group at the test's deadline, and the result is a time-out.
TEST(Clients, DeadlineKillsTheClientAndWhatItStarted) {
  TempDir dir;
  // The script stores the process ID of its background sleep and then waits for it, so both would
  // last 60 s if nobody ended them.
  WriteScript(dir.path(), "psql", "sleep 60 & echo $! > '" + (dir / "grandchild").string() + "'; wait\n");
  ListeningPort port;
  Budget b = DefaultBudget();
  // Total is far shorter than the caller's 30 s, so the run must end by the earlier of the two
  // limits.
  b.Total = 1s;
  const auto start = Clock::now();
  auto r = dbtest::Test(In(30s), "postgresql", b, Conf(dir.path(), port.port()));
  // The bound is loose for slow machines, yet below both the caller's 30 s and the 60 s sleep, so
  // passing means that Total cut the run.
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_EQ(r.ErrorCode, kConnectionTimeout);
  EXPECT_EQ(r.Message, "connection timed out");
  const pid_t grandchild = std::stoi(testing::ReadAll(dir / "grandchild"));
  // Polled, because the process can stay visible for a moment between being killed and being
  // reaped.
  EXPECT_TRUE(testing::Eventually([&] { return !Alive(grandchild); })) << "the grandchild outlived the time-out";

  // The caller's deadline bounds a listing the same way.
  auto l = ListDatabases(Clock::now() + 1s, "postgresql", Conf(dir.path(), port.port()));
  EXPECT_FALSE(l);
}

// The listing drops system databases and the ones the user cannot read,
// keeps the server's order, and checks at most 8 databases at a time.
TEST(Listing, FiltersAndBoundsTheCapabilityChecks) {
  TempDir dir;
  // Holds one file per check in progress, named by the script's process ID, so counting the files
  // tells how many run at once. A script deletes its file before it answers and exits; a check
  // started in the freed place therefore does not count it.
  const auto running = dir / "running";
  fs::create_directories(running);
  // The doubled backslash leaves a literal \n in the script, which its printf turns into line
  // breaks.
  std::string list = "postgres\\ntemplate0\\ntemplate1\\n";
  for (int i = 0; i < 20; ++i) list += "db" + std::to_string(100 + i) + "\\n";
  // Each check registers itself and notes how many run; until 8 have been
  // seen together once, it waits for them (up to 20 s, for slow machines).
  // Answers "f" for db103 and db117.
  WriteScript(dir.path(), "psql",
              RecordRun(dir / "rec") +
                  "case \"$q\" in *pg_database*) printf '" + list + "'; exit 0;; esac\n"
                  "R='" + running.string() + "'\ntouch \"$R/$$\"\n"
                  "ls \"$R\" | wc -l >> '" + (dir / "counts").string() + "'\n"
                  "G='" + (dir / "gathered").string() + "'\n"
                  "for i in $(seq 1 400); do [ -e \"$G\" ] && break;"
                  " [ $(ls \"$R\" | wc -l) -ge 8 ] && { touch \"$G\"; break; }; sleep 0.05; done\n"
                  "rm -f \"$R/$$\"\n"
                  "case \"$*\" in *db103*|*db117*) echo f;; *) echo t;; esac\n");
  auto l = ListDatabases(In(60s), "postgresql", Conf(dir.path(), 5432, "postgres"));
  ASSERT_TRUE(l) << l.error().message();
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    // Indexes 3 and 17 are db103 and db117, the two that answer "f".
    if (i != 3 && i != 17) want.push_back("db" + std::to_string(100 + i));
  }
  // Comparing vectors checks the order as well, though the checks run side by side and may finish
  // in any order.
  EXPECT_EQ(*l, want);
  int most = 0;
  std::istringstream counts(testing::ReadAll(dir / "counts"));
  for (int n; counts >> n;) most = std::max(most, n);
  // This proves both sides: a ninth check at the same time would have logged 9, and without real
  // parallel running no count would have reached 8.
  EXPECT_EQ(most, 8);
  // One listing run plus one check per non-system database, each on its
  // own database.
  auto runs = Runs(dir / "rec");
  ASSERT_EQ(runs.size(), 21u);
  std::set<std::string> checked;
  for (const auto& run : runs) {
    auto d = std::find(run.argv.begin(), run.argv.end(), "-d");
    checked.insert(*(d + 1));
  }
  // The 20 checked databases plus postgres, where the listing itself ran, make 21 different
  // values, so no database was checked twice.
  EXPECT_EQ(checked.size(), 21u);
  EXPECT_TRUE(checked.contains("dbname='postgres'"));
}

TEST(Listing, MySQLSelectsNoDatabaseAndReportsTheClientText) {
  TempDir dir;
  WriteScript(dir.path(), "mysql",
              RecordRun(dir / "rec") +
                  "case \"$q\" in 'SHOW DATABASES') printf 'information_schema\\nshop\\nmysql\\nsys\\nperformance_schema\\nb\\n';;"
                  " *) echo 1;; esac\n");
  auto c = Conf(dir.path(), 3306, "information_schema");
  auto l = ListDatabases(In(30s), "mysql", c);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(*l, (std::vector<std::string>{"shop", "b"}));
  for (const auto& run : Runs(dir / "rec")) {
    // Here the query is the last argument, which shows that no --database option follows it; the
    // capability checks end with that option instead.
    if (run.argv.back() == "SHOW DATABASES") continue;
    EXPECT_TRUE(run.argv.back() == "--database=shop" || run.argv.back() == "--database=b") << run.argv.back();
  }

  // Both streams carry text, so the exact match below shows that the error comes from standard
  // error, trimmed, and not from standard output.
  WriteScript(dir.path(), "mysql", "echo 'some output'; echo \"  ERROR 1045 (28000): Access denied for user  \" >&2; exit 1\n");
  auto denied = ListDatabases(In(30s), "mariadb", c);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "ERROR 1045 (28000): Access denied for user");
  // The listing returns the client's own words, and they must remain in a form that ClassifyError
  // can turn into a code.
  EXPECT_EQ(ClassifyError("mariadb", denied.error().message()).ErrorCode, kAuthenticationFailed);
}

}  // namespace
}  // namespace ostrel::dbtest
