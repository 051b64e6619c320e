// T(), Init() and language matching.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "i18n/i18n.h"

namespace ostrel::i18n {
namespace {

// Every test starts and ends with the compiled-in English catalog current.
class CatalogTest : public ::testing::Test {
 protected:
  // Init() replaces state shared by the whole process, so a test that leaves French or a small
  // made-up catalog current would change what the next one sees. A failed ASSERT here also keeps
  // the test body from running.
  void SetUp() override { ASSERT_TRUE(Init("en").has_value()); }
  void TearDown() override { ASSERT_TRUE(Init("en").has_value()); }
};

// A lookup that finds nothing returns the key itself, in both languages and with or without
// values. "config" is only the prefix of real keys such as config.err_read, so it counts as
// unknown too.
TEST_F(CatalogTest, UnknownKeyComesBackUnchanged) {
  for (const char* lang : {"en", "fr"}) {
    ASSERT_TRUE(Init(lang).has_value());
    EXPECT_EQ(T("no.such_key"), "no.such_key");
    EXPECT_EQ(T("no.such_key", {{"Error", "x"}}), "no.such_key");
    EXPECT_EQ(T(""), "");
    EXPECT_EQ(T("config"), "config");
  }
}

TEST_F(CatalogTest, FillsNamedPlaceholders) {
  EXPECT_EQ(T("config.err_read", {{"Path", "/etc/ostrel/agent.yml"}, {"Error", Error("permission denied")}}),
            "config: reading /etc/ostrel/agent.yml: permission denied");
  EXPECT_EQ(T("uninstall.purge_type_prompt", {{"Phrase", "delete everything"}}),
            "Type \"delete everything\" and press enter to confirm:");
  // Values may also come in a ready-made vector, and as std::string or std::string_view.
  const std::vector<Arg> args = {{"Path", std::string("/tmp/a")}, {"Error", std::string_view("boom")}};
  EXPECT_EQ(T("config.err_open_log", args), "opening log file /tmp/a: boom");
}

TEST_F(CatalogTest, PrintsValuesInTheirPlainForm) {
  struct Case {
    Arg arg;
    std::string want;
  };
  // The cases all go through the single placeholder of common.error. Lists print in brackets with
  // spaces and no commas, the largest uint64 must not turn negative, and a null char pointer
  // prints as nothing rather than as "<no value>".
  const std::vector<Case> cases = {
      {{"Error", std::vector<std::string>{"api_base_url", "token"}}, "[api_base_url token]"},
      {{"Error", std::vector<std::string>{"token"}}, "[token]"},
      {{"Error", std::vector<std::string>{}}, "[]"},
      {{"Error", 42}, "42"},
      {{"Error", std::int64_t{-7}}, "-7"},
      {{"Error", std::numeric_limits<std::uint64_t>::max()}, "18446744073709551615"},
      {{"Error", true}, "true"},
      {{"Error", false}, "false"},
      {{"Error", static_cast<const char*>(nullptr)}, ""},
      {{"Error", Error("wrapped: cause")}, "wrapped: cause"},
  };
  for (const auto& c : cases) EXPECT_EQ(T("common.error", {c.arg}), "Error: " + c.want);
  EXPECT_EQ(T("config.err_missing_fields", {{"Fields", std::vector<std::string>{"api_base_url", "token"}}}),
            "config: missing required fields: [api_base_url token]");
}

TEST_F(CatalogTest, MissingExtraAndRepeatedValues) {
  // No value: the placeholder prints "<no value>" and the message stays readable.
  EXPECT_EQ(T("config.err_read", {{"Path", "/x"}}), "config: reading /x: <no value>");
  EXPECT_EQ(T("common.error"), "Error: <no value>");
  // Names match by exact case, so "error" leaves {{.Error}} without a value.
  EXPECT_EQ(T("common.error", {{"error", "case matters"}}), "Error: <no value>");
  // Values nobody asks for are ignored; a name given twice takes the last value.
  EXPECT_EQ(T("common.error", {{"Error", "a"}, {"Other", "b"}}), "Error: a");
  EXPECT_EQ(T("common.error", {{"Error", "first"}, {"Error", "second"}}), "Error: second");
  // Texts without placeholders come back as they are.
  EXPECT_EQ(T("init.title", {{"Error", "x"}}), "ostrel-agent init");
}

TEST_F(CatalogTest, ValuesAreNeverExpandedAgain) {
  // The text is filled in one pass. A second pass would turn the inserted {{.Error}} into "e" and
  // give "config: reading e: e".
  EXPECT_EQ(T("config.err_read", {{"Path", "{{.Error}}"}, {"Error", "e"}}), "config: reading {{.Error}}: e");
  // An unclosed "{{" makes a catalog text malformed, but inside a value it is plain text.
  EXPECT_EQ(T("common.error", {{"Error", "100% {{ broken"}}), "Error: 100% {{ broken");
}

TEST_F(CatalogTest, PrintfFormatsAreLeftForTheCaller) {
  EXPECT_EQ(T("main.invalid_backup_id"), "invalid backup_id: %q");
  EXPECT_EQ(T("main.identity_not_found"), "identity not found in %s (run `ostrel-agent init --config %s` first): %w");
  EXPECT_EQ(T("restore.invalid_target_name"), "invalid output file name: %q (letters, digits, underscore only)");
}

TEST_F(CatalogTest, InitSelectsTheBestMatchingLanguage) {
  struct Case {
    const char* requested;
    const char* language;
  };
  // Region and script subtags are ignored, as are letter case and "_" in place of "-". A language
  // without a catalog, an empty string or a malformed tag selects English, and Init() still
  // succeeds.
  const std::vector<Case> cases = {
      {"fr", "fr"}, {"fr-CA", "fr"}, {"fr-FR", "fr"}, {"FR", "fr"}, {"fr_CA", "fr"}, {"fr-Latn-CH", "fr"},
      {"en", "en"}, {"en-GB", "en"}, {"", "en"},     {"de", "en"}, {"de-CH", "en"}, {"frr", "en"},
      {"fr--CA", "en"}, {"français", "en"}, {"!!", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    ASSERT_TRUE(Init(c.requested).has_value());
    EXPECT_EQ(CurrentLanguage(), c.language);
    // A text is checked beside the language name, so a switch that changed one without the other
    // fails.
    EXPECT_EQ(T("common.error", {{"Error", "x"}}), std::string(c.language) == "fr" ? "Erreur : x" : "Error: x");
  }
}

TEST(MatchLanguage, AcceptsFrenchTagsOnly) {
  for (const char* tag : {"fr", "FR", "Fr", "fr-CA", "fr-ca", "fr_FR", "fr-FR", "fr-BE", "fr-Latn", "fr-Latn-CA",
                          "fr-419", "fr-CA-x-private", " fr ", "fr\n"}) {
    EXPECT_EQ(MatchLanguage(tag), "fr") << '"' << tag << '"';
  }
  // The language must be exactly "fr" and the rest of the tag well formed: an empty subtag, a
  // 13-letter one, an inner space or a charset suffix sends the whole tag to English. Only white
  // space around the tag is forgiven.
  for (const char* tag : {"", "en", "en-US", "de", "es-FR", "frr", "f", "fr-", "-fr", "fr--CA", "fr CA", "fr_FR.UTF-8",
                          "fr,en", "fr-toolongsubtag", "fr-CA!", "x-fr", "français", "\xff\xfe"}) {
    EXPECT_EQ(MatchLanguage(tag), "en") << '"' << tag << '"';
  }
}

TEST_F(CatalogTest, FrenchFallsBackToEnglishForAMissingKey) {
  // InitFromFiles() takes each path with its contents. a.two exists only in English and a.three in
  // neither file, which covers both steps of the fallback; the English text still gets its values
  // filled in.
  ASSERT_TRUE(InitFromFiles("fr", {{"locales/en.yaml", "a.one: \"one\"\na.two: \"two {{.N}}\"\n"},
                                   {"locales/fr.yaml", "a.one: \"un\"\n"}})
                  .has_value());
  EXPECT_EQ(CurrentLanguage(), "fr");
  EXPECT_EQ(T("a.one"), "un");
  EXPECT_EQ(T("a.two", {{"N", 2}}), "two 2");
  EXPECT_EQ(T("a.three"), "a.three");
}

TEST_F(CatalogTest, AMalformedTextGivesTheKey) {
  // Loading succeeds despite these texts, because a malformed placeholder costs only its own key
  // and shows up at lookup.
  ASSERT_TRUE(InitFromFiles("en", {{"locales/en.yaml",
                                    "t.unclosed: \"a {{.Name\"\n"
                                    "t.no_dot: \"a {{Name}}\"\n"
                                    "t.dot_only: \"a {{.}}\"\n"
                                    "t.chain: \"a {{.Name.Sub}}\"\n"
                                    "t.space: \"a {{.Na me}}\"\n"
                                    "t.call: \"a {{printf \\\"%s\\\" .Name}}\"\n"
                                    "t.blanks: \"a {{ .Name }} b\"\n"
                                    "t.stray_close: \"a }} b {{.Name}}\"\n"}})
                  .has_value());
  for (const char* key : {"t.unclosed", "t.no_dot", "t.dot_only", "t.chain", "t.space", "t.call"}) {
    EXPECT_EQ(T(key, {{"Name", "v"}}), key);
  }
  // Blanks just inside the braces are allowed, while a blank inside the name, as in t.space, is
  // not.
  EXPECT_EQ(T("t.blanks", {{"Name", "v"}}), "a v b");
  EXPECT_EQ(T("t.stray_close", {{"Name", "v"}}), "a }} b v");
}

TEST_F(CatalogTest, AFailedInitKeepsTheCurrentCatalog) {
  // French is made current because the failing calls below ask for "en": switching the language
  // before all files have loaded would then be visible.
  ASSERT_TRUE(Init("fr").has_value());
  const std::string french = T("common.error", {{"Error", "x"}});
  ASSERT_EQ(french, "Erreur : x");

  struct Case {
    const char* what;
    std::string fr_text;
  };
  // The English file is valid in every case, so the French one alone must fail the load. Keys are
  // flat, need a text, and may not repeat, unlike a value name given twice to T(), where the last
  // one wins.
  const std::vector<Case> cases = {
      {"unclosed flow", "a.b: [1, 2\n"},
      {"a list", "- a\n- b\n"},
      {"a plain text", "just text\n"},
      {"nested value", "a:\n  b: \"x\"\n"},
      {"no text", "a.b:\n"},
      {"duplicate key", "a.b: \"x\"\na.b: \"y\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = InitFromFiles("en", {{"locales/en.yaml", "a.b: \"ok\"\n"}, {"locales/fr.yaml", c.fr_text}});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with("i18n: loading locales/fr.yaml: ")) << result.error().message();
    // Something must follow the prefix, so the message also gives a reason.
    EXPECT_GT(result.error().message().size(), std::string("i18n: loading locales/fr.yaml: ").size());
    EXPECT_EQ(CurrentLanguage(), "fr");
    EXPECT_EQ(T("common.error", {{"Error", "x"}}), french);
  }
}

TEST_F(CatalogTest, AnEmptyFileLoadsAsNoTexts) {
  // An empty file is valid, unlike a key without a text. French becomes current with no texts of
  // its own, and a.b comes from English.
  ASSERT_TRUE(InitFromFiles("fr", {{"locales/en.yaml", "a.b: \"ok\"\n"}, {"locales/fr.yaml", ""}}).has_value());
  EXPECT_EQ(T("a.b"), "ok");
}

// Lookups may run on any thread while Init() swaps the catalog; each one sees
// either the old catalog or the new one, never a half-built one.
TEST_F(CatalogTest, LookupsDuringInitSeeAWholeCatalog) {
  std::vector<std::thread> readers;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string text = T("common.error", {{"Error", "x"}});
        // Either language is right at any moment; the bare key or any other text means the reader
        // saw an incomplete catalog.
        if (text != "Error: x" && text != "Erreur : x") bad++;
      }
    });
  }
  // Even rounds load French and odd ones English, so the readers meet 20 swaps.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Init(i % 2 ? "en" : "fr").has_value());
  // The readers loop until they see this flag, so it has to be set before the joins.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace ostrel::i18n
