#include "tui/format.h"

#include <fmt/format.h>

namespace ostrel::tui {

std::string humanBytes(std::int64_t n) {
  constexpr std::int64_t kUnit = 1024;
  if (n < kUnit) return fmt::format("{}B", n);
  std::int64_t div = kUnit;
  int exp = 0;
  for (std::int64_t q = n / kUnit; q >= kUnit && exp < 5; q /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f}{}iB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
}

}  // namespace ostrel::tui
