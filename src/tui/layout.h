// The widgets the screens draw with: text measured, cleaned, cut and padded
// to terminal columns, pages word-wrapped to kScreenWidth, and "label:
// value" lines whose value stands out.
//
// Pure functions and plain values: safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "tui/common.h"
#include "tui/program.h"

namespace ostrel::tui::internal {

// Terminal columns taken by UTF-8 text (wide East Asian characters count two,
// combining marks none; an invalid byte counts one).
std::size_t DisplayWidth(std::string_view s);

// Text from outside (the dashboard, the bucket, an error) made safe to draw:
// control characters, line and paragraph separators, bidirectional
// embeddings, overrides and isolates, and invalid UTF-8 become U+FFFD, so
// nothing the text holds can drive the terminal or reorder what it shows.
std::string CleanText(std::string_view s);

// `s` cut to at most `max_cols` columns at a character boundary, ending in
// "…" when something was cut.
std::string FitText(std::string_view s, std::size_t max_cols);

// Removes the last character (all of its UTF-8 bytes) of a non-empty text.
void DropLastChar(std::string& s);

// `s` padded with spaces to `cols` columns (left- or right-aligned).
std::string PadRight(std::string_view s, std::size_t cols);
std::string PadLeft(std::string_view s, std::size_t cols);

// Builds a Screen whose lines are word-wrapped to kScreenWidth columns.
class Page {
 public:
  Page& Line(std::string text = {}, Style style = Style::kPlain);
  Page& Spans(std::vector<Span> spans);
  Screen Done() && { return std::move(screen_); }

 private:
  Screen screen_;
};

// The catalog text `key` with its placeholder `name` filled with `value`
// drawn in `style`; the text around it stays plain.
std::vector<Span> WithValue(std::string_view key, std::string_view name, const std::string& value, Style style);

// Appends the WithValue line; when it is wider than kScreenWidth, the label
// stays on its line and the value goes on the next one, indented.
Screen& ValueLine(Screen& screen, std::string_view key, std::string_view name, const std::string& value, Style style);

// The end of a failed screen: the error (cleaned) in the error style, then
// the quit hint.
void ErrorLines(Page& page, const std::optional<Error>& err);

}  // namespace ostrel::tui::internal
