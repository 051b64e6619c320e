/*
 * Checks the agent's command line at two levels: parsing functions are called in the test process,
 * and the built executable is run as a child whose exit status and output are compared with
 * expected text. The child tests share a fixture holding a temporary directory, where
 * configurations are written before a run and the child's output is captured. Several failure
 * cases pair a bad argument with a configuration path that does not exist, so the message or
 * status shows which check came first. The README tests pass the commands it prints through the
 * same command-line check, which ties the text to the parser.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agentcmd/readme.h"
#include "app/cli.h"
#include "db/dump/dump.h"
#include "i18n/i18n.h"
#include "run_binary.h"
#include "platform/base/version.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ostrel::testing::RunAgent;

namespace {

class CliTest : public ::testing::Test {
 protected:
  std::string WriteConfig(const std::string& name, const std::string& body) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << body;
    return path;
  }
  // Output is captured in files inside dir_, so a second run overwrites those of the first; the
  // returned strings are copies and stay usable.
  ostrel::testing::RunOutput Run(const std::vector<std::string>& args) { return RunAgent(args, dir_.string()); }

  // Must be declared before dir_, whose initialiser calls tmp_.path(): members are initialised in
  // declaration order.
  ostrel::testing::TempDir tmp_{"ostrel-cli"};
  fs::path dir_ = tmp_.path();
};

// The last line of standard error: the message printed once more on its own.
std::string LastLine(const std::string& text) {
  // Trailing newlines go first, otherwise the text after the last newline would be empty: "Error:
  // x\nx\n" becomes "Error: x\nx" and yields "x".
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto pos = t.rfind('\n');
  return pos == std::string::npos ? t : t.substr(pos + 1);
}

// Without a newline, find gives npos and substr returns the whole text.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

TEST(ParseLastDays, AcceptsDaysWithOrWithoutSuffix) {
  // Surrounding spaces, tabs and newlines are accepted around the number and its optional suffix.
  for (std::string v : {"7d", "7", " 7d ", "\t7d\n"}) {
    auto days = ostrel::app::ParseLastDays(v);
    ASSERT_TRUE(days) << v;
    EXPECT_EQ(*days, 7) << v;
  }
}

TEST(ParseLastDays, RejectsWithValueAsTyped) {
  // Zero and negative counts, an upper-case suffix, a repeated suffix and a missing number are
  // refused. The twenty-digit value exceeds a 64-bit integer, so overflow has to be an error and
  // not a wrapped count.
  for (std::string v : {"0", "-3", "7D", "d", "", "7dd", "x7", "99999999999999999999"}) {
    auto days = ostrel::app::ParseLastDays(v);
    ASSERT_FALSE(days) << v;
    EXPECT_EQ(days.error().message(), "invalid --last (expected e.g. 7d): " + v);
  }
}

TEST(ParseBackupID, ChecksCountThenNumber) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  // The count is checked before the text is parsed, so two valid numbers still give the count
  // error. The refused text is quoted and escaped, which keeps a quote or newline in it from
  // breaking up the one-line message.
  const std::vector<Case> cases = {
      {{}, "accepts 1 arg(s), received 0"},
      {{"1", "2"}, "accepts 1 arg(s), received 2"},
      {{"abc"}, "invalid backup_id: \"abc\""},
      {{"a\"b\n"}, "invalid backup_id: \"a\\\"b\\n\""},
      {{"12x"}, "invalid backup_id: \"12x\""},
      {{"42"}, ""},
  };
  for (const auto& c : cases) {
    auto id = ostrel::app::ParseBackupID(c.args);
    // The accepted branch compares with a fixed 42, so another accepted row would need an expected
    // value of its own.
    if (c.error.empty()) {
      ASSERT_TRUE(id);
      EXPECT_EQ(*id, 42);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), c.error);
    }
  }
}

TEST_F(CliTest, DetectLanguageTakesTheLastConfigArgument) {
  std::string fr = WriteConfig("fr.yml", "language: fr\n");
  std::string en = WriteConfig("en.yml", "language: en\n");
  // The bracket is left open, which makes this invalid YAML although the word "fr" is in it.
  std::string broken = WriteConfig("broken.yml", "language: [fr\n");
  using ostrel::app::DetectLanguage;
  // Swapping both the order and the spelling between this check and the next shows that position
  // decides, not whether the value is attached with an equals sign.
  EXPECT_EQ(DetectLanguage({"run", "--config", en, "--config=" + fr}), "fr");
  EXPECT_EQ(DetectLanguage({"--config=" + fr, "run", "--config", en}), "en");
  EXPECT_EQ(DetectLanguage({"run", "--config", fr}), "fr");
  EXPECT_EQ(DetectLanguage({"run", "--config"}), "en");  // a trailing --config is ignored
  // Detection has no way to report an error here: a malformed file, a missing file and no file at
  // all each fall back to English.
  EXPECT_EQ(DetectLanguage({"run", "--config", broken}), "en");
  EXPECT_EQ(DetectLanguage({"run", "--config", (dir_ / "missing.yml").string()}), "en");
  EXPECT_EQ(DetectLanguage({"run"}), "en");
}

TEST_F(CliTest, VersionPrintsTheBuildVersion) {
  auto r = Run({"version"});
  EXPECT_EQ(r.status, 0);
  // The comparison is exact and standard error must be empty, so a stray log line on either stream
  // fails the test.
  EXPECT_EQ(r.out, ostrel::AgentVersion() + "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, HelpIsEnglishByDefaultAndFrenchWithConfig) {
  auto en = Run({"--help"});
  EXPECT_EQ(en.status, 0);
  EXPECT_NE(en.out.find("Show the agent's version"), std::string::npos) << en.out;
  EXPECT_NE(en.out.find("list-backups"), std::string::npos);
  // Hidden commands stay out of the listing.
  EXPECT_EQ(en.out.find("bootstrap"), std::string::npos);
  EXPECT_EQ(en.out.find("Dararu Dovad companion"), std::string::npos);
  // Subcommands are listed by name.
  EXPECT_LT(en.out.find("init"), en.out.find("list-backups"));
  EXPECT_LT(en.out.find("list-backups"), en.out.find("readme"));
  EXPECT_LT(en.out.find("uninstall"), en.out.find("version"));

  std::string fr = WriteConfig("fr.yml", "language: fr\n");
  // This sets the language of the test process only, to look up the expected text; the child takes
  // its own from the configuration file.
  ASSERT_TRUE(ostrel::i18n::Init("fr"));
  const std::string french = ostrel::i18n::T("main.version_short");
  // If the French text equalled the English one, finding it in the help below would prove nothing
  // about the language.
  ASSERT_NE(french, "Show the agent's version");
  auto r = Run({"--config", fr, "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(french), std::string::npos) << r.out;
  // The language set by Init outlives this test, so English is put back for tests that run later
  // in the same process.
  ASSERT_TRUE(ostrel::i18n::Init("en"));
}

TEST_F(CliTest, FailingCommandsPrintTheErrorTwiceAndExitOne) {
  // Never created: a command that read its configuration first would report this path instead of
  // the argument error expected below.
  std::string missing = (dir_ / "absent.yml").string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Argument checks come before the configuration is read.
      {{"restore", "--config", missing}, "accepts 1 arg(s), received 0"},
      {{"restore", "1", "2", "--config", missing}, "accepts 1 arg(s), received 2"},
      {{"restore", "abc", "--config", missing}, "invalid backup_id: \"abc\""},
      {{"readme", "--dir", ""}, "a target directory is required"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    // Standard error opens with the prefixed message and closes with the bare one, with the usage
    // text also present, so both ends are checked separately.
    EXPECT_EQ(FirstLine(r.err), "Error: " + c.message);
    EXPECT_EQ(LastLine(r.err), c.message);
    EXPECT_NE(r.err.find("Usage"), std::string::npos) << r.err;
  }
}

TEST_F(CliTest, ConfigurationErrorsEndTheCommand) {
  std::string missing = (dir_ / "absent.yml").string();
  // The ID is valid, so the argument checks pass and the missing configuration is what stops the
  // command.
  auto r = Run({"restore", "12", "--config", missing});
  EXPECT_EQ(r.status, 1);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // reason after the colon is left open.
  EXPECT_EQ(LastLine(r.err).rfind("config: reading " + missing + ": ", 0), 0u) << r.err;

  // This configuration has its URL, token and data directory filled in, so the refusals below come
  // from the --last value.
  std::string good = WriteConfig("agent.yml", "api_base_url: https://dash.example\ntoken: t\nidentity_dir: " +
                                                  (dir_ / "data").string() + "\n");
  for (std::string last : {"0", "-3", "7D", "d"}) {
    auto l = Run({"list-backups", "--config", good, "--last", last});
    EXPECT_EQ(l.status, 1);
    EXPECT_EQ(LastLine(l.err), "invalid --last (expected e.g. 7d): " + last);
  }
}

// verify's status is what cron and monitoring read: 2 for a usage error
// (before anything is read), 1 for a backup that could not be verified.
TEST_F(CliTest, VerifyExitStatusTellsUsageFromFailure) {
  std::string missing = (dir_ / "absent.yml").string();
  // In order: no backup chosen, an ID that is not a number, an unknown flag, and an ID together
  // with a file. The missing configuration would give 1 if it were read first, so a 2 shows the
  // usage check preceded it.
  for (const std::vector<std::string>& usage : std::vector<std::vector<std::string>>{
           {"verify", "--config", missing},
           {"verify", "abc", "--config", missing},
           {"verify", "--no-such-flag"},
           {"verify", "3", "--file", "/tmp/x", "--config", missing}}) {
    EXPECT_EQ(Run(usage).status, 2) << usage[1];
  }
  auto r = Run({"verify", "12", "--config", missing});
  EXPECT_EQ(r.status, 1);
  // The verdict is read from standard output here, unlike the errors of the other commands, which
  // end standard error.
  EXPECT_EQ(LastLine(r.out).rfind("backup 12 failed verification: config: reading " + missing, 0), 0u) << r.out;
  // --latest with nothing recorded yet: not verifiable, said plainly.
  const std::string data = (dir_ / "data").string();
  const std::string cfg = (dir_ / "agent.yml").string();
  std::filesystem::create_directories(data);
  {
    // The inner scope closes the stream, so the whole configuration is on disk before the child
    // opens it.
    std::ofstream out(cfg);
    out << "api_base_url: http://127.0.0.1:9\ntoken: t\nidentity_dir: " << data << "\n";
  }
  for (const std::vector<std::string>& none : std::vector<std::vector<std::string>>{
           {"verify", "--latest", "--config", cfg}, {"verify", "--latest", "--source", "shop", "--config", cfg}}) {
    auto l = Run(none);
    EXPECT_EQ(l.status, 1) << l.out << l.err;
    // The argument count tells the two cases apart: the first has four arguments, the second six,
    // and only that one expects "of shop " in the message.
    EXPECT_NE(l.out.find("no completed backup " + std::string(none.size() > 4 ? "of shop " : "") +
                         "is recorded in " + data + "/completed_backups.json"),
              std::string::npos)
        << l.out;
  }
  auto j = Run({"verify", "12", "--json", "--config", missing});
  EXPECT_EQ(j.status, 1);
  // With exceptions turned off, invalid JSON gives a discarded value, so the next assertion fails
  // and shows the raw output instead of the parse throwing.
  auto parsed = nlohmann::json::parse(j.out, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << j.out;
  EXPECT_EQ(parsed["verified"], false);
  EXPECT_EQ(parsed["backup_id"], 12);
}

TEST_F(CliTest, RequiredConfigOfInstallAndBootstrap) {
  for (std::string cmd : {"install", "bootstrap"}) {
    auto r = Run({cmd});
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_NE(r.err.find("--config"), std::string::npos) << r.err;
  }
}

// The bootstrap command hands over to the bootstrap: a configuration
// without a token stops it before anything is written.
TEST_F(CliTest, BootstrapChecksItsConfiguration) {
  // Left uncreated on purpose: its absence after the run is the evidence that the command stopped
  // before writing there.
  const fs::path data = dir_ / "bootstrap-data";
  std::string cfg = WriteConfig("bootstrap.yml", "api_base_url: https://dash.example\nidentity_dir: " + data.string() + "\n");
  auto r = Run({"bootstrap", "--config", cfg});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(LastLine(r.err), "bootstrap: agent.yml must define both api_base_url and token");
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(CliTest, ReadmeIsWrittenAndReported) {
  // Neither level exists yet, so the command has to create the parent as well as the target.
  fs::path target = dir_ / "nested" / "docs";
  auto r = Run({"readme", "--dir", target.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  fs::path file = target / "README.md";
  EXPECT_EQ(r.out, "README written to " + file.string() + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file-type bits that stat returns along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ostrel::testing::ReadWhole(file.string()), std::string(ostrel::agentcmd::ReadmeText()));

  // Directories it made are 0755 whatever the umask.
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A second write replaces the first.
  std::ofstream(file) << "old";
  ASSERT_EQ(Run({"readme", "--dir", target.string()}).status, 0);
  EXPECT_EQ(ostrel::testing::ReadWhole(file.string()), std::string(ostrel::agentcmd::ReadmeText()));

  // An existing directory (a 0700 data directory) keeps its mode.
  fs::path data = dir_ / "data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  ASSERT_EQ(Run({"readme", "--dir", data.string()}).status, 0);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Readme, CoversTheCommandsAndBothLanguages) {
  std::string text(ostrel::agentcmd::ReadmeText());
  for (std::string needed : {"# OSTREL", "/etc/ostrel/agent.yml", "api_base_url", "list-backups", "--last",
                             "restore <backup_id>", "--target", "readme [--dir", "uninstall [--purge]", "version",
                             "MongoDB", "BYOS", "Agent de sauvegarde OSTREL"}) {
    EXPECT_NE(text.find(needed), std::string::npos) << needed;
  }
}

// Every "ostrel-agent ..." in the README, in a table's code span or on an
// example line, is a command the agent accepts once its placeholders are
// filled in and its optional parts included.
TEST(Readme, EveryCommandShownIsAccepted) {
  // Both languages' placeholders are listed. Matching is on the whole word after square brackets
  // are removed, so "DIR]" becomes "DIR" and then "/tmp/readme", while "<backup_id>" keeps its
  // angle brackets.
  const std::vector<std::pair<std::string, std::string>> fill = {
      {"<backup_id>", "1234"}, {"NAME", "mydb"},           {"NOM", "mabase"},          {"DIR", "/tmp/readme"},
      {"RÉPERTOIRE", "/tmp/readme"}, {"FILE", "/etc/ostrel/agent.yml"}, {"FICHIER", "/etc/ostrel/agent.yml"},
  };
  std::vector<std::string> shown;
  std::istringstream text{std::string(ostrel::agentcmd::ReadmeText())};
  for (std::string line; std::getline(text, line);) {
    const auto start = line.find_first_not_of(' ');
    // The compared prefix is 13 characters long, trailing space included; a line matching it is
    // taken whole and not searched for code spans.
    if (start != std::string::npos && line.compare(start, 13, "ostrel-agent ") == 0) {
      shown.push_back(line.substr(start));
      continue;
    }
    for (auto open = line.find("`ostrel-agent"); open != std::string::npos; open = line.find("`ostrel-agent", open)) {
      const auto close = line.find('`', open + 1);
      ASSERT_NE(close, std::string::npos) << line;
      // Both backticks are left out: with the opening one at 4 and the closing one at 25, the 20
      // characters from 5 are "ostrel-agent version".
      shown.push_back(line.substr(open + 1, close - open - 1));
      // Moves past the closing backtick, so it is not taken for the opening of another span.
      open = close + 1;
    }
  }
  int targets = 0;
  for (const std::string& command : shown) {
    SCOPED_TRACE(command);
    std::vector<std::string> args;
    std::istringstream words(command);
    for (std::string w; words >> w;) {
      std::erase_if(w, [](char c) { return c == '[' || c == ']'; });
      for (const auto& [placeholder, value] : fill) {
        if (w == placeholder) w = value;
      }
      // A placeholder the table above does not know would go unchecked.
      EXPECT_FALSE(w.find('<') != std::string::npos ||
                   (w.size() > 1 && std::all_of(w.begin(), w.end(), [](char c) {
                      // Bytes from 0x80 up count as capitals because an accented letter such as É
                      // is several such bytes in UTF-8. A single-byte word is exempt.
                      return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
                    })))
          << w;
      args.push_back(w);
    }
    // The span search does not ask for a space after the name, so a longer program name would be
    // caught here. The name is then removed, since CheckCommandLine takes only what follows it.
    ASSERT_EQ(args.front(), "ostrel-agent");
    args.erase(args.begin());
    auto accepted = ostrel::app::CheckCommandLine(args);
    EXPECT_TRUE(accepted) << accepted.error().message();
    // CheckCommandLine lets an unsuitable target name through, so names shown in the README are
    // matched against the pattern separately. Stopping one short keeps args[i + 1] in range.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] != "--target") continue;
      ++targets;
      EXPECT_TRUE(ostrel::dump::MatchesNamePattern(args[i + 1])) << args[i + 1];
    }
  }
  // Without a single --target example the pattern check above would never run and the test would
  // pass emptily.
  EXPECT_GE(targets, 1) << "no restore example with --target was found";
}

TEST(CheckCommandLine, RefusesWhatRunRefuses) {
  // An empty string means accepted; otherwise the text need only occur somewhere in the error. For
  // verify, exactly one of an ID, --latest and --file is allowed, --source needs --latest and
  // --checksum needs --file. The 64-digit checksum is well formed, so its row fails for the
  // missing --file alone.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"install"}, "--config is required"},
      {{"restore", "abc"}, "invalid backup_id: \"abc\""},
      {{"restore"}, "accepts 1 arg(s), received 0"},
      {{"list-backups", "--last", "0"}, "invalid --last (expected e.g. 7d): 0"},
      {{"status", "--no-such-flag"}, "--no-such-flag"},
      {{"restore", "7", "--target", "mydb-restore"}, ""},  // the name is the screen's to refuse
      {{}, ""},
      {{"uninstall", "--purge"}, ""},
      {{"verify"}, "verify takes a backup ID, --latest or --file PATH"},
      {{"verify", "7", "--file", "/tmp/b"}, "verify takes a backup ID, --latest or --file PATH"},
      {{"verify", "7", "--latest"}, "verify takes a backup ID, --latest or --file PATH"},
      {{"verify", "--latest", "--file", "/tmp/b"}, "verify takes a backup ID, --latest or --file PATH"},
      {{"verify", "7", "--source", "shop"}, "--source goes with --latest"},
      {{"verify", "--latest"}, ""},
      {{"verify", "--latest", "--source", "shop", "--json"}, ""},
      {{"verify", "7", "--checksum", "sha256:" + std::string(64, 'a')}, "--checksum goes with --file"},
      {{"verify", "--file", "/tmp/b", "--checksum", "md5:1"}, "invalid checksum md5:1"},
      {{"verify", "7", "--json"}, ""},
      {{"verify", "--file", "/tmp/b", "--checksum", "SHA256:" + std::string(64, 'A')}, "invalid checksum"},
  };
  for (const auto& [args, error] : cases) {
    auto r = ostrel::app::CheckCommandLine(args);
    if (error.empty()) {
      EXPECT_TRUE(r) << args.size() << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << error;
      EXPECT_NE(r.error().message().find(error), std::string::npos) << r.error().message();
    }
  }
  // Confirms that the target name accepted in the table above really is one the pattern refuses.
  EXPECT_FALSE(ostrel::dump::MatchesNamePattern("mydb-restore"));
}

TEST_F(CliTest, SafetyStatusListsTheOperatorsSeals) {
  const std::string data = "identity_dir: " + (dir_ / "data").string() + "\n";
  // The dashboard's copy of the policy cannot add or hide a seal.
  fs::create_directories(dir_ / "data");
  std::ofstream(dir_ / "data" / "safety.json") << R"({"mode":"monitor","sealed_paths":["/srv/other"]})";
  struct Case {
    std::string config;
    std::string line;
  };
  // The first two expected texts include the newlines on both sides, so the entire line must match
  // and an extra folder would fail. The third stops before the system's reason, which may vary.
  const std::vector<Case> cases = {
      {WriteConfig("sealed.yml", data + "safety:\n  sealed_paths: [/srv/vault, /srv/in]\n"),
       "\nSealed folders   : /srv/vault, /srv/in\n"},
      {WriteConfig("plain.yml", data), "\nSealed folders   : none\n"},
      {(dir_ / "absent.yml").string(), "\nSealed folders   : unknown (config: reading " + (dir_ / "absent.yml").string()},
  };
  for (const auto& c : cases) {
    auto r = Run({"safety", "status", "--config", c.config});
    // Zero is expected even for the absent configuration: the status command reports the problem
    // in its output and does not fail.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
  }
}

TEST_F(CliTest, SafetyStatusAlwaysSucceeds) {
  auto r = Run({"safety", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Dararu Dovad"), std::string::npos) << r.out;
  // Without a subcommand the command also succeeds, and its output must mention "status".
  auto help = Run({"safety"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("status"), std::string::npos);
}
