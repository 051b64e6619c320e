// The catalog files: exactly the listed keys in both languages, the same
// placeholders in both, the one-entry-per-line layout, and texts that fill.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "i18n/test_support.h"

namespace ostrel::i18n {
namespace {

using testing::KeyList;
using testing::ListedKeys;
using testing::Placeholders;
using testing::PrintfVerbs;

std::map<std::string, std::string> AsMap(const std::vector<std::pair<std::string, std::string>>& entries) {
  return {entries.begin(), entries.end()};
}

TEST(CatalogKeys, KeyListHoldsTheCountsItDeclares) {
  std::map<std::string, int> per_prefix;
  for (const auto& key : ListedKeys()) per_prefix[key.substr(0, key.find('.'))]++;
  int total = 0;
  for (const auto& group : KeyList()) {
    EXPECT_EQ(per_prefix[group.prefix], group.count) << group.prefix;
    total += group.count;
  }
  EXPECT_EQ(total, 502);
  const auto keys = ListedKeys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size()) << "a key is listed twice";
  for (const auto& key : keys) EXPECT_TRUE(testing::IsKeyShape(key)) << key;
}

TEST(CatalogKeys, BothFilesCarryExactlyTheListedKeys) {
  const auto listed = ListedKeys();
  const std::set<std::string> want(listed.begin(), listed.end());
  for (const char* lang : {"en", "fr"}) {
    SCOPED_TRACE(lang);
    const auto& entries = Entries(lang);
    ASSERT_EQ(entries.size(), 502u);
    std::set<std::string> have;
    for (const auto& [key, text] : entries) {
      have.insert(key);
      EXPECT_FALSE(text.empty()) << key;
    }
    for (const auto& key : want) EXPECT_TRUE(have.contains(key)) << "missing: " << key;
    for (const auto& key : have) EXPECT_TRUE(want.contains(key)) << "not in the key list: " << key;
  }
}

TEST(CatalogKeys, EntriesSelectsTheFileByLanguage) {
  EXPECT_EQ(AsMap(Entries("en")).at("common.error"), "Error: {{.Error}}");
  EXPECT_EQ(AsMap(Entries("fr")).at("common.error"), "Erreur : {{.Error}}");
  EXPECT_EQ(&Entries("fr-CA"), &Entries("fr"));
  EXPECT_EQ(&Entries("de"), &Entries("en"));
}

TEST(CatalogTexts, FrenchKeepsEveryPlaceholderAndVerbOfTheEnglishText) {
  const auto en = AsMap(Entries("en"));
  const auto fr = AsMap(Entries("fr"));
  for (const auto& [key, english] : en) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(fr.contains(key));
    EXPECT_EQ(Placeholders(fr.at(key)), Placeholders(english)) << fr.at(key);
    EXPECT_EQ(PrintfVerbs(fr.at(key)), PrintfVerbs(english)) << fr.at(key);
  }
}

TEST(CatalogTexts, OnlyTheThreeFormatTextsCarryPrintfVerbs) {
  const std::map<std::string, std::vector<std::string>> formats = {
      {"main.invalid_backup_id", {"%q"}},
      {"main.identity_not_found", {"%s", "%s", "%w"}},
      {"restore.invalid_target_name", {"%q"}},
  };
  for (const char* lang : {"en", "fr"}) {
    for (const auto& [key, text] : Entries(lang)) {
      auto it = formats.find(key);
      const std::vector<std::string> want = it == formats.end() ? std::vector<std::string>{} : it->second;
      EXPECT_EQ(PrintfVerbs(text), want) << lang << " " << key << ": " << text;
      if (it != formats.end()) {
        EXPECT_TRUE(Placeholders(text).empty()) << lang << " " << key;
      }
    }
  }
}

TEST(CatalogTexts, FrenchIsATranslationNotACopy) {
  const auto en = AsMap(Entries("en"));
  std::vector<std::string> same;
  for (const auto& [key, text] : Entries("fr")) {
    if (en.at(key) == text) same.push_back(key);
  }
  // Command names, product names and column codes legitimately stay as they are.
  EXPECT_LE(same.size(), 12u) << ::testing::PrintToString(same);
}

// Every text, in each language, fills completely when each of its placeholders
// gets a value: no text is malformed or returns its key.
TEST(CatalogTexts, EveryTextFillsWithItsPlaceholders) {
  for (const char* lang : {"en", "fr"}) {
    ASSERT_TRUE(Init(lang).has_value());
    for (const auto& [key, text] : Entries(lang)) {
      SCOPED_TRACE(std::string(lang) + " " + key);
      std::vector<Arg> args;
      std::string expected = text;
      for (const auto& name : Placeholders(text)) {
        args.emplace_back(name, "<" + name + ">");
        expected = testing::ReplaceAll(expected, "{{." + name + "}}", "<" + name + ">");
      }
      EXPECT_EQ(T(key, args), expected);
    }
  }
  ASSERT_TRUE(Init("en").has_value());
}

// Splits `key: "text"` into the key and the decoded text; false when the line
// has any other shape or an escape other than \" and \n.
bool ParseEntryLine(const std::string& line, std::string& key, std::string& text) {
  const auto colon = line.find(": \"");
  if (colon == std::string::npos || line.size() < colon + 4 || line.back() != '"') return false;
  key = line.substr(0, colon);
  if (!testing::IsKeyShape(key)) return false;
  text.clear();
  const std::string raw = line.substr(colon + 3, line.size() - colon - 4);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '"') return false;
    if (raw[i] != '\\') {
      text += raw[i];
      continue;
    }
    if (i + 1 == raw.size()) return false;
    const char escaped = raw[++i];
    if (escaped == 'n') text += '\n';
    else if (escaped == '"') text += '"';
    else return false;
  }
  return true;
}

// The files as written: one `key: "text"` entry per line with only the \n and
// \" escapes, comments and blank lines between groups of a prefix, valid
// UTF-8, and the compiled-in copy identical to the file in the tree.
TEST(CatalogFiles, FollowTheOneEntryPerLineLayout) {
  for (const char* lang : {"en", "fr"}) {
    SCOPED_TRACE(lang);
    const std::string path = testing::SourceDir() + "/locales/" + lang + ".yaml";
    const std::string content = testing::ReadFile(path);
    ASSERT_FALSE(content.empty()) << path;
    ASSERT_EQ(content.back(), '\n');

    std::vector<std::pair<std::string, std::string>> parsed;
    std::istringstream in(content);
    std::string line, prefix;
    bool blank_before = true;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      if (line.empty()) {
        blank_before = true;
        continue;
      }
      if (line[0] == '#') continue;
      std::string key, text;
      ASSERT_TRUE(ParseEntryLine(line, key, text)) << "line " << number << ": " << line;
      const std::string key_prefix = key.substr(0, key.find('.'));
      if (key_prefix != prefix) {
        EXPECT_TRUE(blank_before) << "line " << number << ": a new group starts without a blank line";
        prefix = key_prefix;
      }
      blank_before = false;
      parsed.emplace_back(key, text);
    }
    EXPECT_EQ(parsed, Entries(lang)) << "the compiled-in catalog differs from " << path;

    // UTF-8: every lead byte is followed by the right number of continuation bytes.
    for (std::size_t i = 0; i < content.size();) {
      const auto c = static_cast<unsigned char>(content[i]);
      const int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
      ASSERT_GE(extra, 0) << "invalid UTF-8 at byte " << i;
      for (int k = 1; k <= extra; ++k) {
        ASSERT_LT(i + k, content.size());
        ASSERT_EQ(static_cast<unsigned char>(content[i + k]) >> 6, 0x2) << "invalid UTF-8 at byte " << i;
      }
      i += extra + 1;
    }
  }
}

}  // namespace
}  // namespace ostrel::i18n
