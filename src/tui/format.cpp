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

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  std::int64_t ms = duration_cast<milliseconds>(d + microseconds(500)).count();
  if (d < nanoseconds(0)) ms = -duration_cast<milliseconds>(-d + microseconds(500)).count();
  std::string sign;
  if (ms < 0) {
    sign = "-";
    ms = -ms;
  }
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}{}ms", sign, ms);
  const std::int64_t h = ms / 3'600'000;
  const std::int64_t m = ms / 60'000 % 60;
  const std::int64_t s = ms / 1000 % 60;
  const std::int64_t frac = ms % 1000;
  std::string secs = std::to_string(s);
  if (frac != 0) {
    std::string f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    secs += "." + f;
  }
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, secs);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, secs);
  return fmt::format("{}{}s", sign, secs);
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
