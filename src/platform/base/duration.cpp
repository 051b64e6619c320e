/*
 * Turns nanosecond counts into short text. The two-argument FormatDuration rounds in integer
 * arithmetic, then hands the result to the one-argument form, which picks units by magnitude and
 * gets its decimals from Fraction.
 */
#include "platform/base/duration.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace ostrel {

namespace {

// The digits of `frac` (of `width` digits) without its trailing zeros, with
// the point before them; empty when `frac` is zero.
std::string Fraction(std::uint64_t frac, int width) {
  if (frac == 0) return {};
  // Zero-padding keeps the place value: 50 of width 3 becomes "050", then ".05".
  std::string digits = fmt::format("{:0{}}", frac, width);
  while (digits.back() == '0') digits.pop_back();
  return "." + digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  const std::string sign = ns < 0 ? "-" : "";
  // The magnitude, also of the most negative value.
  const std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  if (u == 0) return "0s";
  if (u < 1000ULL) return fmt::format("{}{}ns", sign, u);
  if (u < 1000000ULL) return fmt::format("{}{}{}µs", sign, u / 1000ULL, Fraction(u % 1000ULL, 3));
  if (u < 1000000000ULL) return fmt::format("{}{}{}ms", sign, u / 1000000ULL, Fraction(u % 1000000ULL, 6));
  const std::uint64_t secs = u / 1000000000ULL;
  // Built from the right: 3723.5 seconds gives "3.5s", then "2m3.5s", then "1h2m3.5s"; exactly
  // 3600 gives "1h0m0s".
  std::string out = fmt::format("{}{}s", secs % 60, Fraction(u % 1000000000ULL, 9));
  if (secs >= 60) out = fmt::format("{}m", secs / 60 % 60) + out;
  if (secs >= 3600) out = fmt::format("{}h", secs / 3600) + out;
  return sign + out;
}

std::string FormatDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds precision) {
  const std::int64_t m = precision.count();
  if (m <= 0) return FormatDuration(d);
  std::int64_t n = d.count();
  std::int64_t r = n % m;
  if (n < 0) {
    // The remainder has the sign of n, so flipping it gives a distance: -1500 with precision 1000
    // has r = 500, not under half, and becomes -2000.
    r = -r;
    if (r + r < m) {
      n += r;
    } else if (n > std::numeric_limits<std::int64_t>::min() + (m - r)) {
      n -= m - r;
    } else {
      n = std::numeric_limits<std::int64_t>::min();
    }
  } else {
    if (r + r < m) {
      n -= r;
    } else if (n < std::numeric_limits<std::int64_t>::max() - (m - r)) {
      n += m - r;
    } else {
      // The next multiple would not fit, so the result saturates.
      n = std::numeric_limits<std::int64_t>::max();
    }
  }
  return FormatDuration(std::chrono::nanoseconds(n));
}

}  // namespace ostrel
