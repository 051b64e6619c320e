// "storage_config_updated": keeps "storage.json" in step with the customer
// bucket set on the dashboard (written when configured, removed when not).
// The running configuration is left as it is; the file is read at the next
// load. The access keys are never logged.
#include "agentcmd/orders/internal.h"
#include "agentcmd/orders/orders.h"
#include "i18n/i18n.h"
#include "platform/http/url.h"

namespace ostrel::agentcmd::orders {

namespace {

struct storageConfigPayload {
  config::StorageConfig Storage;
  bool Configured = false;
  std::string Version;
};

// A custom endpoint is where the keys will be sent: only an http(s) URL with
// a host and without user information is taken.
bool isEndpointURL(std::string_view text) {
  auto url = http::ParseUrl(text);
  return url && (url->scheme == "https" || url->scheme == "http") && !url->host.empty() && url->userinfo.empty();
}

Result<storageConfigPayload> parseStorageConfigPayload(const nlohmann::json& body) {
  auto storage = config::ParseStorageJSON(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!storage) return Fail(storage.error());
  storageConfigPayload out;
  out.Storage = std::move(*storage);
  if (auto meta = readSyncMeta(body, out.Configured, out.Version); !meta) return Fail(meta.error());
  if (out.Configured && !out.Storage.Endpoint.empty() && !isEndpointURL(out.Storage.Endpoint)) {
    return Fail(i18n::T("agentcmd.err_storage_endpoint_not_url"));
  }
  return out;
}

}  // namespace

void handleStorageConfigUpdated(const OrderContext& ctx, const Incoming& order) {
  auto parsed = parseStorageConfigPayload(order.payload);
  if (!parsed) {
    ctx.logger().Warn(i18n::T("agentcmd.log_storage_config_bad_payload"),
                      {{"error", parsed.error()}, {"command_id", order.command_id}});
    return;
  }
  const std::string& dir = ctx.config().IdentityDir;
  if (parsed->Configured) {
    if (auto saved = config::SaveManagedStorage(dir, parsed->Storage); !saved) {
      ctx.logger().Warn(i18n::T("agentcmd.log_storage_config_write_failed"), {{"error", saved.error()}});
      return;
    }
    ctx.logger().Info(i18n::T("agentcmd.log_storage_config_updated"), {{"bucket", parsed->Storage.Bucket}});
  } else {
    if (auto cleared = config::ClearManagedStorage(dir); !cleared) {
      ctx.logger().Warn(i18n::T("agentcmd.log_storage_config_write_failed"), {{"error", cleared.error()}});
      return;
    }
    ctx.logger().Info(i18n::T("agentcmd.log_storage_config_cleared"));
  }
  auto acked = ctx.PushAndAck("storage_config_applied",
                              {{"version", parsed->Version}, {"configured", parsed->Configured}});
  if (!acked) ctx.logger().Warn(i18n::T("agentcmd.log_storage_config_ack_failed"), {{"error", acked.error()}});
}

}  // namespace ostrel::agentcmd::orders
