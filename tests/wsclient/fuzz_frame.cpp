// Arbitrary bytes as an incoming text frame: decoding returns a message or
// nothing, and whatever decodes re-encodes and renders without failing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wsclient/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = ostrel::wsclient::DecodeFrame(text)) {
    auto again = ostrel::wsclient::DecodeFrame(ostrel::wsclient::EncodeFrame(*m));
    if (!again || again->ref != m->ref || again->join_ref != m->join_ref) __builtin_trap();
    (void)ostrel::wsclient::PlainText(m->payload);
    (void)ostrel::wsclient::DiagnosticText(m->payload);
  }
  return 0;
}
