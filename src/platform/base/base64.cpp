/*
 * Converts between bytes and base64 text, padded or unpadded. Both decoders look characters up
 * through Base64Value and return a Fail result at the first fault, so no partial output reaches
 * the caller. The padded decoder takes groups of four characters, the unpadded one a running bit
 * accumulator.
 */
#include "platform/base/base64.h"

#include <fmt/format.h>

namespace ostrel {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  const auto value = Base64Value;
  std::string clean;
  std::vector<std::size_t> pos;  // original offsets, for the error text
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    clean.push_back(text[i]);
    pos.push_back(i);
  }
  std::vector<std::uint8_t> out;
  out.reserve(clean.size() / 4 * 3);
  // `at` indexes the text without its line breaks; one past the end, as for a short last group,
  // maps to text.size().
  auto illegal = [&](std::size_t at) {
    return Fail(fmt::format("illegal base64 data at input byte {}", at < pos.size() ? pos[at] : text.size()));
  };
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    if (i + 4 > clean.size()) return illegal(clean.size() == i ? i : clean.size());
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = clean[i + j];
      // A '=' in the first two places of a group falls through to the lookup and fails there.
      if (c == '=' && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return illegal(i + j);
      v[j] = value(c);
      if (v[j] < 0) return illegal(i + j);
    }
    // Padding ends the data: "TQ==TQ==" is refused at offset 4.
    if (pad > 0 && i + 4 != clean.size()) return illegal(i + 4);
    if (pad == 1 && clean[i + 2] == '=') return illegal(i + 2);
    // Four 6-bit values make 24 bits: "TWFu" gives 19, 22, 5 and 46, so n is 0x4D616E, the bytes
    // of "Man".
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

std::string EncodeBase64(Bytes data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  // The absent low bytes count as zero: the single byte 0x4D becomes "TQ==".
  if (data.size() - i == 1) {
    const std::uint32_t n = data[i] << 16;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (data.size() - i == 2) {
    const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

std::string EncodeBase64Raw(Bytes data) {
  std::string out = EncodeBase64(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

Result<std::vector<std::uint8_t>> DecodeBase64Raw(std::string_view text) {
  // One leftover character holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return Fail("invalid base64 length");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int d = Base64Value(c);
    if (d < 0) return Fail("invalid base64 character");
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // "TQ" leaves four zero bits after the byte 0x4D; "TR" leaves a 1 among them and is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return Fail("non-canonical base64 encoding");
  return out;
}

}  // namespace ostrel
