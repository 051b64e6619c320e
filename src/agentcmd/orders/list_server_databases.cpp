// "list_server_databases": tests a whole server through its maintenance
// database and lists the databases this user could back up, with the
// credentials sealed for the dashboard to keep.
#include "agentcmd/envelope.h"
#include "agentcmd/orders/database.h"
#include "agentcmd/orders/orders.h"
#include "agentcmd/payload.h"
#include "i18n/i18n.h"

namespace ostrel::agentcmd::orders {

namespace {

void pushServerDatabases(const OrderContext& ctx, const std::string& request_id, nlohmann::json body) {
  body["request_id"] = request_id;
  // The time of sending, taken after the test and listing have ended.
  body["tested_at"] = FormatUTC(std::chrono::system_clock::now());
  if (auto sent = ctx.PushAndAck("server_databases_result", body); !sent) {
    ctx.logger().Warn(i18n::T("agentcmd.log_server_databases_push_failed"),
                      {{"request_id", request_id}, {"error", sent.error()}});
  }
}

nlohmann::json failure(const std::string& code, const std::string& message, const std::string& username) {
  nlohmann::json body = {{"success", false}, {"error_code", code}, {"message", message}};
  // Left out rather than sent empty when no user name is known.
  if (!username.empty()) body["username"] = username;
  return body;
}

}  // namespace

void handleListServerDatabases(const OrderContext& ctx, const Incoming& order) {
  const std::string request_id = payload::Text(order.payload, "request_id");
  const nlohmann::json* conn = payload::Object(order.payload, "connection");
  database::Connection c;
  // The database name is not read, because the maintenance database is filled in below. Clear
  // credentials are read but give way to an envelope if one is present.
  if (conn != nullptr) c = database::parseConnection(*conn, /*with_database=*/false, /*with_credentials=*/true);
  if (conn == nullptr || request_id.empty() || c.Engine.empty()) {
    ctx.logger().Warn(i18n::T("agentcmd.log_invalid_list_server_databases_payload"),
                      {{"command_id", order.command_id}});
    return;
  }

  if (const nlohmann::json* envelope = payload::Object(order.payload, "credential_envelope")) {
    auto creds = decryptCredentialEnvelope(ctx.config().IdentityDir, *envelope, &ctx.logger());
    if (!creds) {
      ctx.logger().Warn(i18n::T("agentcmd.log_server_databases_decrypt_failed"),
                        {{"request_id", request_id}, {"error_code", "DECRYPTION_FAILED"}, {"error", creds.error()}});
      // Sent without a user name: the envelope that should supply it did not open, and any clear
      // one in the payload is not used in its place.
      pushServerDatabases(ctx, request_id, failure("DECRYPTION_FAILED", "", ""));
      return;
    }
    c.Conf.User = creds->Username;
    c.Conf.Pass = db::Secret(creds->Password);
  }
  // The test and the listing both connect to this database, chosen by engine.
  c.Conf.DB = dbtest::MaintenanceDatabase(c.Engine);

  const dbtest::Budget budget = database::testBudget(ctx.config().TestBudget);
  // One absolute deadline covers both the test and the listing, so the listing gets what the test
  // leaves. With a Total of 30 s and a test taking 10 s, 25 s remain, including the 5 s grace.
  const auto deadline = dbtest::Clock::now() + budget.Total + database::kHandlerGrace;
  const dbtest::Result tested = dbtest::Test(deadline, c.Engine, budget, c.Conf);
  if (!tested.Success) {
    // Each way out from here on wipes the password before replying; the user name stays, as the
    // reply carries it.
    c.Conf.Pass.Zero();
    pushServerDatabases(ctx, request_id, failure(tested.ErrorCode, tested.Message, c.Conf.User));
    return;
  }

  auto listed = dbtest::ListDatabases(deadline, c.Engine, c.Conf);
  if (!listed) {
    c.Conf.Pass.Zero();
    // The listing returns a bare error, so its text is classified to give the reply a code and
    // message like those of a failed test. The original error goes to the log.
    const dbtest::Result cls = dbtest::ClassifyError(c.Engine, listed.error().message());
    ctx.logger().Warn(i18n::T("agentcmd.log_server_databases_query_failed"),
                      {{"request_id", request_id}, {"error_code", cls.ErrorCode}, {"error", listed.error()}});
    pushServerDatabases(ctx, request_id, failure(cls.ErrorCode, cls.Message, c.Conf.User));
    return;
  }

  // Sealed again even when they came in an envelope: the reply always
  // carries credentials for the databases it lists.
  DatabaseCredentials creds;  // wiped when it goes out of scope
  // Copied out so that the connection's own password can be wiped before sealing starts; Zero must
  // therefore come after String.
  creds.Username = c.Conf.User;
  creds.Password = c.Conf.Pass.String();
  c.Conf.Pass.Zero();
  // Sealed under this agent's identity directory, the same one the incoming envelope is opened
  // with.
  auto sealed = encryptCredentials(ctx.config().IdentityDir, creds.Username, creds.Password);
  if (!sealed) {
    ctx.logger().Warn(i18n::T("agentcmd.log_credential_encryption_failed"),
                      {{"request_id", request_id}, {"error", sealed.error()}});
    return;
  }
  nlohmann::json body = {{"success", true},
                         {"engine", tested.Engine},
                         {"server_version", tested.ServerVersion},
                         {"databases", *listed},
                         {"credential_envelope", *sealed}};
  // Repeated outside the envelope, so it can be read without opening it.
  if (!c.Conf.User.empty()) body["username"] = c.Conf.User;
  pushServerDatabases(ctx, request_id, std::move(body));
}

}  // namespace ostrel::agentcmd::orders
