#include "tui/format.h"

#include <time.h>

#include <ctime>

#include <fmt/format.h>

#include "platform/base/strings.h"

namespace ostrel::tui::internal {

std::string humanBytes(std::int64_t n) { return FormatBytes(n); }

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
