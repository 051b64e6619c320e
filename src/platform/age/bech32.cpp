/*
 * Turns bytes into checksummed text and back by regrouping them between 8-bit and 5-bit units,
 * each 5-bit value being written as its position in a 32-character alphabet. Both directions run
 * one checksum over the expanded lower-case prefix and the data values: encoding appends six
 * values that bring the result to 1, and decoding insists on that 1 before it rebuilds bytes. The
 * functions share no mutable state.
 */
#include "platform/age/bech32.h"

namespace ostrel::age {
namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Keeps a 30-bit remainder: the five bits pushed out at the top choose which constants are XORed
// back in. Starting from 1 instead of 0 makes leading zero values count.
std::uint32_t Polymod(const std::vector<std::uint8_t>& values) {
  static constexpr std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    std::uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= gen[i];
    }
  }
  return chk;
}

// Puts the prefix under the checksum as high bits, a zero, then low bits; "age" becomes 3 3 3 0 1
// 7 5.
std::vector<std::uint8_t> HrpExpand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) & 31);
  return out;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

Result<std::string> Bech32Encode(std::string_view hrp, Bytes data) {
  if (hrp.empty()) return Fail("bech32: empty human-readable part");
  bool upper = false;
  std::string lower_hrp;
  for (char c : hrp) {
    if (c < 33 || c > 126) return Fail("bech32: invalid character in human-readable part");
    if (c >= 'A' && c <= 'Z') upper = true;
    lower_hrp.push_back(Lower(c));
  }
  std::vector<std::uint8_t> values;
  values.reserve(data.size() * 8 / 5 + 1);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      values.push_back((acc >> bits) & 31);
    }
  }
  // A 32-byte key has 256 bits: 51 full groups and one bit over, which moves left by four to form
  // the 52nd value.
  if (bits > 0) values.push_back((acc << (5 - bits)) & 31);

  std::vector<std::uint8_t> check = HrpExpand(lower_hrp);
  check.insert(check.end(), values.begin(), values.end());
  // Six zeros hold the place of the checksum, so the XOR with 1 yields the values that make a
  // decoder's Polymod return 1.
  check.insert(check.end(), 6, 0);
  std::uint32_t mod = Polymod(check) ^ 1;

  std::string out = lower_hrp;
  out.push_back('1');
  for (std::uint8_t v : values) out.push_back(kCharset[v]);
  for (int i = 0; i < 6; ++i) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  if (upper) {
    for (char& c : out) c = Upper(c);
  }
  return out;
}

Result<Bech32Data> Bech32Decode(std::string_view text) {
  bool has_lower = false, has_upper = false;
  for (char c : text) {
    if (c >= 'a' && c <= 'z') has_lower = true;
    if (c >= 'A' && c <= 'Z') has_upper = true;
  }
  if (has_lower && has_upper) return Fail("mixed case");
  // The alphabet has no '1', so the last one is the separator even when the prefix contains
  // others. The bound below leaves at least six characters after it, which the later removal of
  // the checksum relies on.
  std::size_t pos = text.rfind('1');
  if (pos == std::string_view::npos || pos < 1 || pos + 7 > text.size()) {
    return Fail("separator '1' at invalid position");
  }
  Bech32Data result;
  result.hrp = std::string(text.substr(0, pos));
  std::string lower_hrp;
  for (char c : result.hrp) {
    if (c < 33 || c > 126) return Fail("invalid character in human-readable part");
    lower_hrp.push_back(Lower(c));
  }
  std::vector<std::uint8_t> values;
  values.reserve(text.size() - pos - 1);
  for (char c : text.substr(pos + 1)) {
    std::size_t d = kCharset.find(Lower(c));
    if (d == std::string_view::npos) return Fail("invalid character in data part");
    values.push_back(static_cast<std::uint8_t>(d));
  }
  std::vector<std::uint8_t> check = HrpExpand(lower_hrp);
  check.insert(check.end(), values.begin(), values.end());
  if (Polymod(check) != 1) return Fail("invalid checksum");
  values.resize(values.size() - 6);

  std::uint32_t acc = 0;
  int bits = 0;
  result.data.reserve(values.size() * 5 / 8);
  for (std::uint8_t v : values) {
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      result.data.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // From 52 values come 260 bits: 32 bytes and four spare bits, which must be zero. Five or more
  // spare bits would mean a surplus character.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return Fail("invalid padding bits");
  return result;
}

}  // namespace ostrel::age
