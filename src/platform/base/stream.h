// The shape of every stream stage: a Reader that yields bytes, a Writer that
// takes them. Stages wrap one another (source -> compressor -> encryptor ->
// file), so any stage can be put between two buffers in a test or timed alone
// in a benchmark, and memory stays bounded whatever the stream's size.
//
// Contracts:
// - Read fills at most buf.size() bytes and returns how many; 0 means the end
//   of the stream. A Reader is used from one thread at a time.
// - Write takes the whole span or fails. Close flushes what the stage holds
//   (a final compressed frame, the last encrypted chunk) and must be called
//   exactly once for the output to be complete; a Writer dropped without
//   Close leaves an incomplete stream, which is what a failed pipeline wants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/base/error.h"

namespace ostrel {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> Read(MutableBytes buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<void> Write(Bytes data) = 0;
  virtual Result<void> Close() = 0;
};

// Copies src into dst until the end of src (dst is not closed). Returns the
// number of bytes copied.
Result<std::uint64_t> Copy(Reader& src, Writer& dst, std::size_t buffer_size = 1 << 20);

}  // namespace ostrel
