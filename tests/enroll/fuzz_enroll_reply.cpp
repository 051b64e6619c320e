// The dashboard's reply to "enroll" is the first thing an agent trusts from
// it: any JSON must give a key or a clear error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "enroll/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = ostrel::wsclient::Json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr,
                                             /*allow_exceptions=*/false);
  if (reply.is_discarded()) return 0;
  auto key = ostrel::enroll::ParseEnrollReply(reply);
  if (!key && key.error().message().empty()) std::abort();
  return 0;
}
