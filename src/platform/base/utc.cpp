/*
 * Splits a time point into calendar fields and an optional fraction.
 */
#include "platform/base/utc.h"

#include <ctime>

#include <fmt/format.h>

namespace ostrel {

std::string FormatUTC(std::chrono::system_clock::time_point t) {
  // Rounds toward the past, so nanos is never negative, even before 1970: -0.25 s becomes second
  // -1 plus 750000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos > 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

}  // namespace ostrel
