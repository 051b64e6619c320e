/*
 * Follows a signed order upwards: JSON in canonical form, the five-line message built from it,
 * base64, the Ed25519 check, and last the Verifier, which adds envelope, freshness and replay
 * checks. Envelopes are signed with a key generated for each test, over the same String and
 * Canonical code that the verifier is tested against, so the literal tables are what pin the
 * format itself. A settable clock drives the time-based cases.
 */
#include "signing/signing.h"

#include <gtest/gtest.h>

#include "signing/ed25519_test_key.h"
#include "signing/verifier.h"
#include "platform/base/duration.h"

namespace ostrel::signing {
namespace {

using nlohmann::json;

// Decoded the way the dashboard link decodes: every number a double.
json D(const char* text) {
  json v = json::parse(text);
  // A named std::function, since a plain lambda cannot call itself by name.
  std::function<void(json&)> walk = [&](json& x) {
    if (x.is_number()) x = x.get<double>();
    if (x.is_structured()) {
      // For an object this visits the values; keys stay as they are.
      for (auto& e : x) walk(e);
    }
  };
  walk(v);
  return v;
}

TEST(Canonical, Table) {
  struct Case {
    json value;
    std::string want;
  } cases[] = {
      {D(R"({"b":[1,2.7],"a":true})"), R"({"a":true,"b":[1,2]})"},
      {D(R"({"z":{"y":1,"x":{"b":null,"a":[]}},"a":{}})"), R"({"a":{},"z":{"x":{"a":[],"b":null},"y":1}})"},
      {D("{}"), "{}"},
      {D("[]"), "[]"},
      {D("null"), "null"},
      {D("2.7"), "2"},
      {D("-2.7"), "-2"},
      {D("1e3"), "1000"},
      {D("-0.5"), "0"},
      {D("-0"), "0"},
      {D("9007199254740993"), "9007199254740992"},  // rounded to the nearest double first
      {D("-9007199254740991"), "-9007199254740991"},
      {D("1e20"), "100000000000000000000"},
      {json(std::int64_t{42}), "42"},  // integer-typed values behave as their double
      {D(R"("x<y>&z")"), R"("x\u003cy\u003e\u0026z")"},
      {D(R"("q\"b\\s/")"), R"("q\"b\\s/")"},
      {D(R"("\b\t\n\f\r\u0001\u001f\u007f")"), "\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\""},
      {D(R"("\u2028\u2029")"), R"("\u2028\u2029")"},
      {D(R"("é€😀")"), "\"é€😀\""},
      {json(std::string("a\xff" "b")), R"("a\ufffdb")"},
      {json(std::string("\xed\xa0\x80")), R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {json(std::string("\xc0\xaf")), R"("\ufffd\ufffd")"},            // overlong slash
      {json(std::string("\xe2\x82")), R"("\ufffd\ufffd")"},            // truncated sequence
      {D(R"({"<":"&","a\u0000":false})"), R"({"\u003c":"\u0026","a\u0000":false})"},
      {D(R"({"B":1,"a":2,"_":3})"), R"({"B":1,"_":3,"a":2})"},  // byte order, not case-folded
  };
  for (const auto& c : cases) {
    // The replace handler keeps the failure text printable; the default one throws on the rows
    // with invalid UTF-8.
    EXPECT_EQ(Canonical(c.value), c.want) << c.value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

TEST(SignedMessage, FiveLinesNoTrailingNewline) {
  // The payload goes in as canonical text: keys sorted and 2.5 cut to 2.
  EXPECT_EQ(String("run_backup", "cmd-1", 1700000000, "n1", D(R"({"b":2.5,"a":"x"})")),
            "run_backup\ncmd-1\n1700000000\nn1\n{\"a\":\"x\",\"b\":2}");
  // A null payload still takes up the fifth line, as the word null.
  EXPECT_EQ(String("e", "c", -5, "n", nullptr), "e\nc\n-5\nn\nnull");
}

TEST(Base64, StrictStandardDecoding) {
  EXPECT_EQ(*DecodeBase64("aGVsbG8="), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  // Line breaks inside the text are skipped, but a space is not, as the list below shows.
  EXPECT_EQ(*DecodeBase64("aGVs\r\nbG8="), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_TRUE(DecodeBase64("").has_value());
  // In order: symbols outside the alphabet, missing padding, a trailing space, padding inside a
  // group, data after padding, too much padding, and the URL-safe "-".
  for (const char* bad : {"%%%", "aGVsbG8", "aGVsbG8= ", "aG=sbG8=", "aGVsbA==aGVs", "a===", "aGVsbG8-"}) {
    auto r = DecodeBase64(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("illegal base64 data at input byte ")) << r.error().message();
  }
  const std::vector<std::uint8_t> bytes{0, 1, 2, 250, 251, 252, 253};
  // Lengths 0 to 7 cover each padding case: none, one or two "=". The high bytes reach the last
  // two symbols of the alphabet: 250, 251, 252 encode to "+vv8" and a lone 253 to "/Q==".
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    std::span<const std::uint8_t> part(bytes.data(), n);
    EXPECT_EQ(*DecodeBase64(EncodeBase64(part)), std::vector<std::uint8_t>(part.begin(), part.end()));
  }
}

TEST(Verify, SignatureKeyAndLengths) {
  testing::TestKey key;
  const json payload = D(R"({"backup_id":12})");
  const auto sig = key.Sign(String("run_backup", "c1", 100, "n", payload));
  EXPECT_TRUE(Verify(key.public_key(), "run_backup", "c1", 100, "n", payload, sig));
  // This and the next two checks change one signed field each, event, timestamp and payload, and
  // keep the signature.
  EXPECT_FALSE(Verify(key.public_key(), "restore_backup", "c1", 100, "n", payload, sig));
  EXPECT_FALSE(Verify(key.public_key(), "run_backup", "c1", 101, "n", payload, sig));
  EXPECT_FALSE(Verify(key.public_key(), "run_backup", "c1", 100, "n", D(R"({"backup_id":13})"), sig));
  // Keys of 31 and 33 bytes and a signature of 63 must return false, so lengths are settled before
  // the bytes are used.
  auto short_key = key.public_key();
  short_key.pop_back();
  EXPECT_FALSE(Verify(short_key, "run_backup", "c1", 100, "n", payload, sig));
  auto long_key = key.public_key();
  long_key.push_back(0);
  EXPECT_FALSE(Verify(long_key, "run_backup", "c1", 100, "n", payload, sig));
  EXPECT_FALSE(Verify(key.public_key(), "run_backup", "c1", 100, "n", payload,
                      std::span<const std::uint8_t>(sig.data(), 63)));
  // The payload is signed in canonical form: 12.9 and 12 are the same order.
  EXPECT_TRUE(Verify(key.public_key(), "run_backup", "c1", 100, "n", D(R"({"backup_id":12.9})"), sig));
}

std::vector<std::uint8_t> Hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // Takes two digits per byte, low index first. Writing the bound as i + 1 < size drops an odd
  // last digit and avoids unsigned wrap-around on an empty string.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Encodings of points of small order (the eight, canonical) and encodings
// whose y is not below p: none may serve as a key or as a signature's R.
const std::vector<std::pair<const char*, const char*>> kWeakPoints = {
    {"identity", "0100000000000000000000000000000000000000000000000000000000000000"},
    {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"order 4, x > 0", "0000000000000000000000000000000000000000000000000000000000000000"},
    {"order 4, x < 0", "0000000000000000000000000000000000000000000000000000000000000080"},
    {"order 8, y1", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"},
    {"order 8, y1, x < 0", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"},
    {"order 8, y2", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"},
    {"order 8, y2, x < 0", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"},
    {"y = p (0 again)", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"y = p + 1 (1 again)", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"y = p + 1, x < 0", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
};

TEST(Verify, WeakKeysAndNonCanonicalSignaturesAreRefused) {
  // R the identity and S zero: the forgery that any small-order key accepts.
  std::vector<std::uint8_t> forged = Hex("01");
  // Byte 0 is 1 and the other 63 are zero. Read little-endian, the first half is y = 1, the
  // identity, and the second half is S = 0.
  forged.resize(64, 0);
  for (const auto& [name, hex] : kWeakPoints) {
    SCOPED_TRACE(name);
    const auto weak = Hex(hex);
    EXPECT_FALSE(AcceptablePublicKey(weak));
    // With S zero and R the identity, the bare equation holds when the message hash times the key
    // gives the identity. For a key of order 8 that depends on the message, so refusal is checked
    // on several.
    for (const char* message : {"", "uninstall_agent\nc1\n100\nn\nnull", "anything at all"}) {
      EXPECT_FALSE(VerifyBytes(weak, message, forged)) << message;
    }
  }

  testing::TestKey key;
  const std::string message = String("run_backup", "c1", 100, "n", D(R"({"backup_id":12})"));
  const auto sig = key.Sign(message);
  EXPECT_TRUE(AcceptablePublicKey(key.public_key()));
  // The control case: the untouched signature passes, so each refusal below comes from the bytes
  // that were swapped.
  EXPECT_TRUE(VerifyBytes(key.public_key(), message, sig));
  for (const auto& [name, hex] : kWeakPoints) {
    SCOPED_TRACE(std::string("R ") + name);
    auto bad = sig;
    const auto r = Hex(hex);
    // R is the first 32 bytes; S keeps its valid value.
    std::copy(r.begin(), r.end(), bad.begin());
    EXPECT_FALSE(VerifyBytes(key.public_key(), message, bad));
  }
  // S + L is the same scalar, not reduced: refused.
  const auto order = Hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  auto high = sig;
  unsigned carry = 0;
  // Adds L to S, which is the second half and little-endian, so the carry runs from low to high
  // index: 0xed + 0x20 = 0x10d stores 0x0d and carries 1. Both numbers are below 2^253, so the sum
  // fits in 32 bytes and no final carry is lost.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = high[32 + i] + order[i] + carry;
    high[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(VerifyBytes(key.public_key(), message, high));
  // S = L exactly.
  auto exact = sig;
  // Pins the upper bound as exclusive: S must be strictly less than L.
  std::copy(order.begin(), order.end(), exact.begin() + 32);
  EXPECT_FALSE(VerifyBytes(key.public_key(), message, exact));
}

// Shares a key and a movable time between the Verifier tests. The clock reads now through this on
// each call, so a test can advance now after its Verifier has been built.
class VerifierTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1800000000;
  testing::TestKey key;
  std::chrono::system_clock::time_point now{std::chrono::seconds(kNow)};
  Clock clock = [this] { return now; };

  json Envelope(const std::string& event, std::int64_t ts, const std::string& nonce, json payload) {
    // Signs the values as given, so a test that edits a field afterwards gets a signature mismatch
    // unless the edit reads back as the same value. The timestamp is sent as a double, as all
    // numbers from the link are, and "extra" shows that unknown members do no harm.
    const auto sig = key.Sign(String(event, "cmd-7", ts, nonce, payload));
    return {{"command_id", "cmd-7"}, {"timestamp", static_cast<double>(ts)}, {"nonce", nonce},
            {"payload", payload},    {"signature", EncodeBase64(sig)},        {"extra", "ignored"}};
  }
  // Success maps to an empty string, so one comparison covers both outcomes. An accepted call also
  // uses up its nonce in v.
  std::string Error(Verifier& v, const std::string& event, const json& env) {
    auto r = v.Verify(event, env);
    return r ? "" : r.error().message();
  }
};

TEST_F(VerifierTest, AcceptsAndReturnsPayloadAndCommandId) {
  Verifier v(key.public_key(), clock);
  auto r = v.Verify("run_backup", Envelope("run_backup", kNow, "n1", D(R"({"backup_id":3})")));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->command_id, "cmd-7");
  EXPECT_EQ(r->payload, D(R"({"backup_id":3})"));
}

TEST_F(VerifierTest, RejectionsInOrder) {
  Verifier v(key.public_key(), clock);
  // Stays unaccepted until the end of the test; the cases in between work on copies or are
  // refused.
  auto good = Envelope("run_backup", kNow, "n2", D("{}"));

  EXPECT_EQ(Error(v, "run_backup", json::array()), "invalid envelope (type array)");
  EXPECT_EQ(Error(v, "run_backup", "text"), "invalid envelope (type string)");
  for (const char* key : {"command_id", "nonce", "signature"}) {
    // Each of the three fields is tried absent, of the wrong type and empty, and all give the same
    // error, before any signature work.
    auto e = good;
    e.erase(key);
    EXPECT_EQ(Error(v, "run_backup", e), "incomplete envelope") << key;
    e[key] = 5.0;  // wrong type counts as absent
    EXPECT_EQ(Error(v, "run_backup", e), "incomplete envelope") << key;
    e[key] = "";
    EXPECT_EQ(Error(v, "run_backup", e), "incomplete envelope") << key;
  }
  auto bad_b64 = good;
  bad_b64["signature"] = "%%%";
  // rfind with position 0 is a prefix test; the decoder's own message follows.
  EXPECT_EQ(Error(v, "run_backup", bad_b64).rfind("invalid signature (base64): ", 0), 0u);
  auto short_sig = good;
  // Valid base64 of 40 bytes: it passes decoding and is refused by the signature check.
  short_sig["signature"] = EncodeBase64(std::vector<std::uint8_t>(40, 1));
  EXPECT_EQ(Error(v, "run_backup", short_sig), "invalid Ed25519 signature");
  EXPECT_EQ(Error(v, "restore_backup", good), "invalid Ed25519 signature");
  auto tampered = good;
  tampered["payload"] = D(R"({"x":1})");
  EXPECT_EQ(Error(v, "run_backup", tampered), "invalid Ed25519 signature");

  // A string timestamp reads as 0: signature checked first, then freshness.
  auto string_ts = good;
  // The message was signed with 1800000000 but is rebuilt with 0, so the signature no longer
  // matches.
  string_ts["timestamp"] = std::to_string(kNow);
  EXPECT_EQ(Error(v, "run_backup", string_ts), "invalid Ed25519 signature");
  // Signed for timestamp 0, so the signature holds and the age is what fails: 1800000000 s / 3600
  // = 500000 h.
  auto zero_signed = Envelope("run_backup", 0, "n3", D("{}"));
  zero_signed["timestamp"] = "1800000000";
  EXPECT_EQ(Error(v, "run_backup", zero_signed), "timestamp too old (500000h0m0s)");

  // None of the rejections above used up the nonce.
  EXPECT_EQ(Error(v, "run_backup", good), "");
  EXPECT_EQ(Error(v, "run_backup", good), "nonce already used (replay)");
}

TEST_F(VerifierTest, FreshnessWindow) {
  Verifier v(key.public_key(), clock);
  // The window is 60 s to either side, inclusive. A future timestamp is measured by its distance
  // and gets the same "too old" text. Each envelope has its own nonce, so a replay error cannot
  // hide a freshness result.
  EXPECT_EQ(Error(v, "e", Envelope("e", kNow - 60, "a", nullptr)), "");
  EXPECT_EQ(Error(v, "e", Envelope("e", kNow + 60, "b", nullptr)), "");
  EXPECT_EQ(Error(v, "e", Envelope("e", kNow - 61, "c", nullptr)), "timestamp too old (1m1s)");
  EXPECT_EQ(Error(v, "e", Envelope("e", kNow + 61, "d", nullptr)), "timestamp too old (1m1s)");
  // The age keeps fractions of a second: 60 + 30.25 = 90.25 s.
  now += std::chrono::milliseconds(30250);
  EXPECT_EQ(Error(v, "e", Envelope("e", kNow - 60, "e", nullptr)), "timestamp too old (1m30.25s)");
  // A fractional timestamp is truncated before signing and checking.
  auto frac = Envelope("e", kNow, "f", nullptr);
  // Signed for the whole second, so it passes only if .9 is dropped before the message is rebuilt.
  // The clock is 30.25 s ahead by now, still within the window.
  frac["timestamp"] = kNow + 0.9;
  EXPECT_EQ(Error(v, "e", frac), "");
  // Timestamps at the ends of the 64-bit range do not overflow the age.
  for (double extreme : {1e300, -1e300}) {
    // 1e300 does not fit in 64 bits, so the envelope is signed for the nearest limit. Getting the
    // freshness error and not the signature error shows that the verifier clamps to the same
    // value.
    auto e = Envelope("e", extreme > 0 ? std::numeric_limits<std::int64_t>::max()
                                       : std::numeric_limits<std::int64_t>::min(),
                      "g", nullptr);
    e["timestamp"] = extreme;
    EXPECT_EQ(Error(v, "e", e).rfind("timestamp too old (", 0), 0u);
  }
}

TEST_F(VerifierTest, NonceRetention) {
  Verifier v(key.public_key(), clock);
  auto env = Envelope("e", kNow, "same", nullptr);
  EXPECT_EQ(Error(v, "e", env), "");
  now += std::chrono::seconds(50);
  // Freshly timestamped and correctly signed, so only the remembered nonce can refuse it.
  EXPECT_EQ(Error(v, "e", Envelope("e", kNow + 50, "same", nullptr)), "nonce already used (replay)");
  now += std::chrono::seconds(71);  // 121 s after first acceptance
  // The refused attempt at 50 s does not renew the entry: 71 s after it the nonce is accepted
  // again.
  EXPECT_EQ(Error(v, "e", Envelope("e", kNow + 121, "same", nullptr)), "");
}

TEST_F(VerifierTest, KeyMissingOrWrongLength) {
  Verifier none(std::nullopt, clock);
  EXPECT_EQ(Error(none, "e", Envelope("e", kNow, "a", nullptr)), "agent not enrolled: cannot verify the server signature");
  // A missing key is reported before the envelope is looked at, so even an array gets this error.
  EXPECT_EQ(Error(none, "e", json::array()), "agent not enrolled: cannot verify the server signature");
  // A key of 31 or 33 bytes does not stop construction; it shows up at Verify as an invalid
  // signature.
  for (int delta : {-1, 1}) {
    auto k = key.public_key();
    if (delta < 0) k.pop_back(); else k.push_back(7);
    Verifier v(k, clock);
    EXPECT_EQ(Error(v, "e", Envelope("e", kNow, "a", nullptr)), "invalid Ed25519 signature");
  }
}

// Looking up and storing must be one step under concurrency. If they were separate, two threads
// could both find "n" absent and the count would exceed 1.
TEST(NonceCache, ConcurrentSameNonceAcceptedOnce) {
  NonceCache cache;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (cache.CheckAndStore("n")) ++accepted;
    });
  }
  // All threads are joined before the count is read, and before cache and accepted, which they
  // hold by reference, go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
}

// Once a larger unit appears the smaller ones are written even when zero, so 3600 s is "1h0m0s".
// Fractions lose trailing zeros: 90250 ms gives "1m30.25s". The verifier's age messages are
// compared against this format.
TEST(FormatDuration, GoStyle) {
  using namespace std::chrono;
  EXPECT_EQ(FormatDuration(seconds(0)), "0s");
  EXPECT_EQ(FormatDuration(seconds(30)), "30s");
  EXPECT_EQ(FormatDuration(seconds(61)), "1m1s");
  EXPECT_EQ(FormatDuration(seconds(3600)), "1h0m0s");
  EXPECT_EQ(FormatDuration(milliseconds(90250)), "1m30.25s");
}

}  // namespace
}  // namespace ostrel::signing
