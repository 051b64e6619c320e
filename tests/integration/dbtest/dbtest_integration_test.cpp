/*
 * Runs the database tester and the agent's database orders against real PostgreSQL and MariaDB
 * servers. A global test environment supplies the servers' addresses, and the shell clients create
 * the roles, databases and grants that the tests measure against. The first tests build a
 * connection config and call the tester directly; the later ones send JSON orders to an agent and
 * inspect the replies, the log entries and the sealed credentials. Server state is shared by all
 * the tests here, so the expected listings hold only while the set of databases stays fixed, and
 * the TLS test has to put the server's settings back before it ends.
 */
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agentcmd/dispatcher.h"
#include "agentcmd/envelope.h"
#include "dbtest/dbtest.h"
#include "identity/identity.h"
#include "support/bytes.h"
#include "support/catalog.h"
#include "support/dbservers.h"
#include "support/eventually.h"
#include "support/fake_clients.h"
#include "support/order_agent.h"
#include "support/run.h"
#include "platform/base/strings.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dbtest::Clock;
using testing::Q;
using testing::Shell;

// The comma expression registers the environment while globals are initialised, before main runs
// the tests; the bool exists only to give that call a place. GoogleTest takes ownership of the
// pointer, so it is not deleted here.
const bool kServers = (::testing::AddGlobalTestEnvironment(new testing::DBServers), true);
std::string E(const std::string& k) { return testing::DBServers::Env()[k]; }

// A password that a shell, a quoting rule or a log line would mangle.
const std::string kHostilePassword = "it's \"q\" \\ back\\\\slash $(id) `x`\nnewline é 密码";
// The quote tests shell and SQL quoting, and the spaces with -h would become extra options if the
// name went unquoted. The equals sign matters even when quoted: libpq reads a database name
// containing one as a whole connection string. SetUpTestSuite spells the name out again, so the
// copies must change together.
const std::string kHostileDatabase = "o'brien -h evil dbname=x";

// SQL text literal (standard strings on both servers).
std::string Lit(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Example: a'b\c becomes 'a''b\\c'. MariaDB by default treats a backslash as an escape and so
    // stores one for each pair, while PostgreSQL standard strings would keep both. That is why the
    // PostgreSQL role's password goes through pg_lit instead.
    if (c == '\'') out += "''";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out + "'";
}

std::string Psql(const std::string& db, const std::string& sql) {
  // -X ignores any psqlrc and -At prints bare values, so a SHOW yields just its value and a
  // newline, which callers Trim before comparing. The password travels in the environment, not in
  // the arguments.
  auto out = Shell("PGPASSWORD=" + Q(E("DB_TEST_PASSWORD")) + " psql -X -q -v ON_ERROR_STOP=1 -At -h " + E("PGHOST") +
                   " -p " + E("PGPORT") + " -U " + E("PGUSER") + " -d " + Q(db) + " -c " + Q(sql));
  // A failed statement marks the test as failed but does not stop it, and the caller still gets
  // the output. This also holds inside a polling loop: one failed query there fails the test even
  // if a later one succeeds.
  EXPECT_TRUE(out.ok) << sql << ": " << out.output;
  return out.output;
}

std::string Mysql(const std::string& sql) {
  // The utf8mb4 client charset keeps the non-ASCII part of the hostile password intact on its way
  // into CREATE USER. -N and -B drop the column names and table borders.
  auto out = Shell("MYSQL_PWD=" + Q(E("DB_TEST_PASSWORD")) + " mysql --default-character-set=utf8mb4 -N -B -h" +
                   E("MYSQL_HOST") + " -P" + E("MYSQL_PORT") + " -u" + E("MYSQL_USER") + " -e " + Q(sql));
  EXPECT_TRUE(out.ok) << sql << ": " << out.output;
  return out.output;
}

// Users and databases, made once:
//  PostgreSQL: "limited" may connect to app and reports (it cannot read
//  reports' table) but not to other or to the one with the hostile name;
//  the superuser sees all.
//  MariaDB: "shopper" may read shop only; "ostrel" has every right.
class Fixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The servers outlive one run of the suite, and a second CREATE ROLE or CREATE DATABASE would
    // fail, for example under --gtest_repeat. The flag is set before the work, so a setup that
    // failed half way is not tried again.
    if (made_) return;
    made_ = true;
    // PostgreSQL standard strings: backslashes are plain characters.
    auto pg_lit = [](const std::string& s) {
      std::string out = "'";
      for (char c : s) out += (c == '\'') ? std::string("''") : std::string(1, c);
      return out + "'";
    };
    Psql("postgres", "CREATE ROLE limited LOGIN PASSWORD " + pg_lit(kHostilePassword));
    // Each CREATE DATABASE needs its own psql call: several statements in one -c string run as a
    // single transaction, and PostgreSQL refuses CREATE DATABASE inside one.
    for (const char* db : {"app", "reports", "other"}) Psql("postgres", std::string("CREATE DATABASE ") + db);
    Psql("postgres", "CREATE DATABASE \"o'brien -h evil dbname=x\"");
    // A new database lets PUBLIC connect by default. Revoking that shuts limited out of these two,
    // while app and reports keep the default and the superuser is not bound by grants.
    Psql("postgres", "REVOKE CONNECT ON DATABASE other FROM PUBLIC");
    Psql("postgres", "REVOKE CONNECT ON DATABASE \"o'brien -h evil dbname=x\" FROM PUBLIC");
    // The tester and the listings look for readable tables, so app needs one that limited can
    // select from. In reports the same user can connect but finds only a table it cannot read,
    // which keeps that failure distinct from a refused connection.
    Psql("app", "CREATE TABLE t (id int); GRANT SELECT ON t TO limited");
    Psql("reports", "CREATE TABLE secret (id int); REVOKE ALL ON secret FROM PUBLIC");
    // The mysql client accepts several statements in one -e string. KEYS is a reserved word, yet
    // needs no quoting here because it follows the dot of a qualified name. With rights on shop
    // alone, shopper is refused when it opens secret.
    Mysql("CREATE DATABASE shop; CREATE DATABASE secret; CREATE TABLE shop.items (id INT);"
          "CREATE TABLE secret.keys (id INT);"
          "CREATE USER 'shopper'@'%' IDENTIFIED BY " + Lit(kHostilePassword) + ";"
          "GRANT SELECT ON shop.* TO 'shopper'@'%';");
  }
  // The server whose variables start with `server` ("PG", "MYSQL_").
  static db::Config On(const std::string& server, const std::string& user, const std::string& pass,
                       const std::string& db) {
    db::Config c;
    // The prefix is joined to the variable name: "PG" gives PGHOST and "MYSQL_" gives MYSQL_HOST,
    // hence the underscore in only one of them.
    c.Host = E(server + "HOST");
    // std::stoll throws on text that does not start with a number, so a port variable that is not
    // filled in ends the test with an exception instead of trying port 0.
    c.Port = std::stoll(E(server + "PORT"));
    c.User = user;
    c.Pass = db::Secret(pass);
    c.DB = db;
    return c;
  }
  static db::Config Pg(const std::string& user, const std::string& pass, const std::string& db) {
    return On("PG", user, pass, db);
  }
  static db::Config Super(const std::string& db) { return Pg(E("PGUSER"), E("DB_TEST_PASSWORD"), db); }
  static db::Config Limited(const std::string& db) { return Pg("limited", kHostilePassword, db); }
  static db::Config My(const std::string& user, const std::string& pass, const std::string& db) {
    return On("MYSQL_", user, pass, db);
  }
  static db::Config Shopper(const std::string& db) { return My("shopper", kHostilePassword, db); }
  static db::Config MyAdmin(const std::string& db) { return My(E("MYSQL_USER"), E("DB_TEST_PASSWORD"), db); }

  static dbtest::Result Run(const std::string& engine, const db::Config& c, dbtest::Budget b = dbtest::DefaultBudget()) {
    // The 60 s deadline is counted afresh on each call and is the outer limit. The budget holds
    // the tester's own, shorter limits, which the time-out tests lower.
    return dbtest::Test(Clock::now() + 60s, engine, b, c);
  }

 private:
  static inline bool made_ = false;
};

// ------------------------------------------------------------ the tester

TEST_F(Fixtures, WhatTheDashboardSeesForEachUser) {
  // An empty code means the connection is expected to succeed, and the message must then be empty
  // too. Messages are compared whole, so changing the wording of one breaks its entry here.
  struct Case {
    const char* what;
    std::string engine;
    db::Config conf;
    std::string code, message;
  };
  Case cases[] = {
      {"superuser", "postgresql", Super("app"), "", ""},
      {"limited user on its database", "postgresql", Limited("app"), "", ""},
      {"database with a hostile name", "postgresql", Super(kHostileDatabase), "", ""},
      {"limited user on a table it cannot read", "postgresql", Limited("reports"), "INSUFFICIENT_PERMISSIONS",
       dbtest::kCannotReadTablesMessage},
      {"limited user without CONNECT", "postgresql", Limited("other"), "INSUFFICIENT_PERMISSIONS",
       "insufficient permissions"},
      {"wrong password", "postgresql", Pg("limited", "wrong", "app"), "AUTHENTICATION_FAILED",
       "authentication failed"},
      {"unknown user", "postgresql", Pg("nobody", "x", "app"), "AUTHENTICATION_FAILED", "authentication failed"},
      {"missing database", "postgresql", Super("nope"), "DATABASE_NOT_FOUND", "database not found"},
      {"server without TLS, TLS required", "postgresql",
       [] {
         // Calling the lambda on the spot lets an entry change one field of a ready-made config.
         // With "require" the client must not fall back to a plain connection, so a server without
         // TLS has to be an error.
         auto c = Super("app");
         c.SSLMode = "require";
         return c;
       }(),
       "TLS_ERROR", dbtest::kTLSNotOfferedMessage},
      {"mysql admin", "mysql", MyAdmin("shop"), "", ""},
      {"mariadb user on its database", "mariadb", Shopper("shop"), "", ""},
      {"mariadb user on another database", "mariadb", Shopper("secret"), "AUTHENTICATION_FAILED",
       "authentication failed"},
      {"mariadb wrong password", "mariadb", My("shopper", "wrong", "shop"), "AUTHENTICATION_FAILED",
       "authentication failed"},
      {"mariadb missing database", "mysql", MyAdmin("nope"), "DATABASE_NOT_FOUND", "database not found"},
      // Debian's client is MariaDB's, which refuses MySQL's --ssl-mode: the
      // mode must still reach it.
      {"mariadb with TLS turned off", "mariadb",
       [] {
         auto c = Shopper("shop");
         c.SSLMode = "disable";
         return c;
       }(),
       "", ""},
      {"mariadb server without TLS, verified TLS required", "mariadb",
       [] {
         auto c = Shopper("shop");
         // The MariaDB entries use the same PostgreSQL-style mode names, so the tester has to
         // translate them for the mysql client.
         c.SSLMode = "verify-full";
         return c;
       }(),
       "TLS_ERROR", dbtest::kTLSNotOfferedMessage},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Run(c.engine, c.conf);
    EXPECT_EQ(r.ErrorCode, c.code);
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(r.Success, c.code.empty());
    if (r.Success) {
      EXPECT_EQ(r.Engine, c.engine);
      EXPECT_EQ(r.DatabaseName, c.conf.DB);
      // The names "mysql" and "mariadb" both lead to the one MariaDB server, so its version string
      // says MariaDB while Engine repeats the name that was asked for. Running against another
      // PostgreSQL major version means changing the expected text.
      EXPECT_NE(r.ServerVersion.find(c.engine == "postgresql" ? "PostgreSQL 15" : "MariaDB"), std::string::npos)
          << r.ServerVersion;
      EXPECT_TRUE(r.DumpToolAvailable);
    }
  }
}

TEST_F(Fixtures, ListingsLeaveOutSystemAndUnreadableDatabases) {
  auto super = dbtest::ListDatabases(Clock::now() + 60s, "postgresql", Super("postgres"));
  ASSERT_TRUE(super) << super.error().message();
  // The whole list is compared, in sorted order, so a test that leaves a database behind breaks
  // this one. The postgres database used for connecting is itself left out as a system one.
  EXPECT_EQ(*super, (std::vector<std::string>{"app", kHostileDatabase, "other", "reports"}));
  auto limited = dbtest::ListDatabases(Clock::now() + 60s, "postgresql", Limited("postgres"));
  ASSERT_TRUE(limited) << limited.error().message();
  // Of the databases the setup creates, limited cannot connect to other or to the hostile one, and
  // reports is dropped although it can connect there, because it can read no table in it.
  EXPECT_EQ(*limited, (std::vector<std::string>{"app"}));

  // information_schema is open to every MariaDB user, so it serves as the starting point even for
  // shopper, who has rights on shop alone.
  auto admin = dbtest::ListDatabases(Clock::now() + 60s, "mysql", MyAdmin("information_schema"));
  ASSERT_TRUE(admin) << admin.error().message();
  EXPECT_EQ(*admin, (std::vector<std::string>{"secret", "shop"}));
  auto shopper = dbtest::ListDatabases(Clock::now() + 60s, "mariadb", Shopper("information_schema"));
  ASSERT_TRUE(shopper) << shopper.error().message();
  EXPECT_EQ(*shopper, (std::vector<std::string>{"shop"}));

  auto wrong = dbtest::ListDatabases(Clock::now() + 60s, "mariadb", My("shopper", "wrong", ""));
  ASSERT_FALSE(wrong);
  // ListDatabases returns the failure as text, and ClassifyError turns that text into the code the
  // tester would report.
  EXPECT_EQ(dbtest::ClassifyError("mariadb", wrong.error().message()).ErrorCode, "AUTHENTICATION_FAILED");
  // The password given was itself "wrong", so finding that word in the message would mean the
  // password had leaked into it.
  EXPECT_EQ(wrong.error().message().find("wrong"), std::string::npos);
}

// A TCP server on 127.0.0.1 that is not a database: it either says
// something else at once and hangs up, or accepts and never speaks.
class NotADatabase {
 public:
  explicit NotADatabase(bool silent) : silent_(silent), thread_([this] { Serve(); }) {}
  ~NotADatabase() {
    // The flag is set first; shutting the listening socket down then makes a blocked accept4 fail,
    // which ends Serve. held_ is read only after the join, so the two threads never touch it at
    // once and it needs no lock.
    stop_ = true;
    ::shutdown(listen_.fd(), SHUT_RDWR);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  int port() const { return listen_.port(); }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept4(listen_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (silent_) {
        // The connection stays open until the destructor closes it. Closing it now would show the
        // client a hang-up, not the silence that must lead to a time-out.
        held_.push_back(c);
        continue;
      }
      // The size minus one leaves out the string's terminating zero byte.
      const char reply[] = "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      (void)::write(c, reply, sizeof reply - 1);
      ::close(c);
    }
  }
  testing::ListeningPort listen_;
  bool silent_;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  // The thread must stay the last member: members are built in declaration order, and Serve uses
  // the socket, the flags and the list as soon as it starts.
  std::thread thread_;
};

TEST_F(Fixtures, PortsWithoutADatabase) {
  dbtest::Budget quick = dbtest::DefaultBudget();
  quick.Total = 3s;
  for (const char* engine : {"postgresql", "mysql"}) {
    SCOPED_TRACE(engine);
    auto closed = Super("app");
    closed.Port = testing::ClosedPort();
    EXPECT_EQ(Run(engine, closed).ErrorCode, "HOST_UNREACHABLE");

    NotADatabase silent(true);
    auto c = Super("app");
    c.Port = silent.port();
    const auto start = Clock::now();
    auto r = Run(engine, c, quick);
    EXPECT_EQ(r.ErrorCode, "CONNECTION_TIMEOUT");
    EXPECT_EQ(r.Message, "connection timed out");
    // The bound lies between the 3 s budget and the 60 s deadline set in Run, so it shows that the
    // budget ended the wait and still leaves a slow machine some slack.
    EXPECT_LT(Clock::now() - start, 30s);
  }
  // A server that answers with something else: psql asks for TLS first and
  // reads the reply as a failed TLS negotiation; mysql finds no handshake.
  NotADatabase http(false);
  auto c = Super("app");
  c.Port = http.port();
  EXPECT_EQ(Run("postgresql", c, quick).ErrorCode, "TLS_ERROR");
  EXPECT_EQ(Run("mysql", c, quick).ErrorCode, "HOST_UNREACHABLE");
}

// An address whose packets go nowhere: the reachability check runs out of
// its TCP time and reports a time-out, without starting a client. The
// address is black-holed in a network namespace of this thread only.
TEST_F(Fixtures, BlackHoledHostTimesOut) {
  dbtest::Result r;
  std::string skip;
  // unshare moves only the calling thread, so a short-lived thread keeps the rest of the process
  // in its own network. GTEST_SKIP returns from the function it stands in, so the lambda only
  // notes the reason and the test body skips after the join.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = "network namespaces are not available here";
      return;
    }
    // A new network namespace has just a loopback device, and that one is down, so it must be
    // brought up before a route can use it.
    if (!Shell("ip link set lo up && ip route add 10.9.9.0/24 dev lo").ok) {
      skip = "cannot set up a black-holed route";
      return;
    }
    db::Config c = Super("app");
    c.Host = "10.9.9.2";
    c.Path = "/nonexistent/";  // no client may run
    dbtest::Budget b = dbtest::DefaultBudget();
    // Only the TCP limit is lowered. A refused port gives HOST_UNREACHABLE at once, as in
    // PortsWithoutADatabase; here nothing answers, so the result has to be a time-out after about
    // a second.
    b.TCP = 1s;
    r = dbtest::Test(Clock::now() + 60s, "postgresql", b, c);
  }).join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(r.ErrorCode, "CONNECTION_TIMEOUT");
  EXPECT_EQ(r.Message, "connection timed out");
}

// The PostgreSQL server with a certificate from a test CA, and a user that
// may log in over TLS only. TLS is switched off again at the end, so the
// other tests see the server as they expect it.
TEST_F(Fixtures, ServerRequiringTLS) {
  // The server may run under another account, so the directory is opened for others to enter;
  // otherwise it could not load the certificate from there.
  testing::TempDir tls;
  ::chmod(tls.path().c_str(), 0755);
  const std::string d = tls.path().string();
  // The CA signs a server certificate that carries the address as a subject alternative name.
  // PostgreSQL refuses a key file that others can read, hence mode 0600, and the file must be
  // readable by the server's account, so when run as root it is handed to postgres.
  auto made = Shell("cd " + Q(d) +
                    " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out ca.crt"
                    " && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr"
                    " && printf 'subjectAltName=IP:127.0.0.1' > san.ext"
                    " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2"
                    " -extfile san.ext -out server.crt"
                    " && chmod 0600 server.key && chmod 0644 server.crt"
                    " && if [ $(id -u) -eq 0 ]; then chown postgres: server.key server.crt; fi");
  ASSERT_TRUE(made.ok) << made.output;
  // The server reports the path of its own rules file, which is then edited directly, so the
  // server must share this file system.
  const std::string hba = std::string(Trim(Psql("postgres", "SHOW hba_file")));
  // The first matching rule wins, so the reject line goes on top; it matches only unencrypted TCP
  // logins of tlsonly, and others fall through to the original rules. Writing with cat into the
  // existing file keeps its owner and mode.
  ASSERT_TRUE(Shell("cp " + Q(hba) + " " + Q(d + "/hba.orig") + " && { echo 'hostnossl all tlsonly all reject';"
                    " cat " + Q(d + "/hba.orig") + "; } > " + Q(d + "/hba.new") + " && cat " + Q(d + "/hba.new") +
                    " > " + Q(hba)).ok);
  Psql("postgres", "CREATE ROLE tlsonly LOGIN PASSWORD 'tls-pw'");
  Psql("app", "GRANT SELECT ON t TO tlsonly");
  // ALTER SYSTEM cannot run inside a transaction, so each setting gets its own call. The values
  // are only stored at this point; the single reload afterwards applies the certificate, the key
  // and the switch together.
  Psql("postgres", "ALTER SYSTEM SET ssl_cert_file = " + Lit(d + "/server.crt"));
  Psql("postgres", "ALTER SYSTEM SET ssl_key_file = " + Lit(d + "/server.key"));
  Psql("postgres", "ALTER SYSTEM SET ssl = on");
  Psql("postgres", "SELECT pg_reload_conf()");
  // The postmaster reloads on its own time; a new session sees the settings
  // (and the rules file, read in the same reload) once it has.
  ASSERT_TRUE(testing::Eventually([] { return Trim(Psql("postgres", "SHOW ssl")) == "on"; }));

  struct Case {
    std::string mode, code;
  } cases[] = {
      {"require", ""},
      {"prefer", ""},
      // PostgreSQL 15 reports the refusal as "no encryption", which the
      // rules do not count as a TLS failure.
      {"disable", "HOST_UNREACHABLE"},
      // No root certificate is configured for the agent's user.
      {"verify-full", "TLS_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto conf = Pg("tlsonly", "tls-pw", "app");
    conf.SSLMode = c.mode;
    EXPECT_EQ(Run("postgresql", conf).ErrorCode, c.code);
  }

  // The rules file is put back before the reload, so that one reload brings back both the rules
  // and the settings. Waiting for "off" matters because another test expects a server that offers
  // no TLS.
  ASSERT_TRUE(Shell("cat " + Q(d + "/hba.orig") + " > " + Q(hba)).ok);
  Psql("postgres", "ALTER SYSTEM RESET ssl");
  Psql("postgres", "ALTER SYSTEM RESET ssl_cert_file");
  Psql("postgres", "ALTER SYSTEM RESET ssl_key_file");
  Psql("postgres", "SELECT pg_reload_conf()");
  EXPECT_TRUE(testing::Eventually([] { return Trim(Psql("postgres", "SHOW ssl")) == "off"; }));
}

// ------------------------------------------------------------ the orders

using testing::Agent;

nlohmann::json PgConnection(const std::string& user, const std::string& pass, const std::string& db) {
  // std::stod makes the port a floating-point JSON number, for example 5432.0, so the agent has to
  // accept a port in that form.
  return {{"engine", "postgresql"}, {"host", E("PGHOST")}, {"port", std::stod(E("PGPORT"))},
          {"database_name", db},    {"username", user},   {"password", pass}};
}

TEST_F(Fixtures, TestOrderSealsTypedInCredentialsOnlyOnce) {
  Agent a;
  // First test, typed-in credentials, success: the result, then the sealed
  // credentials.
  a.Order("test_database_connection",
          {{"database_id", 7}, {"connection", PgConnection("limited", kHostilePassword, "app")}});
  // Take empties the channel, so each count below covers only the orders sent since the previous
  // call. Nothing waits here, so an order must have sent its replies by the time Order returns.
  auto first = a.channel->Take();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].first, "database_connection_test_result");
  EXPECT_EQ(first[0].second["database_id"], 7);
  EXPECT_EQ(first[0].second["success"], true);
  EXPECT_EQ(first[0].second["username"], "limited");
  EXPECT_EQ(first[0].second["engine"], "postgresql");
  EXPECT_EQ(first[0].second["database_name"], "app");
  EXPECT_TRUE(first[0].second["latency_ms"].is_number_integer());
  EXPECT_EQ(first[0].second["dump_tool_available"], true);
  EXPECT_TRUE(log::ParseTime(first[0].second["tested_at"].get<std::string>()));
  EXPECT_FALSE(first[0].second.contains("error_code"));
  ASSERT_EQ(first[1].first, "database_credentials_encrypted");
  EXPECT_EQ(first[1].second["database_id"], 7);
  EXPECT_EQ(first[1].second["username"], "limited");
  // The envelope is copied because later orders send it back. It opens with the identity in this
  // agent's directory, so the whole test stays with one Agent.
  const nlohmann::json envelope = first[1].second["credential_envelope"];
  auto opened = agentcmd::decryptCredentialEnvelope(a.cfg.IdentityDir, envelope);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->Username, "limited");
  EXPECT_EQ(opened->Password, kHostilePassword);

  // The re-test with that envelope (and no clear credentials): a result only.
  auto conn = PgConnection("", "", "app");
  a.Order("test_database_connection", {{"database_id", 7}, {"connection", conn}, {"credential_envelope", envelope}});
  auto retest = a.channel->Take();
  ASSERT_EQ(retest.size(), 1u);
  EXPECT_EQ(retest[0].second["success"], true);
  // The connection carried an empty user name, so this one can only have come out of the envelope.
  EXPECT_EQ(retest[0].second["username"], "limited");

  // A failing re-test and a failing first test: a result only.
  a.Order("test_database_connection",
          {{"database_id", 7}, {"connection", PgConnection("", "", "reports")}, {"credential_envelope", envelope}});
  a.Order("test_database_connection",
          {{"database_id", 8}, {"connection", PgConnection("limited", "wrong", "app")}});
  auto failed = a.channel->Take();
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].second["error_code"], "INSUFFICIENT_PERMISSIONS");
  EXPECT_EQ(failed[1].second["error_code"], "AUTHENTICATION_FAILED");
  EXPECT_EQ(failed[1].second["message"], "authentication failed");
  EXPECT_EQ(failed[1].second["username"], "limited");
  // Failed results leave fields out instead of sending them empty: no engine here, just as a
  // success has no error_code.
  EXPECT_FALSE(failed[1].second.contains("engine"));

  // An envelope that does not open; a connection without an engine.
  a.Order("test_database_connection",
          {{"database_id", 9}, {"connection", conn}, {"credential_envelope", {{"ciphertext", "bm9wZQ=="}}}});
  auto bad = a.channel->Take();
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].second["error_code"], "DECRYPTION_FAILED");
  EXPECT_EQ(bad[0].second["message"], "could not decrypt stored credentials");
  // The user name would have come from the envelope, so there is none to report when it does not
  // open.
  EXPECT_FALSE(bad[0].second.contains("username"));
  EXPECT_EQ(a.sink->Snapshot().back()["msg"], "retest: could not decrypt the stored credentials");
  conn.erase("engine");
  a.Order("test_database_connection", {{"database_id", 9}, {"connection", conn}});
  // An order without an engine is dropped with a log entry and gets no reply, unlike an envelope
  // that does not open, which does.
  EXPECT_TRUE(a.channel->Take().empty());
  EXPECT_EQ(a.sink->Snapshot().back()["msg"], "test_database_connection: invalid payload");

  // The password went nowhere but into the clients' environment.
  EXPECT_EQ(a.Everything().find("back\\\\slash"), std::string::npos);
  // Escaping the password for JSON would double its backslashes and hide it from the search above.
  // The non-ASCII tail is left as it is by nlohmann's default dump, so this second search would
  // still find it.
  EXPECT_EQ(a.Everything().find("密码"), std::string::npos);
}

TEST_F(Fixtures, ServerListingOrder) {
  Agent a;
  auto conn = PgConnection("limited", kHostilePassword, "");
  // Listing asks about a whole server, so the order carries no database name at all, not an empty
  // one.
  conn.erase("database_name");
  a.Order("list_server_databases", {{"request_id", "r-1"}, {"connection", conn}});
  nlohmann::json my = {{"engine", "mariadb"}, {"host", E("MYSQL_HOST")}, {"port", std::stod(E("MYSQL_PORT"))},
                       {"username", "shopper"}, {"password", kHostilePassword}};
  a.Order("list_server_databases", {{"request_id", "r-2"}, {"connection", my}});
  auto replies = a.channel->Take();
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& [event, body] : replies) {
    EXPECT_EQ(event, "server_databases_result");
    EXPECT_EQ(body["success"], true) << body.dump();
    // Here the sealed credentials come inside the result itself, where test_database_connection
    // sends them as a separate event.
    auto opened = agentcmd::decryptCredentialEnvelope(a.cfg.IdentityDir, body["credential_envelope"]);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->Password, kHostilePassword);
    EXPECT_TRUE(log::ParseTime(body["tested_at"].get<std::string>()));
  }
  EXPECT_EQ(replies[0].second["request_id"], "r-1");
  // A braced list with one string builds a JSON array, so the expected value is ["app"] and not
  // the plain string.
  EXPECT_EQ(replies[0].second["databases"], nlohmann::json({"app"}));
  EXPECT_EQ(replies[0].second["engine"], "postgresql");
  EXPECT_EQ(replies[0].second["username"], "limited");
  EXPECT_EQ(replies[1].second["databases"], nlohmann::json({"shop"}));
  EXPECT_NE(replies[1].second["server_version"].get<std::string>().find("MariaDB"), std::string::npos);

  // With the envelope just made; with a wrong password; without an engine.
  a.Order("list_server_databases", {{"request_id", "r-3"},
                                    {"connection", {{"engine", "postgresql"}, {"host", E("PGHOST")},
                                                    {"port", std::stod(E("PGPORT"))}}},
                                    {"credential_envelope", replies[0].second["credential_envelope"]}});
  my["password"] = "wrong";
  a.Order("list_server_databases", {{"request_id", "r-4"}, {"connection", my}});
  my.erase("engine");
  a.Order("list_server_databases", {{"request_id", "r-5"}, {"connection", my}});
  auto more = a.channel->Take();
  // Three orders give two replies: r-5 has no engine and is dropped. The r-3 order carried no user
  // name or password, so its listing proves that the envelope returned for r-1 can be used again.
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].second["databases"], nlohmann::json({"app"}));
  EXPECT_EQ(more[1].second["success"], false);
  EXPECT_EQ(more[1].second["error_code"], "AUTHENTICATION_FAILED");
  EXPECT_EQ(more[1].second["username"], "shopper");
  EXPECT_FALSE(more[1].second.contains("databases"));
  EXPECT_EQ(a.Everything().find("密码"), std::string::npos);
}

TEST_F(Fixtures, SiblingScanOrder) {
  Agent a;
  // Sealing with the agent's own identity directory yields envelopes the scan can open, including
  // one that holds a wrong password, so decryption and login failures can be told apart.
  auto sealed = [&](const std::string& user, const std::string& pass) {
    return *agentcmd::encryptCredentials(a.cfg.IdentityDir, user, pass);
  };
  nlohmann::json pg = {{"engine", "postgresql"}, {"host", E("PGHOST")}, {"port", std::stod(E("PGPORT"))},
                       {"database_name", "app"}};
  nlohmann::json my = {{"engine", "mariadb"}, {"host", E("MYSQL_HOST")}, {"port", std::stod(E("MYSQL_PORT"))},
                       {"database_name", "shop"}};
  nlohmann::json sources = nlohmann::json::array({
      {{"database_id", 1}, {"connection", pg}, {"credential_envelope", sealed("limited", kHostilePassword)}},
      {{"database_id", 2}, {"connection", my}, {"credential_envelope", sealed("shopper", kHostilePassword)}},
      {{"database_id", 3}, {"connection", pg}, {"credential_envelope", sealed("limited", "wrong")}},
      {{"database_id", 4}, {"connection", pg}, {"credential_envelope", {{"ciphertext", "AAAA"}}}},
      {{"database_id", 5}, {"connection", pg}},  // no envelope: skipped
      "junk",
  });
  a.Order("scan_databases", {{"sources", sources}});
  // Keyed by database_id so the checks do not depend on the order in which the scan replies.
  std::map<std::int64_t, nlohmann::json> by_id;
  for (const auto& [event, body] : a.channel->Take()) {
    ASSERT_EQ(event, "sibling_databases");
    by_id[body["database_id"].get<std::int64_t>()] = body;
  }
  // Six sources give four replies. The one without an envelope and the plain string are passed
  // over without stopping the scan of the rest.
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_EQ(by_id[1]["databases"], nlohmann::json({"app"}));
  EXPECT_EQ(by_id[1]["username"], "limited");
  EXPECT_TRUE(agentcmd::decryptCredentialEnvelope(a.cfg.IdentityDir, by_id[1]["credential_envelope"]));
  EXPECT_EQ(by_id[2]["databases"], nlohmann::json({"shop"}));
  EXPECT_EQ(by_id[3]["error_code"], "AUTHENTICATION_FAILED");
  EXPECT_EQ(by_id[3]["username"], "limited");
  // A failed scan still sends an empty databases array, whereas a failed list_server_databases
  // leaves the field out.
  EXPECT_EQ(by_id[3]["databases"], nlohmann::json::array());
  EXPECT_EQ(by_id[4]["error_code"], "DECRYPTION_FAILED");
  EXPECT_FALSE(by_id[4].contains("username"));
  EXPECT_EQ(a.Everything().find("密码"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
