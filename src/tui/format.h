// Small text formats shared by the screens: sizes, durations and dates.
//
// Pure functions: safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/base/duration.h"

namespace ostrel::tui::internal {

// A byte count for people: FormatBytes (platform/base).
std::string humanBytes(std::int64_t n);

// Durations on screens: FormatDuration(d, kShownPrecision) (platform/base),
// rounded to the millisecond: "0s", "345ms", "2.5s", "1m2.345s", "1h0m0s".
inline constexpr std::chrono::milliseconds kShownPrecision{1};

// "YYYY-MM-DD HH:MM" in local time.
std::string FormatMinute(std::chrono::system_clock::time_point t);

// "YYYY-MM-DD HH:MM" in local time, or in UTC when `utc` (the bucket's dates
// are UTC days).
std::string FormatCreated(std::chrono::system_clock::time_point t, bool utc);

}  // namespace ostrel::tui::internal
