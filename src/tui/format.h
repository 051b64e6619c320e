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

// "YYYY-MM-DD HH:MM" of `t` in the offset it was given with (a backup's
// CreatedAt and CreatedOffset): the dashboard's time as the dashboard wrote
// it, a bucket date in UTC, whatever the host's time zone.
std::string FormatCreated(std::chrono::system_clock::time_point t, std::chrono::minutes offset);

}  // namespace ostrel::tui::internal
