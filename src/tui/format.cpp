#include "tui/format.h"

#include <time.h>

#include <ctime>

#include <fmt/format.h>

namespace ostrel::tui::internal {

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

std::string FormatMinute(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

std::string FormatCreated(std::chrono::system_clock::time_point t, bool utc) {
  if (!utc) return FormatMinute(t);
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

}  // namespace ostrel::tui::internal
