// Small helpers of the screen model tests: keys, background commands run at
// once, the catalog language and time zone for one test, and the width
// check every screen must pass.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "platform/terminal/terminal.h"
#include "tui/common.h"
#include "tui/layout.h"
#include "tui/program.h"

namespace ostrel::tui::test {

// A key as the framework delivers it: a single character carries itself
// as text, named keys carry none.
inline KeyMsg Key(std::string name) {
  KeyMsg k{name, {}};
  if (name.size() == 1 || (name.size() > 1 && static_cast<unsigned char>(name[0]) >= 0x80)) k.text = name;
  return k;
}

// Text typed key by key (ASCII).
template <class M>
M Type(M m, const std::string& text) {
  for (char c : text) m = m.Update(Key(std::string(1, c))).first;
  return m;
}

// Runs a command's background work at once, as the framework would.
inline Msg RunCmd(const Cmd& cmd) {
  EXPECT_EQ(cmd.kind, Cmd::Kind::kBackground);
  return cmd.run();
}

// The catalog in one language for the scope, English again afterwards.
class Lang {
 public:
  explicit Lang(const std::string& lang) { EXPECT_TRUE(i18n::Init(lang).has_value()); }
  ~Lang() { (void)i18n::Init("en"); }
};

// Local time is `zone` for the scope (UTC: dates print the same on every host).
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* tz = ::getenv("TZ")) saved_ = tz, had_ = true;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (had_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

class UtcZone : public ScopedZone {
 public:
  UtcZone() : ScopedZone("UTC") {}
};

// Every line of the screen (a line break inside a span starts a new one, as
// on the terminal) fits kScreenWidth columns, measured as the screens
// measure and as the terminal does.
inline void ExpectFits(const Screen& screen, const std::string& what) {
  const std::string text = screen.PlainText();
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    const std::string_view line(text.data() + start, nl - start);
    EXPECT_LE(internal::DisplayWidth(line), internal::kScreenWidth) << what << ": " << line;
    EXPECT_LE(terminal::DisplayWidth(line), internal::kScreenWidth) << what << ": " << line;
    start = nl + 1;
  }
}

}  // namespace ostrel::tui::test
