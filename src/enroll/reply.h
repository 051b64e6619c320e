// Reading the dashboard's reply to "enroll", apart from the connection so
// it can be checked (and fuzzed) on its own.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/base/error.h"
#include "wsclient/frame.h"

namespace ostrel::enroll {

// The dashboard's reply to "enroll" (untrusted): the bytes of its base64
// "server_public_key", or the catalog error. A key that is not a usable
// Ed25519 key (signing::AcceptablePublicKey) is refused as invalid.
Result<std::vector<std::uint8_t>> ParseEnrollReply(const wsclient::Json& reply);

}  // namespace ostrel::enroll
