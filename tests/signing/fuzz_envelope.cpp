// Feeds arbitrary bytes as an order envelope through the decoder and the
// verifier: whatever arrives, verification returns a value or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "signing/signing.h"
#include "signing/verifier.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ostrel::signing::Verifier verifier(std::vector<std::uint8_t>(32, 7));
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) value = std::string(text);  // raw bytes as a string value
  (void)ostrel::signing::Canonical(value);
  (void)verifier.Verify("run_backup", value);
  if (value.is_object()) {
    if (auto it = value.find("signature"); it != value.end() && it->is_string()) {
      (void)ostrel::signing::DecodeBase64(it->get<std::string>());
    }
  }
  return 0;
}
