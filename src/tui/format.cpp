/*
 * Turns byte counts and backup times into screen text, with no state and no use of the host's time
 * zone.
 */
#include "tui/format.h"

#include <time.h>

#include <ctime>

#include <fmt/format.h>

#include "platform/base/strings.h"

namespace ostrel::tui::internal {

std::string humanBytes(std::int64_t n) { return FormatBytes(n); }

std::string FormatCreated(std::chrono::system_clock::time_point t, std::chrono::minutes offset) {
  // The offset is added first, then the sum is split as UTC: 23:30 UTC with 120 minutes prints
  // 01:30 of the next day.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t + offset);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

}  // namespace ostrel::tui::internal
