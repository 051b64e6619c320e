/*
 * Exercises logging from its text helpers up to real files. The formatting tests pin exact strings
 * and set TZ through ScopedTZ, since the local offset is part of the output. Level filtering is
 * read back from an in-memory sink. The concurrency and rotation tests write temporary files and
 * parse every line back as JSON, so a torn line shows up as an exception. The rotation test also
 * ties the sink to signal handling: the hangup callback reopens the path while a writer thread may
 * still be logging.
 */
#include "platform/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/base/signals.h"

namespace ostrel::log {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Collects lines in memory.
class MemorySink : public Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  // Guarded by mu while lines are added; the filtering test reads it without the lock because its
  // only logging thread is done by then.
  std::vector<std::string> lines;
};

// Sets TZ for one test and restores it afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (had_) ::setenv("TZ", old_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string old_;
  // Tells a TZ that was unset from one set to an empty string, so the destructor restores the
  // right one of the two.
  bool had_ = false;
};

// Sums in nanoseconds and then casts to the clock's own tick. The cases below need a clock with
// nanosecond ticks: a coarser one would cut 120 ns to 0.
Clock::time_point At(std::int64_t unix_seconds, std::int64_t nanos) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos)));
}

TEST(FormatTime, FractionAndZone) {
  // 2026-12-15T11:02:03Z
  const std::int64_t base = 1797332523;
  // Trailing zeros of the fraction are dropped but leading ones stay: 10000000 ns is .010000000
  // and prints as ".01". POSIX zone strings count west as positive, so "CET-1" is +01:00 and
  // "<-0530>5:30" is -05:30, which turns 11:02 UTC into 05:32.
  struct Case {
    const char* tz;
    std::int64_t nanos;
    const char* want;
  } cases[] = {
      {"UTC0", 0, "2026-12-15T11:02:03Z"},
      {"UTC0", 500000000, "2026-12-15T11:02:03.5Z"},
      {"UTC0", 120, "2026-12-15T11:02:03.00000012Z"},
      {"UTC0", 123456789, "2026-12-15T11:02:03.123456789Z"},
      {"CET-1", 10000000, "2026-12-15T12:02:03.01+01:00"},
      {"<-0530>5:30", 0, "2026-12-15T05:32:03-05:30"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatTime(At(base, c.nanos)), c.want) << c.tz << " " << c.nanos;
  }
}

TEST(ParseTime, RoundTripsAndRejects) {
  ScopedTZ tz("<-0530>5:30");
  // 1 ns needs its eight leading zeros to survive the trip, and 999999999 ns must not round up to
  // the next second.
  for (std::int64_t nanos : {0LL, 1LL, 500000000LL, 999999999LL}) {
    auto t = At(1797332523, nanos);
    auto back = ParseTime(FormatTime(t));
    ASSERT_TRUE(back.has_value()) << FormatTime(t);
    EXPECT_EQ(*back, t);
  }
  auto z = ParseTime("1970-01-01T01:00:00+01:00");
  ASSERT_TRUE(z.has_value());
  // 01:00 at one hour east of UTC is midnight UTC, the epoch itself, so the offset has to be
  // subtracted.
  EXPECT_EQ(z->time_since_epoch().count(), 0);
  // February 30 must be refused, not rolled into March. The last two are well-formed dates, but a
  // signed 64-bit count of nanoseconds from 1970 reaches only from 1677 to 2262.
  for (const char* bad : {"", "2026-12-15", "2026-12-15T11:02:03", "2026-02-30T00:00:00Z",
                          "2026-12-15T24:00:00Z", "2026-12-15T11:02:03.Z",
                          "2026-12-15T11:02:03+0100", "2026-12-15T11:02:03Zjunk",
                          "9999-12-31T23:59:59Z", "1000-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseTime(bad).has_value()) << bad;
  }
}

TEST(AppendJSONString, EscapesAndRepairs) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<&> é ✓ 😀", "\"<&> é ✓ 😀\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"ok\xff" "end", R"("ok\ufffdend")"},
      {"\xc3", R"("\ufffd")"},                  // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},        // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

// The caller's fields follow time, level and msg in the order given. A duration is written as a
// nanosecond count (1500ms becomes 1500000000), and 1 << 40 shows that sizes are not cut to 32
// bits. The newline is part of the formatted line.
TEST(FormatLine, KeyOrderAndValueKinds) {
  ScopedTZ tz("UTC0");
  auto t = At(1797332523, 250000000);
  std::string line = FormatLine(
      t, Level::Warn, "upload \"failed\"",
      {{"error", Error("disk full")},
       {"backup_id", 12},
       {"size", std::uint64_t{1} << 40},
       {"ok", false},
       {"elapsed", 1500ms},
       {"at", t},
       {"path", std::string("/tmp/x")},
       {"neg", -3}});
  EXPECT_EQ(line,
            "{\"time\":\"2026-12-15T11:02:03.25Z\",\"level\":\"WARN\",\"msg\":\"upload "
            "\\\"failed\\\"\",\"error\":\"disk full\",\"backup_id\":12,\"size\":1099511627776,"
            "\"ok\":false,\"elapsed\":1500000000,\"at\":\"2026-12-15T11:02:03.25Z\","
            "\"path\":\"/tmp/x\",\"neg\":-3}\n");
  // The plain json type sorts its keys, which would hide a wrong order; ordered_json keeps them as
  // parsed.
  auto j = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "error", "backup_id", "size",
                                            "ok", "elapsed", "at", "path", "neg"}));
}

TEST(Logger, LevelNamesAndFiltering) {
  // Level names match in lower case only. Anything else falls back to info, so "WARN" lets INFO
  // lines through while "warn" does not.
  struct Case {
    const char* config;
    std::vector<std::string> want;
  } cases[] = {
      {"debug", {"DEBUG", "INFO", "WARN", "ERROR"}},
      {"info", {"INFO", "WARN", "ERROR"}},
      {"", {"INFO", "WARN", "ERROR"}},
      {"Debug", {"INFO", "WARN", "ERROR"}},
      {"WARN", {"INFO", "WARN", "ERROR"}},
      {"warn", {"WARN", "ERROR"}},
      {"error", {"ERROR"}},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<MemorySink>();
    Logger logger(sink, ParseLevel(c.config));
    logger.Debug("d");
    logger.Info("i");
    logger.Warn("w");
    logger.Error("e");
    std::vector<std::string> levels;
    for (const auto& line : sink->lines) {
      levels.push_back(nlohmann::json::parse(line).at("level").get<std::string>());
    }
    EXPECT_EQ(levels, c.want) << "level \"" << c.config << "\"";
  }
  // A default-constructed logger has no sink, so even Error is disabled and the call below must do
  // nothing.
  Logger silent;
  EXPECT_FALSE(silent.Enabled(Level::Error));
  silent.Error("dropped");  // must not crash
}

TEST(Logger, ConcurrentWritersNeverInterleave) {
  char path[] = "/tmp/ostrel-log-test-XXXXXX";
  // mkstemp is used to reserve a unique name; its descriptor is closed because FileSink opens the
  // path itself.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto sink = FileSink(path);
  ASSERT_TRUE(sink.has_value()) << sink.error().message();
  Logger logger(*sink, Level::Info);

  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string payload(2048, 'x');  // long lines make torn writes likely
  {
    // The jthreads join when this scope ends, so all writers have finished before the sink is
    // closed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          logger.Info("line", {{"thread", t}, {"i", i}, {"payload", payload}});
        }
      });
    }
  }
  ASSERT_TRUE((*sink)->Close().has_value());
  // This record has no "thread" field, so if it did reach the file the at("thread") lookup below
  // would throw.
  logger.Info("after close is dropped");

  std::FILE* f = std::fopen(path, "r");
  ASSERT_NE(f, nullptr);
  std::string content;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) content.append(buf, n);
  std::fclose(f);
  ::unlink(path);

  std::istringstream in(content);
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);  // throws (fails the test) on a torn line
    int t = j.at("thread").get<int>();
    // Threads may mix in any order, but the lines of one thread must keep theirs: next[t] is the
    // number expected from thread t.
    EXPECT_EQ(j.at("i").get<int>(), next[t]++);
    EXPECT_EQ(j.at("payload").get<std::string>().size(), payload.size());
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// A file that cannot be opened gives an empty list, not an error, so callers must check for lines
// they rely on.
std::vector<nlohmann::json> ReadLines(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  std::vector<nlohmann::json> out;
  if (f == nullptr) return out;
  std::string content;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) content.append(buf, n);
  std::fclose(f);
  std::istringstream in(content);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));  // throws on a torn line
  return out;
}

// logrotate renames the log away and sends SIGHUP: the sink opens the path
// again, every line lands whole in one file or the other, none is lost, and
// the lines after the signal go to the new file.
TEST(FileSink, SIGHUPReopensThePathAfterARotationWithoutLosingALine) {
  // Must exist before the signal is sent: the default action of SIGHUP would end the test process.
  SignalStop signals(SignalStop::Options{.hangup = true});
  char dir[] = "/tmp/ostrel-rotate-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/agent.log";
  const std::string rotated = path + ".1";
  auto sink = FileSink(path);
  ASSERT_TRUE(sink) << sink.error().message();
  Logger logger(*sink, Level::Info);
  std::mutex mu;
  std::condition_variable cv;
  int reopened = 0;
  signals.OnHangup([&] {
    // Reopen comes before the counter goes up, so whoever sees reopened == 1 knows the sink has
    // already switched to the new file.
    ASSERT_TRUE((*sink)->Reopen());
    std::lock_guard lock(mu);
    ++reopened;
    cv.notify_all();
  });

  constexpr int kLines = 2000;
  std::jthread writer([&] {
    for (int i = 0; i < kLines; ++i) logger.Info("line", {{"i", i}});
  });
  // The sink's open descriptor follows the renamed file, so lines written until the reopen land in
  // the rotated one.
  ASSERT_EQ(::rename(path.c_str(), rotated.c_str()), 0);
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  {
    std::unique_lock lock(mu);
    // The predicate also covers a callback that ran before this wait began; a bare wait would miss
    // its notification.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return reopened == 1; }));
  }
  writer.join();
  logger.Info("after the rotation");
  ASSERT_TRUE((*sink)->Close());
  EXPECT_FALSE(signals.token().stop_requested());  // SIGHUP is no stop

  auto before = ReadLines(rotated);
  auto after = ReadLines(path);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().at("msg"), "after the rotation");
  std::vector<int> seen;
  // The rotated file is read first, so the numbers must run from 0 to 1999 across both files
  // without a gap or repeat. The closing record has no "i" and is skipped.
  for (const auto* lines : {&before, &after}) {
    for (const auto& j : *lines) {
      if (j.contains("i")) seen.push_back(j.at("i").get<int>());
    }
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
  std::filesystem::remove_all(dir);
}

TEST(FileSink, ReportsTheOsCause) {
  auto sink = FileSink("/nonexistent-dir-ostrel/agent.log");
  ASSERT_FALSE(sink.has_value());
  EXPECT_EQ(sink.error().message(), "No such file or directory");
}

}  // namespace
}  // namespace ostrel::log
