// Small helpers of the screen model tests: keys, the catalog language and
// time zone for one test, and the width check every screen must pass.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "tui/internal.h"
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

// The catalog in one language for the scope, English again afterwards.
class Lang {
 public:
  explicit Lang(const std::string& lang) { EXPECT_TRUE(i18n::Init(lang).has_value()); }
  ~Lang() { (void)i18n::Init("en"); }
};

// Local time is UTC for the scope, so dates print the same on every host.
class UtcZone {
 public:
  UtcZone() {
    if (const char* tz = ::getenv("TZ")) saved_ = tz, had_ = true;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~UtcZone() {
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

inline void ExpectFits(const Screen& screen, const std::string& lang) {
  for (const auto& line : screen.lines) {
    std::string text;
    for (const auto& span : line) text += span.text;
    EXPECT_LE(internal::DisplayWidth(text), internal::kScreenWidth) << lang << ": " << text;
  }
}

}  // namespace ostrel::tui::test
