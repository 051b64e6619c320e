// Fuzzes the object-key parser: any key gives an entry or nothing, and an
// entry always carries a layout's fields.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "catalog/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view key(reinterpret_cast<const char*>(data), size);
  if (auto k = ostrel::catalog::internal::parseObjectKey(key)) {
    const auto& e = k->entry;
    if (e.Status != "success" || e.Compression.empty() || e.BackupID < 0 || k->agent_id < 0) __builtin_trap();
    if (e.IsFolder == !e.Database.empty()) __builtin_trap();
  }
  (void)ostrel::catalog::internal::parseRFC3339(key);
  return 0;
}
