// Marker files are read back after a crash and may hold anything: decoding
// must give a marker or an error, and the log's JSON string writer must turn
// any bytes into valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "resilience/resilience.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto m = ostrel::resilience::DecodeMarker(text)) {
    if (!ostrel::resilience::DecodeMarker(ostrel::resilience::EncodeMarker(*m))) std::abort();
  }
  (void)ostrel::log::ParseTime(text);
  std::string json;
  ostrel::log::AppendJSONString(json, text);
  if (!nlohmann::json::accept(json)) std::abort();
  return 0;
}
