// Fuzzes the content scanner and the manifest reader: any stream gives a
// content with its byte count, whatever chunks it comes in, and any JSON
// text gives a content or an error, never a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "manifest/content.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostrel::manifest::Content;
  using ostrel::manifest::Scanner;
  const ostrel::Bytes all(data, size);
  Scanner whole;
  (void)whole.Write(all);
  const Content c = whole.Finish();
  if (c.PlainBytes != static_cast<std::int64_t>(size)) __builtin_trap();
  // The same stream in chunks of 1 to 8 bytes, the sizes taken from its bytes.
  Scanner chunked;
  for (std::size_t i = 0; i < size;) {
    const std::size_t n = std::min<std::size_t>(1 + data[i] % 8, size - i);
    (void)chunked.Write(all.subspan(i, n));
    i += n;
  }
  if (chunked.Finish() != c) __builtin_trap();
  // The JSON text can always be written (names and problems are UTF-8).
  auto back = Content::FromJSON(nlohmann::json::parse(c.ToJSON().dump()));
  if (!back || *back != c) __builtin_trap();

  const auto j = nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (!j.is_discarded()) (void)Content::FromJSON(j);
  return 0;
}
