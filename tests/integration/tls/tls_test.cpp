// The TLS modes against real servers: a PostgreSQL and MariaDB pair that
// does not offer TLS, and one that offers it with a certificate from a
// throwaway CA (for 127.0.0.1 only). For each mode, a dump, a restore load
// (database creation, then the load) and a connection test, through
// Debian's own clients (MariaDB's "mysql" and "mysqldump").
#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "db/dump/dump.h"
#include "dbtest/dbtest.h"
#include "support/bytes.h"
#include "support/dbservers.h"
#include "support/run.h"

namespace ostrel {
namespace {

using testing::DBServers;
using testing::Q;
using testing::Shell;
using Env = std::map<std::string, std::string>;

DBServers* const kPlain =
    static_cast<DBServers*>(::testing::AddGlobalTestEnvironment(new DBServers(DBServers::Transport::kPlain)));
DBServers* const kTLS =
    static_cast<DBServers*>(::testing::AddGlobalTestEnvironment(new DBServers(DBServers::Transport::kTLS)));

struct Outcome {
  Result<void> dump;
  Result<void> load;
  dbtest::Result test;
};

// A small database to dump on each MariaDB server (made over the local
// socket, as root).
void MakeShop(Env& env) {
  auto made = Shell("mysql --no-defaults -S " + Q(env["MYSQL_SOCKET"]) +
                    " -uroot -e 'CREATE DATABASE IF NOT EXISTS shop; CREATE TABLE IF NOT EXISTS shop.t (a INT)'");
  ASSERT_TRUE(made.ok) << made.output;
}

int counter = 0;

// Every operation once, in `mode`, on `engine`'s server of `env`, reached
// through `host`.
Outcome RunAll(const std::string& engine, Env& env, const std::string& mode, const std::string& host) {
  const bool pg = engine == "postgresql";
  db::Config conf;
  conf.Host = host;
  conf.Port = std::stoll(env[pg ? "PGPORT" : "MYSQL_PORT"]);
  conf.User = env[pg ? "PGUSER" : "MYSQL_USER"];
  conf.Pass = db::Secret(env["DB_TEST_PASSWORD"]);
  conf.DB = pg ? "postgres" : "shop";
  conf.SSLMode = mode;
  Outcome out;

  auto stream = pg ? dump::PostgresDump({}, conf) : dump::MySQLDump({}, conf);
  if (!stream) {
    out.dump = Fail(stream.error());
  } else {
    std::string all;
    std::uint8_t buf[8192];
    for (;;) {
      auto n = (*stream)->Read(MutableBytes(buf, sizeof buf));
      if (!n || *n == 0) break;
      all.append(reinterpret_cast<const char*>(buf), *n);
    }
    out.dump = (*stream)->Wait();
    if (out.dump && all.find(pg ? "PostgreSQL database dump" : "MariaDB dump") == std::string::npos) {
      out.dump = Fail("no dump came out");
    }
  }

  const std::string target = "tls_target_" + std::to_string(++counter);
  out.load = pg ? dump::PostgresCreateDatabase(target, conf) : dump::MySQLCreateDatabase(target, conf);
  if (out.load) {
    testing::StringReader sql("CREATE TABLE t (a INT); INSERT INTO t VALUES (1);\n");
    out.load = pg ? dump::PostgresRestore(target, sql, conf) : dump::MySQLRestore(target, sql, conf);
  }

  out.test = dbtest::Test(dbtest::Clock::now() + std::chrono::seconds(60), engine, dbtest::DefaultBudget(), conf);
  return out;
}

// Clients trust the throwaway CA through the variables both client
// libraries read (OpenSSL's default store, libpq's root certificate).
void TrustCA(bool trust) {
  if (trust) {
    ::setenv("SSL_CERT_FILE", kTLS->env()["TLS_CA_FILE"].c_str(), 1);
    ::setenv("PGSSLROOTCERT", kTLS->env()["TLS_CA_FILE"].c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
    ::setenv("PGSSLROOTCERT", "/nonexistent/root.crt", 1);
  }
}

void ExpectPasses(const Outcome& o) {
  EXPECT_TRUE(o.dump) << o.dump.error().message();
  EXPECT_TRUE(o.load) << o.load.error().message();
  EXPECT_TRUE(o.test.Success) << o.test.ErrorCode << ": " << o.test.Message;
}

class TLSModes : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() != "postgresql") {
      MakeShop(kPlain->env());
      MakeShop(kTLS->env());
    }
  }
};

// A server without TLS: only the modes that allow clear text reach it; the
// others are refused before any client runs, and say why.
TEST_P(TLSModes, AServerWithoutTLSIsRefusedByEveryModeThatRequiresIt) {
  const std::string engine = GetParam();
  TrustCA(true);
  for (const std::string mode : {"", "disable", "prefer"}) {
    SCOPED_TRACE("mode " + mode);
    ExpectPasses(RunAll(engine, kPlain->env(), mode, "127.0.0.1"));
  }
  for (const std::string mode : {"require", "verify-ca", "verify-full"}) {
    SCOPED_TRACE("mode " + mode);
    const Outcome o = RunAll(engine, kPlain->env(), mode, "127.0.0.1");
    for (const Result<void>* r : {&o.dump, &o.load}) {
      ASSERT_FALSE(*r);
      EXPECT_TRUE(r->error().is(dump::kErrTLSNotOffered)) << r->error().message();
      EXPECT_EQ(r->error().message(), "TLS was required (ssl_mode " + mode + ") and the server at 127.0.0.1:" +
                                          kPlain->env()[engine == "postgresql" ? "PGPORT" : "MYSQL_PORT"] +
                                          " does not offer it");
    }
    EXPECT_FALSE(o.test.Success);
    EXPECT_EQ(o.test.ErrorCode, "TLS_ERROR");
    EXPECT_EQ(o.test.Message, "TLS was required and the server does not offer it");
  }
}

// A server with TLS: every mode passes once its CA is trusted; a verifying
// mode fails without it, and verify-full also fails for a name the
// certificate does not carry.
TEST_P(TLSModes, AServerWithTLSPassesRequireAndVerification) {
  const std::string engine = GetParam();
  TrustCA(true);
  for (const std::string mode : {"prefer", "require", "verify-ca", "verify-full"}) {
    SCOPED_TRACE("mode " + mode);
    ExpectPasses(RunAll(engine, kTLS->env(), mode, "127.0.0.1"));
  }
  TrustCA(false);
  ExpectPasses(RunAll(engine, kTLS->env(), "require", "127.0.0.1"));
  const Outcome untrusted = RunAll(engine, kTLS->env(), "verify-full", "127.0.0.1");
  EXPECT_FALSE(untrusted.dump);
  EXPECT_FALSE(untrusted.load);
  EXPECT_EQ(untrusted.test.ErrorCode, "TLS_ERROR");
  if (engine == "postgresql") {
    // "localhost" is not in the certificate (PostgreSQL reaches it over
    // TCP; MySQL clients would take the local socket instead).
    TrustCA(true);
    ExpectPasses(RunAll(engine, kTLS->env(), "verify-ca", "localhost"));
    const Outcome wrong_name = RunAll(engine, kTLS->env(), "verify-full", "localhost");
    EXPECT_FALSE(wrong_name.dump);
    EXPECT_FALSE(wrong_name.load);
    EXPECT_EQ(wrong_name.test.ErrorCode, "TLS_ERROR");
  }
  TrustCA(false);
}

INSTANTIATE_TEST_SUITE_P(Engines, TLSModes, ::testing::Values("postgresql", "mariadb"));

}  // namespace
}  // namespace ostrel
