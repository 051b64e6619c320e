// Views of text as bytes, for the stream stages.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/stream.h"

namespace ostrel {

// The bytes of a text (valid as long as the text).
inline Bytes AsBytes(std::string_view s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

}  // namespace ostrel
