// The exact bytes a dashboard order is signed over, and their check.
//
// Canonical JSON is defined on decoded JSON values as the dashboard link
// decodes them (every number a double): sorted keys, no white space, numbers
// truncated toward zero and written as integers, and a fixed string escaping
// that both sides reproduce byte for byte. The signed message is five lines:
// event, command id, timestamp, nonce and the canonical payload.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/base64.h"
#include "platform/base/error.h"

namespace ostrel::signing {

// The canonical JSON text of a decoded value.
std::string Canonical(const nlohmann::json& value);

// The canonical form of one string value, quotes included.
std::string CanonicalString(std::string_view text);

// The signed message: event, command id, timestamp, nonce and canonical
// payload joined by single line feeds, none at the end.
std::string String(std::string_view event, std::string_view command_id, std::int64_t timestamp,
                   std::string_view nonce, const nlohmann::json& payload);

// True only for a valid plain Ed25519 signature by `public_key` (32 bytes)
// over the signed message. Keys or signatures of any other length are false,
// and so are weak keys and non-canonical signatures (AcceptablePublicKey).
bool Verify(std::span<const std::uint8_t> public_key, std::string_view event,
            std::string_view command_id, std::int64_t timestamp, std::string_view nonce,
            const nlohmann::json& payload, std::span<const std::uint8_t> signature);

// Whether `public_key` can be trusted as an Ed25519 key: 32 bytes, a
// canonical encoding (y below the field prime) and none of the eight points
// of small order, for which one forged signature verifies every message.
// Every verification below applies it, with the same checks on the
// signature's R and S below the group order.
bool AcceptablePublicKey(std::span<const std::uint8_t> public_key);

// Plain Ed25519 verification of raw bytes (no pre-hashing).
bool VerifyBytes(std::span<const std::uint8_t> public_key, std::string_view message,
                 std::span<const std::uint8_t> signature);

// Base64 as signatures travel.
using ostrel::DecodeBase64;
using ostrel::EncodeBase64;

// A JSON number of a decoded value truncated toward zero, saturated to the
// 64-bit range; nullopt when the value is not a number.
std::optional<std::int64_t> TruncatedInteger(const nlohmann::json& value);

}  // namespace ostrel::signing
