// Key names and display widths: pure functions, tested without a terminal.
#include <ncurses.h>

#include <fmt/core.h>

#include "platform/base/utf8.h"
#include "platform/terminal/terminal.h"

namespace ostrel::terminal {

namespace {

// Turns code points into column counts and key codes into named events, keeping no state. Both
// width functions step through UTF-8 with DecodeRune and take a code point's columns from
// RuneWidth, so measuring and cutting agree: what FitWidth returns for a limit never measures more
// than that limit in DisplayWidth. A byte that does not decode counts one column and is skipped
// alone, which keeps both loops moving on bad input. KeyEvent names what the session read, and
// EncodeUtf8 supplies the text for characters that are not control codes.
bool InRanges(char32_t cp, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
  for (const auto& [lo, hi] : ranges) {
    if (cp >= lo && cp <= hi) return true;
  }
  return false;
}

std::size_t RuneWidth(char32_t cp) {
  if (cp == 0) return 0;
  if (InRanges(cp, {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
                    {0x064B, 0x065F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
                    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}})) {
    return 0;
  }
  if (InRanges(cp, {{0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF},
                    {0x4E00, 0x9FFF}, {0xA000, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
                    {0xFE30, 0xFE4F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F},
                    {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}})) {
    return 2;
  }
  return 1;
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty()) {
    char32_t cp;
    std::size_t n = DecodeRune(text, cp);
    if (n == 0) {
      width += 1;
      n = 1;
    } else {
      width += RuneWidth(cp);
    }
    text.remove_prefix(n);
  }
  return width;
}

std::string_view FitWidth(std::string_view text, std::size_t columns) {
  std::size_t used = 0, pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    std::size_t n = DecodeRune(text.substr(pos), cp);
    const std::size_t w = n == 0 ? 1 : RuneWidth(cp);
    if (n == 0) n = 1;
    // The first character that does not fit ends the prefix: "a日b" in 2 columns gives "a", since 1
    // + 2 exceeds 2. Zero-width marks still pass when the columns are used up, so an accent stays
    // with its letter.
    if (used + w > columns) break;
    used += w;
    pos += n;
  }
  return text.substr(0, pos);
}

namespace detail {

std::string EncodeUtf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC splits into 0x2, 0x02 and 0x2C, giving the bytes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

Event KeyEvent(unsigned code, bool function_key, bool alt) {
  Event ev;
  ev.kind = Event::Kind::kKey;
  if (function_key) {
    switch (code) {
      case KEY_UP: ev.key = "up"; break;
      case KEY_DOWN: ev.key = "down"; break;
      case KEY_LEFT: ev.key = "left"; break;
      case KEY_RIGHT: ev.key = "right"; break;
      case KEY_ENTER: ev.key = "enter"; break;
      case KEY_BACKSPACE: ev.key = "backspace"; break;
      case KEY_HOME: ev.key = "home"; break;
      case KEY_END: ev.key = "end"; break;
      case KEY_PPAGE: ev.key = "pgup"; break;
      case KEY_NPAGE: ev.key = "pgdown"; break;
      case KEY_DC: ev.key = "delete"; break;
      case KEY_IC: ev.key = "insert"; break;
      case KEY_BTAB: ev.key = "shift+tab"; break;
      default:
        // KEY_F(n) codes are consecutive, so the distance from KEY_F(0) is the key's number.
        if (code >= static_cast<unsigned>(KEY_F(1)) && code <= static_cast<unsigned>(KEY_F(24))) {
          ev.key = fmt::format("f{}", code - KEY_F(0));
        } else {
          ev.key = "unknown";
        }
    }
  } else if (code == '\r' || code == '\n') {
    ev.key = "enter";
  } else if (code == '\t') {
    ev.key = "tab";
  } else if (code == 127 || code == 8) {
    ev.key = "backspace";
  } else if (code == 27) {
    ev.key = "esc";
  } else if (code == 0) {
    ev.key = "ctrl+@";
  } else if (code < 27) {
    // Tab, enter and backspace are control codes too and must be named before this test. What is
    // left maps 1 to a, 2 to b and so on: code 3 is "ctrl+c".
    ev.key = fmt::format("ctrl+{}", static_cast<char>('a' + code - 1));
  } else if (code < 32) {
    static constexpr const char* kNames[] = {"ctrl+\\", "ctrl+]", "ctrl+^", "ctrl+_"};
    // Codes 28 to 31 land on indexes 0 to 3, because 27 was already taken as esc.
    ev.key = kNames[code - 28];
  } else if (code >= 0x80 && code < 0xA0) {
    ev.key = "unknown";
  } else {
    ev.text = EncodeUtf8(static_cast<char32_t>(code));
    ev.key = ev.text;
  }
  // Only the name gets the prefix; the text keeps the bare character.
  if (alt) ev.key = "alt+" + ev.key;
  return ev;
}

}  // namespace detail

}  // namespace ostrel::terminal
