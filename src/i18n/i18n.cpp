#include "i18n/i18n.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "i18n/embedded.h"
#include "platform/base/fs.h"
#include "platform/base/strings.h"

namespace ostrel::i18n {
namespace {

using Entry = std::pair<std::string, std::string>;
using OrderedEntries = std::vector<Entry>;
using Messages = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view kDefaultLanguage = "en";
constexpr std::string_view kNoValue = "<no value>";

// One immutable catalog. Replacing the current one swaps a pointer, so a T()
// running concurrently keeps reading the catalog it started with.
struct Catalog {
  std::map<std::string, Messages, std::less<>> languages;
  std::string preferred;
};

std::mutex g_mu;
std::shared_ptr<const Catalog> g_current;

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string LanguageOfFile(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  return Lower(name);
}

// A catalog file is a flat mapping from key to text. Anything else (nested
// values, empty texts, a key given twice) is refused so that a mistake in a
// catalog file is caught when it is loaded, not shown to a user.
Result<OrderedEntries> ParseCatalogFile(std::string_view text) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    OrderedEntries out;
    if (!root || root.IsNull()) return out;
    if (!root.IsMap()) return Fail("the file is not a mapping from keys to texts");
    std::set<std::string, std::less<>> seen;
    for (const auto& item : root) {
      const int line = item.first.Mark().line + 1;
      if (!item.first.IsScalar()) return Fail(fmt::format("line {}: the key is not a text", line));
      std::string key = item.first.Scalar();
      if (!item.second.IsScalar()) return Fail(fmt::format("line {}: {} has no text", line, key));
      if (!seen.insert(key).second) return Fail(fmt::format("line {}: {} is defined twice", line, key));
      out.emplace_back(std::move(key), item.second.Scalar());
    }
    return out;
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// One catalog file, parsed: its name and its entries or why it did not load.
struct ParsedFile {
  std::string name;
  Result<OrderedEntries> entries;
};

// The compiled-in files never change, so they are parsed once per process and
// every later Init() only builds the lookup tables.
const std::vector<ParsedFile>& EmbeddedFiles() {
  static const std::vector<ParsedFile> files = [] {
    std::vector<ParsedFile> out;
    for (std::size_t i = 0; i < detail::kEmbeddedFileCount; ++i) {
      const auto& f = detail::kEmbeddedFiles[i];
      out.push_back({f.name, ParseCatalogFile(std::string_view(reinterpret_cast<const char*>(f.data), f.size))});
    }
    return out;
  }();
  return files;
}

Result<std::shared_ptr<const Catalog>> Build(std::string_view language, const std::vector<ParsedFile>& files) {
  auto catalog = std::make_shared<Catalog>();
  catalog->languages[std::string(kDefaultLanguage)];
  for (const auto& file : files) {
    if (!file.entries) return Fail(fmt::format("i18n: loading {}: {}", file.name, file.entries.error().message()));
    auto& messages = catalog->languages[LanguageOfFile(file.name)];
    for (const auto& [key, text] : *file.entries) messages.insert_or_assign(key, text);
  }
  std::string wanted = MatchLanguage(language.empty() ? kDefaultLanguage : language);
  catalog->preferred = catalog->languages.contains(wanted) ? wanted : std::string(kDefaultLanguage);
  return std::shared_ptr<const Catalog>(std::move(catalog));
}

// The file helpers word their refusals (a planted link, a pipe, a file with
// other names) in the catalog's language.
std::string RefusalText(fs::Refusal refusal, fs::Access access, const std::string& path) {
  if (access == fs::Access::kRead) {
    switch (refusal) {
      case fs::Refusal::kLink: return T("fs.err_link_refused_read", {{"Path", path}});
      case fs::Refusal::kNotRegular: return T("fs.err_not_regular_read", {{"Path", path}});
      case fs::Refusal::kHardLinked: return T("fs.err_hard_linked_read", {{"Path", path}});
    }
  }
  switch (refusal) {
    case fs::Refusal::kLink: return T("fs.err_link_refused", {{"Path", path}});
    case fs::Refusal::kNotRegular: return T("fs.err_not_regular", {{"Path", path}});
    case fs::Refusal::kHardLinked: return T("fs.err_hard_linked", {{"Path", path}});
  }
  return path;
}

Result<void> Install(std::string_view language, const std::vector<ParsedFile>& files) {
  auto built = Build(language, files);
  if (!built) return Fail(built.error());
  fs::SetRefusalText(RefusalText);
  std::lock_guard lock(g_mu);
  g_current = std::move(*built);
  return {};
}

std::shared_ptr<const Catalog> Current() {
  std::lock_guard lock(g_mu);
  if (!g_current) {
    fs::SetRefusalText(RefusalText);
    auto built = Build(kDefaultLanguage, EmbeddedFiles());
    // A catalog that does not load leaves an empty one, so every T() gives its
    // key instead of retrying the same failing load.
    g_current = built ? std::move(*built) : std::make_shared<const Catalog>(Catalog{{}, std::string(kDefaultLanguage)});
  }
  return g_current;
}

bool IsIdentifier(std::string_view s) {
  if (s.empty() || !(IsAsciiAlpha(s.front()) || s.front() == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '_'; });
}

// Fills "{{.Name}}" placeholders (blanks allowed inside the braces). Any other
// action, or a "{{" without its "}}", makes the text unusable: nullopt.
std::optional<std::string> Fill(std::string_view text, const Arg* args, std::size_t count) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, open - pos));
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view action = Trim(text.substr(open + 2, close - open - 2));
    if (action.size() < 2 || action.front() != '.' || !IsIdentifier(action.substr(1))) return std::nullopt;
    const std::string_view name = action.substr(1);
    const Arg* found = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
      if (args[i].name == name) found = &args[i];  // the last value given wins, as in a map
    }
    out.append(found ? std::string_view(found->text) : kNoValue);
    pos = close + 2;
  }
}

std::string Translate(std::string_view key, const Arg* args, std::size_t count) {
  const auto catalog = Current();
  const std::string* text = nullptr;
  for (std::string_view language : {std::string_view(catalog->preferred), kDefaultLanguage}) {
    auto lang = catalog->languages.find(language);
    if (lang == catalog->languages.end()) continue;
    if (auto it = lang->second.find(key); it != lang->second.end()) {
      text = &it->second;
      break;
    }
  }
  if (!text) return std::string(key);
  auto filled = Fill(*text, args, count);
  return filled ? std::move(*filled) : std::string(key);
}

}  // namespace

Arg::Arg(std::string_view n, const std::vector<std::string>& list) : name(n) {
  text = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += ' ';
    text += list[i];
  }
  text += ']';
}

Result<void> Init(std::string_view language) { return Install(language, EmbeddedFiles()); }

Result<void> InitFromFiles(std::string_view language, const std::vector<CatalogFile>& files) {
  std::vector<ParsedFile> parsed;
  parsed.reserve(files.size());
  for (const auto& f : files) parsed.push_back({f.name, ParseCatalogFile(f.text)});
  return Install(language, parsed);
}

std::string T(std::string_view key, Args args) { return Translate(key, args.begin(), args.size()); }

std::string T(std::string_view key, const std::vector<Arg>& args) {
  return Translate(key, args.data(), args.size());
}

std::string CurrentLanguage() { return Current()->preferred; }

std::string MatchLanguage(std::string_view tag) {
  const std::string normalized = Lower(Trim(tag));
  std::vector<std::string_view> subtags;
  std::string_view rest = normalized;
  while (true) {
    const std::size_t sep = rest.find_first_of("-_");
    subtags.push_back(rest.substr(0, sep));
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  for (std::string_view sub : subtags) {
    if (sub.empty() || sub.size() > 8) return "en";
    if (!std::all_of(sub.begin(), sub.end(), [](char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); })) return "en";
  }
  const std::string_view language = subtags.front();
  if (language.size() < 2 || !std::all_of(language.begin(), language.end(), IsAsciiAlpha)) return "en";
  return language == "fr" ? "fr" : "en";
}

const std::vector<std::pair<std::string, std::string>>& Entries(std::string_view language) {
  static const OrderedEntries empty;
  const std::string wanted = MatchLanguage(language);
  for (const auto& file : EmbeddedFiles()) {
    if (LanguageOfFile(file.name) == wanted) return file.entries ? *file.entries : empty;
  }
  return empty;
}

}  // namespace ostrel::i18n
