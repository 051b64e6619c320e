// Small stream stages that pipelines stack: a descriptor as a Reader or a
// Writer, a SHA-256 hasher, a byte counter, a tee that feeds two writers and
// one that hands what is read to a writer on the side.
// Each wraps what it is given without owning it, so a pipeline reads as a
// chain (file <- tee(hash, count) <- encrypt <- compress <- source) and any
// stage can be tested between two buffers.
//
// A stage is used from one thread at a time, except CountWriter::count(),
// which may be read from any thread while the stream runs (progress).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/stream.h"

namespace ostrel {

// Reads a descriptor it does not own (retrying EINTR).
class FdReader final : public Reader {
 public:
  FdReader(int fd, std::string what) : fd_(fd), what_(std::move(what)) {}
  Result<std::size_t> Read(MutableBytes buf) override;

 private:
  int fd_;
  std::string what_;
};

// Passes reads through to `source` until `stop` is requested, then fails
// every read with "context canceled": a long pipeline reading from it ends
// at its next read instead of running to the end of its input.
class StopReader final : public Reader {
 public:
  StopReader(Reader& source, std::stop_token stop) : source_(source), stop_(std::move(stop)) {}
  Result<std::size_t> Read(MutableBytes buf) override;

 private:
  Reader& source_;
  std::stop_token stop_;
};

// Writes a descriptor it does not own; Close does not close it (its owner
// does, after syncing if it must).
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, std::string what) : fd_(fd), what_(std::move(what)) {}
  Result<void> Write(Bytes data) override;
  Result<void> Close() override { return {}; }
  // The errno of the first write that failed (0 when none did): a stage
  // above may reword the error, this keeps its cause (a full disk).
  int failed_errno() const { return failed_errno_; }

 private:
  int fd_;
  std::string what_;
  int failed_errno_ = 0;
};

// SHA-256 of everything written, as "sha256:" and 64 lower-case hex digits.
class HashWriter final : public Writer {
 public:
  HashWriter();
  ~HashWriter() override;
  HashWriter(const HashWriter&) = delete;
  HashWriter& operator=(const HashWriter&) = delete;
  Result<void> Write(Bytes data) override;
  Result<void> Close() override { return {}; }
  // The digest of what was written so far; call once, at the end.
  std::string Digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether `s` has HashWriter::Digest's form: "sha256:" and 64 lower-case hex
// digits (a digest read from outside is checked with it).
bool IsSHA256Digest(std::string_view s);

// Counts the bytes written.
class CountWriter final : public Writer {
 public:
  Result<void> Write(Bytes data) override {
    count_.fetch_add(data.size(), std::memory_order_relaxed);
    return {};
  }
  Result<void> Close() override { return {}; }
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// Each chunk goes to `first`, then to `second`; a chunk the first refused
// goes no further. Close closes both, the first one first.
class TeeWriter final : public Writer {
 public:
  TeeWriter(Writer& first, Writer& second) : first_(first), second_(second) {}
  Result<void> Write(Bytes data) override;
  Result<void> Close() override;

 private:
  Writer& first_;
  Writer& second_;
};

// Every chunk read from `inner` is also written to `side` before the read
// returns; a chunk the side refused fails the read with its error. Both
// outlive this reader; the end of `inner` is not passed on (the side is
// closed by whoever owns it).
class TeeReader final : public Reader {
 public:
  TeeReader(Reader& inner, Writer& side) : inner_(inner), side_(side) {}
  Result<std::size_t> Read(MutableBytes buf) override;

 private:
  Reader& inner_;
  Writer& side_;
};

// The SHA-256 of a whole file, in HashWriter's form; fails with "context
// canceled" when `stop` is requested first.
Result<std::string> HashFile(const std::string& path, std::stop_token stop = {});

}  // namespace ostrel
