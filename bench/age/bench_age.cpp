// Times the age layer alone on files, the way the `age` tool is used:
//   bench_age encrypt RECIPIENT INPUT OUTPUT
//   bench_age decrypt KEYFILE INPUT OUTPUT
// Prints "seconds=S bytes=N" for the copy (process start-up excluded).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/age/age.h"
#include "platform/base/stream.h"

namespace {

// Wraps a raw descriptor as the stream type the age layer reads from. It borrows the descriptor:
// main opens it and closes it after the copy.
class FdReader : public ostrel::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ostrel::Result<std::size_t> Read(ostrel::MutableBytes buf) override {
    // A read interrupted by a signal (EINTR) is simply repeated. A count of 0 is returned as it is
    // and means end of input.
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return ostrel::FailErrno(errno, "read");
    }
  }

 private:
  int fd_;
};

class FdWriter : public ostrel::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  ostrel::Result<void> Write(ostrel::Bytes data) override {
    // write may take fewer bytes than it was given, so the loop drops what was written and goes on
    // until nothing is left.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ostrel::FailErrno(errno, "write");
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }
  // Has nothing to flush or release; main closes the descriptor itself and checks the result.
  ostrel::Result<void> Close() override { return {}; }

 private:
  int fd_;
};

int Die(const std::string& msg) {
  std::fprintf(stderr, "bench_age: %s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return Die("usage: bench_age encrypt|decrypt RECIPIENT|KEYFILE INPUT OUTPUT");
  std::string mode = argv[1];
  int in = ::open(argv[3], O_RDONLY);
  int out = ::open(argv[4], O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0) return Die(std::string("open: ") + std::strerror(errno));
  FdReader src(in);
  FdWriter dst(out);
  // Opening the files is not timed, but parsing the key is, and so is reading KEYFILE when
  // decrypting.
  auto start = std::chrono::steady_clock::now();
  std::uint64_t bytes = 0;
  if (mode == "encrypt") {
    auto r = ostrel::age::X25519Recipient::Parse(argv[2]);
    if (!r) return Die(r.error().message());
    ostrel::age::X25519Recipient to[] = {*r};
    auto enc = ostrel::age::NewEncryptor(dst, to);
    if (!enc) return Die(enc.error().message());
    auto n = ostrel::Copy(src, **enc);
    if (!n) return Die(n.error().message());
    // Part of the timed work: the encryptor learns here that no more plaintext follows, and the
    // age format marks its last chunk.
    if (auto c = (*enc)->Close(); !c) return Die(c.error().message());
    bytes = *n;
  } else if (mode == "decrypt") {
    std::ifstream key_file(argv[2]);
    std::string line, secret;
    while (std::getline(key_file, line)) {
      // Other lines of the key file are skipped. When several keys match, the last one wins.
      if (line.starts_with("AGE-SECRET-KEY-1")) secret = line;
    }
    auto id = ostrel::age::X25519Identity::Parse(secret);
    if (!id) return Die(id.error().message());
    auto dec = ostrel::age::NewDecryptor(src, *id);
    if (!dec) return Die(dec.error().message());
    auto n = ostrel::Copy(**dec, dst);
    if (!n) return Die(n.error().message());
    bytes = *n;
  } else {
    return Die("unknown mode " + mode);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(in);
  // Checked because a delayed write error may be reported only at close.
  if (::close(out) != 0) return Die(std::string("close: ") + std::strerror(errno));
  std::printf("seconds=%.3f bytes=%llu\n", secs, static_cast<unsigned long long>(bytes));
  return 0;
}
