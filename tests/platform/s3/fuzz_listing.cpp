// Fuzzes the streaming reader of S3 listing and error replies: any input
// must give a page or an error, within the reader's bounds.
#include <cstddef>
#include <cstdint>

#include "platform/s3/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::s3::internal;
  // Split the input in two writes so chunk boundaries get exercised too.
  const std::size_t half = size / 2;
  ListingReader r;
  if (r.Write(ostrel::Bytes(data, half)) && r.Write(ostrel::Bytes(data + half, size - half)) && r.Close()) {
    if (r.page().objects.size() > kMaxObjectsPerPage) __builtin_trap();
    for (const auto& o : r.page().objects) {
      if (o.key.size() > kMaxTextBytes || o.size < 0) __builtin_trap();
    }
  }
  (void)ParseErrorReply(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)Printable(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
