/*
 * Runs age files and keys through round trips and through damage, checking the error kind or text
 * that comes back. Encrypt and Decrypt drive the two streams over memory, with piece and read
 * sizes that move the boundaries, while Crafter builds files from the primitives with chunks and
 * flags the encryptor would not write. Offsets in the tests rest on one layout: the text header, a
 * 16-byte nonce, then chunks of up to K plaintext bytes, each followed by a 16-byte tag.
 */
#include "platform/age/age.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/age/bech32.h"
#include "platform/age/format.h"
#include "platform/age/primitives.h"
#include "platform/age/testutil.h"
#include "platform/base/base64.h"

namespace ostrel::age {
namespace {

using testutil::MemoryReader;
using testutil::MemoryWriter;
using testutil::RandomData;

constexpr std::size_t K = kChunkSize;

std::vector<std::uint8_t> Encrypt(const std::vector<std::uint8_t>& plain, const std::vector<X25519Recipient>& to,
                                  std::size_t piece = SIZE_MAX) {
  MemoryWriter out;
  auto enc = NewEncryptor(out, to);
  EXPECT_TRUE(enc.has_value());
  // Both uses of min must agree, so that i lands exactly on the end: 2500 bytes in pieces of 1000
  // go as 1000, 1000 and 500. Empty input makes no Write, and Close alone still has to produce a
  // valid file. piece must not be 0, or i never moves.
  for (std::size_t i = 0; i < plain.size(); i += std::min(piece, plain.size() - i)) {
    EXPECT_TRUE((*enc)->Write(Bytes(plain.data() + i, std::min(piece, plain.size() - i))).has_value());
  }
  EXPECT_TRUE((*enc)->Close().has_value());
  EXPECT_FALSE(out.closed) << "the encryptor must not close its destination";
  return out.out;
}

// Decrypts the whole file; the error of the open or of the first failed read.
Result<std::vector<std::uint8_t>> Decrypt(const std::vector<std::uint8_t>& file, const X25519Identity& id,
                                          std::size_t read_buf = 1 << 20, std::size_t max_read = SIZE_MAX) {
  MemoryReader src(file, max_read);
  auto dec = NewDecryptor(src, id);
  if (!dec) return Fail(dec.error());
  std::vector<std::uint8_t> out, buf(read_buf);
  for (;;) {
    auto n = (*dec)->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // The end of the stream stays the end.
  auto again = (*dec)->Read(buf);
  EXPECT_TRUE(again.has_value() && *again == 0);
  return out;
}

TEST(Bech32, KnownVectorsAndRoundTrip) {
  // BIP 173 valid strings.
  for (std::string s : {"A12UEL5L", "a12uel5l", "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
                        "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w"}) {
    auto d = Bech32Decode(s);
    ASSERT_TRUE(d.has_value()) << s << ": " << d.error().message();
  }
  auto data = RandomData(32, 7);
  auto lower = Bech32Encode("age", data);
  auto upper = Bech32Encode("AGE-SECRET-KEY-", data);
  ASSERT_TRUE(lower && upper);
  EXPECT_TRUE(lower->starts_with("age1"));
  EXPECT_TRUE(upper->starts_with("AGE-SECRET-KEY-1"));
  // The prefix's case decides the case of the whole text, while the checksum is computed over the
  // lower-case form; encoding in lower case and raising the letters must therefore give the same
  // string.
  EXPECT_EQ(*upper, [&] {
    std::string u = *Bech32Encode("age-secret-key-", data);
    for (auto& c : u) c = static_cast<char>(std::toupper(c));
    return u;
  }());
  EXPECT_EQ(Bech32Decode(*lower)->data, data);
  EXPECT_EQ(Bech32Decode(*upper)->hrp, "AGE-SECRET-KEY-");
}

TEST(Bech32, RejectsMalformedText) {
  auto id = X25519Identity::Generate();
  ASSERT_TRUE(id);
  std::string good = id->Recipient().String();
  std::string flipped = good;
  flipped[10] = flipped[10] == 'q' ? 'p' : 'q';
  std::string mixed = good;
  auto letter = std::find_if(mixed.begin() + 4, mixed.end(), [](char ch) { return std::isalpha(ch); });
  *letter = static_cast<char>(std::toupper(*letter));
  // The text age1 alone does have a separator, but not the six checksum characters that must
  // follow it, and this is reported as a separator error.
  struct Case {
    std::string text, want;
  } cases[] = {
      {flipped, "invalid checksum"},
      {mixed, "mixed case"},
      {good.substr(0, good.size() - 1), "invalid checksum"},
      {"age1", "separator"},
      {"noseparator", "separator"},
      {good + "q", "invalid checksum"},
      {"age1qpzbqqqqqqq", "invalid character"},  // 'b' is not in the alphabet
      {"age1" + std::string(good.begin() + 4, good.end()) + " ", "invalid character"},
  };
  for (const auto& c : cases) {
    auto d = X25519Recipient::Parse(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_NE(d.error().message().find(c.want), std::string::npos) << c.text << " -> " << d.error().message();
  }
}

TEST(Keys, TextFormsAndWrongPrefixes) {
  auto id = X25519Identity::Generate();
  ASSERT_TRUE(id);
  std::string secret = id->String();
  std::string recipient = id->Recipient().String();
  EXPECT_TRUE(secret.starts_with("AGE-SECRET-KEY-1"));
  // 32 bytes take 52 characters of 5 bits and the checksum 6: 15 + 1 + 52 + 6 = 74, and for a
  // recipient 3 + 1 + 52 + 6 = 62.
  EXPECT_EQ(secret.size(), 74u);
  EXPECT_TRUE(recipient.starts_with("age1"));
  EXPECT_EQ(recipient.size(), 62u);

  auto again = X25519Identity::Parse(secret);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Recipient().String(), recipient);
  EXPECT_EQ(X25519Recipient::Parse(recipient)->PublicKey(), id->Recipient().PublicKey());

  // Bech32Decode takes text in either case, so refusing the other case is a rule of the key
  // parsers themselves.
  std::string lower_secret = secret;
  for (auto& c : lower_secret) c = static_cast<char>(std::tolower(c));
  std::string upper_recipient = recipient;
  for (auto& c : upper_recipient) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(X25519Identity::Parse(lower_secret));    // secret keys are upper-case only
  EXPECT_FALSE(X25519Recipient::Parse(upper_recipient));  // recipients are lower-case only
  EXPECT_FALSE(X25519Identity::Parse(recipient));         // wrong prefix
  EXPECT_FALSE(X25519Recipient::Parse(secret));
  // The checksum is right for this prefix, so the refusal has to come from the prefix; the 31-byte
  // key below likewise fails on its length alone.
  auto other_hrp = Bech32Encode("agf", id->Recipient().PublicKey());
  EXPECT_NE(X25519Recipient::Parse(*other_hrp).error().message().find("unknown type"), std::string::npos);
  auto short_key = Bech32Encode("age", RandomData(31));
  EXPECT_FALSE(X25519Recipient::Parse(*short_key));

  // A secret key's parse error never repeats the key.
  std::string damaged = secret;
  // Position 20 is behind the 16-character prefix, so the damaged text still looks like a secret
  // key, and the slice tested below is 20 characters of key data.
  damaged[20] = damaged[20] == 'Q' ? 'P' : 'Q';
  auto err = X25519Identity::Parse(damaged);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message().find(damaged.substr(16, 20)), std::string::npos);
}

TEST(Stream, RoundTripsAcrossChunkBoundaries) {
  auto a = X25519Identity::Generate();
  auto b = X25519Identity::Generate();
  ASSERT_TRUE(a && b);
  std::vector<X25519Recipient> to = {a->Recipient(), b->Recipient()};
  const std::size_t sizes[] = {0, 1, K - 1, K, K + 1, 2 * K, 16 * K, 16 * K + 1, 40 * K + 12345};
  for (std::size_t size : sizes) {
    auto plain = RandomData(size, static_cast<std::uint32_t>(size));
    // Whole writes, odd-sized writes, and tiny reads through short upstream reads.
    auto f1 = Encrypt(plain, to);
    auto f2 = Encrypt(plain, to, 1000);
    // Empty data still takes one chunk, and a full last chunk is not followed by an empty one: K
    // gives 1, K + 1 gives 2, 2 * K gives 2.
    std::size_t chunks = size == 0 ? 1 : (size + K - 1) / K;
    EXPECT_EQ(f1.size(), f2.size());
    auto r1 = Decrypt(f1, *a);
    auto r2 = Decrypt(f2, *b, 777, 4096);
    ASSERT_TRUE(r1) << size << ": " << r1.error().message();
    ASSERT_TRUE(r2) << size << ": " << r2.error().message();
    EXPECT_EQ(*r1, plain) << size;
    EXPECT_EQ(*r2, plain) << size;
    // Exact payload size: nonce plus one tag per chunk, a full last chunk allowed.
    auto header = ParseHeader(f1);
    ASSERT_EQ(header.status, ParseStatus::kComplete);
    EXPECT_EQ(f1.size(), header.header.size + 16 + size + chunks * 16) << size;
  }
}

TEST(Stream, WriterContract) {
  auto id = X25519Identity::Generate();
  MemoryWriter out;
  EXPECT_FALSE(NewEncryptor(out, {}).has_value());
  std::vector<X25519Recipient> to = {id->Recipient()};
  auto enc = NewEncryptor(out, to);
  ASSERT_TRUE(enc);
  EXPECT_GT(out.out.size(), 0u) << "the header is written at once";
  ASSERT_TRUE((*enc)->Close());
  EXPECT_FALSE((*enc)->Write(Bytes(out.out.data(), 1)));
  EXPECT_FALSE((*enc)->Close());

  // Header layout: one X25519 stanza per recipient, in order.
  auto c = X25519Identity::Generate();
  std::vector<X25519Recipient> three = {id->Recipient(), c->Recipient(), id->Recipient()};
  auto file = Encrypt({}, three);
  auto h = ParseHeader(file);
  ASSERT_EQ(h.status, ParseStatus::kComplete);
  ASSERT_EQ(h.header.stanzas.size(), 3u);
  for (const auto& s : h.header.stanzas) {
    EXPECT_EQ(s.type, "X25519");
    EXPECT_EQ(s.args.size(), 1u);
    // 32 is the 16-byte file key and its 16-byte tag.
    EXPECT_EQ(s.body.size(), 32u);
  }
  std::string text(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(h.header.size));
  EXPECT_TRUE(text.starts_with("age-encryption.org/v1\n-> X25519 "));
  EXPECT_NE(text.find("\n--- "), std::string::npos);
}

// Builds age files by hand from a known file key, to make payloads our own
// writer never produces.
struct Crafter {
  X25519Identity id = *X25519Identity::Generate();
  std::array<std::uint8_t, 16> file_key{};
  // Goes into the file after the header and into the payload key in File, and the two must match
  // for the file to decrypt.
  std::array<std::uint8_t, 16> nonce{};

  Crafter() {
    auto fk = RandomData(16, 99);
    std::copy(fk.begin(), fk.end(), file_key.begin());
  }

  // Follows the age format step by step: the ephemeral share and the recipient's key give a shared
  // secret, HKDF turns that into the wrapping key, and the wrapping key seals the file key into
  // the stanza. The payload nonce is appended as well, so the result is longer than the header
  // proper.
  std::vector<std::uint8_t> Header() {
    detail::Key32 eph{};
    auto e = RandomData(32, 5);
    std::copy(e.begin(), e.end(), eph.begin());
    auto share = *detail::X25519Public(eph);
    auto shared = *detail::X25519Shared(eph, id.Recipient().PublicKey());
    std::uint8_t salt[64];
    // The salt is the share followed by the recipient's key; in the other order the decryptor
    // derives another wrapping key and finds no match.
    std::memcpy(salt, share.data(), 32);
    std::memcpy(salt + 32, id.Recipient().PublicKey().data(), 32);
    detail::Key32 wrap{};
    EXPECT_TRUE(detail::Hkdf(shared, Bytes(salt, 64), "age-encryption.org/v1/X25519", wrap));
    Stanza s{"X25519", {EncodeBase64Raw(share)}, std::vector<std::uint8_t>(32)};
    detail::Aead aead(wrap);
    std::uint8_t zero[12] = {};
    EXPECT_TRUE(aead.Seal(zero, file_key.data(), s.body.data(), 16, s.body.data() + 16));
    std::string text = MarshalWithoutMac({s});
    detail::Key32 mac_key{};
    EXPECT_TRUE(detail::Hkdf(file_key, {}, "header", mac_key));
    // The MAC is taken over the text before its own line is added, with a key derived from the
    // file key, so a reader has to unwrap a stanza before it can check the MAC.
    auto mac = *detail::HmacSha256(mac_key, Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    text += MarshalMacLine(mac);
    std::vector<std::uint8_t> out(text.begin(), text.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    return out;
  }

  // chunks: (plaintext size, last flag)
  std::vector<std::uint8_t> File(const std::vector<std::pair<std::size_t, bool>>& chunks) {
    auto out = Header();
    detail::Key32 key{};
    EXPECT_TRUE(detail::Hkdf(file_key, nonce, "payload", key));
    detail::Aead aead(key);
    std::uint64_t counter = 0;
    // Each chunk is sealed under the flag it is given, right or wrong, which is how the framing
    // cases get files whose chunks authenticate one by one and still break the rules.
    for (auto [size, last] : chunks) {
      std::uint8_t n[12] = {};
      // The counter goes big-endian into bytes 3 to 10 and the last flag into byte 11: chunk 1, if
      // final, gets 01 in both byte 10 and byte 11, and counter 256 sets byte 9.
      for (int i = 0; i < 8; ++i) n[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
      n[11] = last ? 1 : 0;
      auto plain = RandomData(size, static_cast<std::uint32_t>(counter));
      std::vector<std::uint8_t> ct(size + 16);
      EXPECT_TRUE(aead.Seal(n, plain.data(), ct.data(), size, ct.data() + size));
      out.insert(out.end(), ct.begin(), ct.end());
      ++counter;
    }
    return out;
  }
};

TEST(Stream, PayloadFramingRules) {
  Crafter c;
  // Chunks carry no length, so a reader takes K + 16 bytes at a time and a shorter piece as the
  // final chunk. Chunks of 100 and 10 bytes are thus read as one piece of 116 + 26 = 142 bytes and
  // fail as damaged. Ending on a full chunk without the flag is truncation, and an empty final
  // chunk is valid only when it is the first.
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, bool>> chunks;
    const char* kind;  // empty: must decrypt
  } cases[] = {
      {"empty payload", {{0, true}}, ""},
      {"full-size final chunk", {{K, false}, {K, true}}, ""},
      {"short final chunk", {{K, false}, {5, true}}, ""},
      {"empty final chunk after data", {{K, false}, {0, true}}, "age_damaged_payload"},
      {"no final flag", {{K, false}, {K, false}}, "age_truncated"},
      {"short chunk without final flag", {{100, false}}, "age_damaged_payload"},
      {"short chunk before the end", {{100, false}, {10, true}}, "age_damaged_payload"},
      {"final flag on a middle chunk", {{K, true}, {K, true}}, "age_trailing_data"},
      {"no chunk at all", {}, "age_truncated"},
  };
  for (const auto& tc : cases) {
    auto file = c.File(tc.chunks);
    auto r = Decrypt(file, c.id);
    if (std::string(tc.kind).empty()) {
      EXPECT_TRUE(r) << tc.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().kind(), tc.kind) << tc.name << ": " << r.error().message();
    }
  }
}

TEST(Stream, DamagedFilesAreErrors) {
  auto id = X25519Identity::Generate();
  auto other = X25519Identity::Generate();
  std::vector<X25519Recipient> to = {id->Recipient()};
  auto plain = RandomData(3 * K + 500);
  const auto file = Encrypt(plain, to);
  auto h = ParseHeader(file);
  ASSERT_EQ(h.status, ParseStatus::kComplete);
  const std::size_t hdr = h.header.size;
  const std::size_t payload = hdr + 16;
  std::string text(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(hdr));
  // Each offset points at the third character of its base64 text: here 7 characters of "X25519 "
  // plus 2. A swap there leaves the last character alone, whose spare bits have to be zero, so the
  // text still decodes.
  const std::size_t arg = text.find("X25519 ") + 9;
  const std::size_t body = text.find('\n', arg) + 3;
  const std::size_t mac = text.find("--- ") + 6;

  auto flip = [&](std::size_t at) {
    auto f = file;
    f[at] ^= 0x01;
    return f;
  };
  // Replaces a base64 character with another valid one.
  auto swap64 = [&](std::size_t at) {
    auto f = file;
    f[at] = f[at] == 'A' ? 'B' : 'A';
    return f;
  };
  auto cut = [&](std::size_t len) { return std::vector<std::uint8_t>(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(len)); };
  auto append = [&](std::vector<std::uint8_t> extra) {
    auto f = file;
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  };
  std::string armored = "-----BEGIN AGE ENCRYPTED FILE-----\nYWdl\n-----END AGE ENCRYPTED FILE-----\n";
  std::string plain_text = "just some text\n";

  // The kinds show the order of checks. The MAC key comes from the file key, so a changed share or
  // wrapped key ends as no match before the MAC is looked at. Flipping the X of the type gives
  // Y25519, a stanza of an unknown type, which is passed over. The last chunk is short, 500 bytes,
  // so extra bytes are read as part of it and fail as damage, not as trailing data.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    const char* kind;
  } cases[] = {
      {"intro byte", flip(3), "age_not_age"},
      {"ephemeral share", swap64(arg), "age_no_identity_match"},
      {"wrapped file key", swap64(body), "age_no_identity_match"},
      {"MAC", swap64(mac), "age_bad_mac"},
      {"stanza type", flip(text.find("X25519")), "age_no_identity_match"},
      {"payload nonce", flip(hdr + 3), "age_damaged_payload"},
      {"first chunk", flip(payload + 10), "age_damaged_payload"},
      {"first chunk tag", flip(payload + K + 15), "age_damaged_payload"},
      {"middle chunk", flip(payload + (K + 16) + 40000), "age_damaged_payload"},
      {"last chunk", flip(file.size() - 100), "age_damaged_payload"},
      {"last byte", flip(file.size() - 1), "age_damaged_payload"},
      {"cut inside the header", cut(hdr / 2), "age_bad_header"},
      {"cut after the header", cut(hdr), "age_truncated"},
      {"cut inside the nonce", cut(hdr + 7), "age_truncated"},
      {"cut after the nonce", cut(payload), "age_truncated"},
      {"cut at a chunk boundary", cut(payload + 2 * (K + 16)), "age_truncated"},
      {"cut inside a chunk", cut(payload + K + 100), "age_damaged_payload"},
      {"last byte missing", cut(file.size() - 1), "age_damaged_payload"},
      {"one trailing byte", append({0}), "age_damaged_payload"},
      {"trailing garbage", append(RandomData(2 * K)), "age_damaged_payload"},
      {"empty input", {}, "age_not_age"},
      {"plain text", std::vector<std::uint8_t>(plain_text.begin(), plain_text.end()), "age_not_age"},
      {"armored", std::vector<std::uint8_t>(armored.begin(), armored.end()), "age_not_age"},
  };
  for (const auto& tc : cases) {
    // Short reads from the source must not change the verdict, such as turning a slow stream into
    // a truncated one.
    for (std::size_t max_read : {SIZE_MAX, std::size_t{1000}}) {
      auto r = Decrypt(tc.input, *id, 1 << 20, max_read);
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().kind(), tc.kind) << tc.name << ": " << r.error().message();
      EXPECT_FALSE(r.error().message().empty());
    }
  }

  auto wrong = Decrypt(file, *other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "no identity matched any of the recipients");
}

TEST(Stream, TrailingDataAfterFullFinalChunk) {
  auto id = X25519Identity::Generate();
  std::vector<X25519Recipient> to = {id->Recipient()};
  // The final chunk is full here, so bytes after it cannot be read as part of it and are reported
  // as trailing, unlike in the test above where the last chunk is short.
  auto file = Encrypt(RandomData(2 * K), to);
  ASSERT_TRUE(Decrypt(file, *id));
  for (std::size_t extra : {std::size_t{1}, std::size_t{16}, K + 16, 3 * K}) {
    auto f = file;
    auto junk = RandomData(extra, 3);
    f.insert(f.end(), junk.begin(), junk.end());
    auto r = Decrypt(f, *id);
    ASSERT_FALSE(r) << extra;
    EXPECT_EQ(r.error().message(), "trailing data after the end of the encrypted file") << extra;
    EXPECT_EQ(r.error().kind(), "age_trailing_data");
  }
}

TEST(Header, ParserIsStrict) {
  auto id = X25519Identity::Generate();
  std::vector<X25519Recipient> to = {id->Recipient()};
  auto file = Encrypt({}, to);
  auto h = ParseHeader(file);
  ASSERT_EQ(h.status, ParseStatus::kComplete);
  std::string good(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(h.header.size));
  // Every proper prefix of a header asks for more.
  for (std::size_t n = 0; n < good.size(); ++n) {
    auto p = ParseHeader(Bytes(reinterpret_cast<const std::uint8_t*>(good.data()), n));
    EXPECT_EQ(p.status, ParseStatus::kNeedMore) << n;
  }
  auto parse = [](const std::string& s) {
    return ParseHeader(Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())).status;
  };
  std::string intro = "age-encryption.org/v1\n";
  // 43 characters are 32 bytes in unpadded base64. The MAC's value is arbitrary and kComplete is
  // still expected, so the parser checks form only; comparing the MAC is left to decryption.
  std::string mac = "--- " + std::string(43, 'A') + "\n";
  // A stanza body ends with a line shorter than 64 characters, so an empty body is an empty line.
  EXPECT_EQ(parse(intro + "-> X25519 abc\n\n" + mac), ParseStatus::kComplete);
  EXPECT_EQ(parse(intro + "-> X25519  abc\n\n" + mac), ParseStatus::kInvalid);  // empty argument
  EXPECT_EQ(parse(intro + "->  X25519\n\n" + mac), ParseStatus::kInvalid);
  EXPECT_EQ(parse(intro + "-> X25519\nAAA=\n" + mac), ParseStatus::kInvalid);    // padding
  // Two characters carry 12 bits, one byte and 4 spare bits; B is 1, so a spare bit is set.
  EXPECT_EQ(parse(intro + "-> X25519\nAB\n" + mac), ParseStatus::kInvalid);      // non-zero trailing bits
  EXPECT_EQ(parse(intro + "-> X25519\n" + std::string(65, 'A') + "\n\n" + mac), ParseStatus::kInvalid);
  EXPECT_EQ(parse(intro + "-> X25519\r\n\n" + mac), ParseStatus::kInvalid);
  EXPECT_EQ(parse(intro + "--- " + std::string(42, 'A') + "\n"), ParseStatus::kInvalid);
  EXPECT_EQ(parse(intro + "---  " + std::string(43, 'A') + "\n"), ParseStatus::kInvalid);
  EXPECT_EQ(parse(intro + "-> X25519 abc\n\nrandom line\n"), ParseStatus::kInvalid);
  EXPECT_EQ(parse("age-encryption.org/v2\n"), ParseStatus::kInvalid);
}

TEST(Stream, EncryptorWritesInLargeBlocks) {
  auto id = X25519Identity::Generate();
  std::vector<X25519Recipient> to = {id->Recipient()};
  MemoryWriter out;
  auto enc = NewEncryptor(out, to);
  auto plain = RandomData(8 << 20);
  for (std::size_t i = 0; i < plain.size(); i += 4096) ASSERT_TRUE((*enc)->Write(Bytes(plain.data() + i, 4096)));
  ASSERT_TRUE((*enc)->Close());
  // 8 MiB is 128 chunks of 64 KiB, or 8 blocks of 16, although the data came in 2048 small writes.
  EXPECT_LE(out.writes, 1 + 8 + 1);  // header, one write per 16 chunks, the rest
  EXPECT_EQ(*Decrypt(out.out, *id), plain);
}

}  // namespace
}  // namespace ostrel::age

namespace ostrel::age {
namespace {

TEST(Stream, LargeHeaders) {
  auto id = X25519Identity::Generate();
  auto other = X25519Identity::Generate();
  // 668 stanzas put the end of the header 2 bytes before 64 KiB, so the
  // payload nonce straddles the first read buffer; 700 need a bigger one.
  for (std::size_t n : {std::size_t{668}, std::size_t{700}}) {
    std::vector<X25519Recipient> to(n, other->Recipient());
    to.back() = id->Recipient();
    auto plain = RandomData(K + 3);
    auto file = Encrypt(plain, to);
    auto h = ParseHeader(file);
    ASSERT_EQ(h.status, ParseStatus::kComplete);
    if (n == 668) {
      // A stanza takes 54 + 44 = 98 bytes, its argument line and its body line; with 22 for the
      // intro and 48 for the MAC line that is 668 * 98 + 70 = 65534.
      EXPECT_EQ(h.header.size, 65534u);
    }
    for (std::size_t max_read : {SIZE_MAX, std::size_t{4096}}) {
      auto r = Decrypt(file, *id, 1 << 20, max_read);
      ASSERT_TRUE(r) << n << ": " << r.error().message();
      EXPECT_EQ(*r, plain);
    }
  }
  // A header that never ends is refused once it passes 1 MiB.
  std::string huge = "age-encryption.org/v1\n-> X\n";
  while (huge.size() < (1 << 20) + 100) huge += std::string(64, 'A') + "\n";
  auto r = Decrypt(std::vector<std::uint8_t>(huge.begin(), huge.end()), *id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "damaged age header: the header is too large");
}

}  // namespace
}  // namespace ostrel::age
