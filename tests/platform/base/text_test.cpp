// The shared text, duration, sleep and stop-cause helpers of platform/base.
#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/bytes.h"

#include "platform/base/base64.h"
#include "platform/base/deadline.h"
#include "platform/base/duration.h"
#include "platform/base/sleep.h"
#include "platform/base/strings.h"
#include "platform/base/version.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

using testing::B;

TEST(Quote, EscapesWhatIsNotPrintableUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"café 日本 😀", "\"café 日本 😀\""},
      {"\xff", R"("\xff")"},
      {"\xE2\x82", R"("\xe2\x82")"},         // truncated
      {"\xC0\xAF", R"("\xc0\xaf")"},         // overlong '/'
      {"\xE0\x80\xAF", R"("\xe0\x80\xaf")"}, // overlong, three bytes
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"}, // surrogate U+D800
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << ::testing::PrintToString(in);
  EXPECT_EQ(FormatQuoted("bad name %q here", "x\"y"), R"(bad name "x\"y" here)");
}

TEST(AppendJSONString, EscapesAndRepairsWithOrWithoutHtml) {
  struct Case {
    std::string in;
    std::string kept;     // JsonHtml::kKeep
    std::string escaped;  // JsonHtml::kEscape
  };
  const Case cases[] = {
      {"a<b>&c", R"("a<b>&c")", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\", R"("q\"\\")", R"("q\"\\")"},
      {"\b\f\n\r\t\x01\x7f", "\"\\b\\f\\n\\r\\t\\u0001\x7f\"", "\"\\b\\f\\n\\r\\t\\u0001\x7f\""},
      {"é\xff!", "\"é\\ufffd!\"", "\"é\\ufffd!\""},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\u2028\u2029", R"("\u2028\u2029")", R"("\u2028\u2029")"},
  };
  for (const auto& c : cases) {
    std::string kept, escaped;
    AppendJSONString(kept, c.in);
    AppendJSONString(escaped, c.in, JsonHtml::kEscape);
    EXPECT_EQ(kept, c.kept) << ::testing::PrintToString(c.in);
    EXPECT_EQ(escaped, c.escaped) << ::testing::PrintToString(c.in);
  }
}

TEST(CompareVersions, ReleasesInOrderAndUnknownsUnordered) {
  const struct {
    const char* a;
    const char* b;
    std::optional<int> want;
  } cases[] = {
      {"1.2.3", "1.2.3", 0},      {"1.2.3", "1.2.4", -1},       {"1.10.0", "1.9.9", 1},
      {"0.1.0.1", "0.1.0", 1},    {"1.2", "1.2.0", 0},          {"v2.0.0", "1.99", 1},
      {"1.2.3-rc1", "1.2.3", -1}, {"1.2.3-rc2", "1.2.3-rc1", 1}, {"1.2.3+build7", "1.2.3", 0},
      {"dev", "1.0.0", std::nullopt}, {"", "1.0.0", std::nullopt}, {"1..2", "1.2", std::nullopt},
      {"1.2.", "1.2", std::nullopt},  {"1.2-", "1.2", std::nullopt}, {"1.x", "1.2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    if (c.want) {
      EXPECT_EQ(CompareVersions(c.b, c.a), -*c.want) << c.b << " vs " << c.a;
    }
  }
}

TEST(Trim, WhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {" \t\r\n\v\f", ""}, {" 7d ", "7d"}, {"a b", "a b"}, {"\tx y\n", "x y"}, {"\xC2\xA0x", "\xC2\xA0x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Trim(in), want) << ::testing::PrintToString(std::string(in));
}

TEST(Base64Raw, UnpaddedBothWaysAndStrict) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},
  };
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(EncodeBase64Raw(B(plain)), text) << plain;
    auto back = DecodeBase64Raw(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, B(plain)) << text;
  }
  // Padding, line breaks, a length no encoding has, and set bits past the
  // last byte (a second spelling of "f") are all refused.
  for (const char* bad : {"Zg==", "Zm9v\n", "Z", "Zm9vY", "Zh", "Zm9-"}) EXPECT_FALSE(DecodeBase64Raw(bad)) << bad;
}

TEST(FormatDuration, UnitsAndRounding) {
  const std::pair<std::chrono::nanoseconds, std::string> exact[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5µs"},
      {345ms, "345ms"},
      {1001us, "1.001ms"},
      {30s, "30s"},
      {61s, "1m1s"},
      {90250ms, "1m30.25s"},
      {3600s, "1h0m0s"},
      {3723s + 5ns, "1h2m3.000000005s"},
      {-1500ms, "-1.5s"},
      {-2ms, "-2ms"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : exact) EXPECT_EQ(FormatDuration(d), want) << d.count();

  // To the millisecond, halves away from zero, as the screens show them.
  const std::pair<std::chrono::nanoseconds, std::string> rounded[] = {
      {400us, "0s"},        {500us, "1ms"},       {-500us, "-1ms"},         {2500ms, "2.5s"},
      {1999999us, "2s"},    {62345ms, "1m2.345s"}, {3723004500us, "1h2m3.005s"}, {-1499us, "-1ms"},
      // Past the largest duration rounding stops at it.
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& [d, want] : rounded) EXPECT_EQ(FormatDuration(d, 1ms), want) << d.count();
  EXPECT_EQ(FormatDuration(1234ns, 0ns), "1.234µs");
}

TEST(SleepFor, RunsOutOrWakesOnStop) {
  EXPECT_TRUE(SleepFor({}, 0ns));
  EXPECT_TRUE(SleepFor({}, 1ms));
  EXPECT_TRUE(SleepUntil({}, std::chrono::steady_clock::now() - 1s));

  std::stop_source already;
  already.request_stop();
  EXPECT_FALSE(SleepFor(already.get_token(), 1h));

  // A stop requested while the sleeper waits ends a one-hour sleep: the
  // sleeper says it is about to sleep, then the stop comes (before or during
  // the wait, the answer is the same and the thread ends).
  for (int round = 0; round < 20; ++round) {
    std::stop_source stop;
    std::promise<void> about_to_sleep;
    auto slept = std::async(std::launch::async, [&] {
      about_to_sleep.set_value();
      return SleepFor(stop.get_token(), 1h);
    });
    about_to_sleep.get_future().wait();
    stop.request_stop();
    ASSERT_EQ(slept.wait_for(60s), std::future_status::ready) << "the sleep did not wake on its stop";
    EXPECT_FALSE(slept.get());
  }
}

TEST(StopError, NamesTheDeadlineOrTheCancellation) {
  const auto now = DeadlineStop::Clock::now;
  std::stop_source plain;
  plain.request_stop();
  EXPECT_TRUE(StopError(plain.get_token()).cancelled());
  EXPECT_EQ(StopError(plain.get_token()).message(), "context canceled");
  EXPECT_TRUE(StopError({}).cancelled());

  {
    DeadlineStop past({}, now() - 1s);
    EXPECT_FALSE(SleepFor(past.token(), 1h));  // ends once the timer requested the stop
    const Error err = StopError(past.token());
    EXPECT_TRUE(err.deadline_exceeded()) << err.kind();
    EXPECT_EQ(err.message(), "context deadline exceeded");
    // A limit nested inside the expired one reads as a deadline too.
    DeadlineStop inner(past.token(), now() + 1h);
    EXPECT_TRUE(StopError(inner.token()).deadline_exceeded());
  }
  {
    // A limit stopped by its parent before its time is a cancellation.
    std::stop_source parent;
    DeadlineStop cut(parent.get_token(), now() + 1h);
    parent.request_stop();  // stopped by its parent, not by its time
    EXPECT_TRUE(StopError(cut.token()).cancelled());
  }
  std::stop_token kept;
  {
    DeadlineStop past({}, now() - 1s);
    EXPECT_FALSE(SleepFor(past.token(), 1h));
    kept = past.token();
    EXPECT_TRUE(StopError(kept).deadline_exceeded());
  }
  // The limit is gone: its token no longer counts.
  EXPECT_TRUE(StopError(kept).cancelled());
}

}  // namespace
}  // namespace ostrel
