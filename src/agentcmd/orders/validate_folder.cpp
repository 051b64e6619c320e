// "validate_folder": the size and file count a folder backup would read, so
// the dashboard can check a folder before the user saves it.
#include "agentcmd/orders/orders.h"
#include "agentcmd/payload.h"
#include "backup/backup.h"
#include "i18n/i18n.h"

namespace ostrel::agentcmd::orders {

void handleValidateFolder(const OrderContext& ctx, const Incoming& order) {
  const std::int64_t file_resource_id = payload::Integer(order.payload, "file_resource_id");
  auto folder = parseFolderSource(order.payload);
  // An absent or zero id, a missing "folder_source" and an empty path all end here, with a log
  // line and no event sent.
  if (file_resource_id == 0 || !folder) {
    ctx.logger().Warn(i18n::T("agentcmd.log_invalid_validate_folder_payload"), {{"command_id", order.command_id}});
    return;
  }
  const backup::FolderEstimate estimate =
      backup::EstimateFolder(folder->Path, folder->FollowSymlinks, folder->Exclusions, {ctx.config().IdentityDir});
  // The cast turns the status into the JSON boolean "valid"; the same status then picks the other
  // keys, either size and file count or an error text.
  nlohmann::json result = {{"file_resource_id", file_resource_id}, {"valid", static_cast<bool>(estimate.Status)}};
  if (estimate.Status) {
    result["estimated_size"] = estimate.TotalBytes;
    result["estimated_files"] = estimate.FilesCount;
  } else {
    result["error"] = estimate.Status.error().message();
  }
  // A folder that failed the estimate is pushed as well, with "valid" false, so both outcomes take
  // this one path.
  auto pushed = ctx.PushAndAck("folder_validation_result", result);
  if (!pushed) {
    ctx.logger().Warn(i18n::T("agentcmd.log_folder_validation_push_failed"),
                      {{"file_resource_id", file_resource_id}, {"error", pushed.error()}});
  }
}

}  // namespace ostrel::agentcmd::orders
