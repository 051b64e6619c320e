/*
 * Checks the base helpers: base64 and strict UTF-8 against tables of good and bad input, Copy
 * between a reader and a writer, and a stop token bound to a deadline and a parent. The Copy tests
 * drive a reader defined here, which controls piece size and how the data ends, into writers from
 * the support headers, then compare what arrived. The tests share no state, and only the deadline
 * test depends on real time.
 */
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/base/base64.h"
#include "platform/base/deadline.h"
#include "platform/base/stream.h"
#include "platform/base/utf8.h"
#include "support/bytes.h"

namespace ostrel {
namespace {

using testing::B;
using testing::FullWriter;

TEST(Base64, Rfc4648VectorsBothWays) {
  // Lengths 0 to 6 reach every padding form: a remainder of one byte gives "==", two give "=",
  // none gives no padding.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : vectors) {
    auto bytes = B(plain);
    EXPECT_EQ(EncodeBase64(bytes), text) << plain;
    auto back = DecodeBase64(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes) << text;
  }
  // Every byte value survives the round trip.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // 256 is 3 * 85 + 1, so this also ends in a padded group.
  EXPECT_EQ(*DecodeBase64(EncodeBase64(all)), all);
}

TEST(Base64, LineBreaksAreSkippedAndBadInputRefused) {
  EXPECT_EQ(*DecodeBase64("Zm9v\nYmFy\r\n"), B("foobar"));
  // Covers a short group, surplus or misplaced padding, a space, a character from the URL-safe
  // alphabet, and data after padding.
  for (const char* bad : {"Zm9", "Zm9v=", "Z===", "Zm=v", "Zm9v YmFy", "Zm9-", "Zg==Zg==", "=Zg="}) {
    auto r = DecodeBase64(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("illegal base64 data at input byte ")) << r.error().message();
  }
}

TEST(Utf8, StrictDecodingTable) {
  struct Case {
    std::string bytes;
    std::size_t width;
    char32_t cp;
  };
  // Width 0 means refused. For the euro sign, E2 82 AC contributes 2, 02 and 2C, giving 0x2000 +
  // 0x80 + 0x2C = 0x20AC. The last row opens with F8, a five-byte lead that UTF-8 does not allow.
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\xC3\xA9", 2, U'é'},
      {"\xE2\x82\xAC", 3, U'€'},
      {"\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\xAF", 0, 0},          // overlong '/'
      {"\xE0\x80\xAF", 0, 0},      // overlong, three bytes
      {"\xED\xA0\x80", 0, 0},      // surrogate U+D800
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xE2\x82", 0, 0},          // truncated
      {"\x80", 0, 0},              // lone continuation byte
      {"\xC3\x28", 0, 0},          // bad continuation
      {"\xF8\x88\x80\x80\x80", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(DecodeRune(c.bytes, cp), c.width) << ::testing::PrintToString(c.bytes);
    if (c.width) {
      EXPECT_EQ(cp, c.cp);
    }
    // The width-only function must agree with the decoder on refused input too.
    EXPECT_EQ(Utf8Width(c.bytes), c.width);
  }
}

// Hands out its string in pieces of at most `chunk` bytes, then reports either a normal end or an
// error.
class ChunkReader final : public Reader {
 public:
  ChunkReader(std::string data, std::size_t chunk, bool fail_at_end)
      : data_(std::move(data)), chunk_(chunk), fail_(fail_at_end) {}
  Result<std::size_t> Read(MutableBytes buf) override {
    // Tested before any copying, so the error comes only once all data has been delivered.
    if (pos_ == data_.size()) {
      if (fail_) return Fail("source broke");
      return std::size_t{0};
    }
    std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  bool fail_;
  std::size_t pos_ = 0;
};

TEST(Copy, CopiesEverythingInOrderWhateverTheBufferSizes) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data += static_cast<char>('a' + i % 26);
  // The largest chunk exceeds the 100000 bytes of data, so there the buffer sets the piece size;
  // with chunk 7 and buffer 1 or 3 it does so too.
  for (std::size_t chunk : {1u, 7u, 4096u, 1u << 20}) {
    for (std::size_t buffer : {1u, 3u, 65536u}) {
      ChunkReader src(data, chunk, false);
      testing::StringWriter dst;
      auto n = Copy(src, dst, buffer);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, data.size());
      EXPECT_EQ(dst.s, data);
      EXPECT_FALSE(dst.closed) << "Copy never closes the destination";
    }
  }
}

TEST(Copy, ReaderAndWriterErrorsComeBackUnchanged) {
  // Arrives as "ab", "c", then the error, so the bytes read before the failure must already be in
  // the destination.
  ChunkReader broken("abc", 2, true);
  testing::StringWriter dst;
  auto r = Copy(broken, dst);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "source broke");
  EXPECT_EQ(dst.s, "abc");

  ChunkReader src(std::string(100, 'x'), 10, false);
  // Two pieces of 10 fit; the third would make 30, past 25, so 20 is the expected total.
  FullWriter full(25);
  auto w = Copy(src, full, 10);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "disk full");
  EXPECT_EQ(full.taken, 20u);
}

// The token stops at the deadline or with the parent, whichever comes
// first, and says which; an object dropped early leaves no timer behind.
TEST(DeadlineStop, DeadlineOrParentWhicheverFirst) {
  using namespace std::chrono_literals;
  const auto now = DeadlineStop::Clock::now;
  // Waits on a token for at most 30 s.
  auto wait = [](std::stop_token token) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    // The predicate is never true, so this returns only on a stop or after 30 s. The result is
    // ignored; the checks that follow tell the two apart.
    cv.wait_for(l, token, 30s, [] { return false; });
  };
  {
    DeadlineStop d({}, now() + 50ms);
    wait(d.token());
    EXPECT_TRUE(d.token().stop_requested());
    EXPECT_TRUE(d.Expired());
  }
  {
    std::stop_source parent;
    DeadlineStop d(parent.get_token(), now() + 1h);
    parent.request_stop();
    // Checked without waiting: the parent's stop must reach this token before request_stop
    // returns. The deadline is an hour off, so Expired must be false.
    EXPECT_TRUE(d.token().stop_requested());
    EXPECT_FALSE(d.Expired());
  }
  {
    std::stop_source parent;
    // Stopped before the object exists, so construction itself has to notice it.
    parent.request_stop();
    DeadlineStop d(parent.get_token(), now() + 1h);
    EXPECT_TRUE(d.token().stop_requested());
    EXPECT_FALSE(d.Expired());
  }
  const auto start = now();
  { DeadlineStop d({}, now() + 1h); }
  EXPECT_LT(now() - start, 30s);  // the timer woke and was joined, not waited out
  DeadlineStop past({}, now() - 1s);
  wait(past.token());
  EXPECT_TRUE(past.Expired());
}

}  // namespace
}  // namespace ostrel
