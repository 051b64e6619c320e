#include "zip/zip.h"

#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader: stable in practice, exported by the shared library
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zip/internal.h"

namespace ostrel::zip {
namespace {

constexpr std::size_t kBufferSize = 256 * 1024;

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

// ------------------------------------------------------------- zstd frames

// Threads for a frame pool: `requested` when not negative, else one per
// processor within [at_least, 4].
int WorkerCount(int requested, unsigned at_least) {
  if (requested >= 0) return requested;
  unsigned hw = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(hw == 0 ? 1u : hw, at_least, 4u));
}

// A byte buffer that grows without initialising its bytes: memory is only
// touched where it is written (most of a compression bound is not).
struct ByteBuffer {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;

  // At least n bytes; the content is not kept when the buffer grows.
  void Reserve(std::size_t n) {
    if (n <= capacity) return;
    data.reset(new std::uint8_t[n]);
    capacity = n;
  }
};

// One frame's worth of work: the bytes going in and the bytes coming out.
// Buffers keep their capacity when a job is reused.
struct FrameJob {
  ByteBuffer in;
  std::size_t in_size = 0;
  ByteBuffer out;
  std::size_t out_size = 0;  // decoding: the declared content size, set before the work
  Result<void> status;
  bool done = false;  // guarded by the pool's mutex while the job is queued

  std::size_t HeldBytes() const { return in.capacity + out.capacity; }
};

// Runs frame jobs on `workers` owned threads (with none, inside Submit on the
// caller's thread) and hands them back strictly in submission order.
// Thread-safety: every member is called by one owning thread; the work
// function runs on the workers, one job per call, with the worker's index
// (0 when inline) so each worker can keep its own codec context. The owner
// only touches a job's buffers while it is not in flight. Destruction stops
// the workers after their current job and joins them; queued jobs are dropped.
class OrderedFramePool {
 public:
  using Work = std::function<void(FrameJob&, int worker)>;

  OrderedFramePool(int workers, Work work) : work_(std::move(work)) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this, i] { Loop(i); });
  }
  ~OrderedFramePool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_cv_.notify_all();
    threads_.clear();  // joins before the jobs they may use are freed
  }
  OrderedFramePool(const OrderedFramePool&) = delete;
  OrderedFramePool& operator=(const OrderedFramePool&) = delete;

  std::size_t InFlight() const { return order_.size(); }

  // Bytes held by jobs in flight, and by them plus the buffers kept for reuse.
  std::size_t InFlightBytes() const {
    std::size_t n = 0;
    for (const auto& j : order_) n += j->HeldBytes();
    return n;
  }
  std::size_t HeldBytes() const {
    std::size_t n = InFlightBytes();
    for (const auto& j : free_) n += j->HeldBytes();
    return n;
  }

  // An empty job, reusing the buffers of a delivered one when one was kept.
  std::unique_ptr<FrameJob> Acquire() {
    if (free_.empty()) return std::make_unique<FrameJob>();
    auto job = std::move(free_.back());
    free_.pop_back();
    job->in_size = job->out_size = 0;
    job->status = {};
    job->done = false;
    return job;
  }

  void Submit(std::unique_ptr<FrameJob> job) {
    FrameJob* raw = job.get();
    order_.push_back(std::move(job));
    if (threads_.empty()) {
      work_(*raw, 0);
      raw->done = true;
      return;
    }
    {
      std::lock_guard lock(mu_);
      queue_.push_back(raw);
    }
    work_cv_.notify_one();
  }

  bool FrontDone() {
    if (order_.empty()) return false;
    std::lock_guard lock(mu_);
    return order_.front()->done;
  }

  // Waits for the oldest job in flight and takes it out of the pool.
  std::unique_ptr<FrameJob> TakeFront() {
    {
      std::unique_lock lock(mu_);
      done_cv_.wait(lock, [&] { return order_.front()->done; });
    }
    auto job = std::move(order_.front());
    order_.pop_front();
    return job;
  }

  // Keeps a delivered job's buffers for reuse while everything held stays
  // within `budget` bytes; frees them otherwise.
  void Recycle(std::unique_ptr<FrameJob> job, std::size_t budget) {
    if (HeldBytes() + job->HeldBytes() <= budget) free_.push_back(std::move(job));
  }

 private:
  void Loop(int index) {
    for (;;) {
      FrameJob* job = nullptr;
      {
        std::unique_lock lock(mu_);
        work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        job = queue_.front();
        queue_.pop_front();
      }
      work_(*job, index);
      {
        std::lock_guard lock(mu_);
        job->done = true;
      }
      done_cv_.notify_one();
    }
  }

  Work work_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<FrameJob*> queue_;  // submitted, not yet started (guarded by mu_)
  bool stop_ = false;            // guarded by mu_
  std::deque<std::unique_ptr<FrameJob>> order_;  // owner only: in flight, oldest first
  std::vector<std::unique_ptr<FrameJob>> free_;  // owner only
  std::vector<std::jthread> threads_;
};

std::string ZstdError(size_t code) { return fmt::format("zstd: {}", ZSTD_getErrorName(code)); }

// Compresses its input as a sequence of independent frames of `frame_bytes`
// input each (the last one shorter), each with its content size and checksum
// in the frame, on a pool of workers, and writes them in order. An empty
// stream is one empty frame.
class ZstdWriter final : public Writer {
 public:
  ZstdWriter(Writer& dst, std::size_t frame_bytes) : dst_(dst), frame_bytes_(std::max<std::size_t>(frame_bytes, 1)) {}
  ~ZstdWriter() override {
    pool_.reset();
    for (auto* c : cctxs_) ZSTD_freeCCtx(c);
  }

  Result<void> Init(int workers) {
    workers = WorkerCount(workers, 1);
    cctxs_.assign(static_cast<std::size_t>(std::max(workers, 1)), nullptr);
    for (auto& c : cctxs_) {
      c = ZSTD_createCCtx();
      if (!c) return Fail("zstd: cannot create the compressor");
      ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
      ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
      ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
    }
    // Two frames per worker queued or compressing, so a worker finds the
    // next one even when this thread is slow to be scheduled, plus finished
    // ones awaiting their turn: about 1.3 MiB each.
    max_in_flight_ = 2 * static_cast<std::size_t>(workers) + 2;
    pool_ = std::make_unique<OrderedFramePool>(workers, [this](FrameJob& job, int worker) {
      size_t n = ZSTD_compress2(cctxs_[static_cast<std::size_t>(worker)], job.out.data.get(), job.out.capacity,
                                job.in.data.get(), job.in_size);
      if (ZSTD_isError(n)) {
        job.status = Fail(ZstdError(n));
      } else {
        job.out_size = n;
      }
    });
    return {};
  }

  Result<void> Write(Bytes data) override {
    if (closed_) return Fail("zstd: write after close");
    if (!failed_) return failed_;
    while (!data.empty()) {
      if (!cur_) StartFrame();
      std::size_t take = std::min(data.size(), frame_bytes_ - cur_->in_size);
      std::memcpy(cur_->in.data.get() + cur_->in_size, data.data(), take);
      cur_->in_size += take;
      data = data.subspan(take);
      if (cur_->in_size == frame_bytes_) {
        if (auto r = SubmitFrame(); !r) return r;
      }
    }
    return {};
  }

  // Reads `src` to its end straight into frame buffers.
  Result<void> WriteFrom(Reader& src) {
    if (closed_) return Fail("zstd: write after close");
    if (!failed_) return failed_;
    for (;;) {
      if (!cur_) StartFrame();
      auto n = src.Read(MutableBytes(cur_->in.data.get() + cur_->in_size, frame_bytes_ - cur_->in_size));
      if (!n) return Fail(n.error());
      if (*n == 0) return {};
      cur_->in_size += *n;
      if (cur_->in_size == frame_bytes_) {
        if (auto r = SubmitFrame(); !r) return r;
      }
    }
  }

  Result<void> Close() override {
    if (closed_) return {};
    closed_ = true;
    if (!failed_) return failed_;
    if ((cur_ && cur_->in_size > 0) || frames_ == 0) {
      if (!cur_) StartFrame();
      if (auto r = SubmitFrame(); !r) return r;
    }
    while (pool_->InFlight() > 0) {
      if (auto r = Deliver(pool_->TakeFront()); !r) return r;
    }
    return {};
  }

 private:
  void StartFrame() {
    cur_ = pool_->Acquire();
    cur_->in.Reserve(frame_bytes_);
  }

  Result<void> SubmitFrame() {
    cur_->out.Reserve(ZSTD_compressBound(cur_->in_size));
    while (pool_->InFlight() >= max_in_flight_) {
      if (auto r = Deliver(pool_->TakeFront()); !r) return r;
    }
    pool_->Submit(std::move(cur_));
    ++frames_;
    while (pool_->FrontDone()) {
      if (auto r = Deliver(pool_->TakeFront()); !r) return r;
    }
    return {};
  }

  Result<void> Deliver(std::unique_ptr<FrameJob> job) {
    if (!job->status) {
      failed_ = job->status;
      return failed_;
    }
    if (auto r = dst_.Write(Bytes(job->out.data.get(), job->out_size)); !r) {
      failed_ = r;
      return r;
    }
    pool_->Recycle(std::move(job), SIZE_MAX);  // at most max_in_flight_ + 1 jobs ever exist
    return {};
  }

  Writer& dst_;
  const std::size_t frame_bytes_;
  std::vector<ZSTD_CCtx*> cctxs_;
  std::size_t max_in_flight_ = 1;
  std::unique_ptr<FrameJob> cur_;
  std::size_t frames_ = 0;
  Result<void> failed_;
  bool closed_ = false;
  std::unique_ptr<OrderedFramePool> pool_;  // last: its workers stop before the contexts go
};

// Decompresses a stream of zstd frames, independent frames in parallel.
//
// At each frame boundary the header is read: a frame that declares its
// content size (at most max_frame_bytes) and whose blocks all arrive within
// the compressed size such content can take is gathered whole and handed to
// a worker, which decodes it in one call into a buffer of exactly that size
// (the library checks the size and the checksum). Anything else - a frame
// without a content size (the one-frame files of earlier versions, most
// output of other tools), a larger one, a skippable frame, a damaged header,
// a truncated frame - is decoded on this thread by the streaming decoder
// once every earlier frame has been delivered, so it gets the library's own
// diagnosis and its memory limits. A header claiming a huge size therefore
// costs nothing. Output is written strictly in order; after a failed frame
// nothing later is written.
class ParallelUnzstd {
 public:
  ParallelUnzstd(Reader& src, Writer& dst, const internal::UnzstdTuning& tuning)
      : src_(src), dst_(dst), tuning_(tuning) {}
  ~ParallelUnzstd() {
    pool_.reset();
    for (auto* d : dctxs_) ZSTD_freeDCtx(d);
    ZSTD_freeDCtx(stream_);
    if (tuning_.stats) *tuning_.stats = stats_;
  }

  Result<void> Run() {
    int workers = WorkerCount(tuning_.workers, 2);
    max_in_flight_ = tuning_.max_in_flight ? tuning_.max_in_flight : 4 * static_cast<std::size_t>(std::max(workers, 1));
    dctxs_.assign(static_cast<std::size_t>(std::max(workers, 1)), nullptr);
    for (auto& d : dctxs_) {
      d = ZSTD_createDCtx();
      if (!d) return Fail("zstd: cannot create the decompressor");
    }
    pool_ = std::make_unique<OrderedFramePool>(workers, [this](FrameJob& job, int worker) {
      size_t n = ZSTD_decompressDCtx(dctxs_[static_cast<std::size_t>(worker)], job.out.data.get(), job.out_size,
                                     job.in.data.get(), job.in_size);
      if (ZSTD_isError(n)) {
        job.status = Fail(ZstdError(n));
      } else if (n != job.out_size) {
        job.status = Fail(fmt::format("zstd: {}", ZSTD_getErrorString(ZSTD_error_corruption_detected)));
      }
    });

    for (;;) {
      if (auto r = Fill(ZSTD_FRAMEHEADERSIZE_MAX); !r) return r;
      if (pos_ == end_) break;  // the end of the input, at a frame boundary
      while (pool_->FrontDone()) {
        if (auto r = Deliver(pool_->TakeFront()); !r) return r;
      }
      if (tuning_.on_skippable) {
        auto taken = TakeSkippable();
        if (!taken) return Fail(taken.error());
        if (*taken) continue;
      }
      auto plan = Plan();
      if (!plan) return Fail(plan.error());
      if (plan->length == 0) {
        if (auto r = DeliverAll(); !r) return r;
        if (auto r = StreamFrame(); !r) return r;
        continue;
      }
      const std::size_t need = plan->length + plan->content;
      while (pool_->InFlight() >= max_in_flight_ ||
             (pool_->InFlight() > 0 && pool_->InFlightBytes() + need > tuning_.budget_bytes)) {
        if (auto r = Deliver(pool_->TakeFront()); !r) return r;
      }
      auto job = pool_->Acquire();
      job->in.Reserve(plan->length);
      std::memcpy(job->in.data.get(), buf_.data() + pos_, plan->length);
      job->in_size = plan->length;
      job->out.Reserve(plan->content);
      job->out_size = plan->content;
      pos_ += plan->length;
      pool_->Submit(std::move(job));
      ++stats_.frames_parallel;
      stats_.peak_in_flight = std::max(stats_.peak_in_flight, pool_->InFlight());
      NoteBytes();
    }
    return DeliverAll();
  }

 private:
  static constexpr std::size_t kReadChunk = 1 << 20;
  static constexpr std::size_t kMinRead = 256 * 1024;

  struct FramePlan {
    std::size_t length = 0;   // compressed bytes of the frame; 0: use the streaming decoder
    std::size_t content = 0;  // declared content size
  };

  // Makes at least `n` bytes available from pos_ (fewer only at the end of
  // the input).
  Result<void> Fill(std::size_t n) {
    while (end_ - pos_ < n && !eof_) {
      if (buf_.size() - end_ < kMinRead && pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
      }
      if (buf_.size() - end_ < kMinRead || buf_.size() < n) {
        buf_.resize(std::max(buf_.size() + kReadChunk, n + kReadChunk));
      }
      auto got = src_.Read(MutableBytes(buf_.data() + end_, buf_.size() - end_));
      if (!got) return Fail(got.error());
      if (*got == 0) {
        eof_ = true;
      } else {
        end_ += *got;
      }
    }
    return {};
  }

  // Hands a skippable frame at pos_ of at most kMaxSkippableBytes to the
  // sink, after every earlier frame was delivered, and consumes it. False
  // when the bytes at pos_ are anything else (left to the decoder).
  Result<bool> TakeSkippable() {
    if (end_ - pos_ < 8) return false;
    const std::uint8_t* p = buf_.data() + pos_;
    const std::uint32_t magic = p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                                (std::uint32_t{p[3]} << 24);
    if ((magic & 0xFFFFFFF0u) != 0x184D2A50u) return false;
    const std::uint32_t size = p[4] | (std::uint32_t{p[5]} << 8) | (std::uint32_t{p[6]} << 16) |
                               (std::uint32_t{p[7]} << 24);
    if (size > kMaxSkippableBytes) return false;
    if (auto r = Fill(8 + std::size_t{size}); !r) return Fail(r.error());
    if (end_ - pos_ < 8 + std::size_t{size}) return false;  // truncated: the decoder says so
    if (auto r = DeliverAll(); !r) return Fail(r.error());
    tuning_.on_skippable(magic & 0xFu, Bytes(buf_.data() + pos_ + 8, size));
    pos_ += 8 + std::size_t{size};
    return true;
  }

  // Finds whether the frame at pos_ can be decoded by a worker and how long
  // it is, walking its block headers (bytes stay in the buffer).
  Result<FramePlan> Plan() {
    ZSTD_frameHeader fh{};
    size_t rc = ZSTD_getFrameHeader(&fh, buf_.data() + pos_, end_ - pos_);
    if (ZSTD_isError(rc) || rc != 0) return FramePlan{};
    if (fh.frameType != ZSTD_frame || fh.dictID != 0 || fh.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ||
        fh.frameContentSize > tuning_.max_frame_bytes) {
      return FramePlan{};
    }
    const std::size_t content = static_cast<std::size_t>(fh.frameContentSize);
    // Stored blocks cost 3 bytes per 128 KiB: far below the bound's margin.
    const std::size_t limit = ZSTD_compressBound(content) + fh.headerSize + 4;
    std::size_t off = fh.headerSize;
    for (;;) {
      if (auto r = Fill(off + 3); !r) return Fail(r.error());
      if (end_ - pos_ < off + 3) return FramePlan{};
      const std::uint8_t* p = buf_.data() + pos_ + off;
      const std::uint32_t header = p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
      const std::uint32_t type = (header >> 1) & 3;
      if (type == 3) return FramePlan{};  // reserved: damaged
      off += 3 + (type == 1 ? 1 : header >> 3);
      if (off > limit) return FramePlan{};
      if (header & 1) break;  // the last block
    }
    if (fh.checksumFlag) off += 4;
    if (auto r = Fill(off); !r) return Fail(r.error());
    if (end_ - pos_ < off) return FramePlan{};
    return FramePlan{off, content};
  }

  // Decodes one frame from pos_ with the streaming decoder, writing as it goes.
  Result<void> StreamFrame() {
    if (!stream_) {
      stream_ = ZSTD_createDCtx();
      if (!stream_) return Fail("zstd: cannot create the decompressor");
      stream_out_.resize(kReadChunk);
    } else {
      ZSTD_DCtx_reset(stream_, ZSTD_reset_session_only);
    }
    ++stats_.frames_streamed;
    NoteBytes();
    for (;;) {
      if (pos_ == end_) {
        if (auto r = Fill(1); !r) return r;
        if (pos_ == end_) return Fail("zstd: unexpected end of stream");
      }
      ZSTD_inBuffer in{buf_.data() + pos_, end_ - pos_, 0};
      ZSTD_outBuffer out{stream_out_.data(), stream_out_.size(), 0};
      size_t rc = ZSTD_decompressStream(stream_, &out, &in);
      pos_ += in.pos;
      if (ZSTD_isError(rc)) return Fail(ZstdError(rc));
      if (out.pos > 0) {
        if (auto r = dst_.Write(Bytes(stream_out_.data(), out.pos)); !r) return r;
      }
      if (rc == 0) return {};
    }
  }

  Result<void> Deliver(std::unique_ptr<FrameJob> job) {
    if (!job->status) return job->status;
    if (auto r = dst_.Write(Bytes(job->out.data.get(), job->out_size)); !r) return r;
    pool_->Recycle(std::move(job), tuning_.budget_bytes);
    return {};
  }

  Result<void> DeliverAll() {
    while (pool_->InFlight() > 0) {
      if (auto r = Deliver(pool_->TakeFront()); !r) return r;
    }
    return {};
  }

  void NoteBytes() {
    stats_.peak_buffer_bytes =
        std::max(stats_.peak_buffer_bytes, pool_->HeldBytes() + buf_.capacity() + stream_out_.capacity());
  }

  Reader& src_;
  Writer& dst_;
  const internal::UnzstdTuning tuning_;
  internal::UnzstdStats stats_;
  std::size_t max_in_flight_ = 1;
  std::vector<ZSTD_DCtx*> dctxs_;
  ZSTD_DCtx* stream_ = nullptr;
  std::vector<std::uint8_t> stream_out_;
  std::vector<std::uint8_t> buf_;  // input: [pos_, end_) not yet consumed
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::unique_ptr<OrderedFramePool> pool_;  // last: its workers stop before the contexts go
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
  return internal::NewZstdWriter(dst, workers, internal::kZstdFrameBytes);
}

Result<std::unique_ptr<Writer>> internal::NewZstdWriter(Writer& dst, int workers, std::size_t frame_bytes) {
  auto w = std::make_unique<ZstdWriter>(dst, frame_bytes);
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
  ZstdWriter w(dst, internal::kZstdFrameBytes);
  if (auto r = w.Init(-1); !r) return r;
  if (auto r = w.WriteFrom(src); !r) return r;
  return w.Close();
}

Result<void> GunzipStream(Reader& src, Writer& dst) {
  auto r = NewGunzipReader(src);
  if (!r) return Fail(r.error());
  return CopyOut(**r, dst);
}

Result<void> UnzstdStream(Reader& src, Writer& dst) { return internal::UnzstdStream(src, dst, {}); }

Result<void> UnzstdStream(Reader& src, Writer& dst, const SkippableSink& on_skippable) {
  internal::UnzstdTuning tuning;
  tuning.on_skippable = on_skippable;
  return internal::UnzstdStream(src, dst, tuning);
}

Result<void> WriteSkippableFrame(Writer& dst, unsigned variant, Bytes content) {
  if (variant > 0xF || content.size() > 0xFFFFFFFFu) return Fail("zstd: skippable frame too large");
  const std::uint32_t magic = 0x184D2A50u | variant;
  const auto size = static_cast<std::uint32_t>(content.size());
  const std::uint8_t header[8] = {
      static_cast<std::uint8_t>(magic), static_cast<std::uint8_t>(magic >> 8), static_cast<std::uint8_t>(magic >> 16),
      static_cast<std::uint8_t>(magic >> 24), static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
      static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
  if (auto r = dst.Write(Bytes(header, sizeof header)); !r) return r;
  if (content.empty()) return {};
  return dst.Write(content);
}

Result<void> internal::UnzstdStream(Reader& src, Writer& dst, const UnzstdTuning& tuning) {
  ParallelUnzstd d(src, dst, tuning);
  return d.Run();
}

Compression ParseCompression(std::string_view name) {
  return name == "gzip" ? Compression::kGzip : Compression::kZstd;
}

std::string_view CompressionName(Compression c) { return c == Compression::kGzip ? "gzip" : "zstd"; }

Result<void> CompressStream(Compression c, Reader& src, Writer& dst) {
  return c == Compression::kGzip ? GzipStream(src, dst) : ZstdStream(src, dst);
}

Result<void> DecompressStream(Compression c, Reader& src, Writer& dst) {
  return c == Compression::kGzip ? GunzipStream(src, dst) : UnzstdStream(src, dst);
}

}  // namespace ostrel::zip
