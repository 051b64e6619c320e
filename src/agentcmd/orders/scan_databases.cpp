// "scan_databases": the engines running on this host, as the "databases"
// event, then, for every known source database of the order, the other
// databases of its server that the same credentials could back up, as one
// "sibling_databases" event per source (at most three sources at a time).
#include "agentcmd/envelope.h"
#include "agentcmd/orders/database.h"
#include "agentcmd/orders/orders.h"
#include "agentcmd/payload.h"
#include "i18n/i18n.h"
#include "parallel/parallel.h"

namespace ostrel::agentcmd::orders {

namespace {

// Owns copies of its values, so a scan does not point back into the order's payload.
struct scanSource {
  std::int64_t databaseID = 0;
  std::string engine;
  db::Config conf;  // user name and password come only from the envelope
  nlohmann::json envelope;
};

// Incomplete entries are dropped without an event. Of three entries, one with id 0 and one without
// an envelope, a single source remains.
std::vector<scanSource> parseScanSources(const nlohmann::json& list) {
  std::vector<scanSource> out;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    const std::int64_t id = payload::Integer(item, "database_id");
    const nlohmann::json* conn = payload::Object(item, "connection");
    const nlohmann::json* envelope = payload::Object(item, "credential_envelope");
    if (id == 0 || conn == nullptr || envelope == nullptr) continue;
    auto c = database::parseConnection(*conn, /*with_database=*/true, /*with_credentials=*/false);
    out.push_back({id, std::move(c.Engine), std::move(c.Conf), *envelope});
  }
  return out;
}

// A failed push is logged and not repeated here; the other sources carry on.
void pushSiblings(const OrderContext& ctx, std::int64_t database_id, const nlohmann::json& body) {
  if (auto sent = ctx.client()->Push("sibling_databases", body); !sent) {
    ctx.logger().Warn(i18n::T("agentcmd.log_sibling_databases_push_failed"),
                      {{"database_id", database_id}, {"error", sent.error()}});
  }
}

// Keeps the shape of a normal answer, with an empty database list plus the error code. The user
// name is added only once it is known: a failed decryption passes an empty one.
void pushSiblingScanError(const OrderContext& ctx, std::int64_t database_id, const std::string& code,
                          const std::string& username) {
  nlohmann::json body = {{"database_id", database_id},
                         {"databases", nlohmann::json::array()},
                         {"error_code", code}};
  if (!username.empty()) body["username"] = username;
  pushSiblings(ctx, database_id, body);
}

// Opens the envelope, lists the server's databases and sends them with freshly sealed credentials.
// Decryption and query failures are reported to the dashboard with a code; a failed sealing is
// only logged.
void scanSiblingsForSource(const OrderContext& ctx, const scanSource& source, std::chrono::nanoseconds total) {
  DatabaseCredentials creds;  // wiped when the scan of this source ends
  if (auto opened = decryptCredentialEnvelope(ctx.config().IdentityDir, source.envelope, &ctx.logger()); !opened) {
    ctx.logger().Warn(i18n::T("agentcmd.log_sibling_scan_decrypt_failed"),
                      {{"database_id", source.databaseID}, {"error_code", "DECRYPTION_FAILED"}, {"error", opened.error()}});
    pushSiblingScanError(ctx, source.databaseID, "DECRYPTION_FAILED", "");
    return;
  } else {
    // Moved out of the if statement's scope because the credentials are needed twice more: for the
    // connection and for sealing.
    creds = std::move(*opened);
  }
  db::Config conf = source.conf;  // its password is wiped when it goes out of scope
  conf.User = creds.Username;
  conf.Pass = db::Secret(creds.Password);

  // The deadline is counted from here, so a source that waited for a free slot still gets the full
  // time. With a total of 10 seconds, one that starts at second 8 may run until second 18.
  auto listed = dbtest::ListDatabases(dbtest::Clock::now() + total, source.engine, conf);
  conf.Pass.Zero();
  if (!listed) {
    const dbtest::Result cls = dbtest::ClassifyError(source.engine, listed.error().message());
    ctx.logger().Warn(i18n::T("agentcmd.log_sibling_scan_query_failed"),
                      {{"database_id", source.databaseID}, {"error_code", cls.ErrorCode}, {"error", listed.error()}});
    pushSiblingScanError(ctx, source.databaseID, cls.ErrorCode, conf.User);
    return;
  }
  // No other databases means no event at all, and nothing is sealed for it.
  if (listed->empty()) return;

  // The password goes back only inside a new envelope, while the user name also travels in clear
  // beside it.
  auto sealed = encryptCredentials(ctx.config().IdentityDir, creds.Username, creds.Password);
  if (!sealed) {
    ctx.logger().Warn(i18n::T("agentcmd.log_credential_encryption_failed"),
                      {{"database_id", source.databaseID}, {"error", sealed.error()}});
    return;
  }
  pushSiblings(ctx, source.databaseID,
               {{"database_id", source.databaseID},
                {"username", creds.Username},
                {"credential_envelope", *sealed},
                {"databases", *listed}});
}

// An order without a "sources" list is valid and simply scans no siblings.
void scanSiblingDatabases(const OrderContext& ctx, const nlohmann::json& body) {
  const nlohmann::json* list = payload::List(body, "sources");
  if (list == nullptr) return;
  const auto sources = parseScanSources(*list);
  const auto total = database::testBudget(ctx.config().TestBudget).Total;
  // The lambda borrows ctx and total from this frame, so the scans have to be finished when Each
  // returns. With five sources, three start and the other two wait for a slot.
  parallel::Each(sources, database::kSiblingScans,
                 [&](const scanSource& source) { scanSiblingsForSource(ctx, source, total); });
}

}  // namespace

// The host's own engines are pushed first, so slow or unreachable servers in the sibling scan do
// not delay them.
void handleScanDatabases(const OrderContext& ctx, const Incoming& order) {
  ctx.PushDatabases();
  scanSiblingDatabases(ctx, order.payload);
}

}  // namespace ostrel::agentcmd::orders
