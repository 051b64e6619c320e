// Placeholder until the terminal runtime lands: screens build and their
// models are testable; running one on a terminal is not available yet.
#include "tui/program.h"

namespace ostrel::tui {

Screen& Screen::Line(std::string text, Style style) {
  std::vector<Span> spans;
  if (!text.empty()) spans.push_back({std::move(text), style});
  lines.push_back(std::move(spans));
  return *this;
}

Screen& Screen::Spans(std::vector<Span> spans) {
  lines.push_back(std::move(spans));
  return *this;
}

std::string Screen::PlainText() const {
  std::string out;
  for (const auto& line : lines) {
    for (const auto& span : line) out += span.text;
    out += '\n';
  }
  return out;
}

Result<void> RunProgram(Program&) { return Fail("terminal screens: not available in this build yet"); }

}  // namespace ostrel::tui
