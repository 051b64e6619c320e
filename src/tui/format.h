// Small text formats shared by the screens.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel::tui {

// A byte count for people: below 1024 "1023B"; otherwise one decimal and a
// binary unit, "1.5KiB", "1.0MiB", up to "EiB". A value just below the next
// unit stays in the smaller one ("1024.0KiB" for 1048575).
std::string humanBytes(std::int64_t n);

}  // namespace ostrel::tui
