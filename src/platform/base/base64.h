// Standard base64 (RFC 4648, with padding), as key files, signatures and the
// dashboard exchange it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/stream.h"

namespace ostrel {

std::string EncodeBase64(Bytes data);

// The value of one character of the standard alphabet, or -1.
int Base64Value(char c);

// Decodes padded standard base64. CR and LF anywhere are skipped (a key file
// may end with a line break); any other character outside the alphabet, a
// bad length or misplaced padding is an error naming the input byte.
Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);

// The same alphabet without padding, as age writes its stanzas and MAC.
std::string EncodeBase64Raw(Bytes data);

// Decodes unpadded standard base64 strictly: no padding, no line breaks, and
// the unused low bits of the last character must be zero (one encoding per
// value).
Result<std::vector<std::uint8_t>> DecodeBase64Raw(std::string_view text);

}  // namespace ostrel
