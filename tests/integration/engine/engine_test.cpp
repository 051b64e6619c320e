/*
 * Drives the backup and restore code against live PostgreSQL and MySQL servers and compares what
 * comes back with what went in. A test creates its source database through the command-line
 * clients, dumps it into an encrypted file with the backup stage, turns that file into plain SQL
 * with the restore stage, loads the SQL into a new database and queries both sides. The other
 * tests check the error text of failing tools and when table locks or low disk space are reported.
 * The servers are shared by the whole run and no test drops its databases, so every test needs
 * database names that no other test creates on that server.
 */
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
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
// Registers the servers while globals are initialised, before the tests run, so googletest sets
// them up ahead of the first test. The comma expression exists only to give the constant a value.
// Googletest owns the environment and deletes it, so nothing here may do so.
const bool kServers = (::testing::AddGlobalTestEnvironment(new Servers), true);

// Called only from code that runs inside tests, after the server environment has been set up.
// Don't use it to initialise a global.
std::string E(const std::string& k) { return Servers::Env()[k]; }

// Tests copy this working configuration and spoil one field, such as the password or the port, to
// provoke one failure. Calls that take their target database as a separate argument get a
// placeholder name here, such as "x".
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

// Returns rows as bare text, with columns split by "|" and a newline after each row, because of
// -At; -X keeps a personal psqlrc from changing that. A failure is recorded without stopping the
// caller. psql sends one -c string as a single request, run as one transaction, and CREATE
// DATABASE is refused inside a transaction with other statements, so it needs a call of its own.
std::string Psql(const std::string& db, const std::string& sql) {
  auto out = Shell("PGPASSWORD=" + Q(E("DB_TEST_PASSWORD")) + " psql -X -q -v ON_ERROR_STOP=1 -At -h " + E("PGHOST") +
                   " -p " + E("PGPORT") + " -U " + E("PGUSER") + " -d " + Q(db) + " -c " + Q(sql));
  EXPECT_TRUE(out.ok) << sql << ": " << out.output;
  return out.output;
}

// With -N and -B the output has no header and columns are split by tabs, so expected strings here
// use \t where the PostgreSQL ones use "|". An empty db selects no database, which is how the
// tests create one. The character set is forced so that the non-ASCII names survive whatever the
// client's default is.
std::string Mysql(const std::string& db, const std::string& sql) {
  auto out = Shell("MYSQL_PWD=" + Q(E("DB_TEST_PASSWORD")) + " mysql --default-character-set=utf8mb4 -N -B -h" +
                   E("MYSQL_HOST") + " -P" + E("MYSQL_PORT") + " -u" + E("MYSQL_USER") + " " + Q(db) + " -e " + Q(sql));
  EXPECT_TRUE(out.ok) << sql << ": " << out.output;
  return out.output;
}

// Kept to SQL that both servers accept, including the doubled quote in O''Brien. The accented and
// Japanese names would show an encoding fault in the round trip. audit_log is the table whose rows
// the tests leave out of the backup, so its two rows must exist in the source.
const char* kSchema =
    "CREATE TABLE customers (id INT PRIMARY KEY, name VARCHAR(100), city VARCHAR(100));"
    "CREATE TABLE orders (id INT PRIMARY KEY, customer_id INT, total DECIMAL(10,2), note TEXT);"
    "CREATE TABLE audit_log (id INT PRIMARY KEY, msg TEXT);"
    "INSERT INTO customers VALUES (1, 'Zoë Ångström', 'Zürich'), (2, '山田太郎', '東京'), (3, 'O''Brien', 'Cork');"
    "INSERT INTO audit_log VALUES (1, 'secret login'), (2, 'another');";

// Builds one INSERT with 2000 rows. For i = 1 the row is (1,2,1.25,'note é 7'): the customer
// cycles through 1 to 3, and the note differs in every row, so a hash over the notes notices a
// lost or altered one.
std::string Orders() {
  std::string sql = "INSERT INTO orders VALUES ";
  for (int i = 1; i <= 2000; ++i) {
    if (i > 1) sql += ",";
    sql += "(" + std::to_string(i) + "," + std::to_string(i % 3 + 1) + "," + std::to_string(i) + ".25,'note é " +
           std::to_string(i * 7) + "')";
  }
  return sql + ";";
}

// Gives four figures in one row. The totals add up to 2000 * 2001 / 2 = 2001000 plus 2000 * 0.25 =
// 500, hence 2001500.00 in the expectations; changing Orders() changes that number in both
// engines' tests.
const char* kCompare =
    "SELECT (SELECT count(*) FROM customers), (SELECT count(*) FROM orders), (SELECT sum(total) FROM orders),"
    " (SELECT count(*) FROM audit_log);";

// One key pair serves both directions: backups are encrypted to its public half and restores
// decrypt with the whole identity. Every backup and every plain dump reuses the same two file
// names in dir, so a test must restore and load one result before it makes the next.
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
    // The compression must be the one given to Opts(), since it is passed in again and not taken
    // from the result. A failed restore is only recorded, because the fatal assertions cannot be
    // used in a function that returns a value; the path is returned regardless.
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
    // The last read usually gets less than it asked for and puts the stream in a failed state, but
    // gcount() still reports the bytes received. The call after that gets 0, which marks the end.
    f_.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    return static_cast<std::size_t>(f_.gcount());
  }

 private:
  std::ifstream f_;
};

TEST(PostgresEngine, BackupRestoreIntoANewDatabaseKeepsTheData) {
  // The hyphen is deliberate: the name needs quoting in SQL, and the restore target derived from
  // it must turn the hyphen into an underscore.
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
    // Both rounds derive their name from the same database and the current time. The suffix keeps
    // the second name apart from the first even if the clock part is equal, since creating an
    // existing database fails.
    if (std::string(compression) == "gzip") {
      *target += "_gz";
    }
    ASSERT_TRUE(dump::PostgresCreateDatabase(*target, conf));
    FileReader in(dump);
    auto loaded = dump::PostgresRestore(*target, in, conf);
    ASSERT_TRUE(loaded) << loaded.error().message();

    std::string source = Psql("shop-src", kCompare);
    std::string restored = Psql(*target, kCompare);
    // The final 0 says that the excluded table was still created, only without its rows; had the
    // table been missing, the query itself would fail. The source keeps its 2.
    EXPECT_EQ(restored, "3|2000|2001500.00|0\n");
    EXPECT_EQ(source, "3|2000|2001500.00|2\n");
    EXPECT_EQ(Psql(*target, "SELECT name || '/' || city FROM customers ORDER BY id"),
              Psql("shop-src", "SELECT name || '/' || city FROM customers ORDER BY id"));
    // The order inside the aggregate matters: without it the server could join the notes in
    // another order and equal data would hash differently.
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
  // Compared as a whole, so nothing may follow the exit status here, unlike the MySQL dump failure
  // further down, where the tool's words follow in parentheses.
  EXPECT_EQ(b.error().message(), "backup: dump: exit status 1");

  auto missing = PgConf("no_such_db");
  EXPECT_FALSE(backup::RunPostgres({}, missing, fx.Opts("zstd")));

  auto loaded = [&] {
    testing::StringReader bad("CREATE TABLE t (id int);\nTHIS IS NOT SQL;\n");
    return dump::PostgresRestore("postgres", bad, PgConf("x"));
  }();
  ASSERT_FALSE(loaded);
  // psql uses exit status 3 for an error in a script when ON_ERROR_STOP is set. Without that
  // setting it would carry on past the bad line and report success.
  EXPECT_EQ(loaded.error().message().rfind("psql restore: exit status 3 (", 0), 0u) << loaded.error().message();
  EXPECT_NE(loaded.error().message().find("syntax error"), std::string::npos);
}

TEST(PostgresEngine, ANotReadyServerIsReported) {
  Fixture fx;
  auto conf = PgConf("postgres");
  conf.Port = 1;  // nothing listens there
  auto b = backup::RunPostgres({}, conf, fx.Opts("zstd"));
  ASSERT_FALSE(b);
  // Status 2 is pg_isready's answer when nothing responds. That check does not log in, which is
  // why a wrong password gets past it and only fails in the dump.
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
  // The tool's own words follow its exit status.
  EXPECT_EQ(b.error().message().rfind("backup: dump: exit status 2 (", 0), 0u) << b.error().message();
  EXPECT_NE(b.error().message().find("Access denied"), std::string::npos) << b.error().message();
  // The message quotes the tool's output, so this guards against the password reaching it.
  EXPECT_EQ(b.error().message().find("wrong password"), std::string::npos);

  testing::StringReader bad("THIS IS NOT SQL;\n");
  auto loaded = dump::MySQLRestore("mysql", bad, MyConf("x"));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message().rfind("mysql restore: exit status 1 (", 0), 0u) << loaded.error().message();
  // 1064 is the server's code for a syntax error, so the text comes from the server and not just
  // from the client's exit.
  EXPECT_NE(loaded.error().message().find("ERROR 1064"), std::string::npos);
}

// Loads a dump file into a new database named `target` as `conf`'s user.
Result<void> LoadInto(const std::string& target, const std::string& dump_path, const db::Config& conf) {
  FileReader in(dump_path);
  return dump::MySQLRestore(target, in, conf);
}

TEST(MySQLEngine, TriggersRoutinesAndEventsComeBack) {
  Mysql("", "CREATE DATABASE objects");
  // The objects depend on each other: add_item inserts a lower-case name and the trigger stores it
  // in upper case, so 'first' becomes FIRST. The event is disabled so that it cannot run during
  // the test, and its status is something the restore has to preserve.
  Mysql("objects",
        "CREATE TABLE items (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(50)) ENGINE=InnoDB;"
        "CREATE TABLE audit (id INT PRIMARY KEY, msg TEXT) ENGINE=InnoDB;"
        "INSERT INTO audit VALUES (1, 'left out');"
        "CREATE TRIGGER items_upper BEFORE INSERT ON items FOR EACH ROW SET NEW.name = UPPER(NEW.name);"
        "CREATE PROCEDURE add_item(IN n VARCHAR(50)) INSERT INTO items (name) VALUES (n);"
        "CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2;"
        "CREATE EVENT purge_items ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM items WHERE id < 0;"
        "CALL add_item('first')");
  Fixture fx;
  // One dump command, and the two of a dump with a table's data left out:
  // routines and events come exactly once either way.
  const std::pair<const char*, std::vector<std::string>> cases[] = {{"whole", {}}, {"excluded", {"audit"}}};
  for (const auto& [label, excluded] : cases) {
    auto b = backup::RunMySQL(excluded, MyConf("objects"), fx.Opts("zstd"));
    ASSERT_TRUE(b) << label << ": " << b.error().message();
    auto dump = fx.RestoreDump(*b, "zstd");
    const std::string target = std::string("objects_back_") + label;
    ASSERT_TRUE(dump::MySQLCreateDatabase(target, MyConf("x")));
    auto loaded = LoadInto(target, dump, MyConf("x"));
    ASSERT_TRUE(loaded) << label << ": " << loaded.error().message();

    // Each object works in the new database, not only exists.
    EXPECT_EQ(Mysql(target, "SELECT twice(21)"), "42\n") << label;
    // The new row reads SECOND only if both the procedure and the trigger came back. FIRST alone
    // would not prove the trigger, since it was already in upper case when dumped.
    Mysql(target, "CALL add_item('second')");
    EXPECT_EQ(Mysql(target, "SELECT group_concat(name ORDER BY id) FROM items"), "FIRST,SECOND\n") << label;
    EXPECT_EQ(Mysql(target, "SELECT concat(EVENT_NAME, ' ', STATUS) FROM information_schema.EVENTS "
                            "WHERE EVENT_SCHEMA = DATABASE()"),
              "purge_items DISABLED\n")
        << label;
    EXPECT_EQ(Mysql(target, "SELECT group_concat(concat(ROUTINE_TYPE, ' ', ROUTINE_NAME) ORDER BY ROUTINE_NAME) "
                            "FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE()"),
              "PROCEDURE add_item,FUNCTION twice\n")
        << label;
    EXPECT_EQ(Mysql(target, "SELECT count(*) FROM audit"), std::string(excluded.empty() ? "1\n" : "0\n")) << label;
  }
}

TEST(MySQLEngine, ALoadThatLacksAPrivilegeFailsWithTheServersWords) {
  Mysql("", "CREATE DATABASE guarded_src");
  Mysql("guarded_src",
        "CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB;"
        "CREATE FUNCTION one() RETURNS INT DETERMINISTIC RETURN 1");
  Fixture fx;
  auto b = backup::RunMySQL({}, MyConf("guarded_src"), fx.Opts("zstd"));
  ASSERT_TRUE(b) << b.error().message();
  // Extracted now because the backup attempt below uses the same backup path. This complete dump,
  // function included, is what the restricted account loads later.
  auto dump = fx.RestoreDump(*b, "zstd");

  // An account that may read the tables but not the events cannot make a
  // complete dump: the backup fails and says why.
  Mysql("", "CREATE USER 'noevents'@'%' IDENTIFIED BY 'noevents-pw';"
            "GRANT SELECT, LOCK TABLES, SHOW VIEW, TRIGGER ON guarded_src.* TO 'noevents'@'%'");
  auto reader = MyConf("guarded_src");
  reader.User = "noevents";
  reader.Pass = db::Secret("noevents-pw");
  auto partial = backup::RunMySQL({}, reader, fx.Opts("zstd"));
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message().rfind("backup: dump: exit status 2 (", 0), 0u) << partial.error().message();
  EXPECT_NE(partial.error().message().find("show events"), std::string::npos) << partial.error().message();

  // An account that may create tables in the new database but not routines.
  ASSERT_TRUE(dump::MySQLCreateDatabase("guarded_dst", MyConf("x")));
  Mysql("", "CREATE USER 'tablesonly'@'%' IDENTIFIED BY 'tables-pw';"
            "GRANT CREATE, DROP, ALTER, INDEX, SELECT, INSERT, UPDATE, DELETE, LOCK TABLES ON guarded_dst.* "
            "TO 'tablesonly'@'%'");
  // This account can create and fill the table, so what it is refused is the function. The load
  // must then fail as a whole and not skip the function.
  auto conf = MyConf("x");
  conf.User = "tablesonly";
  conf.Pass = db::Secret("tables-pw");
  auto loaded = LoadInto("guarded_dst", dump, conf);
  ASSERT_FALSE(loaded) << "the function was silently left out";
  EXPECT_EQ(loaded.error().message().rfind("mysql restore: exit status 1 (", 0), 0u) << loaded.error().message();
  EXPECT_NE(loaded.error().message().find("denied"), std::string::npos) << loaded.error().message();
  EXPECT_EQ(loaded.error().message().find("tables-pw"), std::string::npos);
}

TEST(MySQLEngine, InsertsIntoInnoDBTablesDoNotWaitForTheDump) {
  Mysql("", "CREATE DATABASE busy");
  // seq_1_to_30000 is a virtual table of MariaDB's sequence engine. The rows hold 30000 * 150 =
  // 4.5 million bytes of payload, far more than a pipe buffers, so the dump cannot finish unread
  // and well over the 1 MiB checked below remains.
  Mysql("busy",
        "CREATE TABLE hits (id INT AUTO_INCREMENT PRIMARY KEY, payload VARCHAR(200)) ENGINE=InnoDB;"
        "INSERT INTO hits (payload) SELECT REPEAT('x', 150) FROM seq_1_to_30000");
  std::optional<dump::MySQLLocking> told;
  auto s = dump::MySQLDump({}, MyConf("busy"), [&](const dump::MySQLLocking& why) { told = why; });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(told.has_value());

  // Read until the rows start coming: the dump is reading the table now. It
  // then stays blocked on its full pipe until this test reads on, so it
  // cannot end while the inserts below run.
  std::string out;
  std::vector<std::uint8_t> buf(16 * 1024);
  // Returns false both at the end and on a read error; the Wait() after the last read is what
  // shows whether the dump really succeeded.
  auto read_some = [&] {
    auto n = (*s)->Read(buf);
    if (!n || *n == 0) return false;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
    return true;
  };
  while (out.find("INSERT INTO `hits`") == std::string::npos) ASSERT_TRUE(read_some()) << "no rows in the dump";
  // Marks how much had been read before the inserts. Nothing is read while they run, so the
  // difference at the end is output that was still to come.
  const std::size_t read_before = out.size();

  std::chrono::nanoseconds worst{0};
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // A lock would hold the insert until the dump ends, which this test
    // never lets happen: the time-out only turns that into a failure.
    Mysql("busy", "SET SESSION lock_wait_timeout = 60; SET SESSION innodb_lock_wait_timeout = 60;"
                  "INSERT INTO hits (payload) VALUES ('during-dump-" + std::to_string(i) + "')");
    worst = std::max(worst, std::chrono::steady_clock::now() - start);
    if (::testing::Test::HasFailure()) break;  // blocked once: the rest would wait as long
  }
  std::cout << "worst insert wait during the dump: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms\n";
  ::testing::Test::RecordProperty("worst_insert_wait_ms",
                                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()));

  // The rest must be drained before Wait(): a dump blocked on a full pipe cannot exit.
  while (read_some()) {
  }
  ASSERT_TRUE((*s)->Wait());
  // More than a pipe's worth was still to come when the inserts completed:
  // the dump was still running then.
  EXPECT_GT(out.size() - read_before, std::size_t{1} << 20);
  // And it is one snapshot: the rows inserted meanwhile are not in it.
  EXPECT_EQ(out.find("during-dump"), std::string::npos);
  // 30000 original rows plus the ten inserted. This shows that the inserts did take effect, so
  // their absence from the dump comes from the snapshot.
  EXPECT_EQ(Mysql("busy", "SELECT count(*) FROM hits"), "30010\n");
}

TEST(MySQLEngine, ANonTransactionalTableKeepsTheLocksAndIsNamed) {
  Mysql("", "CREATE DATABASE mixed");
  // One MyISAM table among InnoDB ones is enough to rule out a snapshot for the whole database.
  // The view is there to check that it is not named as a table needing locks.
  Mysql("mixed",
        "CREATE TABLE orders (id INT PRIMARY KEY) ENGINE=InnoDB;"
        "CREATE TABLE legacy_hits (id INT PRIMARY KEY) ENGINE=MyISAM;"
        "CREATE VIEW order_ids AS SELECT id FROM orders;"
        "INSERT INTO orders VALUES (1); INSERT INTO legacy_hits VALUES (2)");
  Fixture fx;
  auto opts = fx.Opts("zstd");
  std::vector<dump::MySQLLocking> told;
  opts.OnTableLocks = [&](const dump::MySQLLocking& why) { told.push_back(why); };
  auto b = backup::RunMySQL({}, MyConf("mixed"), opts);
  ASSERT_TRUE(b) << b.error().message();
  // Exactly one report per backup, carrying the list of tables, not one report for each table.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].Tables, std::vector<std::string>{"legacy_hits"});
  EXPECT_FALSE(told[0].Unknown.has_value());

  // Converted, the database is dumped from a snapshot and nothing is told.
  Mysql("mixed", "ALTER TABLE legacy_hits ENGINE=InnoDB");
  // The same options, and so the same callback and list, serve the second backup; without
  // clearing, the first report would still be there.
  told.clear();
  ASSERT_TRUE(backup::RunMySQL({}, MyConf("mixed"), opts));
  EXPECT_TRUE(told.empty());
}

TEST(Engines, ABackupWarnsWhenTheTemporaryDiskIsSmallerThanTheDatabase) {
  Mysql("", "CREATE DATABASE sized");
  Mysql("sized", "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(200)) ENGINE=InnoDB;"
                 "INSERT INTO t SELECT seq, REPEAT('y', 200) FROM seq_1_to_2000");
  Psql("postgres", "CREATE DATABASE sized");
  Fixture fx;
  auto mysql_size = dump::MySQLDatabaseSize(MyConf("sized"));
  ASSERT_TRUE(mysql_size) << mysql_size.error().message();
  EXPECT_GT(*mysql_size, 0);
  auto pg_size = dump::PostgresDatabaseSize(PgConf("sized"));
  ASSERT_TRUE(pg_size) << pg_size.error().message();
  EXPECT_GT(*pg_size, 1 << 20);  // even an empty PostgreSQL database holds its catalog

  // The estimate is compared with the free space where the file goes; only
  // a shortfall is told. A real disk has more room than these databases.
  auto opts = fx.Opts("zstd");
  // Both engines' backups add to this one list, so a shortfall told by either of them fails the
  // final check.
  std::vector<backup::SpaceShortfall> told;
  opts.OnLowSpace = [&](const backup::SpaceShortfall& s) { told.push_back(s); };
  ASSERT_TRUE(backup::RunMySQL({}, MyConf("sized"), opts));
  ASSERT_TRUE(backup::RunPostgres({}, PgConf("sized"), opts));
  EXPECT_TRUE(told.empty());
}

}  // namespace
}  // namespace ostrel
