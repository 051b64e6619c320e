// Small text formats shared by the screens.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel::tui {

// A byte count for people: "1023B", "1.5KiB", "1024.0KiB", "1.0GiB".
std::string humanBytes(std::int64_t n);

}  // namespace ostrel::tui
