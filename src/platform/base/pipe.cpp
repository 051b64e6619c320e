/*
 * Moves bytes between two threads through a ring buffer guarded by one mutex. A side that must
 * wait records how much it wants, and its peer notifies it only once that much is there, or when
 * either end closes. RunProducer puts the writing side on a thread of its own, TaskWriter the
 * reading side; both carry a failure across by closing their end with the error.
 */
#include "platform/base/pipe.h"

#include <algorithm>
#include <cstring>

namespace ostrel {

// At least one byte, since positions are taken modulo the ring's size.
Pipe::Pipe(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

Result<void> Pipe::WriteEnd::Write(Bytes data) {
  std::size_t off = 0;
  std::unique_lock lock(p_.mu_);
  const std::size_t cap = p_.ring_.size();
  while (off < data.size()) {
    // With a 1 MiB ring and 200000 bytes left this is 65536; with a 100-byte ring, at most 50. As
    // neither side wants more than half, the ring cannot be too empty for the reader and too full
    // for the writer at once.
    std::size_t want = std::min({data.size() - off, kWakeStep, std::max<std::size_t>(cap / 2, 1)});
    if (cap - p_.size_ < want) {
      p_.writer_want_ = want;
      p_.can_write_.wait(lock, [&] { return p_.read_error_ || p_.write_closed_ || cap - p_.size_ >= want; });
      p_.writer_want_ = 0;
    }
    if (p_.read_error_) return Fail(*p_.read_error_);
    if (p_.write_closed_) return Fail("write on closed pipe");
    std::size_t tail = (p_.head_ + p_.size_) % cap;
    std::size_t room = cap - p_.size_;
    std::size_t n = std::min(room, data.size() - off);
    // The copy may wrap: in a ring of 10 with head_ 7 and size_ 1, four bytes go to 8 and 9, then
    // 0 and 1.
    std::size_t first = std::min(n, cap - tail);
    std::memcpy(p_.ring_.data() + tail, data.data() + off, first);
    if (n > first) std::memcpy(p_.ring_.data(), data.data() + off + first, n - first);
    p_.size_ += n;
    off += n;
    if (p_.reader_want_ != 0 && p_.size_ >= p_.reader_want_) p_.can_read_.notify_one();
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
  // The first close decides: an error given after a normal Close is dropped.
  if (!p_.write_closed_) p_.write_error_ = std::move(err);
  p_.write_closed_ = true;
  p_.can_read_.notify_all();
  p_.can_write_.notify_all();
}

Result<std::size_t> Pipe::ReadEnd::Read(MutableBytes buf) {
  if (buf.empty()) return 0;
  std::unique_lock lock(p_.mu_);
  const std::size_t cap = p_.ring_.size();
  std::size_t want = std::min({buf.size(), kWakeStep, std::max<std::size_t>(cap / 2, 1)});
  if (p_.size_ < want && !p_.write_closed_ && !p_.read_error_) {
    p_.reader_want_ = want;
    // Closing must end this wait too, or a last piece shorter than `want` would never be
    // delivered.
    p_.can_read_.wait(lock, [&] { return p_.size_ >= want || p_.write_closed_ || p_.read_error_; });
    p_.reader_want_ = 0;
  }
  // The reader's own error comes before buffered bytes, the writer's only after them.
  if (p_.read_error_) return Fail(*p_.read_error_);
  if (p_.size_ == 0) {
    if (p_.write_error_) return Fail(*p_.write_error_);
    return 0;
  }
  std::size_t n = std::min(buf.size(), p_.size_);
  std::size_t first = std::min(n, cap - p_.head_);
  std::memcpy(buf.data(), p_.ring_.data() + p_.head_, first);
  if (n > first) std::memcpy(buf.data() + first, p_.ring_.data(), n - first);
  p_.head_ = (p_.head_ + n) % cap;
  p_.size_ -= n;
  // Starting again at 0 lets the next write go in without wrapping.
  if (p_.size_ == 0) p_.head_ = 0;
  if (p_.writer_want_ != 0 && cap - p_.size_ >= p_.writer_want_) p_.can_write_.notify_one();
  return n;
}

void Pipe::ReadEnd::CloseWithError(Error err) {
  std::lock_guard lock(p_.mu_);
  if (!p_.read_error_) p_.read_error_ = std::move(err);
  p_.can_read_.notify_all();
  p_.can_write_.notify_all();
}

RunProducer::RunProducer(Pipe& pipe, std::function<Result<void>(Writer&)> produce) : pipe_(pipe) {
  task_ = std::jthread([this, produce = std::move(produce)] {
    auto r = produce(pipe_.writer());
    if (!r) {
      pipe_.writer().CloseWithError(r.error());
    } else {
      (void)pipe_.writer().Close();
    }
  });
}

TaskWriter::TaskWriter(Writer& sink, std::size_t capacity) : pipe_(capacity), sink_(sink) {
  task_ = std::jthread([this, capacity] {
    // Reads of up to half the pipe, in a buffer that lives with the task.
    std::vector<std::uint8_t> buf(std::clamp<std::size_t>(capacity / 2, 1, 256 << 10));
    for (;;) {
      auto n = pipe_.reader().Read(buf);
      if (!n) {
        result_ = Fail(n.error());
        return;
      }
      if (*n == 0) {
        result_ = sink_.Close();
        return;
      }
      if (auto w = sink_.Write(Bytes(buf.data(), *n)); !w) {
        result_ = w;
        // Wakes a writer blocked on a full pipe, which nobody will drain any more.
        pipe_.reader().CloseWithError(w.error());
        return;
      }
    }
  });
}

TaskWriter::~TaskWriter() {
  if (!task_.joinable()) return;
  // The task still passes the buffered bytes to the sink, then meets this error and ends without
  // closing the sink.
  pipe_.writer().CloseWithError(Error("the stream was abandoned"));
  task_.join();
}

Result<void> TaskWriter::Close() {
  if (!task_.joinable()) return result_;
  (void)pipe_.writer().Close();
  task_.join();
  return result_;
}

}  // namespace ostrel
