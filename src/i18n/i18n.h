// The message catalog: every text a user reads or a log line carries is looked
// up here by key ("prefix.name") in English or French, with "{{.Name}}"
// placeholders filled from named values.
//
// The current catalog is process-wide. Init() is called at start-up and by
// config::Load before any background task starts; T() only reads and may be
// called from any thread. T() never fails: a missing key returns the key.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace ostrel::i18n {

// One named value for a placeholder, already in its printed form: strings as
// they are, numbers in decimal, booleans true/false, errors as their message,
// lists inside square brackets separated by single spaces.
struct Arg {
  std::string name;
  std::string text;

  Arg(std::string_view n, std::string_view v) : name(n), text(v) {}
  Arg(std::string_view n, const char* v) : name(n), text(v ? v : "") {}
  Arg(std::string_view n, const std::string& v) : name(n), text(v) {}
  Arg(std::string_view n, const Error& e) : name(n), text(e.message()) {}
  Arg(std::string_view n, bool v) : name(n), text(v ? "true" : "false") {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Arg(std::string_view n, I v) : name(n), text(std::to_string(v)) {}
  Arg(std::string_view n, const std::vector<std::string>& list);
};

using Args = std::initializer_list<Arg>;

// Builds a new catalog (English default, then French) and makes it current
// with the preferred languages [language, "en"]. On failure the current
// catalog stays as it was.
Result<void> Init(std::string_view language);

// The text of `key` in the current language (falling back to English) with
// its placeholders filled; the key itself when no language has it. Builds the
// English catalog first if none is current yet. A placeholder that gets no
// value prints "<no value>" (the rest of the message stays readable); a text
// whose placeholders cannot be parsed gives the key. Values are inserted as
// they are, never expanded again.
std::string T(std::string_view key, Args args = {});
std::string T(std::string_view key, const std::vector<Arg>& args);

// "fr" when the current catalog prefers French, else "en".
std::string CurrentLanguage();

// BCP 47 matching of one requested tag against the catalog's languages:
// "fr", "fr-CA", "fr_FR" give "fr"; anything else, malformed included, "en".
// Case is ignored, surrounding blanks are trimmed and "_" is taken as "-"
// (the common locale spelling); every subtag must be 1 to 8 letters or digits,
// the first 2 to 8 letters. No locale suffix ("fr_FR.UTF-8") or list
// ("fr, en") is accepted.
std::string MatchLanguage(std::string_view tag);

// The English and French catalog files as compiled into the program, for tests
// and tools: key -> text, in file order. `language` is matched as by
// MatchLanguage, so anything but French gives the English file.
const std::vector<std::pair<std::string, std::string>>& Entries(std::string_view language);

// One catalog file: its name, whose last element up to the first dot is the
// language ("locales/fr.yaml" holds French), and its YAML text.
struct CatalogFile {
  std::string name;
  std::string text;
};

// Init from the given files instead of the compiled-in ones, in order, with
// the same error text and the same guarantee that a failure changes nothing.
// For tests that need a catalog the product does not ship.
Result<void> InitFromFiles(std::string_view language, const std::vector<CatalogFile>& files);

}  // namespace ostrel::i18n
