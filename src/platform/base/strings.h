// String helpers shared by every package.
#pragma once

#include <string>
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

// Double-quoted text with escapes, the way "%q" prints a string: quotes,
// backslashes and control characters escaped, well-formed UTF-8 kept, stray
// bytes as \xNN.
std::string Quote(std::string_view s);

// Replaces the first "%q" of a catalog format with the quoted argument.
std::string FormatQuoted(const std::string& format, std::string_view arg);

}  // namespace ostrel
