// Helpers shared by the screens.
#include <time.h>

#include <fmt/format.h>

#include "i18n/i18n.h"
#include "platform/terminal/terminal.h"
#include "tui/internal.h"
#include "tui/tui.h"

namespace ostrel::tui {

log::Logger discardLogger() { return log::Logger(); }

std::vector<Span> WithValue(std::string_view key, std::string_view name, const std::string& value, Style style) {
  static constexpr std::string_view kMark = "\x01";
  const std::string text = i18n::T(key, {{name, std::string(kMark)}});
  const auto pos = text.find(kMark);
  if (pos == std::string::npos) return {{text}};
  std::vector<Span> spans;
  if (pos > 0) spans.push_back({text.substr(0, pos)});
  spans.push_back({value, style});
  if (pos + 1 < text.size()) spans.push_back({text.substr(pos + 1)});
  return spans;
}

Screen& ValueLine(Screen& screen, std::string_view key, std::string_view name, const std::string& value, Style style) {
  std::vector<Span> spans = WithValue(key, name, value, style);
  std::size_t width = 0;
  for (const auto& span : spans) width += terminal::DisplayWidth(span.text);
  if (width <= kScreenColumns || spans.size() < 2 || spans[0].style != Style::kPlain) {
    return screen.Spans(std::move(spans));
  }
  // Too wide for the screen: the label alone, then the value indented.
  std::string label = spans[0].text;
  while (!label.empty() && label.back() == ' ') label.pop_back();
  screen.Line(label);
  spans.erase(spans.begin());
  spans.insert(spans.begin(), Span{"  "});
  return screen.Spans(std::move(spans));
}

std::string FormatMinute(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

}  // namespace ostrel::tui
