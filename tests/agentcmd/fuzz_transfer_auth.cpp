// Transfer authorisation replies (upload and download) come from the
// dashboard connection: any JSON must give a URL or token, or a clear error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agentcmd/dispatcher.h"
#include "restore/internal.h"
#include "restore/restore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr,
                                     /*allow_exceptions=*/false);
  if (reply.is_discarded()) return 0;
  auto upload = ostrel::agentcmd::ParseTransferAuth(reply, "upload_token", "upload_url");
  if (upload ? upload->url.empty() && upload->token.empty() : upload.error().message().empty()) std::abort();
  auto download = ostrel::restore::internal::requestDownloadAuth(
      [&](const std::string&, const nlohmann::json&, std::chrono::milliseconds) -> ostrel::Result<nlohmann::json> {
        return reply;
      },
      1);
  if (download ? download->url.empty() && download->token.empty() : download.error().message().empty()) std::abort();
  return 0;
}
