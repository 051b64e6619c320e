/*
 * Drives a pipe, and a writer that works on a task of its own, through a normal close, an error on
 * one side and a side that gives up or is dropped. Several blocks are larger than the buffer, so
 * the two sides must take turns. Data has to arrive whole and in order, and an error has to keep
 * its message on the way.
 */
#include "platform/base/pipe.h"

#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/bytes.h"
#include "platform/base/stages.h"
#include "support/bytes.h"

namespace ostrel {
namespace {

TEST(Pipe, CarriesBytesInOrderThroughASmallRing) {
  Pipe pipe(1000);
  std::vector<std::uint8_t> data(1 << 20);
  std::iota(data.begin(), data.end(), 0);
  std::thread producer([&] {
    // A piece of 4099 bytes does not fit the pipe's 1000, so its write needs the other thread to
    // read meanwhile. The last piece is shorter: 255 * 4099 = 1045245 leaves 3331 of 1048576.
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
  // 65536 bytes cannot fit in 16 and nobody reads, so the reader's close is what ends this call,
  // whether it comes before or during it.
  auto r = pipe.writer().Write(big);
  consumer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "consumer gave up");
}

// The shape a stream stage uses: what a pipeline reads also goes to a
// writer working on a task of its own.
TEST(TaskWriter, TheSideGetsEveryByteReadAndIsClosedAtTheEnd) {
  std::string data(3 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4099);
  testing::StringReader in(data);
  testing::StringWriter side, out;
  {
    TaskWriter task(side, 1000);
    TeeReader tee(in, task);
    ASSERT_TRUE(Copy(tee, out, 4099).has_value());
    ASSERT_TRUE(task.Close().has_value());
    EXPECT_TRUE(side.closed);
    EXPECT_TRUE(task.Close().has_value()) << "a second Close gives the same result";
  }
  EXPECT_EQ(out.s, data);
  EXPECT_EQ(side.s, data);
}

TEST(TaskWriter, ASinkFailureReachesTheWriterAndTheReader) {
  const std::string data(1 << 20, 'x');
  testing::FullWriter sink(100000);
  TaskWriter task(sink, 4096);
  testing::StringReader in(data);
  TeeReader tee(in, task);
  testing::StringWriter out;
  // The input is far larger than the 100000 bytes the sink takes, so its failure comes back
  // through the tee while Copy is still running.
  auto copied = Copy(tee, out, 1000);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().message(), "disk full");
  auto closed = task.Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "disk full");
  EXPECT_LE(sink.taken, 100000u);
}

TEST(TaskWriter, DestroyedMidStreamItStopsItsTask) {
  // Declared outside the block so that it outlives the task writer, whose destructor has to end
  // the task before side is looked at.
  testing::StringWriter side;
  {
    TaskWriter task(side, 64);
    const std::string chunk(1000, 'y');
    ASSERT_TRUE(task.Write(AsBytes(chunk)).has_value());
  }
  EXPECT_FALSE(side.closed) << "an abandoned stream is not closed as if complete";
}

}  // namespace
}  // namespace ostrel
