#include "zip/zip.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace ostrel::zip {
namespace {

constexpr std::size_t kBufferSize = 256 * 1024;
constexpr int kZstdJobSize = 1 << 20;

// ------------------------------------------------------------------ gzip

class GzipWriter final : public Writer {
 public:
  explicit GzipWriter(Writer& dst) : dst_(dst), out_(kBufferSize) {}
  ~GzipWriter() override {
    if (initialised_) deflateEnd(&zs_);
  }

  Result<void> Init() {
    // windowBits 15 + 16: a gzip wrapper with zlib's empty header.
    if (deflateInit2(&zs_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Fail("gzip: cannot initialise the compressor");
    }
    initialised_ = true;
    return {};
  }

  Result<void> Write(Bytes data) override {
    if (closed_) return Fail("gzip: write after close");
    zs_.next_in = const_cast<Bytef*>(data.data());
    // zlib counts in 32-bit units: feed very large spans in slices.
    std::size_t left = data.size();
    while (left > 0) {
      uInt chunk = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
      zs_.avail_in = chunk;
      if (auto r = Pump(Z_NO_FLUSH); !r) return r;
      left -= chunk;
    }
    return {};
  }

  Result<void> Close() override {
    if (closed_) return {};
    closed_ = true;
    zs_.avail_in = 0;
    return Pump(Z_FINISH);
  }

 private:
  Result<void> Pump(int flush) {
    for (;;) {
      zs_.next_out = out_.data();
      zs_.avail_out = static_cast<uInt>(out_.size());
      int rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) return Fail("gzip: compression failed");
      std::size_t have = out_.size() - zs_.avail_out;
      if (have > 0) {
        if (auto r = dst_.Write(Bytes(out_.data(), have)); !r) return r;
      }
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) return {};
      } else if (zs_.avail_in == 0 && zs_.avail_out != 0) {
        return {};
      }
    }
  }

  Writer& dst_;
  z_stream zs_{};
  std::vector<Bytef> out_;
  bool initialised_ = false;
  bool closed_ = false;
};

class GunzipReader final : public Reader {
 public:
  explicit GunzipReader(Reader& src) : src_(src), in_(kBufferSize) {}
  ~GunzipReader() override {
    if (initialised_) inflateEnd(&zs_);
  }

  Result<void> Init() {
    if (inflateInit2(&zs_, 15 + 16) != Z_OK) return Fail("gzip: cannot initialise the decompressor");
    initialised_ = true;
    return {};
  }

  Result<std::size_t> Read(MutableBytes buf) override {
    if (buf.empty()) return 0;
    for (;;) {
      if (finished_) return 0;
      if (zs_.avail_in == 0 && !src_eof_) {
        auto n = src_.Read(in_);
        if (!n) return Fail(n.error());
        if (*n == 0) {
          src_eof_ = true;
        } else {
          zs_.next_in = in_.data();
          zs_.avail_in = static_cast<uInt>(*n);
        }
      }
      if (zs_.avail_in == 0 && src_eof_) {
        // The end of the input is only acceptable between members, and
        // only after at least one.
        if (between_members_ && members_ > 0) {
          finished_ = true;
          return 0;
        }
        return Fail("gzip: unexpected end of stream");
      }
      if (between_members_) {
        if (members_ > 0 && inflateReset(&zs_) != Z_OK) return Fail("gzip: cannot reset the decompressor");
        between_members_ = false;
      }
      zs_.next_out = buf.data();
      zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(buf.size(), 1u << 30));
      int rc = inflate(&zs_, Z_NO_FLUSH);
      std::size_t produced = std::min<std::size_t>(buf.size(), 1u << 30) - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        ++members_;
        between_members_ = true;
      } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
        return Fail(fmt::format("gzip: invalid data ({})", zs_.msg ? zs_.msg : "corrupt stream"));
      } else if (rc == Z_MEM_ERROR) {
        return Fail("gzip: out of memory");
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail("gzip: decompression failed");
      }
      if (produced > 0) return produced;
    }
  }

 private:
  Reader& src_;
  z_stream zs_{};
  std::vector<Bytef> in_;
  bool initialised_ = false;
  bool src_eof_ = false;
  bool between_members_ = true;
  bool finished_ = false;
  int members_ = 0;
};

// ------------------------------------------------------------------ zstd

class ZstdWriter final : public Writer {
 public:
  explicit ZstdWriter(Writer& dst) : dst_(dst), out_(ZSTD_CStreamOutSize()) {}
  ~ZstdWriter() override { ZSTD_freeCCtx(cctx_); }

  Result<void> Init(int workers) {
    cctx_ = ZSTD_createCCtx();
    if (!cctx_) return Fail("zstd: cannot create the compressor");
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 1);
    if (workers < 0) {
      unsigned hw = std::thread::hardware_concurrency();
      workers = static_cast<int>(std::clamp(hw == 0 ? 1u : hw, 1u, 4u));
    }
    if (workers > 0) {
      // A library built without threads refuses; compression then stays on
      // the caller's thread, which is still correct.
      ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, workers);
      // Small jobs keep each worker's data in cache and memory flat (about
      // 25 MiB for the whole backup instead of 65 MiB with the default
      // size), at a negligible cost in ratio.
      ZSTD_CCtx_setParameter(cctx_, ZSTD_c_jobSize, kZstdJobSize);
    }
    return {};
  }

  Result<void> Write(Bytes data) override {
    if (closed_) return Fail("zstd: write after close");
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      size_t rc = ZSTD_compressStream2(cctx_, &out, &in, ZSTD_e_continue);
      if (ZSTD_isError(rc)) return Fail(fmt::format("zstd: {}", ZSTD_getErrorName(rc)));
      if (out.pos > 0) {
        if (auto r = dst_.Write(Bytes(out_.data(), out.pos)); !r) return r;
      }
    }
    return {};
  }

  Result<void> Close() override {
    if (closed_) return {};
    closed_ = true;
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      size_t remaining = ZSTD_compressStream2(cctx_, &out, &in, ZSTD_e_end);
      if (ZSTD_isError(remaining)) return Fail(fmt::format("zstd: {}", ZSTD_getErrorName(remaining)));
      if (out.pos > 0) {
        if (auto r = dst_.Write(Bytes(out_.data(), out.pos)); !r) return r;
      }
      if (remaining == 0) return {};
    }
  }

 private:
  Writer& dst_;
  ZSTD_CCtx* cctx_ = nullptr;
  std::vector<std::uint8_t> out_;
  bool closed_ = false;
};

class UnzstdReader final : public Reader {
 public:
  explicit UnzstdReader(Reader& src) : src_(src) {}
  ~UnzstdReader() override { ZSTD_freeDCtx(dctx_); }

  Result<void> Init() {
    dctx_ = ZSTD_createDCtx();
    if (!dctx_) return Fail("zstd: cannot create the decompressor");
    return {};
  }

  Result<std::size_t> Read(MutableBytes buf) override {
    if (buf.empty()) return 0;
    for (;;) {
      if (in_.pos == in_.size && !src_eof_) {
        auto n = src_.Read(MutableBytes(in_storage_.data(), in_storage_.size()));
        if (!n) return Fail(n.error());
        if (*n == 0) {
          src_eof_ = true;
        } else {
          in_.src = in_storage_.data();
          in_.size = *n;
          in_.pos = 0;
        }
      }
      if (in_.pos == in_.size && src_eof_) {
        // A stream may only end at a frame boundary.
        if (frame_done_) return 0;
        return Fail("zstd: unexpected end of stream");
      }
      ZSTD_outBuffer out{buf.data(), buf.size(), 0};
      size_t rc = ZSTD_decompressStream(dctx_, &out, &in_);
      if (ZSTD_isError(rc)) return Fail(fmt::format("zstd: {}", ZSTD_getErrorName(rc)));
      frame_done_ = rc == 0;
      if (out.pos > 0) return out.pos;
    }
  }

 private:
  Reader& src_;
  ZSTD_DCtx* dctx_ = nullptr;
  std::vector<std::uint8_t> in_storage_ = std::vector<std::uint8_t>(std::max<std::size_t>(ZSTD_DStreamInSize(), kBufferSize));
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool src_eof_ = false;
  bool frame_done_ = true;
};

Result<void> CopyAndClose(Reader& src, Writer& compressor) {
  if (auto r = Copy(src, compressor, kBufferSize * 4); !r) return Fail(r.error());
  return compressor.Close();
}

Result<void> CopyOut(Reader& decompressor, Writer& dst) {
  if (auto r = Copy(decompressor, dst, kBufferSize * 4); !r) return Fail(r.error());
  return {};
}

}  // namespace

Result<std::unique_ptr<Writer>> NewGzipWriter(Writer& dst) {
  auto w = std::make_unique<GzipWriter>(dst);
  if (auto r = w->Init(); !r) return Fail(r.error());
  return std::unique_ptr<Writer>(std::move(w));
}

Result<std::unique_ptr<Writer>> NewZstdWriter(Writer& dst, int workers) {
  auto w = std::make_unique<ZstdWriter>(dst);
  if (auto r = w->Init(workers); !r) return Fail(r.error());
  return std::unique_ptr<Writer>(std::move(w));
}

Result<std::unique_ptr<Reader>> NewGunzipReader(Reader& src) {
  auto r = std::make_unique<GunzipReader>(src);
  if (auto i = r->Init(); !i) return Fail(i.error());
  return std::unique_ptr<Reader>(std::move(r));
}

Result<std::unique_ptr<Reader>> NewUnzstdReader(Reader& src) {
  auto r = std::make_unique<UnzstdReader>(src);
  if (auto i = r->Init(); !i) return Fail(i.error());
  return std::unique_ptr<Reader>(std::move(r));
}

Result<void> GzipStream(Reader& src, Writer& dst) {
  auto w = NewGzipWriter(dst);
  if (!w) return Fail(w.error());
  return CopyAndClose(src, **w);
}

Result<void> ZstdStream(Reader& src, Writer& dst) {
  auto w = NewZstdWriter(dst);
  if (!w) return Fail(w.error());
  return CopyAndClose(src, **w);
}

Result<void> GunzipStream(Reader& src, Writer& dst) {
  auto r = NewGunzipReader(src);
  if (!r) return Fail(r.error());
  return CopyOut(**r, dst);
}

Result<void> UnzstdStream(Reader& src, Writer& dst) {
  auto r = NewUnzstdReader(src);
  if (!r) return Fail(r.error());
  return CopyOut(**r, dst);
}

}  // namespace ostrel::zip
