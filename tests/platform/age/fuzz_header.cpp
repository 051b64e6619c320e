// Header parser: any input is parsed, asks for more, or is refused; a parsed
// header re-serialises to the exact bytes the MAC covers.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/age/format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto out = ostrel::age::ParseHeader(ostrel::Bytes(data, size));
  if (out.status == ostrel::age::ParseStatus::kComplete) {
    std::string again = ostrel::age::MarshalWithoutMac(out.header.stanzas);
    if (again.size() != out.header.mac_covered ||
        again.compare(0, again.size(), reinterpret_cast<const char*>(data), again.size()) != 0) {
      std::abort();
    }
    if (out.header.size > size) std::abort();
  }
  return 0;
}
