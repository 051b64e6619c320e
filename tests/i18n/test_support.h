// Helpers shared by the catalog tests.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::i18n::testing {

// The repository root: ctest passes it in the environment; a direct run falls
// back to the path the test was built from.
inline std::string SourceDir() {
  if (const char* dir = std::getenv("OSTREL_SOURCE_DIR"); dir && *dir) return dir;
  return OSTREL_TEST_SOURCE_DIR;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline bool IsKeyWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// "prefix.name", both lower case letters, digits and underscores.
inline bool IsKeyShape(std::string_view key) {
  const auto dot = key.find('.');
  return dot != std::string_view::npos && IsKeyWord(key.substr(0, dot)) && IsKeyWord(key.substr(dot + 1));
}

// The "{{.Name}}" placeholders of a text, with repetitions.
inline std::multiset<std::string> Placeholders(const std::string& text) {
  std::multiset<std::string> out;
  for (std::size_t open = text.find("{{"); open != std::string::npos; open = text.find("{{", open + 2)) {
    const auto close = text.find("}}", open);
    if (close == std::string::npos) break;
    std::string action = text.substr(open + 2, close - open - 2);
    action.erase(0, action.find_first_not_of(' '));
    action.erase(action.find_last_not_of(' ') + 1);
    if (action.size() > 1 && action[0] == '.') out.insert(action.substr(1));
  }
  return out;
}

// Replaces every occurrence of `from` in `text` by `to`.
inline std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// The printf verbs of a text, in order ("%%" is not a verb).
inline std::vector<std::string> PrintfVerbs(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (text[i + 1] == '%') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && std::string_view("+-# 0123456789.").find(text[j]) != std::string_view::npos) ++j;
    if (j < text.size() && ((text[j] >= 'a' && text[j] <= 'z') || (text[j] >= 'A' && text[j] <= 'Z'))) {
      out.push_back(text.substr(i, j - i + 1));
      i = j;
    }
  }
  return out;
}

}  // namespace ostrel::i18n::testing
