// The whole decryptor on arbitrary files for a fixed identity: every input
// either decrypts or fails with an error; nothing crashes or grows unbounded.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/age/age.h"

namespace {

class SpanReader : public ostrel::Reader {
 public:
  SpanReader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  ostrel::Result<std::size_t> Read(ostrel::MutableBytes buf) override {
    std::size_t k = std::min(buf.size(), n_ - pos_);
    std::copy_n(d_ + pos_, k, buf.data());
    pos_ += k;
    return k;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_, pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The identity whose recipient the seed corpus files were sealed to.
  static auto id = ostrel::age::X25519Identity::Parse(
      "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX");
  if (!id) return 0;
  SpanReader src(data, size);
  auto dec = ostrel::age::NewDecryptor(src, *id);
  if (!dec) return 0;
  std::vector<std::uint8_t> buf(70000);
  for (;;) {
    auto n = (*dec)->Read(buf);
    if (!n || *n == 0) break;
  }
  return 0;
}
