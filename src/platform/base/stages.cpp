/*
 * Implements the stream stages and HashFile, which chains three of them: FdReader under
 * StopReader, copied into a HashWriter. Errors pass up unchanged, and a read of 0 bytes means the
 * end.
 */
#include "platform/base/stages.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <vector>

#include "platform/base/fs.h"
#include "platform/base/deadline.h"

namespace ostrel {

Result<std::size_t> FdReader::Read(MutableBytes buf) { return fs::ReadSome(fd_, buf, what_); }

Result<std::size_t> StopReader::Read(MutableBytes buf) {
  // Checked before each read only; a read already blocked in the source is not interrupted.
  if (stop_.stop_requested()) return Fail(StopError(stop_));
  return source_.Read(buf);
}

Result<void> FdWriter::Write(Bytes data) {
  auto r = fs::WriteAll(fd_, data, what_);
  // Later failures leave the first cause in place.
  if (!r && failed_errno_ == 0) failed_errno_ = r.error().sys_errno();
  return r;
}

struct HashWriter::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

HashWriter::HashWriter() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}

// Defined here, where State is complete, as unique_ptr needs to delete it.
HashWriter::~HashWriter() = default;

Result<void> HashWriter::Write(Bytes data) {
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) return Fail("sha256: update failed");
  return {};
}

bool IsSHA256Digest(std::string_view s) {
  constexpr std::string_view kPrefix = "sha256:";
  // 7 + 64 = 71 characters; upper-case hex is refused below, so each digest has a single spelling.
  if (s.size() != kPrefix.size() + 64 || !s.starts_with(kPrefix)) return false;
  for (char c : s.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string HashWriter::Digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // This finishes the context, so no Write or second Digest may follow.
  EVP_DigestFinal_ex(state_->ctx, md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  out.reserve(7 + 2 * len);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

Result<void> TeeWriter::Write(Bytes data) {
  if (auto r = first_.Write(data); !r) return r;
  return second_.Write(data);
}

Result<void> TeeWriter::Close() {
  auto a = first_.Close();
  // Closed even when the first failed, so the second is not left open; the first's error still
  // wins.
  auto b = second_.Close();
  if (!a) return a;
  return b;
}

Result<std::size_t> TeeReader::Read(MutableBytes buf) {
  auto n = inner_.Read(buf);
  if (!n || *n == 0) return n;
  // Only the bytes just read are passed on. If the side refuses them, they are already taken from
  // `inner`, so reading again does not bring them back.
  if (auto r = side_.Write(buf.first(*n)); !r) return Fail(r.error());
  return n;
}

Result<std::string> HashFile(const std::string& path, std::stop_token stop) {
  auto opened = fs::OpenReadable(path);
  if (!opened) return Fail(opened.error());
  fs::UniqueFd fd = std::move(*opened);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  FdReader file(fd.get(), path);
  StopReader in(file, std::move(stop));
  HashWriter hash;
  // A failed or stopped copy returns here, so a digest of part of the file is never given out.
  if (auto r = Copy(in, hash); !r) return Fail(r.error());
  return hash.Digest();
}

}  // namespace ostrel
