#include "signing/signing.h"

#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/base/utf8.h"

namespace ostrel::signing {
namespace {

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = DecodeRune(s.substr(i), cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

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
        AppendString(out, key);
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
    case T::string: AppendString(out, v.get_ref<const std::string&>()); break;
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
  AppendString(out, text);
  return out;
}

std::string String(std::string_view event, std::string_view command_id, std::int64_t timestamp,
                   std::string_view nonce, const nlohmann::json& payload) {
  return fmt::format("{}\n{}\n{}\n{}\n{}", event, command_id, timestamp, nonce, Canonical(payload));
}

bool VerifyBytes(std::span<const std::uint8_t> public_key, std::string_view message,
                 std::span<const std::uint8_t> signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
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
