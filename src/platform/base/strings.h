// String helpers shared by every package.
#pragma once

#include <cstdint>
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

// A byte count for people: below 1024 "1023B"; otherwise one decimal and a
// binary unit, "1.5KiB", "1.0MiB", up to "EiB". A value just below the next
// unit stays in the smaller one ("1024.0KiB" for 1048575).
std::string FormatBytes(std::int64_t n);

// Replaces the first "%q" of a catalog format with the quoted argument.
std::string FormatQuoted(const std::string& format, std::string_view arg);

// Whether AppendJSONString also escapes '<', '>' and '&' (as \u003c, \u003e,
// \u0026), as the dashboard's canonical JSON does.
enum class JsonHtml { kKeep, kEscape };

// Appends `s` to `out` as a JSON string with its quotes. Control characters,
// quotes and backslashes are escaped, U+2028/U+2029 too; bytes that are not
// valid UTF-8 become U+FFFD, so the result is always valid JSON.
void AppendJSONString(std::string& out, std::string_view s, JsonHtml html = JsonHtml::kKeep);

}  // namespace ostrel
