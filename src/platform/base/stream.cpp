/*
 * Pumps a Reader into a Writer through one reused buffer, stopping at end of input or at the first
 * failure on either side.
 */
#include "platform/base/stream.h"

#include <vector>

namespace ostrel {

Result<std::uint64_t> Copy(Reader& src, Writer& dst, std::size_t buffer_size) {
  std::vector<std::uint8_t> buf(buffer_size);
  std::uint64_t total = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    if (auto w = dst.Write(Bytes(buf.data(), *n)); !w) return Fail(w.error());
    total += *n;
  }
}

}  // namespace ostrel
