// Durations as people read them in messages and on screens: "1h2m3.5s",
// "250ms", "0s" — the largest unit first, no trailing zeros.
//
// Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace ostrel {

// `d` exactly: hours, minutes and seconds with a fraction down to the
// nanosecond from one second on; below it a single unit (ns, µs, ms) with a
// fraction. Zero is "0s"; a negative duration gets a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// `d` rounded to a multiple of `precision` (halves away from zero) and then
// written as above: FormatDuration(2499999us, 1ms) is "2.5s", and anything
// shorter than half the precision is "0s". A precision of zero or less
// leaves `d` as it is.
std::string FormatDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds precision);

}  // namespace ostrel
