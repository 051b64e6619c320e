// Text layout shared by the list, restore and service screens.
#include <ctime>

#include <fmt/core.h>

#include "platform/base/utf8.h"
#include "tui/internal.h"

namespace ostrel::tui::internal {

namespace {

// Measures and shapes UTF-8 text by terminal columns, not bytes. NextChar steps over one
// character, and DisplayWidth, FitText and the word cutting in Wrap all go through it, so they
// agree on every width. Page collects lines into a Screen; a line wider than kScreenWidth is split
// by Tokenize and rebuilt by Wrap. Page does not clean text, so callers pass outside text through
// CleanText first.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The zero-width ranges are tested first, then the double-width ones; the rest counts one. 0x4E2D
// falls in 0x2E80 to 0xA4CF and gives 2, while 0x303F is excepted from that range and gives 1.
std::size_t RuneWidth(char32_t cp) {
  if ((cp >= 0x300 && cp <= 0x36F) || cp == 0x200B || (cp >= 0xFE00 && cp <= 0xFE0F)) return 0;
  if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF && cp != 0x303F) ||
      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
      (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) ||
      (cp >= 0x20000 && cp <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

// One character at the start of `s`: its byte length (1 for an invalid byte)
// and its columns.
std::pair<std::size_t, std::size_t> NextChar(std::string_view s) {
  char32_t cp = 0;
  std::size_t n = DecodeRune(s, cp);
  // A length of 1 keeps the callers' loops moving past a bad byte.
  if (n == 0) return {1, 1};
  return {n, RuneWidth(cp)};
}

// A piece of a line being wrapped: a run of spaces or of other characters.
struct Token {
  std::string text;
  Style style;
  bool space;
};

// Runs never cross a span, so a token has one style, and a word that changes style midway becomes
// two tokens.
std::vector<Token> Tokenize(const std::vector<Span>& spans) {
  std::vector<Token> out;
  for (const auto& span : spans) {
    std::string_view s = span.text;
    while (!s.empty()) {
      const bool space = s.front() == ' ';
      std::size_t n = 0;
      while (n < s.size() && (s[n] == ' ') == space) ++n;
      out.push_back({std::string(s.substr(0, n)), span.style, space});
      s.remove_prefix(n);
    }
  }
  return out;
}

void Append(std::vector<Span>& line, std::string_view text, Style style) {
  if (text.empty()) return;
  if (!line.empty() && line.back().style == style) {
    line.back().text += text;
  } else {
    line.push_back({std::string(text), style});
  }
}

void TrimTrailingSpaces(std::vector<Span>& line) {
  while (!line.empty()) {
    auto& text = line.back().text;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (!text.empty()) return;
    line.pop_back();
  }
}

// Fills each line greedily. With width 10, "hello  world" uses 5 + 2 columns, the next 5 would
// make 12, so "world" starts a new line and the two spaces are trimmed.
std::vector<std::vector<Span>> Wrap(const std::vector<Span>& spans, std::size_t width) {
  std::vector<std::vector<Span>> lines(1);
  std::size_t used = 0;
  auto next_line = [&] {
    TrimTrailingSpaces(lines.back());
    lines.emplace_back();
    used = 0;
  };
  for (const auto& tok : Tokenize(spans)) {
    const std::size_t w = DisplayWidth(tok.text);
    if (tok.space) {
      if (used == 0 && lines.size() > 1) continue;  // no leading blanks on a continuation line
      // A run of spaces that does not fit is dropped whole: the line break takes its place.
      if (used + w > width) {
        next_line();
        continue;
      }
      Append(lines.back(), tok.text, tok.style);
      used += w;
      continue;
    }
    if (used + w > width && used > 0 && w <= width) next_line();
    if (w <= width) {
      Append(lines.back(), tok.text, tok.style);
      used += w;
      continue;
    }
    // A word wider than the screen is cut wherever the line is full.
    std::string_view s = tok.text;
    while (!s.empty()) {
      auto [len, cols] = NextChar(s);
      // A combining mark has zero columns, so it stays on a full line with its base character.
      if (used + cols > width) next_line();
      Append(lines.back(), s.substr(0, len), tok.style);
      used += cols;
      s.remove_prefix(len);
    }
  }
  TrimTrailingSpaces(lines.back());
  return lines;
}

}  // namespace

std::size_t DisplayWidth(std::string_view s) {
  std::size_t w = 0;
  while (!s.empty()) {
    auto [len, cols] = NextChar(s);
    w += cols;
    s.remove_prefix(len);
  }
  return w;
}

std::string CleanText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t cp = 0;
    std::size_t n = DecodeRune(s, cp);
    // Bidirectional embeddings, overrides and isolates reorder what follows
    // them: a name could show as something else.
    const bool bidi = (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
    // Line feed and tab are below 0x20 and are replaced too; a line feed left in would start a new
    // screen line when drawn.
    if (n == 0 || cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || bidi) {
      out += kReplacement;
      s.remove_prefix(n == 0 ? 1 : n);
      continue;
    }
    out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

std::string FitText(std::string_view s, std::size_t max_cols) {
  if (DisplayWidth(s) <= max_cols) return std::string(s);
  std::string out;
  std::size_t used = 0;
  while (!s.empty()) {
    auto [len, cols] = NextChar(s);
    // The extra 1 keeps a column for the "…": "abcdef" cut to 4 gives "abc…".
    if (used + cols + 1 > max_cols) break;
    out.append(s.substr(0, len));
    used += cols;
    s.remove_prefix(len);
  }
  return out + "…";
}

// Steps back over continuation bytes (binary 10xxxxxx) to the byte that starts the character.
void DropLastChar(std::string& s) {
  if (s.empty()) return;
  std::size_t cut = s.size() - 1;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.erase(cut);
}

std::string PadRight(std::string_view s, std::size_t cols) {
  std::string out(s);
  for (std::size_t w = DisplayWidth(s); w < cols; ++w) out += ' ';
  return out;
}

std::string PadLeft(std::string_view s, std::size_t cols) {
  const std::size_t w = DisplayWidth(s);
  // The test keeps the unsigned subtraction from wrapping when the text is already too wide.
  return std::string(w < cols ? cols - w : 0, ' ') + std::string(s);
}

Page& Page::Line(std::string text, Style style) { return Spans({{std::move(text), style}}); }

Page& Page::Spans(std::vector<Span> spans) {
  std::size_t width = 0;
  for (const auto& s : spans) width += DisplayWidth(s.text);
  // A line that fits keeps its spaces exactly; only wrapped lines are trimmed. With no text left,
  // it becomes a blank line.
  if (width <= kScreenWidth) {
    std::vector<Span> kept;
    for (auto& s : spans) {
      if (!s.text.empty()) kept.push_back(std::move(s));
    }
    screen_.lines.push_back(std::move(kept));
    return *this;
  }
  for (auto& line : Wrap(spans, kScreenWidth)) screen_.lines.push_back(std::move(line));
  return *this;
}

std::string FormatCreated(catalog::Time t, bool utc) {
  if (!utc) return FormatMinute(t);
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

}  // namespace ostrel::tui::internal
