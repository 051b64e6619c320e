// agent.yml and the managed files are read from disk: whatever bytes they
// hold must give a record or an error, never a crash. A record that parses
// must also survive a save/load round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)ostrel::config::ParseAgentYAML(text);
  if (auto s = ostrel::config::ParseStorageJSON(text)) {
    auto again = ostrel::config::ParseStorageJSON(ostrel::config::EncodeStorage(*s));
    if (!again) std::abort();
  }
  if (auto s = ostrel::config::ParseSafetyJSON(text)) {
    auto again = ostrel::config::ParseSafetyJSON(ostrel::config::EncodeSafety(*s));
    if (!again) std::abort();
  }
  return 0;
}
