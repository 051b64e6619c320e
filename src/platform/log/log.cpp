#include "platform/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "platform/base/fs.h"

namespace ostrel::log {

namespace {

using Clock = std::chrono::system_clock;

// Writes lines to one descriptor. The mutex makes each line land whole even
// when the descriptor is shared by many threads; O_APPEND descriptors keep
// whole lines between processes too, since each line is one write(2).
class DescriptorSink final : public Sink {
 public:
  // `path`: the file the descriptor was opened from, reopened by Reopen
  // (empty: nothing to reopen).
  DescriptorSink(int fd, bool owned, std::string path = {}) : fd_(fd), owned_(owned), path_(std::move(path)) {}
  ~DescriptorSink() override { (void)Close(); }

  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
    const char* p = line.data();
    std::size_t left = line.size();
    // One call in the normal case; a short write (a full pipe, a signal)
    // finishes under the same lock, so the line still cannot interleave.
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // A logger has nowhere to report its own failure.
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  Result<void> Reopen() override {
    if (path_.empty()) return {};
    // Opened as at first (never through a planted link); the old file keeps
    // every line written before the switch, the new one every line after.
    auto fd = fs::OpenFile(path_, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (!fd) return Fail(fd.error());
    std::lock_guard lock(mu_);
    if (fd_ < 0) return {};  // closed meanwhile: stays closed
    const int old = fd_;
    fd_ = fd->release();
    ::close(old);
    return {};
  }

  Result<void> Close() override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (owned_ && ::close(fd) != 0) return FailErrno(errno);
    return {};
  }

 private:
  std::mutex mu_;
  int fd_;
  bool owned_;
  const std::string path_;
};

void AppendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

bool ParseDigits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t k = 0; k < n; ++k) {
    char c = s[pos + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

Level ParseLevel(std::string_view text) {
  if (text == "debug") return Level::Debug;
  if (text == "warn") return Level::Warn;
  if (text == "error") return Level::Error;
  return Level::Info;
}

std::string_view LevelName(Level level) {
  if (level < Level::Info) return "DEBUG";
  if (level < Level::Warn) return "INFO";
  if (level < Level::Error) return "WARN";
  return "ERROR";
}

std::shared_ptr<Sink> FdSink(int fd, bool owned) {
  return std::make_shared<DescriptorSink>(fd, owned);
}

Result<std::shared_ptr<Sink>> FileSink(const std::string& path) {
  // Log files live in directories the service user owns, and root's
  // commands log there too: never through a link, only into a plain file.
  auto fd = fs::OpenFile(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd) {
    if (fd.error().kind().empty() && fd.error().sys_errno() != 0) return FailErrno(fd.error().sys_errno());
    return Fail(fd.error());
  }
  return std::shared_ptr<Sink>(std::make_shared<DescriptorSink>(fd->release(), true, path));
}

std::string FormatTime(Clock::time_point t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);

  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    out += off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    AppendTwo(out, static_cast<int>(a / 3600));
    out += ':';
    AppendTwo(out, static_cast<int>((a / 60) % 60));
  }
  return out;
}

Result<Clock::time_point> ParseTime(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("invalid RFC 3339 time \"{}\"", s)); };
  int year, mon, day, hour, min, sec;
  if (!ParseDigits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' ||
      !ParseDigits(s, 5, 2, mon) || s[7] != '-' || !ParseDigits(s, 8, 2, day) || s[10] != 'T' ||
      !ParseDigits(s, 11, 2, hour) || s[13] != ':' || !ParseDigits(s, 14, 2, min) ||
      s[16] != ':' || !ParseDigits(s, 17, 2, sec)) {
    return bad();
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    for (std::size_t k = digits; k < 9; ++k) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!ParseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();

  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(mon),
                                  std::chrono::day(day)};
  if (!ymd.ok() || hour > 23 || min > 59 || sec > 59) return bad();
  std::int64_t secs = std::int64_t{std::chrono::sys_days(ymd).time_since_epoch().count()} * 86400 +
                      hour * 3600 + min * 60 + sec - offset;
  // The clock counts nanoseconds in 64 bits: years 1678 to 2262.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  if (secs < -kLimit || secs > kLimit) {
    return Fail(fmt::format("RFC 3339 time \"{}\" is out of range", s));
  }
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

std::string FormatLine(Clock::time_point t, Level level, std::string_view msg, Attrs attrs) {
  std::string line;
  line.reserve(96 + msg.size() + attrs.size() * 24);
  line += "{\"time\":\"";
  line += FormatTime(t);
  line += "\",\"level\":\"";
  line += LevelName(level);
  line += "\",\"msg\":";
  AppendJSONString(line, msg);
  for (const Attr& a : attrs) {
    line += ',';
    AppendJSONString(line, a.key);
    line += ':';
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            AppendJSONString(line, v);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            line += std::to_string(v);
          } else if constexpr (std::is_same_v<V, bool>) {
            line += v ? "true" : "false";
          } else if constexpr (std::is_same_v<V, std::chrono::nanoseconds>) {
            line += std::to_string(v.count());
          } else {
            line += '"';
            line += FormatTime(v);
            line += '"';
          }
        },
        a.value);
  }
  line += "}\n";
  return line;
}

Logger::Logger() = default;

Logger::Logger(std::shared_ptr<Sink> sink, Level level) : sink_(std::move(sink)), level_(level) {}

bool Logger::Enabled(Level level) const { return sink_ && level >= level_; }

void Logger::Log(Level level, std::string_view msg, Attrs attrs) const {
  if (!Enabled(level)) return;
  sink_->WriteLine(FormatLine(Clock::now(), level, msg, attrs));
}

}  // namespace ostrel::log
