/*
 * Checks the age encryption pipeline from both ends: recipients are parsed before output starts,
 * data goes through the encrypt writer to a destination, and a decrypt reader returns it.
 * In-memory readers and writers stand at the ends, with failing ones to show that errors from
 * either side reach the caller unchanged. The writer must be closed, as the last chunk is only
 * written then. One test also has the age command line tool decrypt the result, so the format is
 * not judged by this code alone.
 */
#include "crypt/crypt.h"

#include <gtest/gtest.h>

#include "platform/age/testutil.h"

namespace ostrel::crypt {
namespace {

using namespace testutil;

// Delivers one byte and then fails, so the error strikes in the middle of a stream, after
// encryption has begun, rather than on the first read.
class FailingReader : public Reader {
 public:
  Result<std::size_t> Read(MutableBytes buf) override {
    if (calls_++ == 0) {
      buf[0] = 'x';
      return 1;
    }
    return Fail("walk: permission denied");
  }

 private:
  int calls_ = 0;
};

// Accepts writes until the budget would be exceeded. A write that does not fit is refused whole
// and leaves the budget unchanged, like a disk that fills up at a known point.
class FailingWriter : public Writer {
 public:
  explicit FailingWriter(std::size_t budget) : budget_(budget) {}
  Result<void> Write(Bytes data) override {
    if (data.size() > budget_) return Fail("write /tmp/x: no space left on device");
    budget_ -= data.size();
    return {};
  }
  Result<void> Close() override { return {}; }

 private:
  std::size_t budget_;
};

// Reads until a read of 0 bytes, which marks the end of the stream. An error discards what was
// collected, so a truncated file cannot pass as a shorter valid one.
Result<std::vector<std::uint8_t>> ReadAll(Reader& r) {
  std::vector<std::uint8_t> out, buf(1 << 16);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// The second case puts a valid recipient before a bad one: the whole list has to be checked before
// output starts, or the destination would hold the beginning of a file that is never finished.
TEST(EncryptStreamToRecipient, RecipientChecksComeFirst) {
  auto id = age::X25519Identity::Generate();
  std::string good = id->Recipient().String();
  struct Case {
    std::vector<std::string> recipients;
    std::string want;
  } cases[] = {
      {{}, "no age recipient provided"},
      {{good, "age1notarecipient"}, "malformed recipient \"age1notarecipient\""},
      {{""}, "malformed recipient \"\""},
      {{id->String()}, "malformed recipient: this is a secret key, not a recipient"},
  };
  for (const auto& c : cases) {
    MemoryReader src(RandomData(100));
    MemoryWriter dst;
    auto r = EncryptStreamToRecipient(src, dst, c.recipients);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    EXPECT_TRUE(dst.out.empty()) << "nothing is written before the recipients are checked";
    // Skips the 16 characters of "AGE-SECRET-KEY-1" and looks for the secret part alone, which
    // matters in the case where the secret key was passed by mistake as a recipient.
    EXPECT_EQ(r.error().message().find(id->String().substr(16)), std::string::npos) << "no secret key in errors";
    EXPECT_FALSE(NewEncryptWriter(dst, c.recipients));
  }
  MemoryWriter dst;
  EXPECT_EQ(NewEncryptWriter(dst, {}).error().message(), "no age recipient provided");
}

TEST(EncryptStreamToRecipient, EncryptsForEveryRecipient) {
  auto a = age::X25519Identity::Generate();
  auto b = age::X25519Identity::Generate();
  // Three full chunks and a short one of 17 bytes, so both chunk boundaries and a partial last
  // chunk are covered.
  auto plain = RandomData(3 * age::kChunkSize + 17);
  MemoryReader src(plain, 5000);
  MemoryWriter dst;
  ASSERT_TRUE(EncryptStreamToRecipient(src, dst, {a->Recipient().String(), b->Recipient().String()}));
  EXPECT_FALSE(dst.closed) << "the destination stays the caller's to close";
  // Either key must open the file by itself.
  for (const auto* id : {&*a, &*b}) {
    MemoryReader file(dst.out);
    auto dec = NewDecryptReader(file, id->String());
    ASSERT_TRUE(dec) << dec.error().message();
    auto got = ReadAll(**dec);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, plain);
  }
  // And the reference tool agrees.
  TempDir dir;
  WriteFile(dir / "key", a->String() + "\n");
  WriteFile(dir / "f.age", dst.out);
  auto r = RunProgram({"/usr/bin/age", "-d", "-i", dir / "key", "-o", dir / "out", dir / "f.age"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "out"), plain);
}

TEST(EncryptStreamToRecipient, PassesStageFailuresThrough) {
  auto id = age::X25519Identity::Generate();
  MemoryWriter dst;
  FailingReader bad_source;
  auto r = EncryptStreamToRecipient(bad_source, dst, {id->Recipient().String()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "walk: permission denied");

  // The final chunk is written by the close: a destination that fails there fails the call.
  MemoryReader src(RandomData(1000));
  // The 1000 bytes of content alone exceed the 300 allowed, while the header passes. A caller that
  // ignored the result of the close would report success for a file without content.
  FailingWriter full(300);  // room for the header only
  auto w = EncryptStreamToRecipient(src, full, {id->Recipient().String()});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "write /tmp/x: no space left on device");
}

TEST(DecryptReader, PipelineShape) {
  auto id = age::X25519Identity::Generate();
  MemoryWriter dst;
  auto enc = NewEncryptWriter(dst, {id->Recipient().String()});
  ASSERT_TRUE(enc);
  auto plain = RandomData(200000);
  ASSERT_TRUE((*enc)->Write(plain));
  // Without Close the file is incomplete and every reader says so.
  {
    MemoryReader partial(dst.out);
    auto dec = NewDecryptReader(partial, *id);
    ASSERT_TRUE(dec);
    // Of the 200000 bytes, the three full 64 KiB chunks make 196608, so the remaining 3392 are
    // still held by the writer. The reader must fail instead of ending quietly.
    EXPECT_FALSE(ReadAll(**dec));
  }
  ASSERT_TRUE((*enc)->Close());
  MemoryReader file(dst.out);
  auto dec = NewDecryptReader(file, *id);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*ReadAll(**dec), plain);

  // Header failures come from the constructor; a bad identity text is refused
  // without being echoed.
  auto other = age::X25519Identity::Generate();
  MemoryReader again(dst.out);
  auto wrong = NewDecryptReader(again, *other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "no identity matched any of the recipients");
  std::string broken = id->String();
  // Swaps the last character for a different one from the same alphabet, so the text looks like a
  // key but its checksum no longer matches.
  broken.back() = broken.back() == 'Q' ? 'P' : 'Q';
  MemoryReader third(dst.out);
  auto bad_key = NewDecryptReader(third, broken);
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().message().find(broken.substr(20)), std::string::npos);
}

}  // namespace
}  // namespace ostrel::crypt
