// Every catalog key the code passes to T() as a literal exists in the English
// catalog, so a typo or a forgotten entry fails here rather than printing a
// bare key to an operator.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/i18n.h"
#include "i18n/test_support.h"

namespace ostrel::i18n {
namespace {

struct Call {
  int line;
  std::string key;
};

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A key-shaped literal: "word.word" without blanks. Literals of other shapes
// passed to a function called T are not catalog keys.
bool LooksLikeKey(std::string_view s) {
  const auto dot = s.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == s.size()) return false;
  for (char c : s) {
    if (!IsIdentChar(c) && c != '.') return false;
  }
  return true;
}

// Finds T("literal" followed by "," or ")" (so T("a" + b) is skipped), also as
// i18n::T(...) or with blanks and line breaks around the literal. Comments,
// string and character literals (raw ones included) are skipped, so a T("...")
// inside them does not count.
std::vector<Call> FindCatalogCalls(std::string_view src) {
  std::vector<Call> calls;
  int line = 1;
  std::size_t i = 0;
  auto advance = [&](std::size_t to) {
    for (; i < to && i < src.size(); ++i) {
      if (src[i] == '\n') ++line;
    }
  };
  auto skip_quoted = [&](char quote) {  // i is at the opening quote
    std::size_t j = i + 1;
    while (j < src.size() && src[j] != quote) j += src[j] == '\\' ? 2 : 1;
    advance(j + 1);
  };
  while (i < src.size()) {
    const char c = src[i];
    if (src.substr(i, 2) == "//") {
      const auto end = src.find('\n', i);
      advance(end == std::string_view::npos ? src.size() : end);
    } else if (src.substr(i, 2) == "/*") {
      const auto end = src.find("*/", i + 2);
      advance(end == std::string_view::npos ? src.size() : end + 2);
    } else if (c == 'R' && src.substr(i, 2) == "R\"" && (i == 0 || !IsIdentChar(src[i - 1]))) {
      const auto paren = src.find('(', i + 2);
      if (paren == std::string_view::npos) break;
      const std::string close = ")" + std::string(src.substr(i + 2, paren - i - 2)) + "\"";
      const auto end = src.find(close, paren);
      advance(end == std::string_view::npos ? src.size() : end + close.size());
    } else if (c == '"') {
      skip_quoted('"');
    } else if (c == '\'' && !(i > 0 && IsIdentChar(src[i - 1]) && src[i - 1] >= '0' && src[i - 1] <= '9')) {
      skip_quoted('\'');
    } else if (c == 'T' && src.substr(i, 2) == "T(" && (i == 0 || !IsIdentChar(src[i - 1]))) {
      std::size_t j = i + 2;
      while (j < src.size() && IsSpace(src[j])) ++j;
      if (j < src.size() && src[j] == '"') {
        std::size_t k = j + 1;
        while (k < src.size() && src[k] != '"' && src[k] != '\\' && src[k] != '\n') ++k;
        if (k < src.size() && src[k] == '"') {
          std::size_t after = k + 1;
          while (after < src.size() && IsSpace(src[after])) ++after;
          const std::string_view literal = src.substr(j + 1, k - j - 1);
          if (after < src.size() && (src[after] == ',' || src[after] == ')') && LooksLikeKey(literal)) {
            int call_line = line;
            for (std::size_t p = i; p < j; ++p) call_line += src[p] == '\n';
            calls.push_back({call_line, std::string(literal)});
          }
        }
      }
      advance(i + 2);
    } else {
      advance(i + 1);
    }
  }
  return calls;
}

TEST(CodeKeys, ScannerFindsCallsAndIgnoresLookAlikes) {
  const std::string_view src = R"src(
// T("in.comment") is not a call
/* nor T("in.block_comment") */
auto a = T("common.error", {{"Error", e}});
auto b = i18n::T("config.err_read");
auto c = ostrel::i18n::T(
    "main.agent_started"
);
auto d = FooT("not.ours");
auto e = T("prefix." + name);
auto f = "T(\"in.string\")";
auto g = R"x(T("in.raw_string"))x";
auto h = T("not a key");
char q = '"'; auto i = T("after.char_literal");
int n = 1'000; auto j = T("after.digit_separator");
)src";
  const auto calls = FindCatalogCalls(src);
  std::vector<std::pair<int, std::string>> got;
  for (const auto& call : calls) got.emplace_back(call.line, call.key);
  const std::vector<std::pair<int, std::string>> want = {
      {4, "common.error"}, {5, "config.err_read"}, {7, "main.agent_started"},
      {14, "after.char_literal"}, {15, "after.digit_separator"}};
  EXPECT_EQ(got, want);
}

TEST(CodeKeys, EveryKeyPassedToTExistsInTheEnglishCatalog) {
  std::set<std::string> known;
  for (const auto& [key, text] : Entries("en")) known.insert(key);

  const std::filesystem::path src_dir = std::filesystem::path(testing::SourceDir()) / "src";
  ASSERT_TRUE(std::filesystem::is_directory(src_dir)) << src_dir;
  int files = 0, calls = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(src_dir)) {
    if (!item.is_regular_file()) continue;
    const auto ext = item.path().extension();
    if (ext != ".h" && ext != ".cpp" && ext != ".hpp" && ext != ".cc") continue;
    ++files;
    const std::string content = testing::ReadFile(item.path().string());
    for (const auto& call : FindCatalogCalls(content)) {
      ++calls;
      EXPECT_TRUE(known.contains(call.key))
          << std::filesystem::relative(item.path(), src_dir).string() << ":" << call.line << ": unknown catalog key "
          << call.key;
    }
  }
  EXPECT_GT(files, 0);
  RecordProperty("files", files);
  RecordProperty("calls", calls);
}

}  // namespace
}  // namespace ostrel::i18n
