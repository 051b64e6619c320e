// Folder extraction reads archives that are untrusted until their checksum
// is checked (and the checksum comes from the same peer): whatever bytes
// arrive must give an extracted tree or an error, never a crash, and never a
// write outside the destination. Each input is extracted into a fresh
// directory below a private temporary directory, which is then removed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "restore/restore.h"

namespace {

class BytesReader final : public ostrel::Reader {
 public:
  BytesReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  ostrel::Result<std::size_t> Read(ostrel::MutableBytes buf) override {
    // Small, uneven reads exercise the reader's refills.
    std::size_t n = std::min({buf.size(), size_ - off_, std::size_t{700}});
    if (n > 0) std::memcpy(buf.data(), data_ + off_, n);
    off_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t off_ = 0;
};

// A private temporary directory, removed when the fuzzer exits normally.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-fuzz-extract-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
    // A sibling of the destination: nothing may ever appear in it.
    std::filesystem::create_directories(path_ / "outside");
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

const std::filesystem::path& Base() {
  static const Scratch scratch;
  return scratch.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& base = Base();
  const auto dest = base / "dest";
  BytesReader reader(data, size);
  ostrel::restore::ExtractOptions o;
  o.PreservePermissions = size % 2 == 0;
  o.PreserveTimestamps = size % 3 == 0;
  (void)ostrel::restore::ExtractTar(reader, dest.string(), o);
  std::error_code ec;
  if (!std::filesystem::is_empty(base / "outside", ec) || ec) std::abort();
  for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
    if (e.path().filename() != "dest" && e.path().filename() != "outside") std::abort();
  }
  // Entries may have been made read-only: open them up before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(dest, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(dest, ec);
  return 0;
}
