#include "zip/zip.h"

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/run.h"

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

}  // namespace
}  // namespace ostrel::zip
