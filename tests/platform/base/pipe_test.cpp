#include "platform/base/pipe.h"

#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(Pipe, CarriesBytesInOrderThroughASmallRing) {
  Pipe pipe(1000);
  std::vector<std::uint8_t> data(1 << 20);
  std::iota(data.begin(), data.end(), 0);
  std::thread producer([&] {
    for (std::size_t off = 0; off < data.size(); off += 4099) {
      std::size_t n = std::min<std::size_t>(4099, data.size() - off);
      ASSERT_TRUE(pipe.writer().Write(Bytes(data.data() + off, n)));
    }
    (void)pipe.writer().Close();
  });
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buf(777);
  for (;;) {
    auto n = pipe.reader().Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  producer.join();
  EXPECT_EQ(got, data);
}

TEST(Pipe, TheWritersErrorReachesTheReaderAfterTheData) {
  Pipe pipe(64);
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  ASSERT_TRUE(pipe.writer().Write(abc));
  pipe.writer().CloseWithError(Error("walk failed"));
  std::uint8_t buf[16];
  auto n = pipe.reader().Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  auto e = pipe.reader().Read(buf);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "walk failed");
}

TEST(Pipe, AReaderThatGivesUpUnblocksTheWriter) {
  Pipe pipe(16);
  std::thread consumer([&] { pipe.reader().CloseWithError(Error("consumer gave up")); });
  std::vector<std::uint8_t> big(1 << 16, 1);
  auto r = pipe.writer().Write(big);
  consumer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "consumer gave up");
}

}  // namespace
}  // namespace ostrel
