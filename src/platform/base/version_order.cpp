// The order of release versions (kept apart from version.cpp, which a second
// build replaces with its own copy).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/base/version.h"

namespace ostrel {

namespace {

// One version split up; label points into the caller's text and must not outlive it.
struct Parsed {
  std::vector<std::uint64_t> numbers;
  std::string_view label;  // the pre-release label; empty for a release
};

std::optional<Parsed> Parse(std::string_view v) {
  // Metadata is cut first because it may hold a dash: "1.4.2+a-b" has no label.
  if (const auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  Parsed p;
  if (const auto dash = v.find('-'); dash != std::string_view::npos) {
    p.label = v.substr(dash + 1);
    v = v.substr(0, dash);
    if (p.label.empty()) return std::nullopt;
  }
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  bool digit = false;
  for (char c : v) {
    if (c == '.') {
      if (!digit) return std::nullopt;
      p.numbers.push_back(n);
      n = 0;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      // Leaves room for any next digit, so the line below cannot wrap around.
      if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
      digit = true;
    } else {
      return std::nullopt;
    }
  }
  // Catches a trailing dot, as in "1.4.", where no digit follows the last separator.
  if (!digit) return std::nullopt;
  p.numbers.push_back(n);
  return p;
}

int Sign(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

}  // namespace

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  const auto pa = Parse(a);
  const auto pb = Parse(b);
  if (!pa || !pb) return std::nullopt;
  const std::size_t n = std::max(pa->numbers.size(), pb->numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < pa->numbers.size() ? pa->numbers[i] : 0;
    const std::uint64_t y = i < pb->numbers.size() ? pb->numbers[i] : 0;
    if (x != y) return Sign(x, y);
  }
  // Compares the two flags, with false before true: "1.4.2-rc1" against "1.4.2" is Sign(false,
  // true) = -1. Two releases without labels give 0.
  if (pa->label.empty() || pb->label.empty()) return Sign(pa->label.empty(), pb->label.empty());
  return Sign(pa->label, pb->label);
}

}  // namespace ostrel
