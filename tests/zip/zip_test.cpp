#include "zip/zip.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "platform/age/testutil.h"
#include "platform/base/bytes.h"
#include "support/bytes.h"
#include "support/run.h"
#include "zip/internal.h"

namespace ostrel::zip {
namespace {

using ostrel::testing::Q;
using ostrel::testing::ReadFile;
using ostrel::testing::Shell;
using ostrel::testing::SqlLikeText;
using ostrel::testing::StringReader;
using ostrel::testing::StringWriter;
using ostrel::testing::TempDir;
using ostrel::testing::WriteFile;

using Compress = Result<void> (*)(Reader&, Writer&);

std::string Apply(Compress f, const std::string& in) {
  StringReader r(in);
  StringWriter w;
  auto res = f(r, w);
  EXPECT_TRUE(res) << res.error().message();
  return w.s;
}

Result<std::string> TryApply(Compress f, const std::string& in) {
  StringReader r(in);
  StringWriter w;
  if (auto res = f(r, w); !res) return Fail(res.error());
  return w.s;
}

struct Codec {
  const char* name;
  Compress compress;
  Compress decompress;
  const char* cli_decompress;  // reads stdin, writes stdout
  const char* cli_compress;
};

const Codec kCodecs[] = {
    {"gzip", GzipStream, GunzipStream, "gzip -dc", "gzip -c"},
    {"zstd", ZstdStream, UnzstdStream, "zstd -dc", "zstd -c -q"},
};

class ZipCodec : public ::testing::TestWithParam<Codec> {};

TEST_P(ZipCodec, RoundTripsAndInteroperatesWithTheCommandLineTool) {
  const auto& c = GetParam();
  TempDir dir;
  std::string plain = SqlLikeText(3 * 1024 * 1024 + 11);
  std::string packed = Apply(c.compress, plain);
  EXPECT_LT(packed.size(), plain.size() / 2);
  EXPECT_EQ(Apply(c.decompress, packed), plain);

  WriteFile(dir / "ours", packed);
  auto theirs = Shell(std::string(c.cli_decompress) + " < " + Q(dir / "ours") + " > " + Q(dir / "plain"));
  ASSERT_TRUE(theirs.ok) << theirs.output;
  EXPECT_EQ(ReadFile(dir / "plain"), plain);

  // The tool's own output, written as two concatenated members/frames.
  WriteFile(dir / "a", "first part\n");
  WriteFile(dir / "b", plain);
  auto made = Shell("{ " + std::string(c.cli_compress) + " " + Q(dir / "a") + "; " + c.cli_compress + " " +
                    Q(dir / "b") + "; } > " + Q(dir / "cat"));
  ASSERT_TRUE(made.ok) << made.output;
  EXPECT_EQ(Apply(c.decompress, ReadFile(dir / "cat")), "first part\n" + plain);
}

TEST_P(ZipCodec, EmptyInputRoundTrips) {
  const auto& c = GetParam();
  EXPECT_EQ(Apply(c.decompress, Apply(c.compress, "")), "");
}

TEST_P(ZipCodec, TruncatedOrDamagedStreamsFail) {
  const auto& c = GetParam();
  std::string plain = SqlLikeText(200000);
  std::string packed = Apply(c.compress, plain);
  for (std::size_t cut : {packed.size() - 1, packed.size() - 5, packed.size() / 2, std::size_t{3}}) {
    auto r = TryApply(c.decompress, packed.substr(0, cut));
    EXPECT_FALSE(r) << c.name << " truncated at " << cut;
  }
  std::string damaged = packed;
  damaged[damaged.size() - 1] ^= 0x55;  // the trailer checksum
  EXPECT_FALSE(TryApply(c.decompress, damaged));
  damaged = packed;
  damaged[damaged.size() / 2] ^= 0x55;
  EXPECT_FALSE(TryApply(c.decompress, damaged));
  EXPECT_FALSE(TryApply(c.decompress, packed + "garbage after the end"));
}

INSTANTIATE_TEST_SUITE_P(Codecs, ZipCodec, ::testing::ValuesIn(kCodecs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Gzip, HasAnEmptyHeaderAndOneMember) {
  std::string packed = Apply(GzipStream, "hello");
  ASSERT_GE(packed.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
  EXPECT_EQ(packed[3], 0);                              // no flags: no name, no comment
  EXPECT_EQ(packed.substr(4, 4), std::string(4, '\0'));  // no time
}

TEST(Zstd, ThreadedAndSingleThreadedEncodersAgreeOnContent) {
  std::string plain = SqlLikeText(5 * 1024 * 1024);
  for (int workers : {0, 2}) {
    StringWriter out;
    auto w = NewZstdWriter(out, workers);
    ASSERT_TRUE(w);
    // Many small writes, as the archiver does.
    for (std::size_t off = 0; off < plain.size(); off += 10240) {
      std::size_t n = std::min<std::size_t>(10240, plain.size() - off);
      ASSERT_TRUE((*w)->Write(Bytes(reinterpret_cast<const std::uint8_t*>(plain.data()) + off, n)));
    }
    ASSERT_TRUE((*w)->Close());
    EXPECT_EQ(Apply(UnzstdStream, out.s), plain) << workers;
  }
}

TEST(Zstd, GzipDataIsRefusedByTheZstdReader) {
  auto r = TryApply(UnzstdStream, Apply(GzipStream, "some text"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("zstd"), std::string::npos);
}


// ------------------------------------------------------------ zstd frames

// The frames of a zstd stream, split where the library says each one ends.
std::vector<std::string_view> SplitFrames(std::string_view s) {
  std::vector<std::string_view> frames;
  while (!s.empty()) {
    size_t n = ZSTD_findFrameCompressedSize(s.data(), s.size());
    if (ZSTD_isError(n)) {
      ADD_FAILURE() << "not a whole frame: " << ZSTD_getErrorName(n);
      break;
    }
    frames.push_back(s.substr(0, n));
    s.remove_prefix(n);
  }
  return frames;
}

// One frame with its content size and checksum, as a peer might write it.
std::string OneShotFrame(const std::string& plain) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  size_t n = ZSTD_compress2(c, out.data(), out.size(), plain.data(), plain.size());
  ZSTD_freeCCtx(c);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// The one-frame output of earlier versions: zstd's own threads, the frame
// ended only at the close, so the header has no content size.
std::string OldWriterStream(const std::string& plain) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, 2);
  ZSTD_CCtx_setParameter(c, ZSTD_c_jobSize, 1 << 20);
  std::string out;
  std::vector<char> buf(ZSTD_CStreamOutSize());
  // Fed piece by piece, as the old writer was, so the size is never known.
  for (std::size_t off = 0; off < plain.size(); off += 65536) {
    ZSTD_inBuffer in{plain.data() + off, std::min<std::size_t>(65536, plain.size() - off), 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue)));
      out.append(buf.data(), o.pos);
    }
  }
  ZSTD_inBuffer in{nullptr, 0, 0};
  for (;;) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    size_t left = ZSTD_compressStream2(c, &o, &in, ZSTD_e_end);
    EXPECT_FALSE(ZSTD_isError(left));
    out.append(buf.data(), o.pos);
    if (left == 0 || ZSTD_isError(left)) break;
  }
  ZSTD_freeCCtx(c);
  return out;
}

struct Decoded {
  Result<void> status;
  std::string out;  // what was written, even on failure
  internal::UnzstdStats stats;
};

Decoded Decode(const std::string& packed, internal::UnzstdTuning tuning = {}, std::size_t chunk = 1 << 20) {
  Decoded d;
  // At most `chunk` bytes per read, to move frame edges across reads.
  testutil::MemoryReader r(std::vector<std::uint8_t>(packed.begin(), packed.end()), chunk);
  StringWriter w;
  tuning.stats = &d.stats;
  d.status = internal::UnzstdStream(r, w, tuning);
  d.out = std::move(w.s);
  return d;
}

std::string CompressFrames(const std::string& plain, std::size_t frame_bytes, int workers = 2) {
  StringWriter out;
  auto w = internal::NewZstdWriter(out, workers, frame_bytes);
  EXPECT_TRUE(w);
  EXPECT_TRUE((*w)->Write(Bytes(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size())));
  EXPECT_TRUE((*w)->Close());
  return out.s;
}

TEST(ZstdFrames, WriterCutsIndependentFramesWithContentSizeAndChecksumThatZstdReads) {
  TempDir dir;
  const std::size_t frame = internal::kZstdFrameBytes;
  std::string plain = SqlLikeText(2 * frame + frame / 3);
  std::string packed = Apply(ZstdStream, plain);

  auto frames = SplitFrames(packed);
  ASSERT_EQ(frames.size(), 3u);
  const unsigned long long want[] = {frame, frame, frame / 3};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ZSTD_frameHeader fh{};
    ASSERT_EQ(ZSTD_getFrameHeader(&fh, frames[i].data(), frames[i].size()), 0u);
    EXPECT_EQ(fh.frameContentSize, want[i]) << "frame " << i;
    EXPECT_EQ(fh.checksumFlag, 1u) << "frame " << i;
    // Each frame decodes on its own: no history shared with the previous one.
    std::string alone(want[i], '\0');
    size_t n = ZSTD_decompress(alone.data(), alone.size(), frames[i].data(), frames[i].size());
    ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    EXPECT_EQ(alone, plain.substr(i * frame, want[i]));
  }

  WriteFile(dir / "ours.zst", packed);
  auto test = Shell("zstd -q -t " + Q(dir / "ours.zst"));
  EXPECT_TRUE(test.ok) << test.output;
  auto dec = Shell("zstd -q -d -c " + Q(dir / "ours.zst") + " > " + Q(dir / "plain"));
  ASSERT_TRUE(dec.ok) << dec.output;
  EXPECT_EQ(ReadFile(dir / "plain"), plain);

  // Cut into frames the same way whatever the size of the writes.
  StringWriter small;
  auto w = NewZstdWriter(small);
  ASSERT_TRUE(w);
  for (std::size_t off = 0; off < plain.size(); off += 10007) {
    std::size_t n = std::min<std::size_t>(10007, plain.size() - off);
    ASSERT_TRUE((*w)->Write(Bytes(reinterpret_cast<const std::uint8_t*>(plain.data()) + off, n)));
  }
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(SplitFrames(small.s).size(), 3u);
  EXPECT_EQ(Apply(UnzstdStream, small.s), plain);
}

TEST(ZstdFrames, ParallelReaderKeepsOrderAcrossManyFramesOfDifferentSizes) {
  // Frames from 0 bytes to several MiB, some compressible, some not, so
  // workers finish out of order.
  std::mt19937 rng(5);
  std::string plain, packed;
  for (int i = 0; i < 48; ++i) {
    std::size_t size = i % 11 == 0 ? 0 : i % 7 == 0 ? (3 << 20) + rng() % 4096 : rng() % 300000;
    std::string part = i % 3 == 0 ? std::string(size, '\0') : SqlLikeText(size, static_cast<unsigned>(i));
    if (i % 5 == 0) {
      for (auto& ch : part) ch = static_cast<char>(rng());
    }
    plain += part;
    packed += OneShotFrame(part);
  }
  struct Case {
    int workers;
    std::size_t max_in_flight;
    std::size_t read_chunk;
  };
  for (const Case& c : {Case{0, 0, 1 << 20}, Case{1, 2, 1 << 20}, Case{2, 0, 4093}, Case{4, 0, 1 << 20}, Case{4, 9, 65536}}) {
    internal::UnzstdTuning t;
    t.workers = c.workers;
    t.max_in_flight = c.max_in_flight;
    auto d = Decode(packed, t, c.read_chunk);
    SCOPED_TRACE(::testing::Message() << "workers " << c.workers << ", in flight " << c.max_in_flight << ", reads of "
                                      << c.read_chunk);
    ASSERT_TRUE(d.status) << d.status.error().message();
    EXPECT_TRUE(d.out == plain);
    EXPECT_EQ(d.stats.frames_parallel, 48u);
    EXPECT_EQ(d.stats.frames_streamed, 0u);
  }
}

TEST(ZstdFrames, DamagedMiddleFrameFailsAndNothingAfterItIsWritten) {
  const std::size_t frame = 64 * 1024;
  std::string plain = SqlLikeText(32 * frame);
  std::string packed = CompressFrames(plain, frame);
  auto frames = SplitFrames(packed);
  ASSERT_EQ(frames.size(), 32u);
  std::size_t start = 0;
  for (int i = 0; i < 10; ++i) start += frames[static_cast<std::size_t>(i)].size();
  const std::size_t tenth = frames[10].size();

  struct Case {
    const char* what;
    std::size_t offset;  // within frame 10
    const char* message;
  };
  for (const Case& c : {Case{"checksum", tenth - 2, "zstd: Restored data doesn't match checksum"},
                        Case{"block data", tenth / 2, "zstd: "}}) {
    SCOPED_TRACE(c.what);
    std::string damaged = packed;
    damaged[start + c.offset] ^= 0x5a;
    auto d = Decode(damaged);
    ASSERT_FALSE(d.status);
    EXPECT_EQ(d.status.error().message().rfind(c.message, 0), 0u) << d.status.error().message();
    // The ten good frames, in order; nothing of frame 11 or later.
    ASSERT_GE(d.out.size(), 10 * frame);
    EXPECT_LE(d.out.size(), 11 * frame);
    EXPECT_TRUE(d.out.compare(0, 10 * frame, plain, 0, 10 * frame) == 0);
    if (std::string(c.what) == "checksum") {
      EXPECT_EQ(d.out.size(), 10 * frame);
    }
  }
}

TEST(ZstdFrames, TruncatedLastFrameFails) {
  const std::size_t frame = 64 * 1024;
  std::string plain = SqlLikeText(8 * frame + 1000);
  std::string packed = CompressFrames(plain, frame);
  auto frames = SplitFrames(packed);
  ASSERT_EQ(frames.size(), 9u);
  const std::size_t last = packed.size() - frames.back().size();
  for (std::size_t cut : {packed.size() - 1, packed.size() - 4, last + frames.back().size() / 2, last + 5, last + 1}) {
    auto d = Decode(packed.substr(0, cut));
    ASSERT_FALSE(d.status) << "cut at " << cut;
    EXPECT_EQ(d.status.error().message(), "zstd: unexpected end of stream") << "cut at " << cut;
    EXPECT_TRUE(d.out.compare(0, 8 * frame, plain, 0, 8 * frame) == 0) << "cut at " << cut;
  }
}

TEST(ZstdFrames, OneFrameStreamsOfEarlierVersionsAndOtherToolsStillDecode) {
  TempDir dir;
  std::string plain = SqlLikeText(3 * 1024 * 1024 + 17);

  std::string old_stream = OldWriterStream(plain);
  ZSTD_frameHeader fh{};
  ASSERT_EQ(ZSTD_getFrameHeader(&fh, old_stream.data(), old_stream.size()), 0u);
  ASSERT_EQ(fh.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
  auto old = Decode(old_stream);
  ASSERT_TRUE(old.status) << old.status.error().message();
  EXPECT_TRUE(old.out == plain);
  EXPECT_EQ(old.stats.frames_streamed, 1u);  // no content size: the streaming decoder

  // zstd from a file records the content size (decoded in parallel), from a
  // pipe it does not (streamed); both in one stream, as concatenated files.
  WriteFile(dir / "plain", plain);
  auto made = Shell("{ zstd -q -c " + Q(dir / "plain") + "; zstd -q -c < " + Q(dir / "plain") + "; } > " +
                    Q(dir / "cat.zst"));
  ASSERT_TRUE(made.ok) << made.output;
  auto both = Decode(ReadFile(dir / "cat.zst"));
  ASSERT_TRUE(both.status) << both.status.error().message();
  EXPECT_TRUE(both.out == plain + plain);
  EXPECT_EQ(both.stats.frames_parallel, 1u);
  EXPECT_EQ(both.stats.frames_streamed, 1u);

  // A skippable frame between two frames is passed over.
  const std::string skippable = std::string("\x50\x2a\x4d\x18\x04\x00\x00\x00", 8) + "meta";
  auto skip = Decode(OneShotFrame("first ") + skippable + OneShotFrame("second"));
  ASSERT_TRUE(skip.status) << skip.status.error().message();
  EXPECT_EQ(skip.out, "first second");
}

// Data carried after the content in a skippable frame reaches the sink and
// changes nothing for any decoder, ours without a sink and the zstd tool.
TEST(ZstdFrames, SkippableFrameReachesTheSinkAndNoDecoderOutput) {
  TempDir dir;
  const std::string plain = SqlLikeText(3 << 20);
  StringReader in(plain);
  StringWriter packed;
  ASSERT_TRUE(ZstdStream(in, packed));
  const std::string note = "{\"rows\": 3}";
  ASSERT_TRUE(WriteSkippableFrame(packed, 0xE, AsBytes(note)));
  std::string too_big(kMaxSkippableBytes + 1, 'x');
  ASSERT_TRUE(WriteSkippableFrame(packed, 0x1, AsBytes(too_big)));

  std::vector<std::pair<unsigned, std::string>> seen;
  StringReader back(packed.s);
  StringWriter out;
  auto r = UnzstdStream(back, out, [&](unsigned variant, Bytes content) {
    seen.emplace_back(variant, std::string(content.begin(), content.end()));
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(out.s == plain);
  ASSERT_EQ(seen.size(), 1u);  // the oversized one is passed over unseen
  EXPECT_EQ(seen[0].first, 0xEu);
  EXPECT_EQ(seen[0].second, note);

  EXPECT_TRUE(Apply(UnzstdStream, packed.s) == plain);
  WriteFile(dir / "b.zst", packed.s);
  auto cli = Shell("zstd -q -dc " + Q(dir / "b.zst") + " > " + Q(dir / "b"));
  ASSERT_TRUE(cli.ok) << cli.output;
  EXPECT_TRUE(ReadFile(dir / "b") == plain);

  // Cut inside the skippable frame: an error, not a silent end.
  StringReader cut(packed.s.substr(0, packed.s.size() - too_big.size() - 12));
  StringWriter sink;
  EXPECT_FALSE(UnzstdStream(cut, sink, [](unsigned, Bytes) {}));
}

// A frame header (magic, descriptor with an 8-byte content size and a
// checksum, a 1 KiB window) claiming `content` bytes.
std::string HostileHeader(std::uint64_t content) {
  std::string h = "\x28\xb5\x2f\xfd";
  h += static_cast<char>(0xc4);  // 8-byte content size, checksum, window descriptor present
  h += static_cast<char>(0x00);  // window 1 KiB
  for (int i = 0; i < 8; ++i) h += static_cast<char>((content >> (8 * i)) & 0xff);
  return h;
}

TEST(ZstdFrames, HostileFrameHeadersNeitherAllocateWhatTheyClaimNorPass) {
  const std::string raw10 = std::string("\x51\x00\x00", 3) + "0123456789";  // last raw block of 10 bytes
  std::string empty_blocks;
  empty_blocks.append(std::size_t{3} << 20, '\0');  // a million raw blocks of 0 bytes, none the last
  struct Case {
    const char* what;
    std::string stream;
  };
  const Case cases[] = {
      {"2^40 bytes claimed, 10 given", HostileHeader(1ull << 40) + raw10 + "chck"},
      {"2^40 bytes claimed, cut short", HostileHeader(1ull << 40) + raw10.substr(0, 8)},
      {"64 KiB claimed, endless empty blocks", HostileHeader(64 << 10) + empty_blocks},
      {"a good frame, then 2^40 claimed", OneShotFrame("hello") + HostileHeader(1ull << 40) + raw10 + "chck"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = Decode(c.stream);
    ASSERT_FALSE(d.status);
    EXPECT_EQ(d.status.error().message().rfind("zstd: ", 0), 0u) << d.status.error().message();
    // The 1 MiB read buffer and the streaming decoder's 1 MiB output buffer.
    EXPECT_LT(d.stats.peak_buffer_bytes, std::size_t{3} << 20);
    EXPECT_GE(d.stats.frames_streamed, 1u);
  }
}

TEST(ZstdFrames, FramesInFlightAndTheirBuffersStayBounded) {
  const std::size_t frame = 256 * 1024;
  std::string plain = SqlLikeText(48 * frame);
  std::string packed = CompressFrames(plain, frame);
  struct Case {
    std::size_t max_in_flight;
    std::size_t budget;
  };
  for (const Case& c : {Case{3, 64 << 20}, Case{8, 1 << 20}, Case{6, 8 << 20}}) {
    SCOPED_TRACE(::testing::Message() << c.max_in_flight << " frames, " << c.budget << " bytes");
    internal::UnzstdTuning t;
    t.workers = 2;
    t.max_in_flight = c.max_in_flight;
    t.budget_bytes = c.budget;
    auto d = Decode(packed, t);
    ASSERT_TRUE(d.status) << d.status.error().message();
    EXPECT_TRUE(d.out == plain);
    EXPECT_LE(d.stats.peak_in_flight, c.max_in_flight);
    // Frame buffers within the budget plus one frame, and the 2 MiB read
    // buffer, whatever the length of the stream.
    const std::size_t frame_buffers = std::min(c.budget, c.max_in_flight * 2 * frame) + 2 * frame;
    EXPECT_LE(d.stats.peak_buffer_bytes, frame_buffers + (2 << 20));
  }
}

}  // namespace
}  // namespace ostrel::zip
