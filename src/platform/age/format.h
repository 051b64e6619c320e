// The textual header of an age v1 file:
//
//   age-encryption.org/v1
//   -> TYPE ARG...            one or more stanzas, each with a body of
//   BASE64 BODY LINES         unpadded base64 wrapped at 64 columns, ended by
//   --- BASE64 MAC            a line shorter than 64 columns (possibly empty)
//
// followed by the binary payload. Parsing is strict, so the bytes covered by
// the MAC are exactly the bytes a canonical writer produces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/stream.h"

namespace ostrel::age {

inline constexpr std::string_view kIntro = "age-encryption.org/v1\n";
inline constexpr std::string_view kMacPrefix = "---";
// No legitimate header comes near this; it bounds what a reader buffers.
inline constexpr std::size_t kMaxHeaderSize = 1 << 20;

struct Stanza {
  std::string type;
  std::vector<std::string> args;
  std::vector<std::uint8_t> body;
};

struct Header {
  std::vector<Stanza> stanzas;
  std::array<std::uint8_t, 32> mac{};
  std::size_t mac_covered = 0;  // bytes of the header the MAC covers (through "---")
  std::size_t size = 0;         // bytes of the whole header, through the MAC line's newline
};

enum class ParseStatus { kComplete, kNeedMore, kInvalid };

struct ParseOutcome {
  ParseStatus status = ParseStatus::kInvalid;
  Header header;
  std::string error;  // for kInvalid
};

// Parses the header at the start of data. kNeedMore means data is a valid
// prefix of a header that has not ended yet.
ParseOutcome ParseHeader(Bytes data);

// Serialises stanzas and the "---" line without the MAC (the bytes the MAC
// covers), and the complete header given the MAC.
std::string MarshalWithoutMac(const std::vector<Stanza>& stanzas);
std::string MarshalMacLine(const std::array<std::uint8_t, 32>& mac);

}  // namespace ostrel::age
