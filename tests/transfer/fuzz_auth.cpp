// Transfer authorisation replies (upload and download) come from the
// dashboard connection: any JSON must give a URL or token, or a clear error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transfer/transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr,
                                     /*allow_exceptions=*/false);
  if (reply.is_discarded()) return 0;
  using ostrel::transfer::Direction;
  for (Direction d : {Direction::kUpload, Direction::kDownload}) {
    auto auth = ostrel::transfer::ParseAuth(reply, d);
    if (auth ? auth->url.empty() && auth->token.empty() : auth.error().message().empty()) std::abort();
  }
  return 0;
}
