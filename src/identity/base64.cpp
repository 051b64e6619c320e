/*
 * Converts bytes to padded base64 text and back. The encoder packs three bytes into a 24-bit
 * number and cuts it into four 6-bit indexes; the decoder drops line breaks, rebuilds the same
 * numbers through Value and refuses any other stray character.
 */
#include "identity/base64.h"

#include <fmt/format.h>

namespace ostrel::identity {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string EncodeBase64(Bytes data) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (data.size() - i == 1) {
    std::uint32_t v = std::uint32_t(data[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (data.size() - i == 2) {
    std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    clean.push_back(c);
  }
  auto illegal = [&](std::size_t at) {
    return Fail(fmt::format("illegal base64 data at input byte {}", at));
  };
  // The offset reported is where the incomplete group starts: 10 characters give 8.
  if (clean.size() % 4 != 0) return illegal(clean.size() - clean.size() % 4);
  std::vector<std::uint8_t> out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    bool last_group = i + 4 == clean.size();
    int pad = 0;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = clean[i + j];
      if (c == '=') {
        // Padding only in the last group, only in its last two places, and
        // nothing but padding after it.
        if (!last_group || j < 2) return illegal(i + j);
        ++pad;
        // The shift keeps the data bits in their usual places, so the byte extraction below works
        // the same with and without padding.
        v <<= 6;
        continue;
      }
      if (pad > 0) return illegal(i + j);
      int d = Value(c);
      if (d < 0) return illegal(i + j);
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    // Each padding character takes one byte off the group: "TQ==" gives v = 0x4D0000 and pad = 2,
    // so just 0x4D is written.
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace ostrel::identity
