#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "backup/backup.h"
#include "db/dump/dump.h"
#include "platform/age/age.h"
#include "restore/restore.h"
#include "support/bytes.h"
#include "support/catalog.h"
#include "support/dbservers.h"
#include "support/run.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::Q;
using testing::Shell;

using Servers = testing::DBServers;
const bool kServers = (::testing::AddGlobalTestEnvironment(new Servers), true);

std::string E(const std::string& k) { return Servers::Env()[k]; }

db::Config PgConf(const std::string& db) {
  db::Config c;
  c.Host = E("PGHOST");
  c.Port = std::stoll(E("PGPORT"));
  c.User = E("PGUSER");
  c.Pass = db::Secret(E("DB_TEST_PASSWORD"));
  c.DB = db;
  return c;
}

db::Config MyConf(const std::string& db) {
  db::Config c;
  c.Host = E("MYSQL_HOST");
  c.Port = std::stoll(E("MYSQL_PORT"));
  c.User = E("MYSQL_USER");
  c.Pass = db::Secret(E("DB_TEST_PASSWORD"));
  c.DB = db;
  return c;
}

std::string Psql(const std::string& db, const std::string& sql) {
  auto out = Shell("PGPASSWORD=" + Q(E("DB_TEST_PASSWORD")) + " psql -X -q -v ON_ERROR_STOP=1 -At -h " + E("PGHOST") +
                   " -p " + E("PGPORT") + " -U " + E("PGUSER") + " -d " + Q(db) + " -c " + Q(sql));
  EXPECT_TRUE(out.ok) << sql << ": " << out.output;
  return out.output;
}

std::string Mysql(const std::string& db, const std::string& sql) {
  auto out = Shell("MYSQL_PWD=" + Q(E("DB_TEST_PASSWORD")) + " mysql --default-character-set=utf8mb4 -N -B -h" +
                   E("MYSQL_HOST") + " -P" + E("MYSQL_PORT") + " -u" + E("MYSQL_USER") + " " + Q(db) + " -e " + Q(sql));
  EXPECT_TRUE(out.ok) << sql << ": " << out.output;
  return out.output;
}

const char* kSchema =
    "CREATE TABLE customers (id INT PRIMARY KEY, name VARCHAR(100), city VARCHAR(100));"
    "CREATE TABLE orders (id INT PRIMARY KEY, customer_id INT, total DECIMAL(10,2), note TEXT);"
    "CREATE TABLE audit_log (id INT PRIMARY KEY, msg TEXT);"
    "INSERT INTO customers VALUES (1, 'Zoë Ångström', 'Zürich'), (2, '山田太郎', '東京'), (3, 'O''Brien', 'Cork');"
    "INSERT INTO audit_log VALUES (1, 'secret login'), (2, 'another');";

std::string Orders() {
  std::string sql = "INSERT INTO orders VALUES ";
  for (int i = 1; i <= 2000; ++i) {
    if (i > 1) sql += ",";
    sql += "(" + std::to_string(i) + "," + std::to_string(i % 3 + 1) + "," + std::to_string(i) + ".25,'note é " +
           std::to_string(i * 7) + "')";
  }
  return sql + ";";
}

const char* kCompare =
    "SELECT (SELECT count(*) FROM customers), (SELECT count(*) FROM orders), (SELECT sum(total) FROM orders),"
    " (SELECT count(*) FROM audit_log);";

struct Fixture {
  testing::TempDir dir;
  age::X25519Identity key = *age::X25519Identity::Generate();

  backup::Options Opts(const std::string& compression) {
    backup::Options o;
    o.OutPath = dir / "backup.age";
    o.Compression = zip::ParseCompression(compression);
    o.Encrypt = true;
    o.AgeRecipient = key.Recipient().String();
    return o;
  }
  // Restores the backup file into a plain dump file with the real restore stage.
  std::string RestoreDump(const backup::Result& b, const std::string& compression) {
    restore::Options ro;
    ro.SourcePath = b.Path;
    ro.OutputPath = dir / "dump.sql";
    ro.Checksum = b.SHA256;
    ro.Compression = zip::ParseCompression(compression);
    ro.Encrypted = true;
    auto r = restore::Run([&]() -> Result<age::X25519Identity> { return key; }, {}, ro);
    EXPECT_TRUE(r) << r.error().message();
    return ro.OutputPath;
  }
};

class FileReader final : public Reader {
 public:
  explicit FileReader(const std::string& p) : f_(p, std::ios::binary) {}
  Result<std::size_t> Read(MutableBytes buf) override {
    f_.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    return static_cast<std::size_t>(f_.gcount());
  }

 private:
  std::ifstream f_;
};

TEST(PostgresEngine, BackupRestoreIntoANewDatabaseKeepsTheData) {
  Psql("postgres", "CREATE DATABASE \"shop-src\"");
  Psql("shop-src", kSchema);
  Psql("shop-src", Orders());
  Fixture fx;
  for (const char* compression : {"zstd", "gzip"}) {
    auto b = backup::RunPostgres({"audit_log"}, PgConf("shop-src"), fx.Opts(compression));
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_GT(b->SizeBytes, 0);

    auto dump = fx.RestoreDump(*b, compression);
    auto target = dump::RestoreTargetName("shop-src", std::chrono::system_clock::now());
    ASSERT_TRUE(target);
    EXPECT_EQ(target->rfind("shop_src_", 0), 0u);
    auto conf = PgConf("ignored");
    if (std::string(compression) == "gzip") {
      *target += "_gz";
    }
    ASSERT_TRUE(dump::PostgresCreateDatabase(*target, conf));
    FileReader in(dump);
    auto loaded = dump::PostgresRestore(*target, in, conf);
    ASSERT_TRUE(loaded) << loaded.error().message();

    std::string source = Psql("shop-src", kCompare);
    std::string restored = Psql(*target, kCompare);
    EXPECT_EQ(restored, "3|2000|2001500.00|0\n");
    EXPECT_EQ(source, "3|2000|2001500.00|2\n");
    EXPECT_EQ(Psql(*target, "SELECT name || '/' || city FROM customers ORDER BY id"),
              Psql("shop-src", "SELECT name || '/' || city FROM customers ORDER BY id"));
    EXPECT_EQ(Psql(*target, "SELECT md5(string_agg(note, ',' ORDER BY id)) FROM orders"),
              Psql("shop-src", "SELECT md5(string_agg(note, ',' ORDER BY id)) FROM orders"));
  }
  // An existing database is never written into: creating it again fails.
  auto again = dump::PostgresCreateDatabase("shop-src", PgConf("x"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message().rfind("psql: exit status", 0), 0u) << again.error().message();
}

TEST(PostgresEngine, AFailingDumpToolFailsTheBackup) {
  Fixture fx;
  auto conf = PgConf("postgres");
  conf.Pass = db::Secret("wrong password");
  auto b = backup::RunPostgres({}, conf, fx.Opts("zstd"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "backup: dump: exit status 1");

  auto missing = PgConf("no_such_db");
  EXPECT_FALSE(backup::RunPostgres({}, missing, fx.Opts("zstd")));

  auto loaded = [&] {
    testing::StringReader bad("CREATE TABLE t (id int);\nTHIS IS NOT SQL;\n");
    return dump::PostgresRestore("postgres", bad, PgConf("x"));
  }();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message().rfind("psql restore: exit status 3 (", 0), 0u) << loaded.error().message();
  EXPECT_NE(loaded.error().message().find("syntax error"), std::string::npos);
}

TEST(PostgresEngine, ANotReadyServerIsReported) {
  Fixture fx;
  auto conf = PgConf("postgres");
  conf.Port = 1;  // nothing listens there
  auto b = backup::RunPostgres({}, conf, fx.Opts("zstd"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message().rfind("pg_isready: exit status 2 (", 0), 0u) << b.error().message();
}

TEST(MySQLEngine, BackupRestoreIntoANewDatabaseKeepsTheData) {
  Mysql("", "CREATE DATABASE `shop-src` CHARACTER SET utf8mb4");
  Mysql("shop-src", kSchema);
  Mysql("shop-src", Orders());
  Fixture fx;
  for (const char* compression : {"zstd", "gzip"}) {
    auto b = backup::RunMySQL({"audit_log"}, MyConf("shop-src"), fx.Opts(compression));
    ASSERT_TRUE(b) << b.error().message();
    auto dump = fx.RestoreDump(*b, compression);
    auto target = dump::RestoreTargetName("shop-src", std::chrono::system_clock::now());
    ASSERT_TRUE(target);
    if (std::string(compression) == "gzip") *target += "_gz";
    auto conf = MyConf("ignored");
    ASSERT_TRUE(dump::MySQLCreateDatabase(*target, conf));
    FileReader in(dump);
    auto loaded = dump::MySQLRestore(*target, in, conf);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(Mysql(*target, kCompare), "3\t2000\t2001500.00\t0\n");
    EXPECT_EQ(Mysql("shop-src", kCompare), "3\t2000\t2001500.00\t2\n");
    EXPECT_EQ(Mysql(*target, "SELECT concat(name, '/', city) FROM customers ORDER BY id"),
              Mysql("shop-src", "SELECT concat(name, '/', city) FROM customers ORDER BY id"));
    EXPECT_EQ(Mysql(*target, "SELECT md5(group_concat(note ORDER BY id)) FROM orders"),
              Mysql("shop-src", "SELECT md5(group_concat(note ORDER BY id)) FROM orders"));
  }
}

TEST(MySQLEngine, FailuresAreReported) {
  Fixture fx;
  auto conf = MyConf("shop-src");
  conf.Pass = db::Secret("wrong password");
  auto b = backup::RunMySQL({}, conf, fx.Opts("zstd"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "backup: dump: exit status 2");

  testing::StringReader bad("THIS IS NOT SQL;\n");
  auto loaded = dump::MySQLRestore("mysql", bad, MyConf("x"));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message().rfind("mysql restore: exit status 1 (", 0), 0u) << loaded.error().message();
  EXPECT_NE(loaded.error().message().find("ERROR 1064"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
