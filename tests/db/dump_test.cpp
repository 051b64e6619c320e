/*
 * Tests database dumps and restores without a database server. Pure functions are compared first:
 * argument lists, environments, table name checks and identifier quoting. Shell scripts then take
 * the place of pg_dump, mysqldump, psql and mysql; they log what they were given, so starting,
 * streaming, waiting and killing run with real processes. The last part plays a server's first
 * bytes over a loopback socket to test the question whether TLS is offered. Across these groups,
 * passwords must travel in the environment and not in arguments, and errors must carry the failing
 * program's own words.
 */
#include "db/dump/dump.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <ctime>
#include <optional>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/catalog.h"

namespace ostrel::dump {
namespace {

using namespace internal;
using ostrel::testing::ReadFile;
using ostrel::testing::StringReader;
using ostrel::testing::TempDir;
using ostrel::testing::WriteFile;
using Args = std::vector<std::string>;

// Port 0 stands for "not set" and lets the builders pick their default: the same configuration
// gives -p5432 for PostgreSQL and -P3306 for MySQL.
db::Config Shop(std::int64_t port = 0) {
  db::Config c;
  c.Host = "db.local";
  c.Port = port;
  c.User = "backup";
  c.DB = "shop";
  return c;
}

// The database name is passed as a quoted connection string, in which quotes and backslashes are
// escaped: o'brien\x becomes dbname='o\'brien\\x'. Without quoting, a name with spaces or an
// equals sign could be read as further connection settings. The -w flag keeps the clients from
// stopping at a password prompt.
TEST(DumpArgs, PostgresCommandLines) {
  EXPECT_EQ(pgDumpArgs({"audit_log", "sessions"}, Shop()),
            (Args{"-hdb.local", "-p5432", "-Ubackup", "-w", "--exclude-table-data=audit_log",
                  "--exclude-table-data=sessions", "-d", "dbname='shop'"}));
  EXPECT_EQ(pgDumpArgs({}, Shop(6543))[1], "-p6543");
  auto obrien = Shop();
  obrien.DB = "o'brien\\x";
  EXPECT_EQ(pgDumpArgs({}, obrien).back(), "dbname='o\\'brien\\\\x'");
  EXPECT_EQ(pgIsReadyArgs(Shop()), (Args{"-hdb.local", "-p5432", "-Ubackup", "-d", "dbname='shop'"}));
  EXPECT_EQ(psqlAdminArgs("CREATE DATABASE \"x\"", Shop()),
            (Args{"-hdb.local", "-p5432", "-Ubackup", "-w", "-d", "postgres", "-c", "CREATE DATABASE \"x\""}));
  EXPECT_EQ(psqlRestoreArgs("shop_2026", Shop()),
            (Args{"-hdb.local", "-p5432", "-Ubackup", "-w", "-d", "shop_2026", "-v", "ON_ERROR_STOP=1"}));
}

// Without exclusions one command is enough. With them there are two: the first writes only the
// structure of the excluded tables, the second everything else including data. "--" comes before
// the names, so a database name starting with a dash is not taken for an option.
TEST(DumpArgs, MySQLCommandLines) {
  // Routines and events come once, with the data; both commands read alike.
  const auto locks = MySQLConsistency::kLockTables;
  EXPECT_EQ(mysqldumpArgs({}, Shop(), locks),
            (std::vector<Args>{{"-hdb.local", "-ubackup", "-P3306", "--routines", "--events", "--", "shop"}}));
  EXPECT_EQ(mysqldumpArgs({"audit_log"}, Shop(), locks),
            (std::vector<Args>{{"-hdb.local", "-ubackup", "-P3306", "--no-data", "--", "shop", "audit_log"},
                               {"-hdb.local", "-ubackup", "-P3306", "--routines", "--events",
                                "--ignore-table=shop.audit_log", "--", "shop"}}));
  const auto snapshot = MySQLConsistency::kSnapshot;
  EXPECT_EQ(mysqldumpArgs({}, Shop(), snapshot),
            (std::vector<Args>{{"-hdb.local", "-ubackup", "-P3306", "--single-transaction", "--routines", "--events",
                                "--", "shop"}}));
  EXPECT_EQ(mysqldumpArgs({"audit_log"}, Shop(), snapshot),
            (std::vector<Args>{{"-hdb.local", "-ubackup", "-P3306", "--single-transaction", "--no-data", "--", "shop",
                                "audit_log"},
                               {"-hdb.local", "-ubackup", "-P3306", "--single-transaction", "--routines", "--events",
                                "--ignore-table=shop.audit_log", "--", "shop"}}));
  // The engines are asked of the database the connection selects: no name
  // is ever spliced into the query.
  EXPECT_EQ(mysqlQueryArgs(kMySQLNonTransactionalQuery, true, Shop()),
            (Args{"-hdb.local", "-ubackup", "-P3306", "-N", "-B", "-e", kMySQLNonTransactionalQuery,
                  "--database=shop"}));
  EXPECT_EQ(std::string(kMySQLNonTransactionalQuery).find("shop"), std::string::npos);
}

// The "loose-" prefix makes a MySQL or MariaDB client warn about an option it does not know
// instead of stopping, which is what allows both vocabularies on one command line.
TEST(DumpArgs, SSLModes) {
  // Each mode in MySQL's words and in MariaDB's, so either client applies it.
  const std::pair<const char*, Args> table[] = {
      {"disable", {"--loose-ssl-mode=DISABLED", "--loose-skip-ssl"}},
      {"prefer", {"--loose-ssl-mode=PREFERRED"}},
      {"require", {"--loose-ssl-mode=REQUIRED", "--loose-ssl"}},
      {"verify-ca", {"--loose-ssl-mode=VERIFY_CA", "--loose-ssl", "--loose-ssl-verify-server-cert"}},
      {"verify-full", {"--loose-ssl-mode=VERIFY_IDENTITY", "--loose-ssl", "--loose-ssl-verify-server-cert"}},
  };
  for (const auto& [mode, ssl] : table) {
    auto c = Shop();
    c.SSLMode = mode;
    Args want{"-hdb.local", "-ubackup", "-P3306"};
    want.insert(want.end(), ssl.begin(), ssl.end());
    EXPECT_EQ(mysqlBaseArgs(c), want);
    auto env = pgEnv(c);
    EXPECT_EQ(env.back(), std::string("PGSSLMODE=") + mode);
    EXPECT_EQ(env[env.size() - 2], "PGPASSWORD=");
  }
  // Modes are matched exactly, so "REQUIRE" in capitals adds no flag and leaves just the host,
  // user and port arguments. "allow" has no MySQL counterpart in this table either.
  for (const char* other : {"", "REQUIRE", "allow"}) {
    auto c = Shop();
    c.SSLMode = other;
    EXPECT_EQ(mysqlBaseArgs(c).size(), 3u) << other;
  }
  EXPECT_EQ(pgEnv(Shop()).back(), "PGPASSWORD=");  // empty password still set
}

// Names are limited to ASCII letters, digits and underscores, must not start with a digit, and may
// be 63 characters long but not 64. The bad name follows a good one, so the check has to go
// through the whole list. A schema prefix is refused because the dot is not in the set.
TEST(DumpNames, TableNamePattern) {
  for (const char* bad : {"public.audit_log", "audit-log", "1x", "", "has space", "café"}) {
    auto r = checkTableNames({"ok", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("dump: invalid table name: ") + bad);
  }
  EXPECT_TRUE(checkTableNames({"_x", "x1", std::string(63, 'a')}));
  EXPECT_FALSE(checkTableNames({std::string(64, 'a')}));
  EXPECT_TRUE(checkTableNames({}));
}

TEST(DumpNames, RestoreTargetName) {
  ::setenv("TZ", "Europe/Paris", 1);
  ::tzset();
  // tm counts years from 1900 and months from 0, so 2 is March. With tm_isdst at -1, mktime itself
  // works out whether summer time applies in the zone set above.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  auto now = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  // Characters outside the allowed set become one underscore each: "é" takes two bytes but gives
  // one, and the separator adds the second in "caf__". A leading digit gets an underscore in
  // front. Long names are cut to 48 characters.
  const std::pair<std::string, std::string> table[] = {
      {"shop-prod", "shop_prod_20260305140709"},
      {"2024data", "_2024data_20260305140709"},
      {"café", "caf__20260305140709"},
      {"a\xff" "b", "a_b_20260305140709"},  // an invalid byte is one underscore
      {std::string(80, 'x'), std::string(48, 'x') + "_20260305140709"},
  };
  for (const auto& [source, want] : table) {
    auto got = RestoreTargetName(source, now);
    ASSERT_TRUE(got) << source;
    EXPECT_EQ(*got, want);
    EXPECT_TRUE(MatchesNamePattern(*got));
  }
  // 48 characters of name, one underscore and 14 digits of time make 63, the longest name the
  // pattern accepts. A longer cut would push the timestamp beyond that limit.
  EXPECT_EQ(RestoreTargetName(std::string(80, 'x'), now)->size(), 63u);
  auto empty = RestoreTargetName("", now);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "source database name is empty");
}

// Inside a quoted identifier the quote character is escaped by doubling it, which keeps the name
// from ending early and the rest from being read as SQL.
TEST(DumpNames, QuotedIdentifiers) {
  EXPECT_EQ(PgQuoteIdent("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(MySQLQuoteIdent("a`b"), "`a``b`");
}

// Fake client programs that record their arguments and environment, so the
// real process plumbing is exercised without a server.
class FakeTools : public ::testing::Test {
 protected:
  // The trailing slash is needed because program names are appended directly to Path; it sends the
  // code to the scripts in dir_ instead of the installed clients.
  void SetUp() override { conf_ = Shop(); conf_.Path = dir_.path().string() + "/"; }

  // The log's number is the count of earlier logs, or 0/1 for the structure
  // and data commands of a two-command MySQL dump (which start together).
  void Tool(const std::string& name, const std::string& body) {
    auto p = dir_ / name;
    // The script writes its log before running the body, so the log exists even if the body fails
    // or is replaced through exec. ${NAME-unset} prints "unset" only for a missing variable, which
    // keeps it apart from one set to an empty string.
    WriteFile(p, "#!/bin/sh\n"
                 "n=$(ls " + dir_.path().string() + " | grep -c '^log-" + name + "')\n"
                 "case \"$*\" in *--no-data*) n=0;; *--ignore-table*) n=1;; esac\n"
                 "log=" + dir_.path().string() + "/log-" + name + "-$n\n"
                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$log\"\n"
                 "echo \"env PGPASSWORD=${PGPASSWORD-unset} PGSSLMODE=${PGSSLMODE-unset} MYSQL_PWD=${MYSQL_PWD-unset}\" >> \"$log\"\n" +
                 body + "\n");
    ::chmod(p.c_str(), 0755);
  }
  std::string Log(const std::string& name, int n = 0) { return ReadFile(dir_ / ("log-" + name + "-" + std::to_string(n))); }

  std::string ReadAll(Reader& r) {
    std::string out;
    // Seven bytes at a time, so output arrives in many pieces and a reader that loses or repeats
    // data between reads is noticed.
    std::vector<std::uint8_t> buf(7);
    for (;;) {
      auto n = r.Read(buf);
      EXPECT_TRUE(n);
      if (!n || *n == 0) return out;
      out.append(reinterpret_cast<char*>(buf.data()), *n);
    }
  }

  TempDir dir_;
  db::Config conf_;
};

// The stream is read to its end before Wait, since a program with more output than the pipe holds
// would not exit until someone reads it.
TEST_F(FakeTools, PostgresDumpStreamsAndPassesThePasswordOnlyInTheEnvironment) {
  Tool("pg_isready", "exit 0");
  Tool("pg_dump", "echo 'CREATE TABLE t();'");
  conf_.Pass = db::Secret("pa$$ word");
  conf_.SSLMode = "allow";  // passed on as it is; no TLS check (that needs a server)
  auto s = PostgresDump({"audit_log"}, conf_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(ReadAll(**s), "CREATE TABLE t();\n");
  EXPECT_TRUE((*s)->Wait());
  EXPECT_EQ(Log("pg_dump"), "-hdb.local\n-p5432\n-Ubackup\n-w\n--exclude-table-data=audit_log\n-d\ndbname='shop'\n"
                            "env PGPASSWORD=pa$$ word PGSSLMODE=allow MYSQL_PWD=unset\n");
  EXPECT_EQ(Log("pg_isready").find("pa$$"), std::string::npos);
}

TEST_F(FakeTools, ANotReadyServerStopsTheDumpBeforePgDumpStarts) {
  Tool("pg_isready", "echo 'db.local:5432 - no response'; exit 2");
  Tool("pg_dump", "echo never");
  auto s = PostgresDump({}, conf_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "pg_isready: exit status 2 (db.local:5432 - no response\n)");
  // The missing log shows that pg_dump was not started at all, not merely that its output was
  // dropped.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "log-pg_dump-0"));
  auto bad = PostgresDump({"public.audit_log"}, conf_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "dump: invalid table name: public.audit_log");
  // The first attempt left log number 0. No number 1 means that the bad table name was refused
  // before any program ran.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "log-pg_isready-1"));
}

TEST_F(FakeTools, MySQLDumpConcatenatesBothCommandsAndWaitReportsTheFirstFailure) {
  // The first command's output is larger than a pipe, so the second runs
  // concurrently and blocks until the reader reaches it.
  Tool("mysqldump", "if [ \"$n\" = 0 ]; then head -c 200000 /dev/zero | tr '\\0' a; exit 2; else echo second; fi");
  conf_.Pass = db::Secret("pw");
  auto s = MySQLDump({"audit_log"}, conf_);
  ASSERT_TRUE(s) << s.error().message();
  // Both processes are already started here, although the reader has not reached the second one's
  // output.
  EXPECT_EQ((*s)->size(), 2u);
  auto all = ReadAll(**s);
  EXPECT_TRUE(all == std::string(200000, 'a') + "second\n") << all.size();
  // The failure of the first command counts even though the second succeeded and the stream
  // delivered every byte. Callers therefore have to check Wait as well as the reads before they
  // trust a dump.
  auto w = (*s)->Wait();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "exit status 2");
  // No fake mysql exists in this test, so the engine query cannot run and the dump falls back to
  // table locks: --single-transaction is absent.
  EXPECT_EQ(Log("mysqldump", 1), "-hdb.local\n-ubackup\n-P3306\n--routines\n--events\n--ignore-table=shop.audit_log\n"
                                  "--\nshop\nenv PGPASSWORD=unset PGSSLMODE=unset MYSQL_PWD=pw\n");
}

// A single transaction gives a consistent dump only for transactional tables. The fake mysql
// prints the names of tables with other engines: no output selects the snapshot, "hits" and
// "legacy" select locks, and a failed query also selects locks because the engines are then
// unknown.
TEST_F(FakeTools, TheTablesEnginesChooseBetweenASnapshotAndTableLocks) {
  Tool("mysqldump", "echo dumped");
  conf_.Pass = db::Secret("pw");
  struct Case {
    const char* name;
    std::string mysql;  // the fake server's answer to the engine query
    bool snapshot;
    std::vector<std::string> tables;  // told to the notice
    bool unknown;
  };
  const Case cases[] = {
      {"all transactional", "exit 0", true, {}, false},
      {"two MyISAM tables", "printf 'hits\\nlegacy\\n'", false, {"hits", "legacy"}, false},
      {"engines unknown", "echo 'ERROR 1045 (28000): Access denied' >&2; exit 1", false, {}, true},
  };
  for (const auto& c : cases) {
    // Log numbers count earlier logs, so the old ones are removed to let this round's mysql log be
    // number 0 again.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path().filename().string().starts_with("log-")) std::filesystem::remove(e.path());
    }
    Tool("mysql", c.mysql);
    std::optional<MySQLLocking> told;
    // The callback runs only when locks are chosen and says why: either the tables found or the
    // error of the query. With a snapshot, told stays empty.
    auto s = MySQLDump({"audit_log"}, conf_, [&](const MySQLLocking& why) { told = why; });
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    EXPECT_EQ(ReadAll(**s), "dumped\ndumped\n") << c.name;
    EXPECT_TRUE((*s)->Wait()) << c.name;
    // Both commands of the dump follow the same rule.
    for (int n : {0, 1}) {
      EXPECT_EQ(Log("mysqldump", n).find("--single-transaction\n") != std::string::npos, c.snapshot) << c.name << n;
    }
    EXPECT_EQ(told.has_value(), !c.snapshot) << c.name;
    if (told) {
      EXPECT_EQ(told->Tables, c.tables) << c.name;
      EXPECT_EQ(told->Unknown.has_value(), c.unknown) << c.name;
      if (c.unknown) {
        EXPECT_NE(told->Unknown->message().find("Access denied"), std::string::npos);
      }
    }
    // The query reached the server with the password in the environment only.
    const std::string query = Log("mysql");
    EXPECT_NE(query.find("--database=shop\nenv PGPASSWORD=unset PGSSLMODE=unset MYSQL_PWD=pw\n"), std::string::npos)
        << query;
    // Only the part before "env " is searched, as the environment line behind it is where the
    // password belongs.
    EXPECT_EQ(query.substr(0, query.find("env ")).find("pw"), std::string::npos);
  }
}

// The first command would sleep for 30 seconds and the second does not exist, so startAll fails
// halfway. It has to clean up the process it already started, since the caller gets no stream
// through which to do so.
TEST_F(FakeTools, WhenALaterCommandCannotStartTheEarlierOnesAreKilledAndReaped) {
  Tool("slow", "echo $$ > " + dir_.path().string() + "/pid; exec sleep 30");
  process::Command first;
  first.program = conf_.Path + "slow";
  first.env = process::CurrentEnvironment();
  process::Command second;
  second.program = conf_.Path + "missing";
  second.env = first.env;
  std::vector<process::Command> cmds;
  cmds.push_back(std::move(first));
  cmds.push_back(std::move(second));
  auto s = startAll(std::move(cmds));
  ASSERT_FALSE(s);
  // Killed and reaped: this process has no child left, not even a zombie.
  int status;
  // -1 asks about any child of this test process, so a child left behind by an earlier test in the
  // same run would show up here too.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(FakeTools, GivingUpKillsTheStream) {
  // The shell writes its own pid and then turns into "yes" through exec, which keeps that pid;
  // without exec the file would name the shell and not the writer. "yes" does not end by itself.
  Tool("mysqldump", "echo $$ > " + dir_.path().string() + "/pid; exec yes row");
  auto s = MySQLDump({}, conf_);
  ASSERT_TRUE(s);
  std::vector<std::uint8_t> buf(100);
  // The first output can only come after the pid file was written, so this read also guarantees
  // that the file is there.
  ASSERT_TRUE((*s)->Read(buf));
  (*s)->KillAll();
  pid_t pid = std::stoi(ReadFile(dir_ / "pid"));
  // Signal 0 only tests whether the pid exists. It would still succeed for a zombie, so a failure
  // means the process was reaped as well as killed.
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST_F(FakeTools, CreateAndRestore) {
  // Stores its standard input and prints an error to stderr each time, but exits with 3 only if a
  // file named "fail" is present. The successful calls show that stderr output alone is not a
  // failure.
  Tool("psql", "cat > " + dir_.path().string() + "/loaded; echo 'ERROR: boom' >&2; [ -e " +
                   dir_.path().string() + "/fail ] && exit 3; exit 0");
  Tool("mysql", "cat > " + dir_.path().string() + "/mloaded; exit 0");
  ASSERT_TRUE(PostgresCreateDatabase("we\"ird", conf_));
  EXPECT_NE(Log("psql").find("-c\nCREATE DATABASE \"we\"\"ird\"\n"), std::string::npos);
  ASSERT_TRUE(MySQLCreateDatabase("we`ird", conf_));
  EXPECT_NE(Log("mysql").find("-e\nCREATE DATABASE `we``ird`\n"), std::string::npos);

  StringReader sql("INSERT INTO t VALUES (1);\n");
  ASSERT_TRUE(PostgresRestore("target_db", sql, conf_));
  EXPECT_EQ(ReadFile(dir_ / "loaded"), "INSERT INTO t VALUES (1);\n");
  StringReader msql("INSERT INTO m VALUES (2);\n");
  ASSERT_TRUE(MySQLRestore("target_db", msql, conf_));
  EXPECT_EQ(ReadFile(dir_ / "mloaded"), "INSERT INTO m VALUES (2);\n");
  // Number 1, because creating the database already left log 0. The target database is the last
  // argument, directly before the environment line.
  EXPECT_NE(Log("mysql", 1).find("-P3306\ntarget_db\nenv"), std::string::npos);

  WriteFile(dir_ / "fail", "");
  StringReader again("x");
  auto r = PostgresRestore("target_db", again, conf_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "psql restore: exit status 3 (ERROR: boom\n)");
}

}  // namespace
}  // namespace ostrel::dump

namespace ostrel::dump {
namespace {

// One-connection TCP server on 127.0.0.1 playing a database server's opening:
// it reads `expect` bytes, writes `answer`, then waits until released (a
// silent server when `answer` is empty) and closes.
class OpeningServer {
 public:
  OpeningServer(std::size_t expect, std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left at 0, so the system picks a free one, which getsockname reads back below.
    // Listening begins before the thread does, so a client can connect even if accept has not been
    // reached yet.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, expect, answer] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got(expect, '\0');
      std::size_t n = 0;
      // TCP may deliver the expected bytes in several pieces. A closed connection or an error ends
      // the loop early, and what has arrived so far is kept.
      while (n < expect) {
        const ssize_t r = ::read(c, got.data() + n, expect - n);
        if (r <= 0) break;
        n += static_cast<std::size_t>(r);
      }
      received_ = got.substr(0, n);
      if (!answer.empty()) (void)::write(c, answer.data(), answer.size());
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return released_; });
      ::close(c);
    });
  }
  // The order matters. Releasing the thread ends its wait, and shutting down the listening socket
  // wakes an accept that no client ever reached; only then can join return. The socket is closed
  // last, so the thread does not use a descriptor that is already closed.
  ~OpeningServer() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Started in the constructor's body and not in an initialiser, so the mutex, condition variable
  // and flag declared after it exist before the thread uses them.
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::string received_;
};

// Puts the MySQL packet header in front: three bytes of length, lowest first, and sequence number
// 0. The 53-byte payload built by Handshake gets the header 35 00 00 00 in hex.
std::string Packet(const std::string& payload) {
  const std::size_t n = payload.size();
  return std::string{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff), static_cast<char>(n >> 16), 0} +
         payload;
}

// A MySQL protocol 10 handshake whose lower capability flags are `flags`.
std::string Handshake(unsigned flags) {
  // The literal is split after \x0a because the digits of the version would otherwise be read as
  // part of the hex escape.
  std::string p = "\x0a" "10.11.19-MariaDB";
  p += '\0';
  // Fixed-size fields between the version and the flags: a 4-byte connection id, 8 bytes of
  // challenge and a zero filler. Their lengths decide where a parser finds the flags.
  p += std::string(4, '\x01') + std::string(8, 'x') + '\0';
  p += static_cast<char>(flags & 0xff);
  p += static_cast<char>(flags >> 8);
  p += std::string(20, '\0');
  return Packet(p);
}

// Whatever a server answers to the TLS question, the answer is a value:
// offered, not offered (kErrTLSNotOffered, said plainly), or a failure
// naming the server, bounded in time.
TEST(TLSCheck, ServersOpeningsAreJudgedAndNeverTrusted) {
  // The length is given explicitly because the text begins with zero bytes; without it the string
  // would be empty.
  const std::string ssl_request("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8);
  struct Case {
    const char* name;
    Wire wire;
    std::size_t expect;
    std::string answer;
    const char* outcome;  // "ok", "not offered", or the start of the cause
  };
  const std::vector<Case> cases = {
      {"mysql offers TLS", Wire::kMySQL, 0, Handshake(0xFFFF), "ok"},
      {"mysql without TLS", Wire::kMySQL, 0, Handshake(0xF7FF), "not offered"},
      {"mysql error packet", Wire::kMySQL, 0, Packet(std::string("\xff\x10\x04#08004Too many\x01\x7f", 19)),
       "the server refused the connection: Too many??"},
      {"mysql oversized packet", Wire::kMySQL, 0, std::string("\xff\xff\xff\x00", 4), "not a MySQL handshake"},
      {"mysql truncated handshake", Wire::kMySQL, 0, Handshake(0xFFFF).substr(0, 12), "read: timed out"},
      {"mysql other protocol", Wire::kMySQL, 0, Packet("\x09old"), "not a MySQL handshake"},
      {"mysql handshake cut before its flags", Wire::kMySQL, 0, Packet("\x0a" "v"), "not a MySQL handshake"},
      {"postgresql offers TLS", Wire::kPostgres, 8, "S", "ok"},
      {"postgresql without TLS", Wire::kPostgres, 8, "N", "not offered"},
      {"postgresql odd answer", Wire::kPostgres, 8, "E", "not a PostgreSQL answer to an SSL request"},
      {"silent server", Wire::kPostgres, 8, "", "read: timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpeningServer server(c.expect, c.answer);
    db::Config conf;
    conf.Host = "127.0.0.1";
    conf.Port = server.port();
    conf.User = "backup";
    conf.Pass = db::Secret("hunter2");
    conf.SSLMode = "verify-full";
    // Half a second bounds the whole exchange, so the silent and truncated cases finish instead of
    // hanging.
    auto r = CheckTLSOffered(c.wire, conf, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    if (std::string(c.outcome) == "ok") {
      EXPECT_TRUE(r) << r.error().message();
    } else if (std::string(c.outcome) == "not offered") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(kErrTLSNotOffered));
      EXPECT_EQ(r.error().message(),
                "TLS was required (ssl_mode verify-full) and the server at " + address + " does not offer it");
    } else {
      ASSERT_FALSE(r);
      // An unclear answer must stay distinct from a plain "no": a caller can then tell a server
      // without TLS from one that could not be asked.
      EXPECT_FALSE(r.error().is(kErrTLSNotOffered));
      EXPECT_TRUE(r.error().message().starts_with("could not ask " + address + " whether it offers TLS: " + c.outcome))
          << r.error().message();
    }
    // Nothing but the protocol's opening went out: no user, no password.
    if (c.wire == Wire::kPostgres) {
      EXPECT_EQ(server.received(), ssl_request);
    }
  }
}

TEST(TLSCheck, OnlyModesThatRequireTLSOverTheNetworkAreChecked) {
  db::Config conf;
  // A connection attempt would fail at this port, so success for the four modes in the loop proves
  // that the check returned without connecting.
  conf.Port = 1;  // nothing listens there
  const auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (const char* mode : {"", "disable", "allow", "prefer"}) {
    conf.Host = "127.0.0.1";
    conf.SSLMode = mode;
    EXPECT_TRUE(CheckTLSOffered(Wire::kPostgres, conf, soon)) << mode;
    EXPECT_TRUE(CheckTLSOffered(Wire::kMySQL, conf, soon)) << mode;
  }
  conf.SSLMode = "require";
  // The same address fails once TLS is required, which confirms that the successes above came from
  // the mode.
  EXPECT_FALSE(CheckTLSOffered(Wire::kPostgres, conf, soon));
  // The local socket crosses no network.
  conf.Host = "/run/postgresql";
  EXPECT_TRUE(CheckTLSOffered(Wire::kPostgres, conf, soon));
  conf.Host = "localhost";
  EXPECT_TRUE(CheckTLSOffered(Wire::kMySQL, conf, soon));
}

}  // namespace
}  // namespace ostrel::dump
