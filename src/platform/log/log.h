// JSON-lines structured logger.
//
// One JSON object per line: "time" (local RFC 3339, up to nine fractional
// digits with trailing zeros dropped, zone offset or "Z"), "level" ("DEBUG",
// "INFO", "WARN", "ERROR"), "msg", then the call's attributes in the order
// given. Records below the logger's level are dropped. Writes are serialised
// by one mutex per sink, so lines from concurrent threads never interleave.
// A Logger is cheap to copy; copies share the sink.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/error.h"
#include "platform/base/strings.h"

namespace ostrel::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug", "warn", "error" select those levels exactly (case-sensitive);
// anything else, "info" and "" included, selects Info.
Level ParseLevel(std::string_view text);

struct Attr {
  using Value = std::variant<std::string, std::int64_t, bool, std::chrono::nanoseconds,
                             std::chrono::system_clock::time_point>;
  std::string key;
  Value value;

  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string(v ? v : "")) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const ostrel::Error& e) : key(k), value(e.message()) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Attr(std::string_view k, I v) : key(k), value(static_cast<std::int64_t>(v)) {}
  template <class Rep, class Period>
  Attr(std::string_view k, std::chrono::duration<Rep, Period> d)
      : key(k), value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Attr(std::string_view k, std::chrono::system_clock::time_point t) : key(k), value(t) {}
};

using Attrs = std::initializer_list<Attr>;

// Where lines go. Implementations must write each line with one call.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void WriteLine(std::string_view line) = 0;  // line ends with '\n'
  // Stops the sink: later lines are dropped, and an owned descriptor is
  // closed. Safe to call more than once.
  virtual Result<void> Close() { return {}; }
  // Opens the sink's file again by its path, so that lines go to the file
  // now at that path (after a rotation renamed the old one away); no line is
  // lost or split by the switch. On failure the old descriptor stays in use.
  // Nothing to do for a sink without a path, or once closed.
  virtual Result<void> Reopen() { return {}; }
};

// A sink over a file descriptor (not owned unless `owned`).
std::shared_ptr<Sink> FdSink(int fd, bool owned = false);
// A sink that opens `path` for appending (created 0644) by fs::OpenFile: no
// link is followed that another user could have planted, and only a regular
// file with one name is opened. Error text is the OS cause, or the refusal.
// Reopen opens the path again the same way.
Result<std::shared_ptr<Sink>> FileSink(const std::string& path);

// RFC 3339 local time with up to nine fractional digits, trailing zeros dropped.
std::string FormatTime(std::chrono::system_clock::time_point t);
// Reads RFC 3339 text ("2026-12-15T11:02:03.5+01:00", "...Z"; fraction up to
// nine digits, optional) back into a time point.
Result<std::chrono::system_clock::time_point> ParseTime(std::string_view text);

// Log lines write their strings with ostrel::AppendJSONString
// (platform/base/strings.h), HTML characters kept.
using ostrel::AppendJSONString;
// One whole log line, newline included, as Logger writes it.
std::string FormatLine(std::chrono::system_clock::time_point t, Level level,
                       std::string_view msg, Attrs attrs);
// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelName(Level level);

class Logger {
 public:
  // A logger that drops everything.
  Logger();
  Logger(std::shared_ptr<Sink> sink, Level level);

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view msg, Attrs attrs = {}) const;
  void Debug(std::string_view msg, Attrs attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) const { Log(Level::Error, msg, attrs); }

  Level level() const { return level_; }

 private:
  std::shared_ptr<Sink> sink_;
  Level level_ = Level::Info;
};

}  // namespace ostrel::log
