/*
 * Turns values into text for people and for JSON. Quote and AppendJSONString both walk the input
 * by hand and rely on the strict decoder in utf8.h to tell a whole character from a stray byte, so
 * they agree on what is well formed and differ only in how they write it. The functions keep no
 * state between calls.
 */
#include "platform/base/strings.h"
#include "platform/base/utf8.h"

#include <fmt/format.h>

namespace ostrel {

// Negative counts take the first return and print as plain bytes. For 1536 the loop does not run,
// giving 1536/1024 = "1.5KiB"; for 1048576 it runs once, so div is 1048576 and exp 1, "1.0MiB".
std::string FormatBytes(std::int64_t n) {
  constexpr std::int64_t kUnit = 1024;
  if (n < kUnit) return fmt::format("{}B", n);
  std::int64_t div = kUnit;
  int exp = 0;
  for (std::int64_t q = n / kUnit; q >= kUnit && exp < 5; q /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f}{}iB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    // Unsigned, so that bytes from 0x80 up do not compare as negative and land in the
    // control-character branch.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Keep well-formed UTF-8 sequences as they are; escape stray bytes
    // (overlong forms and surrogates included).
    const std::size_t len = Utf8Width(s.substr(i));
    if (len != 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    }
  }
  out += '"';
  return out;
}

std::string FormatQuoted(const std::string& format, std::string_view arg) {
  std::string out = format;
  // Only the format is searched, so a "%q" inside the argument stays as text. Without a
  // placeholder the format comes back unchanged.
  if (auto pos = out.find("%q"); pos != std::string::npos) out.replace(pos, 2, Quote(arg));
  return out;
}

void AppendJSONString(std::string& out, std::string_view s, JsonHtml html) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool escape_html = html == JsonHtml::kEscape;
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': out += escape_html ? "\\u003c" : "<"; break;
        case '>': out += escape_html ? "\\u003e" : ">"; break;
        case '&': out += escape_html ? "\\u0026" : "&"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = DecodeRune(s.substr(i), cp);
    if (n == 0) {
      // Advances one byte only, so each stray byte gets its own replacement and a valid character
      // right after it survives.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Valid JSON already, but these two end lines in JavaScript readers.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

}  // namespace ostrel
