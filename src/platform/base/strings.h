// String helpers shared by every package.
#pragma once

#include <string_view>

namespace ostrel {

// White space (space, tab, CR, LF, VT, FF) removed at both ends.
inline std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace ostrel
