// The catalog files compiled into the program (generated from locales/*.yaml
// at build time).
#pragma once

#include <cstddef>

namespace ostrel::i18n::detail {

struct EmbeddedFile {
  const char* name;  // "locales/en.yaml"
  const unsigned char* data;
  std::size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace ostrel::i18n::detail
