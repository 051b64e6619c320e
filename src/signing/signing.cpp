#include "signing/signing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/base/strings.h"

namespace ostrel::signing {
namespace {

double AsDouble(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
    default: return v.get<double>();
  }
}

void AppendNumber(std::string& out, double d) {
  const double t = std::trunc(d);
  if (!std::isfinite(t)) {
    out += "null";
  } else if (t > -9.2e18 && t < 9.2e18) {
    out += fmt::format("{}", static_cast<std::int64_t>(t) + 0);
  } else {
    // Beyond the 64-bit range a double is an integer already: its exact
    // decimal expansion is the truncated value.
    out += fmt::format("{:.0f}", t);
  }
}

void AppendCanonical(std::string& out, const nlohmann::json& v, int depth) {
  using T = nlohmann::json::value_t;
  if (depth > 512) {  // decoded values are far shallower; stay off the stack limit
    out += "null";
    return;
  }
  switch (v.type()) {
    case T::object: {
      out.push_back('{');
      bool first = true;
      // nlohmann's object is an std::map<std::string, ...>: ascending byte order.
      for (const auto& [key, value] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, key, JsonHtml::kEscape);
        out.push_back(':');
        AppendCanonical(out, value, depth + 1);
      }
      out.push_back('}');
      break;
    }
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        AppendCanonical(out, e, depth + 1);
      }
      out.push_back(']');
      break;
    }
    case T::string: AppendJSONString(out, v.get_ref<const std::string&>(), JsonHtml::kEscape); break;
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: AppendNumber(out, AsDouble(v)); break;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    default: out += "null";
  }
}

}  // namespace

std::string Canonical(const nlohmann::json& value) {
  std::string out;
  AppendCanonical(out, value, 0);
  return out;
}

std::string CanonicalString(std::string_view text) {
  std::string out;
  AppendJSONString(out, text, JsonHtml::kEscape);
  return out;
}

std::string String(std::string_view event, std::string_view command_id, std::int64_t timestamp,
                   std::string_view nonce, const nlohmann::json& payload) {
  return fmt::format("{}\n{}\n{}\n{}\n{}", event, command_id, timestamp, nonce, Canonical(payload));
}

namespace {

// The field prime p = 2^255 - 19 and the group order
// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> kFieldPrime = {
    0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The y coordinates of the eight points of small order (the sign bit of x
// aside): 0 (order 4), 1 (order 1), p - 1 (order 2) and the two of order 8.
constexpr std::array<std::array<std::uint8_t, 32>, 5> kSmallOrderY = {{
    {0x00},
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
}};

// a < b for 32-byte little-endian numbers.
bool LessThan(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b) {
  for (int i = 31; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// A point encoding whose y is below p and that is not of small order. The
// curve equation itself is left to OpenSSL, which refuses a y with no x.
bool StrongPoint(std::span<const std::uint8_t> encoded) {
  std::array<std::uint8_t, 32> y{};
  std::copy(encoded.begin(), encoded.begin() + 32, y.begin());
  y[31] &= 0x7f;
  if (!LessThan(y, kFieldPrime)) return false;
  for (const auto& weak : kSmallOrderY) {
    if (y == weak) return false;
  }
  return true;
}

}  // namespace

bool AcceptablePublicKey(std::span<const std::uint8_t> public_key) {
  return public_key.size() == 32 && StrongPoint(public_key);
}

bool VerifyBytes(std::span<const std::uint8_t> public_key, std::string_view message,
                 std::span<const std::uint8_t> signature) {
  if (!AcceptablePublicKey(public_key) || signature.size() != 64) return false;
  // R must be a strong point too, and S a reduced scalar: with a weak key,
  // R the identity and S zero verify for every message.
  if (!StrongPoint(signature.first(32))) return false;
  std::array<std::uint8_t, 32> s{};
  std::copy(signature.begin() + 32, signature.end(), s.begin());
  if (!LessThan(s, kGroupOrder)) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool Verify(std::span<const std::uint8_t> public_key, std::string_view event,
            std::string_view command_id, std::int64_t timestamp, std::string_view nonce,
            const nlohmann::json& payload, std::span<const std::uint8_t> signature) {
  return VerifyBytes(public_key, String(event, command_id, timestamp, nonce, payload), signature);
}

std::optional<std::int64_t> TruncatedInteger(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  const double t = std::trunc(AsDouble(value));
  if (std::isnan(t)) return 0;
  if (t >= 9.223372036854775807e18) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9.223372036854775808e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

}  // namespace ostrel::signing
