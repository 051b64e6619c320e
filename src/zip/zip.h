// Compression stages: gzip (zlib) and zstd (libzstd) as stream writers that
// compress into another writer and readers that decompress from another
// reader, plus the four whole-stream functions the pipelines call.
//
// Compressed output: gzip at level 6, one member, an empty header (no name,
// no time); zstd at the library's default level (3) with a content checksum,
// so damage is caught when the stream is read back. Decompression: gzip
// accepts concatenated members; zstd reads concatenated frames with the
// decoder's default limits (its default maximum window), so a hostile frame
// cannot demand unbounded memory. A stream that ends inside a member or frame
// is an error, never a silent short result.
#pragma once

#include <memory>

#include "platform/base/error.h"
#include "platform/base/stream.h"

namespace ostrel::zip {

// A compressing writer over `dst` (not owned, not closed by Close). Close
// writes the trailer or last frame; without it the stream is incomplete.
Result<std::unique_ptr<Writer>> NewGzipWriter(Writer& dst);
// workers: zstd's own compression threads; 0 compresses on the caller's
// thread, a negative value picks one per processor (at most 4).
Result<std::unique_ptr<Writer>> NewZstdWriter(Writer& dst, int workers = -1);

// Decompressing readers over `src` (not owned).
Result<std::unique_ptr<Reader>> NewGunzipReader(Reader& src);
Result<std::unique_ptr<Reader>> NewUnzstdReader(Reader& src);

// Whole-stream forms: read `src` to its end and write the result into `dst`
// (dst is not closed).
Result<void> GzipStream(Reader& src, Writer& dst);
Result<void> ZstdStream(Reader& src, Writer& dst);
Result<void> GunzipStream(Reader& src, Writer& dst);
Result<void> UnzstdStream(Reader& src, Writer& dst);

}  // namespace ostrel::zip
