// Interoperability with the reference tools `age` and `age-keygen`, both ways.
#include <gtest/gtest.h>

#include "platform/age/age.h"
#include "platform/age/testutil.h"

namespace ostrel::age {
namespace {

using namespace testutil;

constexpr const char* kAge = "/usr/bin/age";
constexpr const char* kKeygen = "/usr/bin/age-keygen";
// The chunk size decides which plaintext lengths are edge cases, so the sizes and the truncation
// below are built from it.
constexpr std::size_t K = kChunkSize;

struct KeyFile {
  std::string path;
  std::string secret;
  std::string recipient;
};

// A key made by age-keygen: the file, its secret line and its public key.
KeyFile Keygen(const TempDir& dir, const std::string& name) {
  // The path is fixed first because the tool creates the file itself; the other two fields are cut
  // out of what it wrote.
  KeyFile k{dir / name, {}, {}};
  auto r = RunProgram({kKeygen, "-o", k.path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string text = ReadText(k.path);
  // The secret runs from this prefix to the end of its line. If the prefix is absent, substr
  // throws and the test fails here instead of going on with an empty key.
  std::size_t at = text.find("AGE-SECRET-KEY-1");
  k.secret = text.substr(at, text.find('\n', at) - at);
  // 14 is the length of "# public key: ", so the slice starts at the first character of the
  // recipient.
  std::size_t pub = text.find("# public key: ") + 14;
  k.recipient = text.substr(pub, text.find('\n', pub) - pub);
  return k;
}

// A key made by us, written as an age identity file.
KeyFile OurKey(const TempDir& dir, const std::string& name) {
  auto id = X25519Identity::Generate();
  EXPECT_TRUE(id);
  KeyFile k{dir / name, id->String(), id->Recipient().String()};
  WriteFile(k.path, "# created by the test\n" + k.secret + "\n");
  return k;
}

// Seals the plaintext in one Write and takes the bytes only after Close, when the file is
// complete. The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value.
std::vector<std::uint8_t> OurEncrypt(const std::vector<std::uint8_t>& plain, const std::vector<std::string>& to) {
  std::vector<X25519Recipient> rs;
  for (const auto& t : to) rs.push_back(*X25519Recipient::Parse(t));
  MemoryWriter out;
  auto enc = NewEncryptor(out, rs);
  EXPECT_TRUE(enc);
  EXPECT_TRUE((*enc)->Write(plain));
  EXPECT_TRUE((*enc)->Close());
  return out.out;
}

// Reads until a zero-length result marks the end. An error from the key, the header or a later
// chunk comes back as the failure, and plaintext gathered before it is dropped. The source hands
// out at most 10000 bytes at a time, so the decryptor has to piece its input together from short
// reads.
Result<std::vector<std::uint8_t>> OurDecrypt(const std::vector<std::uint8_t>& file, const std::string& secret) {
  auto id = X25519Identity::Parse(secret);
  if (!id) return Fail(id.error());
  MemoryReader src(file, 10000);
  auto dec = NewDecryptor(src, *id);
  if (!dec) return Fail(dec.error());
  std::vector<std::uint8_t> out, buf(50000);
  for (;;) {
    auto n = (*dec)->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Empty, one byte, exactly one chunk, one byte into a second, two full chunks, and 5242883 bytes,
// which ends in a partial chunk.
const std::size_t kSizes[] = {0, 1, K, K + 1, 2 * K, 5 * (1 << 20) + 3};

TEST(AgeInterop, KeysCrossLoad) {
  TempDir dir;
  auto theirs = Keygen(dir, "k.txt");
  auto id = X25519Identity::Parse(theirs.secret);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->Recipient().String(), theirs.recipient);
  EXPECT_EQ(id->String(), theirs.secret);

  // age-keygen -y derives the recipient of our secret key.
  auto ours = OurKey(dir, "ours.txt");
  auto r = RunProgram({kKeygen, "-y", "-o", dir / "ours.pub", ours.path});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string pub = ReadText(dir / "ours.pub");
  EXPECT_EQ(pub, ours.recipient + "\n");
}

TEST(AgeInterop, OursDecryptWithAge) {
  TempDir dir;
  auto mine = OurKey(dir, "mine.txt");
  auto a = Keygen(dir, "a.txt");
  auto b = Keygen(dir, "b.txt");
  for (std::size_t size : kSizes) {
    auto plain = RandomData(size, static_cast<std::uint32_t>(size + 1));
    // The second list puts our recipient between two others, so a match cannot depend on being
    // first or last.
    for (const auto& to : std::vector<std::vector<std::string>>{{mine.recipient}, {a.recipient, mine.recipient, b.recipient}}) {
      WriteFile(dir / "f.age", OurEncrypt(plain, to));
      // Each list is tried with all three keys: over six sizes that makes 24 runs that must
      // decrypt and 12 that must be refused.
      for (const auto* key : {&mine, &a, &b}) {
        bool addressed = std::find(to.begin(), to.end(), key->recipient) != to.end();
        auto r = RunProgram({kAge, "-d", "-i", key->path, "-o", dir / "out", dir / "f.age"});
        if (addressed) {
          // Stops on failure, because the output path is reused and could still hold the plaintext
          // of an earlier run.
          ASSERT_EQ(r.status, 0) << size << " " << r.err;
          EXPECT_EQ(ReadFile(dir / "out"), plain) << size;
        } else {
          EXPECT_NE(r.status, 0);
          EXPECT_NE(r.err.find("no identity matched"), std::string::npos) << r.err;
        }
      }
    }
  }
}

TEST(AgeInterop, AgeFilesDecryptWithOurs) {
  TempDir dir;
  auto mine = OurKey(dir, "mine.txt");
  auto a = Keygen(dir, "a.txt");
  auto stranger = Keygen(dir, "s.txt");
  for (std::size_t size : kSizes) {
    auto plain = RandomData(size, static_cast<std::uint32_t>(size + 2));
    WriteFile(dir / "in", plain);
    // Our recipient is given second, so our decryptor meets a file whose first recipient is
    // someone else.
    auto r = RunProgram({kAge, "-r", a.recipient, "-r", mine.recipient, "-o", dir / "f.age", dir / "in"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto file = ReadFile(dir / "f.age");
    for (const auto* key : {&mine, &a}) {
      auto got = OurDecrypt(file, key->secret);
      ASSERT_TRUE(got) << size << ": " << got.error().message();
      EXPECT_EQ(*got, plain) << size;
    }
    auto none = OurDecrypt(file, stranger.secret);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), "age_no_identity_match");
  }
}

TEST(AgeInterop, AgeRejectsWhatWeReject) {
  // A truncated and an extended file of ours are refused by the reference too.
  TempDir dir;
  auto mine = OurKey(dir, "mine.txt");
  auto file = OurEncrypt(RandomData(2 * K), {mine.recipient});
  auto cut = file;
  // Two full chunks of plaintext are sealed with a 16-byte tag each, so this removes exactly the
  // last sealed chunk. What remains ends on a chunk boundary with a valid tag; only the missing
  // final-chunk mark shows the loss.
  cut.resize(cut.size() - (K + 16));
  auto longer = file;
  // One byte after the final chunk, with everything before it intact.
  longer.push_back(0);
  for (const auto& bad : {cut, longer}) {
    WriteFile(dir / "bad.age", bad);
    EXPECT_FALSE(OurDecrypt(bad, mine.secret));
    auto r = RunProgram({kAge, "-d", "-i", mine.path, "-o", dir / "out", dir / "bad.age"});
    EXPECT_NE(r.status, 0);
  }
}

}  // namespace
}  // namespace ostrel::age
