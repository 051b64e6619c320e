// Tuning knobs and observation points of the zstd frame pipeline, for the
// package's tests and the pipeline benchmark. Not part of the public surface:
// production code calls the functions of zip.h, which use the defaults here.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/base/error.h"
#include "platform/base/stream.h"
#include "zip/zip.h"

namespace ostrel::zip::internal {

// Input bytes per zstd frame written by NewZstdWriter / ZstdStream. Each frame
// is independent (own header with content size, own checksum), so a reader
// can decompress several at once. 1 MiB keeps each frame's data and match
// tables in a core's cache: compression and decompression both cost less CPU
// than with 4 MiB frames, for 0.2 % more output than one frame on SQL text.
inline constexpr std::size_t kZstdFrameBytes = 1 << 20;

// Frames whose declared content size is above this are decompressed by the
// streaming decoder on the calling thread instead of in parallel.
inline constexpr std::size_t kMaxParallelFrameBytes = 8 << 20;

// Upper bound on the bytes held by frames in flight (compressed input plus
// decompressed output, buffers kept for reuse included), plus one frame.
inline constexpr std::size_t kInFlightBudgetBytes = 32 << 20;

// What one parallel decompression did. Filled when the call returns,
// whether it succeeded or not.
struct UnzstdStats {
  std::size_t frames_parallel = 0;    // frames decompressed by the workers
  std::size_t frames_streamed = 0;    // frames (and skippable frames) decoded by the streaming fallback
  std::size_t peak_in_flight = 0;     // most frames held at once (queued, decoding, or awaiting delivery)
  std::size_t peak_buffer_bytes = 0;  // most bytes held by frame buffers at once
};

struct UnzstdTuning {
  int workers = -1;  // decompression threads; negative: one per processor, 2 to 4
  std::size_t max_frame_bytes = kMaxParallelFrameBytes;
  std::size_t max_in_flight = 0;  // 0: four per worker
  std::size_t budget_bytes = kInFlightBudgetBytes;
  UnzstdStats* stats = nullptr;  // not owned; written once, before returning
  SkippableSink on_skippable{};  // skippable frames, when set
};

Result<void> UnzstdStream(Reader& src, Writer& dst, const UnzstdTuning& tuning);

// A zstd writer cutting a new frame every `frame_bytes` of input.
Result<std::unique_ptr<Writer>> NewZstdWriter(Writer& dst, int workers, std::size_t frame_bytes);

}  // namespace ostrel::zip::internal
