/*
 * Passes bytes between threads through a bounded ring buffer: Write blocks while it is full, Read
 * while it is empty. Both ends work on the Pipe's shared state under one mutex. Bytes buffered
 * before the write end closes can still be read, whereas an error set by the read end fails both
 * sides at once.
 */
#include "platform/process/pipe.h"

#include <algorithm>
#include <cstring>

namespace ostrel::process {

// At least one byte, since a zero capacity would make the `% cap` steps divide by zero.
Pipe::Pipe(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

Result<void> Pipe::WriteEnd::Write(Bytes data) {
  std::size_t off = 0;
  std::unique_lock lock(p_.mu_);
  while (off < data.size()) {
    p_.can_write_.wait(lock, [&] { return p_.read_error_ || p_.write_closed_ || p_.size_ < p_.ring_.size(); });
    if (p_.read_error_) return Fail(*p_.read_error_);
    if (p_.write_closed_) return Fail("write on closed pipe");
    const std::size_t cap = p_.ring_.size();
    // With cap 8, head 6 and size 1, tail is 7: four new bytes go one to index 7 and three to
    // index 0 onwards.
    std::size_t tail = (p_.head_ + p_.size_) % cap;
    std::size_t room = cap - p_.size_;
    std::size_t n = std::min(room, data.size() - off);
    std::size_t first = std::min(n, cap - tail);
    std::memcpy(p_.ring_.data() + tail, data.data() + off, first);
    if (n > first) std::memcpy(p_.ring_.data(), data.data() + off + first, n - first);
    bool was_empty = p_.size_ == 0;
    p_.size_ += n;
    off += n;
    if (was_empty) p_.can_read_.notify_one();
  }
  return {};
}

Result<void> Pipe::WriteEnd::Close() {
  std::lock_guard lock(p_.mu_);
  p_.write_closed_ = true;
  p_.can_read_.notify_all();
  p_.can_write_.notify_all();
  return {};
}

void Pipe::WriteEnd::CloseWithError(Error err) {
  std::lock_guard lock(p_.mu_);
  // The first close decides: an error given after Close is dropped, and the reader sees a plain
  // end.
  if (!p_.write_closed_) p_.write_error_ = std::move(err);
  p_.write_closed_ = true;
  p_.can_read_.notify_all();
  p_.can_write_.notify_all();
}

Result<std::size_t> Pipe::ReadEnd::Read(MutableBytes buf) {
  if (buf.empty()) return 0;
  std::unique_lock lock(p_.mu_);
  p_.can_read_.wait(lock, [&] { return p_.size_ > 0 || p_.write_closed_ || p_.read_error_; });
  if (p_.read_error_) return Fail(*p_.read_error_);
  // Woken with nothing buffered, so the write end has closed: its error if it left one, otherwise
  // 0 for the end.
  if (p_.size_ == 0) {
    if (p_.write_error_) return Fail(*p_.write_error_);
    return 0;
  }
  const std::size_t cap = p_.ring_.size();
  std::size_t n = std::min(buf.size(), p_.size_);
  std::size_t first = std::min(n, cap - p_.head_);
  std::memcpy(buf.data(), p_.ring_.data() + p_.head_, first);
  if (n > first) std::memcpy(buf.data() + first, p_.ring_.data(), n - first);
  bool was_full = p_.size_ == cap;
  p_.head_ = (p_.head_ + n) % cap;
  p_.size_ -= n;
  if (p_.size_ == 0) p_.head_ = 0;
  if (was_full || p_.size_ == 0 || p_.size_ < cap / 2) p_.can_write_.notify_one();
  return n;
}

void Pipe::ReadEnd::CloseWithError(Error err) {
  std::lock_guard lock(p_.mu_);
  if (!p_.read_error_) p_.read_error_ = std::move(err);
  p_.can_read_.notify_all();
  p_.can_write_.notify_all();
}

}  // namespace ostrel::process
