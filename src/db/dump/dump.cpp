/*
 * Dumps, restores, creates and measures PostgreSQL and MySQL databases by running their
 * command-line clients. An operation first makes sure that a server which must use TLS offers it,
 * then builds arguments and environment, and starts the client. Dumps come back as a Stream that
 * joins the output of one or more children; the caller reads it to the end and then calls Wait,
 * since end of data does not prove success. Restores feed a Reader to the client's standard input.
 * Passwords travel in the environment, not in the arguments.
 */
#include "db/dump/dump.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "i18n/i18n.h"
#include "platform/base/utf8.h"
#include "platform/base/strings.h"

namespace ostrel::dump {
namespace {

using internal::MySQLPort;
using internal::PostgresPort;

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The TLS options for `mode`, understood by both client families: MySQL's
// clients read --ssl-mode, MariaDB's (Debian's "mysql" and "mysqldump")
// refuse it and read --ssl, --skip-ssl and --ssl-verify-server-cert instead,
// which MySQL 8 no longer knows. With the "loose-" prefix each client applies
// the options it knows and only warns about the others on standard error.
// MariaDB's client only insists on TLS when it verifies the certificate: for
// "require" it uses TLS whenever the server offers it, which CheckTLSOffered
// makes sure of before the client starts.
std::vector<std::string> MySQLSSLArgs(std::string_view mode) {
  if (mode == "disable") return {"--loose-ssl-mode=DISABLED", "--loose-skip-ssl"};
  if (mode == "prefer") return {"--loose-ssl-mode=PREFERRED"};
  if (mode == "require") return {"--loose-ssl-mode=REQUIRED", "--loose-ssl"};
  // The options for MariaDB are the same here as for "verify-full"; only the --ssl-mode value
  // tells the two modes apart.
  if (mode == "verify-ca") return {"--loose-ssl-mode=VERIFY_CA", "--loose-ssl", "--loose-ssl-verify-server-cert"};
  if (mode == "verify-full") {
    return {"--loose-ssl-mode=VERIFY_IDENTITY", "--loose-ssl", "--loose-ssl-verify-server-cert"};
  }
  // An empty or unknown mode adds no option, which leaves the choice to the client's own defaults.
  return {};
}

process::Command PgCommand(const db::Config& conf, std::string_view tool, std::vector<std::string> args) {
  process::Command cmd;
  // The path is a plain prefix and no separator is added: "/opt/pg/bin/" and "pg_dump" give
  // "/opt/pg/bin/pg_dump".
  cmd.program = conf.Path + std::string(tool);
  cmd.args = std::move(args);
  cmd.env = internal::pgEnv(conf);
  return cmd;
}

std::string ErrorText(const Error& e) { return e.message(); }

}  // namespace

// Accepts 1 to 63 bytes, the length PostgreSQL keeps of an identifier, starting with an ASCII
// letter or underscore. Dots, dashes, wildcards and spaces fail, so an accepted name can stand in
// a client argument without being read as an option or a pattern.
bool MatchesNamePattern(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  if (!(IsAsciiLetter(name[0]) || name[0] == '_')) return false;
  for (char c : name) {
    if (!(IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_')) return false;
  }
  return true;
}

// ---------------------------------------------------------------- TLS

bool RequiresTLS(std::string_view mode) {
  // "prefer" and the empty mode are left out because they allow an unencrypted connection, so
  // CheckTLSOffered has nothing to enforce for them.
  return mode == "require" || mode == "verify-ca" || mode == "verify-full";
}

namespace {

// How long asking a server about TLS may take inside an operation.
constexpr std::chrono::seconds kTLSProbeLimit{15};

// The largest opening packet of a MySQL server read (a handshake is about
// a hundred bytes).
constexpr std::size_t kMaxHandshake = 64 << 10;

// The server's own words from a MySQL error packet, as printable ASCII and
// short: they are untrusted.
std::string ServerWords(Bytes payload) {
  // 0xFF, two bytes of error code, then "#" and a five-character state.
  std::size_t at = 3;
  // With the state present the text starts at index 9: three bytes, then "#" and five characters.
  // Without it the text starts at index 3, and a payload no longer than that gives an empty
  // string.
  if (payload.size() > at && payload[at] == '#') at += 6;
  std::string out;
  for (std::size_t i = at; i < payload.size() && out.size() < 200; ++i) {
    const char c = static_cast<char>(payload[i]);
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return out;
}

// True when the MySQL/MariaDB server offers TLS (CLIENT_SSL in the lower
// capability flags of its handshake).
Result<bool> MySQLOffersTLS(int fd, net::Deadline deadline) {
  std::uint8_t header[4];
  if (auto r = net::ReadFull(fd, MutableBytes(header, 4), deadline); !r) return Fail(r.error());
  // The length is three bytes, lowest first; the fourth header byte is a sequence number and is
  // not used. For example 4A 00 00 gives 74.
  const std::size_t len = header[0] | (header[1] << 8) | (header[2] << 16);
  // The limit is checked before the buffer is allocated, because three bytes could announce up to
  // 16 MiB. Refusing zero also makes payload[0] valid below.
  if (len == 0 || len > kMaxHandshake) return Fail("not a MySQL handshake");
  std::vector<std::uint8_t> payload(len);
  if (auto r = net::ReadFull(fd, MutableBytes(payload.data(), len), deadline); !r) return Fail(r.error());
  if (payload[0] == 0xFF) return Fail("the server refused the connection: " + ServerWords(payload));
  // 10 is the protocol version that opens the handshake layout decoded below.
  if (payload[0] != 10) return Fail("not a MySQL handshake");
  // Version text up to its NUL, connection id (4), first scramble part (8),
  // filler (1), then the lower capability flags (2).
  std::size_t at = 1;
  while (at < payload.size() && payload[at] != 0) ++at;
  // With a five-character version text the NUL is at index 6, so the flags start at 6 + 14 = 20
  // and fill bytes 20 and 21.
  at += 1 + 4 + 8 + 1;
  // This also catches a version text without a NUL: the scan then stops at the payload's end and
  // the added offset lies beyond it.
  if (at + 2 > payload.size()) return Fail("not a MySQL handshake");
  // The flags are also sent lowest byte first, so CLIENT_SSL, 0x0800, is bit 3 of the second byte.
  const unsigned flags = payload[at] | (payload[at + 1] << 8);
  constexpr unsigned kClientSSL = 0x0800;
  return (flags & kClientSSL) != 0;
}

// True when the PostgreSQL server answers an SSLRequest with "S".
Result<bool> PostgresOffersTLS(int fd, net::Deadline deadline) {
  // Length 8, then the request code 80877103.
  const std::uint8_t request[8] = {0, 0, 0, 8, 0x04, 0xD2, 0x16, 0x2F};
  if (auto r = net::WriteFull(fd, Bytes(request, 8), deadline); !r) return Fail(r.error());
  std::uint8_t answer = 0;
  if (auto r = net::ReadFull(fd, MutableBytes(&answer, 1), deadline); !r) return Fail(r.error());
  if (answer == 'S') return true;
  if (answer == 'N') return false;
  // Any other byte is an error rather than a "no", so an unrelated service on the port is not
  // reported as a server without TLS.
  return Fail("not a PostgreSQL answer to an SSL request");
}

// Runs the TLS check with the operation's own time limit.
Result<void> RequireTLSOffered(Wire wire, const db::Config& conf) {
  // The deadline is one point in time, so connecting and all reads share the 15 seconds instead of
  // getting 15 seconds each.
  return CheckTLSOffered(wire, conf, std::chrono::steady_clock::now() + kTLSProbeLimit);
}

}  // namespace

// Asks the server over a separate connection, before a client starts. Modes that do not require
// TLS and local connections succeed without any network traffic. A failed probe and a server that
// answers "no" give different errors, and the second carries kErrTLSNotOffered.
Result<void> CheckTLSOffered(Wire wire, const db::Config& conf, net::Deadline deadline) {
  if (!RequiresTLS(conf.SSLMode)) return {};
  const bool local = wire == Wire::kPostgres ? conf.Host.empty() || conf.Host.front() == '/'
                                             : conf.Host.empty() || conf.Host == "localhost";
  if (local) return {};
  const int port = wire == Wire::kPostgres ? internal::PostgresPort(conf) : internal::MySQLPort(conf);
  // The address is built for messages only. An IPv6 host needs brackets to keep its colons apart
  // from the port: "::1" with 5432 reads "[::1]:5432".
  const std::string address = conf.Host.find(':') != std::string::npos ? fmt::format("[{}]:{}", conf.Host, port)
                                                                        : fmt::format("{}:{}", conf.Host, port);
  auto probe_failed = [&](const Error& e) {
    // Kind and errno are carried over to the translated error, so a caller can still tell a
    // timeout or a refusal from other causes.
    return Fail(Error(i18n::T("dump.err_tls_probe", {{"Address", address}, {"Error", e.message()}}), e.kind(),
                      e.sys_errno()));
  };
  auto fd = net::DialTCP(conf.Host, port, deadline);
  if (!fd) return probe_failed(fd.error());
  auto offered = wire == Wire::kPostgres ? PostgresOffersTLS(fd->get(), deadline) : MySQLOffersTLS(fd->get(), deadline);
  if (!offered) return probe_failed(offered.error());
  if (!*offered) {
    return Fail(i18n::T("dump.err_tls_not_offered", {{"Mode", conf.SSLMode}, {"Address", address}}),
                kErrTLSNotOffered);
  }
  return {};
}

// ---------------------------------------------------------------- Stream

Stream::Stream(std::vector<std::unique_ptr<process::Child>> procs) : procs_(std::move(procs)) {}

// A stream abandoned before Wait or KillAll must not leave clients running or unreaped.
Stream::~Stream() {
  if (!done_) KillAll();
}

// Joins the children's outputs in order: a read of zero bytes ends one child and moves on to the
// next, so the caller sees 0 only after the last. A read error is returned without moving on. Exit
// statuses are not looked at here.
Result<std::size_t> Stream::Read(MutableBytes buf) {
  while (current_ < procs_.size()) {
    auto n = procs_[current_]->Stdout().Read(buf);
    if (!n) return n;
    if (*n > 0) return n;
    ++current_;
  }
  return 0;
}

// Waits for every child even after a failure, so that all are reaped, and returns the first error
// in start order.
Result<void> Stream::Wait() {
  Result<void> first;
  for (auto& p : procs_) {
    auto r = p->Wait();
    // Skips children that succeeded and, once an error is held, the later failures.
    if (r || !first) continue;
    // A tool whose error output was kept says why it failed (a missing
    // privilege, a lost connection) after its exit status.
    const std::string_view said = Trim(p->Captured());
    if (said.empty()) {
      first = Fail(r.error());
    } else {
      first = Fail(Error(fmt::format("{} ({})", r.error().message(), said), r.error().kind(), r.error().sys_errno()));
    }
  }
  done_ = true;
  return first;
}

// Only sends the signal. done_ stays false, so a later Wait or the destructor still has to collect
// the children.
void Stream::SignalKill() {
  for (auto& p : procs_) p->Kill();
}

void Stream::KillAll() {
  // All are signalled before the first wait, so no child keeps working while another is being
  // collected.
  for (auto& p : procs_) p->Kill();
  for (auto& p : procs_) (void)p->Wait();
  done_ = true;
}

// ---------------------------------------------------------------- internal

namespace internal {

namespace {
// Bytes of a dump tool's error output kept for its failure.
constexpr std::size_t kDumpErrorLimit = 4096;
}  // namespace

int PostgresPort(const db::Config& conf) { return conf.Port == 0 ? 5432 : static_cast<int>(conf.Port); }
int MySQLPort(const db::Config& conf) { return conf.Port == 0 ? 3306 : static_cast<int>(conf.Port); }

// Builds a connection string instead of passing the bare name, because PostgreSQL tools parse a
// database argument containing "=" as connection parameters. Inside the quotes such a name stays a
// name; a quote or backslash is escaped, so o'x becomes dbname='o\'x'.
std::string PgDatabaseParam(std::string_view db) {
  std::string out = "dbname='";
  for (char c : db) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

static std::vector<std::string> PgConnArgs(const db::Config& conf) {
  // Option and value share one argument, as in "-hdb1", "-p5432" and "-Uapp", so a value that
  // begins with a dash is not taken for another option.
  return {"-h" + conf.Host, fmt::format("-p{}", PostgresPort(conf)), "-U" + conf.User};
}

std::vector<std::string> pgIsReadyArgs(const db::Config& conf) {
  auto args = PgConnArgs(conf);
  args.push_back("-d");
  args.push_back(PgDatabaseParam(conf.DB));
  return args;
}

std::vector<std::string> pgDumpArgs(const std::vector<std::string>& excluded, const db::Config& conf) {
  auto args = PgConnArgs(conf);
  // -w forbids a password prompt, which nobody could answer in a background process; a missing
  // password becomes an error.
  args.push_back("-w");
  // Excluded tables keep their definition in the dump and lose only their rows.
  for (const auto& t : excluded) args.push_back("--exclude-table-data=" + t);
  args.push_back("-d");
  args.push_back(PgDatabaseParam(conf.DB));
  return args;
}

std::vector<std::string> psqlAdminArgs(std::string_view statement, const db::Config& conf) {
  auto args = PgConnArgs(conf);
  // The statement runs from the "postgres" database because the one to be created cannot be
  // connected to yet.
  args.insert(args.end(), {"-w", "-d", "postgres", "-c", std::string(statement)});
  return args;
}

std::vector<std::string> psqlRestoreArgs(std::string_view name, const db::Config& conf) {
  auto args = PgConnArgs(conf);
  // Without ON_ERROR_STOP psql goes on after a failed statement and can still exit with 0, so a
  // partial restore would look complete. The name is passed bare and must therefore be a plain one
  // without "=", such as RestoreTargetName builds.
  args.insert(args.end(), {"-w", "-d", std::string(name), "-v", "ON_ERROR_STOP=1"});
  return args;
}

std::vector<std::string> pgEnv(const db::Config& conf) {
  std::string pass = conf.Pass.String();
  // Set even when the password is empty, so a PGPASSWORD inherited from the agent's own
  // environment does not reach the client.
  auto env = process::SetEnv(process::CurrentEnvironment(), "PGPASSWORD", pass);
  // This wipes the temporary copy; the returned environment still holds the password for the
  // child.
  OPENSSL_cleanse(pass.data(), pass.size());
  if (!conf.SSLMode.empty()) env = process::SetEnv(std::move(env), "PGSSLMODE", conf.SSLMode);
  return env;
}

std::vector<std::string> mysqlBaseArgs(const db::Config& conf) {
  // The port option is a capital P; a lower-case -p would be read as a password.
  std::vector<std::string> args{"-h" + conf.Host, "-u" + conf.User, fmt::format("-P{}", MySQLPort(conf))};
  for (auto& ssl : MySQLSSLArgs(conf.SSLMode)) args.push_back(std::move(ssl));
  return args;
}

// Returns the argument lists in the order in which their outputs must be joined. With database
// "shop" and "logs" excluded, the first ends in "--no-data -- shop logs" and yields the empty
// table; the second has "--ignore-table=shop.logs" and yields everything else with its rows. With
// nothing excluded one command is enough.
std::vector<std::vector<std::string>> mysqldumpArgs(const std::vector<std::string>& excluded,
                                                    const db::Config& conf, MySQLConsistency consistency) {
  // Both commands of a dump read alike: one snapshot each, or the tool's
  // table locks. Routines and events belong to the database, not to a
  // table: they come once, with the data.
  auto head = [&] {
    auto args = mysqlBaseArgs(conf);
    if (consistency == MySQLConsistency::kSnapshot) args.push_back("--single-transaction");
    return args;
  };
  std::vector<std::vector<std::string>> out;
  if (excluded.empty()) {
    auto args = head();
    // "--" ends the options, so a database name that starts with a dash is still read as a name.
    args.insert(args.end(), {"--routines", "--events", "--", conf.DB});
    out.push_back(std::move(args));
    return out;
  }
  auto structure = head();
  structure.push_back("--no-data");
  structure.push_back("--");
  structure.push_back(conf.DB);
  // The excluded names are positional here and restrict this command to those tables. An empty
  // list would mean the whole database, which the early return above rules out.
  for (const auto& t : excluded) structure.push_back(t);
  out.push_back(std::move(structure));

  auto data = head();
  data.push_back("--routines");
  data.push_back("--events");
  for (const auto& t : excluded) data.push_back("--ignore-table=" + conf.DB + "." + t);
  data.push_back("--");
  data.push_back(conf.DB);
  out.push_back(std::move(data));
  return out;
}

std::vector<std::string> mysqlQueryArgs(std::string_view query, bool select_database, const db::Config& conf) {
  auto args = mysqlBaseArgs(conf);
  // -N drops the column header and -B prints plain rows instead of a drawn table; the parsers of
  // the answers rely on both.
  args.insert(args.end(), {"-N", "-B", "-e", std::string(query)});
  if (select_database && !conf.DB.empty()) args.push_back("--database=" + conf.DB);
  return args;
}

// The left join keeps tables whose engine is not listed, and COALESCE counts them as
// non-transactional. A doubtful table thus leads to locks rather than to a snapshot it might not
// take part in.
const char* const kMySQLNonTransactionalQuery =
    "SELECT t.TABLE_NAME FROM information_schema.TABLES t LEFT JOIN information_schema.ENGINES e "
    "ON e.ENGINE = t.ENGINE WHERE t.TABLE_SCHEMA = DATABASE() AND t.TABLE_TYPE <> 'VIEW' "
    "AND COALESCE(e.TRANSACTIONS, 'NO') <> 'YES' ORDER BY t.TABLE_NAME";
// SUM over no tables is NULL; COALESCE turns it into 0, so an empty database still gives ParseSize
// a number.
const char* const kMySQLSizeQuery =
    "SELECT COALESCE(SUM(DATA_LENGTH + INDEX_LENGTH), 0) FROM information_schema.TABLES "
    "WHERE TABLE_SCHEMA = DATABASE()";
const char* const kPostgresSizeQuery = "SELECT pg_database_size(current_database())";

MySQLQueryRun runMySQLQuery(std::string_view query, bool select_database, const db::Config& conf,
                            std::chrono::milliseconds timeout, std::size_t limit) {
  // The probe and the client each get the full timeout, so with 60 seconds the two together can
  // take close to 120.
  if (auto tls = CheckTLSOffered(Wire::kMySQL, conf, std::chrono::steady_clock::now() + timeout); !tls) {
    return {Fail(tls.error()), {}, tls.error().message()};
  }
  process::Command cmd;
  cmd.program = conf.Path + "mysql";
  cmd.args = mysqlQueryArgs(query, select_database, conf);
  cmd.env = db::MySQLEnv(conf);
  cmd.stdout_mode = process::Output::kPipe;
  cmd.stderr_mode = process::ErrorOutput::kCapture;
  cmd.capture_limit = limit;
  cmd.timeout = timeout;
  auto child = process::Child::Start(cmd);
  if (!child) return {Fail(child.error()), {}, {}};
  MySQLQueryRun run;
  // Standard output read here, standard error collected by the child's
  // capture: both drained to their end, both kept only up to the limit.
  std::array<std::uint8_t, 8192> buf;
  for (;;) {
    auto n = (*child)->Stdout().Read(MutableBytes(buf.data(), buf.size()));
    if (!n || *n == 0) break;
    // Reading goes on past the limit and the surplus is dropped, because a client facing a full
    // pipe would block. With a limit of 10000 and reads of 8192 and 4000 bytes, the second has
    // room for 1808.
    const std::size_t room = limit > run.out.size() ? limit - run.out.size() : 0;
    run.out.append(reinterpret_cast<const char*>(buf.data()), std::min(room, *n));
  }
  run.status = (*child)->Wait();
  // Taken after Wait, when the child has ended and its error output is complete.
  run.err = (*child)->Captured();
  return run;
}

process::Command mysqldumpCmd(std::vector<std::string> args, const db::Config& conf) {
  process::Command cmd;
  cmd.program = conf.Path + "mysqldump";
  cmd.args = std::move(args);
  cmd.env = db::MySQLEnv(conf);
  cmd.stdout_mode = process::Output::kPipe;
  // Kept for the error of Wait: the exit status alone does not say which
  // privilege or object the dump stumbled on.
  cmd.stderr_mode = process::ErrorOutput::kCapture;
  cmd.capture_limit = kDumpErrorLimit;
  return cmd;
}

namespace {

// `name` between two `quote` characters, each quote inside doubled.
std::string QuoteIdent(std::string_view name, char quote) {
  std::string out(1, quote);
  for (char c : name) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
  return out;
}

}  // namespace

// PostgreSQL quotes identifiers with double quotes and MySQL with backticks. The name a"b becomes
// "a""b" here and cannot end the quoting early.
std::string PgQuoteIdent(std::string_view name) { return QuoteIdent(name, '"'); }

std::string MySQLQuoteIdent(std::string_view name) { return QuoteIdent(name, '`'); }

// Stops at the first name that does not fit the pattern; an empty list passes. Both dump functions
// call it before the names are built into client arguments.
Result<void> checkTableNames(const std::vector<std::string>& excluded) {
  for (const auto& t : excluded) {
    if (!MatchesNamePattern(t)) return Fail(i18n::T("dump.err_invalid_table_name", {{"Table", t}}));
  }
  return {};
}

// Keeps ASCII letters, digits and underscores and puts one underscore for each other character,
// however many bytes it has: "café-1" becomes "caf__1".
std::string sanitizeDatabaseName(std::string_view source) {
  std::string out;
  for (std::size_t i = 0; i < source.size();) {
    char c = source[i];
    if (IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_') {
      out += c;
      ++i;
      continue;
    }
    std::size_t len = Utf8Width(source.substr(i));
    out += '_';
    // A width of 0 still advances by one byte, otherwise the loop would not end.
    i += len == 0 ? 1 : len;
  }
  // A name may not start with a digit, so "7up" becomes "_7up". Empty input stays empty for the
  // caller to reject.
  if (!out.empty() && IsAsciiDigit(out[0])) out.insert(out.begin(), '_');
  return out;
}

// Starts all commands or none: if one fails to start, those already running are killed and reaped.
// The children run at the same time, while Stream reads them one after another in the order of
// cmds.
Result<std::unique_ptr<Stream>> startAll(std::vector<process::Command> cmds) {
  std::vector<std::unique_ptr<process::Child>> started;
  for (auto& cmd : cmds) {
    // Stream::Read takes its data from this pipe, so the mode is set here whatever the caller
    // chose.
    cmd.stdout_mode = process::Output::kPipe;
    auto child = process::Child::Start(cmd);
    if (!child) {
      for (auto& p : started) p->Kill();
      for (auto& p : started) (void)p->Wait();
      return Fail(child.error());
    }
    started.push_back(std::move(*child));
  }
  return std::make_unique<Stream>(std::move(started));
}

}  // namespace internal

// ---------------------------------------------------------------- operations

Result<void> PostgresReady(const db::Config& conf) {
  process::Command cmd;
  cmd.program = conf.Path + "pg_isready";
  cmd.args = internal::pgIsReadyArgs(conf);
  // pg_isready only asks whether the server accepts connections and does not log in, so it gets no
  // password.
  cmd.env = process::CurrentEnvironment();
  cmd.stdout_mode = process::Output::kCapture;
  cmd.stderr_mode = process::ErrorOutput::kToStdout;
  auto out = process::Run(cmd);
  if (!out.status) {
    return Fail(i18n::T("dump.err_pg_isready", {{"Error", ErrorText(out.status.error())}, {"Output", out.output}}));
  }
  return {};
}

Result<std::unique_ptr<Stream>> PostgresDump(const std::vector<std::string>& excluded,
                                             const db::Config& conf) {
  // The name check needs no connection and comes first; the TLS and readiness checks then give
  // their own clear errors before pg_dump starts.
  if (auto r = internal::checkTableNames(excluded); !r) return Fail(r.error());
  if (auto r = RequireTLSOffered(Wire::kPostgres, conf); !r) return Fail(r.error());
  if (auto r = PostgresReady(conf); !r) return Fail(r.error());
  auto cmd = PgCommand(conf, "pg_dump", internal::pgDumpArgs(excluded, conf));
  std::vector<process::Command> cmds;
  cmds.push_back(std::move(cmd));
  return internal::startAll(std::move(cmds));
}

Result<std::unique_ptr<Stream>> MySQLDump(const std::vector<std::string>& excluded,
                                          const db::Config& conf, const MySQLLockingNotice& locking) {
  if (auto r = internal::checkTableNames(excluded); !r) return Fail(r.error());
  // Checked here although the table query below checks again: a failure of that query only selects
  // locking, whereas missing TLS has to stop the dump.
  if (auto r = RequireTLSOffered(Wire::kMySQL, conf); !r) return Fail(r.error());
  // A snapshot only when the server says every table can join it; when it
  // cannot tell, the tool's locks, as a dump always had.
  MySQLConsistency consistency = MySQLConsistency::kSnapshot;
  auto tables = MySQLNonTransactionalTables(conf);
  // An error and a non-empty list both lead to locks. The notice carries the error in the first
  // case and the table names in the second, and it is given before any dump process starts.
  if (!tables || !tables->empty()) {
    consistency = MySQLConsistency::kLockTables;
    MySQLLocking why;
    if (tables) {
      why.Tables = std::move(*tables);
    } else {
      why.Unknown = tables.error();
    }
    if (locking) locking(why);
  }
  std::vector<process::Command> cmds;
  // The order of the argument lists is kept, because it becomes the order of the joined dump.
  for (auto& args : internal::mysqldumpArgs(excluded, conf, consistency)) {
    cmds.push_back(internal::mysqldumpCmd(std::move(args), conf));
  }
  return internal::startAll(std::move(cmds));
}

namespace {

// A server's answer is bounded: table names, one a line.
constexpr std::size_t kQueryOutputLimit = 1 << 20;
// A metadata query that takes longer than this is given up.
constexpr std::chrono::milliseconds kQueryTimeout{60'000};

Result<std::string> MySQLAnswer(std::string_view query, const db::Config& conf) {
  // The database is selected because the queries passed here depend on DATABASE().
  auto run = internal::runMySQLQuery(query, true, conf, kQueryTimeout, kQueryOutputLimit);
  if (!run.status) {
    return Fail(i18n::T("dump.err_mysql", {{"Error", ErrorText(run.status.error())}, {"Output", Trim(run.err)}}));
  }
  return std::move(run.out);
}

Result<std::int64_t> ParseSize(std::string_view text) {
  text = Trim(text);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole trimmed text must be one non-negative number: "123\n" gives 123, while "12x", "-1",
  // an empty answer and a value beyond 64 bits are errors.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || n < 0) {
    return Fail(i18n::T("dump.err_size_answer", {{"Answer", std::string(text.substr(0, 200))}}));
  }
  return n;
}

}  // namespace

Result<std::vector<std::string>> MySQLNonTransactionalTables(const db::Config& conf) {
  auto out = MySQLAnswer(internal::kMySQLNonTransactionalQuery, conf);
  if (!out) return Fail(out.error());
  std::vector<std::string> tables;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty()) tables.emplace_back(line);
    // The last line may lack a newline: substr has then already taken the whole rest, and the loop
    // must stop here.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return tables;
}

Result<std::int64_t> MySQLDatabaseSize(const db::Config& conf) {
  auto out = MySQLAnswer(internal::kMySQLSizeQuery, conf);
  if (!out) return Fail(out.error());
  return ParseSize(*out);
}

Result<std::int64_t> PostgresDatabaseSize(const db::Config& conf) {
  if (auto r = RequireTLSOffered(Wire::kPostgres, conf); !r) return Fail(r.error());
  auto args = internal::PgConnArgs(conf);
  // -X skips the user's psqlrc, whose settings could change the output; -t and -A leave the bare
  // value, and -c takes the query that follows.
  args.insert(args.end(), {"-w", "-X", "-d", internal::PgDatabaseParam(conf.DB), "-tAc", internal::kPostgresSizeQuery});
  auto cmd = PgCommand(conf, "psql", std::move(args));
  cmd.stdout_mode = process::Output::kCapture;
  cmd.stderr_mode = process::ErrorOutput::kToStdout;
  cmd.capture_limit = kQueryOutputLimit;
  cmd.timeout = kQueryTimeout;
  auto out = process::Run(cmd);
  if (!out.status) {
    return Fail(i18n::T("dump.err_psql", {{"Error", ErrorText(out.status.error())}, {"Output", out.output}}));
  }
  return ParseSize(out.output);
}

Result<void> PostgresCreateDatabase(std::string_view name, const db::Config& conf) {
  if (auto r = RequireTLSOffered(Wire::kPostgres, conf); !r) return r;
  // The name is quoted as an identifier, so spaces, capitals and quotes in it stay part of the
  // name.
  auto cmd = PgCommand(conf, "psql", internal::psqlAdminArgs("CREATE DATABASE " + internal::PgQuoteIdent(name), conf));
  cmd.stdout_mode = process::Output::kCapture;
  cmd.stderr_mode = process::ErrorOutput::kToStdout;
  auto out = process::Run(cmd);
  if (!out.status) {
    return Fail(i18n::T("dump.err_psql", {{"Error", ErrorText(out.status.error())}, {"Output", out.output}}));
  }
  return {};
}

Result<void> MySQLCreateDatabase(std::string_view name, const db::Config& conf) {
  if (auto r = RequireTLSOffered(Wire::kMySQL, conf); !r) return r;
  process::Command cmd;
  cmd.program = conf.Path + "mysql";
  // No database is selected, since the one named in the statement does not exist yet.
  cmd.args = internal::mysqlBaseArgs(conf);
  cmd.args.push_back("-e");
  cmd.args.push_back("CREATE DATABASE " + internal::MySQLQuoteIdent(name));
  cmd.env = db::MySQLEnv(conf);
  cmd.stdout_mode = process::Output::kCapture;
  cmd.stderr_mode = process::ErrorOutput::kToStdout;
  auto out = process::Run(cmd);
  if (!out.status) {
    return Fail(i18n::T("dump.err_mysql", {{"Error", ErrorText(out.status.error())}, {"Output", out.output}}));
  }
  return {};
}

namespace {

// Feeds `dump` to the client command `cmd` (its output dropped, its errors
// kept for the message `error_key`).
Result<void> RunLoad(process::Command cmd, Reader& dump, const char* error_key) {
  // Input and output modes are set here for both restores, so the callers supply just program,
  // arguments and environment. Discarding standard output keeps the client's per-statement
  // messages from piling up during a long load.
  cmd.stdin_mode = process::Input::kPipe;
  cmd.stdout_mode = process::Output::kNull;
  cmd.stderr_mode = process::ErrorOutput::kCapture;
  cmd.capture_limit = 1 << 20;
  auto out = process::Run(cmd, &dump);
  if (!out.status) {
    return Fail(i18n::T(error_key, {{"Error", ErrorText(out.status.error())}, {"Output", out.output}}));
  }
  return {};
}

}  // namespace

Result<void> PostgresRestore(std::string_view name, Reader& dump, const db::Config& conf) {
  // The check comes before the client is started, so on failure nothing has been read from dump.
  if (auto r = RequireTLSOffered(Wire::kPostgres, conf); !r) return r;
  return RunLoad(PgCommand(conf, "psql", internal::psqlRestoreArgs(name, conf)), dump, "dump.err_psql_restore");
}

Result<void> MySQLRestore(std::string_view name, Reader& dump, const db::Config& conf) {
  if (auto r = RequireTLSOffered(Wire::kMySQL, conf); !r) return r;
  process::Command cmd;
  cmd.program = conf.Path + "mysql";
  cmd.args = internal::mysqlBaseArgs(conf);
  // The database is the positional argument after the options. In batch mode mysql stops at the
  // first error by default, so no counterpart to ON_ERROR_STOP is needed.
  cmd.args.push_back(std::string(name));
  cmd.env = db::MySQLEnv(conf);
  return RunLoad(std::move(cmd), dump, "dump.err_mysql_restore");
}

// Builds the cleaned source name plus the local time down to the second. Two calls for one source
// within the same second therefore return the same name.
Result<std::string> RestoreTargetName(std::string_view source, std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the corrections. With a four-digit year the
  // suffix is an underscore and 14 digits, 15 characters in all.
  std::string suffix = fmt::format("_{:04}{:02}{:02}{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string clean = internal::sanitizeDatabaseName(source);
  if (clean.empty()) return Fail("source database name is empty");
  // A 15-character suffix leaves 48 for the source name. The source part is cut rather than the
  // suffix, so the time stays whole, and as it is pure ASCII the cut cannot split a character.
  const std::size_t keep = 63 - suffix.size();
  if (clean.size() > keep) clean.resize(keep);
  std::string name = clean + suffix;
  if (!MatchesNamePattern(name)) {
    return Fail(fmt::format("cannot derive a valid target name from {}", Quote(source)));
  }
  return name;
}

}  // namespace ostrel::dump
