// "test_database_connection": one connection test for the dashboard. When a
// first test with typed-in credentials succeeds, the credentials go back
// sealed to this agent's communication key, so the dashboard can keep them
// without being able to read them; a re-test (credentials from an envelope)
// never produces a new envelope.
#include "agentcmd/envelope.h"
#include "agentcmd/orders/database.h"
#include "agentcmd/orders/orders.h"
#include "agentcmd/payload.h"
#include "i18n/i18n.h"

namespace ostrel::agentcmd::orders {

namespace {

// Builds the body of the test result event. Success and failure carry different keys: only a
// success has the engine, version, name, latency and dump tool fields, only a failure has
// "error_code" and "message". "username" is left out when empty, not sent as "".
nlohmann::json resultPayload(std::int64_t database_id, const dbtest::Result& r, const std::string& username) {
  nlohmann::json out = {{"database_id", database_id},
                        {"success", r.Success},
                        {"tested_at", FormatUTC(r.TestedAt)}};
  if (!username.empty()) out["username"] = username;
  if (r.Success) {
    out["engine"] = r.Engine;
    out["server_version"] = r.ServerVersion;
    out["database_name"] = r.DatabaseName;
    out["latency_ms"] = r.LatencyMs;
    out["dump_tool_available"] = r.DumpToolAvailable;
  } else {
    out["error_code"] = r.ErrorCode;
    out["message"] = r.Message;
  }
  return out;
}

// A failed push is logged and goes no further, so the handler carries on with its later steps
// whether or not the result arrived.
void pushTestResult(const OrderContext& ctx, std::int64_t database_id, const nlohmann::json& body) {
  if (auto sent = ctx.PushAndAck("database_connection_test_result", body); !sent) {
    ctx.logger().Warn(i18n::T("agentcmd.log_test_result_push_failed"),
                      {{"database_id", database_id}, {"error", sent.error()}});
  }
}

}  // namespace

void handleTestDatabaseConnection(const OrderContext& ctx, const Incoming& order) {
  const std::int64_t database_id = payload::Integer(order.payload, "database_id");
  const nlohmann::json* conn = payload::Object(order.payload, "connection");
  database::Connection c;
  if (conn != nullptr) c = database::parseConnection(*conn, /*with_database=*/true, /*with_credentials=*/true);
  // The null check comes first because `c` is only parsed when "connection" is an object. An id
  // that is absent or not a number reads as 0 and is refused too. A refused order is logged but
  // gets no result event.
  if (conn == nullptr || database_id == 0 || c.Engine.empty()) {
    ctx.logger().Warn(i18n::T("agentcmd.log_invalid_test_connection_payload"), {{"command_id", order.command_id}});
    return;
  }

  // Null here means a first test with typed-in credentials; the same pointer decides after the
  // test whether anything is sealed. An envelope that is not a JSON object also counts as absent.
  const nlohmann::json* envelope = payload::Object(order.payload, "credential_envelope");
  if (envelope != nullptr) {
    auto creds = decryptCredentialEnvelope(ctx.config().IdentityDir, *envelope, &ctx.logger());
    if (!creds) {
      ctx.logger().Warn(i18n::T("agentcmd.log_retest_decryption_failed"),
                        {{"database_id", database_id}, {"error", creds.error()}});
      // No test has run at this point, so the body is built by hand with the failure keys of
      // resultPayload, and "tested_at" is the current time.
      pushTestResult(ctx, database_id,
                     {{"database_id", database_id},
                      {"success", false},
                      {"error_code", "DECRYPTION_FAILED"},
                      {"message", "could not decrypt stored credentials"},
                      {"tested_at", log::FormatTime(std::chrono::system_clock::now())}});
      return;
    }
    // The decrypted pair replaces whatever user name and password the connection object gave.
    c.Conf.User = creds->Username;
    c.Conf.Pass = db::Secret(creds->Password);
  }

  const dbtest::Budget budget = database::testBudget(ctx.config().TestBudget);
  // The grace is added on top of the budget's total, so the overall deadline falls later than the
  // budget alone would end.
  const auto deadline = dbtest::Clock::now() + budget.Total + database::kHandlerGrace;
  const dbtest::Result result = dbtest::Test(deadline, c.Engine, budget, c.Conf);
  // Sent for success and failure alike, and before the sealed credentials: a sealing error below
  // leaves this result standing.
  pushTestResult(ctx, database_id, resultPayload(database_id, result, c.Conf.User));

  // Typed-in credentials that worked: hand them back sealed.
  if (result.Success && envelope == nullptr) {
    DatabaseCredentials typed;  // wiped when it goes out of scope
    typed.Username = c.Conf.User;
    typed.Password = c.Conf.Pass.String();
    auto sealed = encryptCredentials(ctx.config().IdentityDir, typed.Username, typed.Password);
    if (!sealed) {
      ctx.logger().Warn(i18n::T("agentcmd.log_credential_encryption_failed"),
                        {{"database_id", database_id}, {"error", sealed.error()}});
    } else if (auto sent = ctx.PushAndAck(
                   "database_credentials_encrypted",
                   {{"database_id", database_id}, {"username", c.Conf.User}, {"credential_envelope", *sealed}});
               !sent) {
      ctx.logger().Warn(i18n::T("agentcmd.log_credentials_push_failed"),
                        {{"database_id", database_id}, {"error", sent.error()}});
    }
  }
  // Has to stay after the sealing block, which still reads the password from `c`.
  c.Conf.Pass.Zero();
}

}  // namespace ostrel::agentcmd::orders
