// Bech32 (BIP 173 checksum, without its 90-character limit), the text form of
// age recipients ("age1...") and secret keys ("AGE-SECRET-KEY-1...").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/stream.h"

namespace ostrel::age {

struct Bech32Data {
  std::string hrp;  // in the case it was written in
  std::vector<std::uint8_t> data;
};

// Encodes data under hrp; the result is lower-case unless hrp has upper-case
// letters, in which case the whole string is upper-case.
Result<std::string> Bech32Encode(std::string_view hrp, Bytes data);

// Decodes and checks the checksum. Rejects mixed case, a missing separator,
// characters outside the alphabet and non-zero padding bits.
Result<Bech32Data> Bech32Decode(std::string_view text);

}  // namespace ostrel::age
