// Points in time as they are stored and exchanged: RFC 3339, UTC.
//
// Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace ostrel {

// "2026-12-16T10:00:00.25Z": the fraction to the nanosecond without trailing
// zeros, none for a whole second.
std::string FormatUTC(std::chrono::system_clock::time_point t);

}  // namespace ostrel
