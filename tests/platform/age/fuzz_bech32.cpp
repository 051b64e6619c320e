// Bech32 decoder and the key parsers on top of it; a decoded value encodes
// back to the same text (in lower case).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/age/age.h"
#include "platform/age/bech32.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = ostrel::age::Bech32Decode(text);
  if (d) {
    std::string lower(text);
    for (auto& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    std::string hrp = d->hrp;
    for (auto& c : hrp) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    auto again = ostrel::age::Bech32Encode(hrp, d->data);
    if (!again || *again != lower) std::abort();
  }
  auto r = ostrel::age::X25519Recipient::Parse(text);
  if (r && r->String() != text) std::abort();
  auto id = ostrel::age::X25519Identity::Parse(text);
  if (id && id->String() != text) std::abort();
  return 0;
}
