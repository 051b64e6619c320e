// Strict UTF-8 decoding of one character, shared by every place that must
// tell valid text from stray bytes (canonical JSON, frames, log lines).
#pragma once

#include <cstddef>
#include <string_view>

namespace ostrel {

// The length of the UTF-8 sequence at the start of `s` (non-empty), or 0 when
// it does not begin a valid one: truncated, overlong forms, surrogates and
// values above U+10FFFF are invalid. Sets `cp` to the code point.
inline std::size_t DecodeRune(std::string_view s, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The same without the code point.
inline std::size_t Utf8Width(std::string_view s) {
  char32_t cp;
  return DecodeRune(s, cp);
}

}  // namespace ostrel
