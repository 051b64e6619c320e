// Compression stages: gzip (zlib) and zstd (libzstd) as stream writers that
// compress into another writer and readers that decompress from another
// reader, plus the four whole-stream functions the pipelines call.
//
// Compressed output: gzip at level 6, one member, an empty header (no name,
// no time); zstd at the library's default level (3) as a sequence of
// independent frames, one per MiB of input, each with its content size in
// the header and a content checksum, so damage is caught when the stream is
// read back. Any zstd decoder reads concatenated frames, so `zstd -d` reads
// the output as one stream. Decompression: gzip accepts concatenated members;
// zstd reads concatenated frames with the decoder's default limits (its
// default maximum window), so a hostile frame cannot demand unbounded memory.
// UnzstdStream decodes frames that declare a content size of at most 8 MiB
// on several threads at once, with a bounded number in flight (at most about
// 32 MiB of buffers; 11 MiB for our own 1 MiB frames on 2 cores), delivering output strictly in order; other frames
// (one-frame streams of earlier versions or other tools) are decoded by the
// streaming decoder. A stream that ends inside a member or frame is an error,
// never a silent short result.
//
// Thread-safety: each reader or writer is used by one thread at a time; the
// zstd writer and UnzstdStream own worker threads, joined before Close or the
// call returns (or the writer is destroyed).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/stream.h"

namespace ostrel::zip {

// The compression of a backup file, read once where an order or a stored
// record names it.
enum class Compression { kZstd, kGzip };
// "gzip" selects gzip; any other name, the empty one included, zstd (the
// dashboard's default).
Compression ParseCompression(std::string_view name);
std::string_view CompressionName(Compression c);

// A compressing writer over `dst` (not owned, not closed by Close). Close
// writes the trailer or last frame; without it the stream is incomplete.
Result<std::unique_ptr<Writer>> NewGzipWriter(Writer& dst);
// workers: compression threads, each compressing whole frames; 0 compresses
// on the caller's thread, a negative value picks one per processor (at most
// 4). Frames are written in order as they complete.
Result<std::unique_ptr<Writer>> NewZstdWriter(Writer& dst, int workers = -1);

// Decompressing readers over `src` (not owned). The zstd reader decodes on
// the caller's thread; UnzstdStream is the parallel form.
Result<std::unique_ptr<Reader>> NewGunzipReader(Reader& src);
Result<std::unique_ptr<Reader>> NewUnzstdReader(Reader& src);

// Whole-stream forms: read `src` to its end and write the result into `dst`
// (dst is not closed).
Result<void> GzipStream(Reader& src, Writer& dst);
Result<void> ZstdStream(Reader& src, Writer& dst);
Result<void> GunzipStream(Reader& src, Writer& dst);
Result<void> UnzstdStream(Reader& src, Writer& dst);
// The pair for `c`.
Result<void> CompressStream(Compression c, Reader& src, Writer& dst);
Result<void> DecompressStream(Compression c, Reader& src, Writer& dst);

// Skippable frames: data every zstd decoder passes over (magic numbers
// 0x184D2A50 to 0x184D2A5F, the low four bits being the `variant`), so
// that a zstd stream can carry data beside its content without changing
// what `zstd -d` gives.
inline constexpr std::size_t kMaxSkippableBytes = 1 << 20;  // handed to a sink; larger ones are passed over unseen
Result<void> WriteSkippableFrame(Writer& dst, unsigned variant, Bytes content);
// Called with each skippable frame of at most kMaxSkippableBytes met while
// decompressing, in stream order, on the decompressing thread.
using SkippableSink = std::function<void(unsigned variant, Bytes content)>;
// UnzstdStream, handing skippable frames to `on_skippable`.
Result<void> UnzstdStream(Reader& src, Writer& dst, const SkippableSink& on_skippable);

}  // namespace ostrel::zip
