/*
 * Runs the agent's configuration code against real files in a temporary directory. Most tests
 * write an agent.yml, often with storage.json, safety.json, age_public.key or agent_id beside it
 * in the data directory, and check what Load merges from them or which error kind and text it
 * returns. Other tests build an AgentConfig directly to check validation, writable paths, logging
 * and temporary names, or save managed files and compare bytes and permission bits. Load also
 * switches the process-wide i18n language, so the fixture puts it back after a test.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "i18n/i18n.h"
#include "platform/base/fs.h"
#include "support/temp_dir.h"

namespace ostrel::config {
namespace {

namespace fs = std::filesystem;

// Gives each test its own root, with agent.yml at the top and the data directory below it. Nothing
// here creates the data directory, so tests of its creation and mode start without one, while
// Write makes it on demand for the others.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = root_ + "/data";
  }
  // The current language is global to the process. A test that loaded "language: fr" would
  // otherwise leave French messages to tests that compare English text.
  void TearDown() override { (void)i18n::Init("en"); }

  // Writes agent.yml; "@DATA@" stands for the test's data directory.
  std::string WriteConfig(std::string text) {
    // Searches from the start again after each replacement, so several placeholders in one text
    // are handled; 6 is the placeholder's length. The loop ends only as long as data_ does not
    // itself contain the placeholder.
    for (std::size_t p; (p = text.find("@DATA@")) != std::string::npos;) text.replace(p, 6, data_);
    std::string path = root_ + "/agent.yml";
    Write(path, text);
    return path;
  }
  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // following Load sees the whole text. Truncation matters because tests rewrite the same path
    // with shorter content.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. If stat
    // fails, the zero-initialised struct makes the result 0, which also fails the caller's
    // comparison.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type bits but keeps setuid, setgid and sticky, so an unwanted special bit
    // shows up as a mismatch too.
    return st.st_mode & 07777;
  }

  // Must stay declared before root_, whose initialiser reads it: members are initialised in order
  // of declaration.
  ostrel::testing::TempDir tmp_{"ostrel-config-test"};
  std::string root_ = tmp_.str();
  std::string data_;
};

// With only the URL and token given, the log and temporary paths follow from the default identity
// directory: "/var/lib/ostrel" yields "/var/lib/ostrel/agent.log" and "/var/lib/ostrel/tmp". The
// budgets stay 0, and the result still passes Validate.
TEST_F(ConfigTest, MinimalFileGetsDefaults) {
  auto cfg = Load(WriteConfig("api_base_url: https://dash.example\ntoken: tok\n"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->APIBaseURL, "https://dash.example");
  EXPECT_EQ(cfg->Token, "tok");
  EXPECT_EQ(cfg->IdentityDir, "/var/lib/ostrel");
  EXPECT_EQ(cfg->Language, "en");
  EXPECT_EQ(log::ParseLevel(cfg->Log.Level), log::Level::Info);
  EXPECT_EQ(cfg->EffectiveLogPath(), "/var/lib/ostrel/agent.log");
  EXPECT_EQ(cfg->TempDir(), "/var/lib/ostrel/tmp");
  EXPECT_EQ(cfg->TestBudget.TCPSeconds, 0);
  EXPECT_EQ(cfg->TestBudget.TotalSeconds, 0);
  EXPECT_TRUE(cfg->Validate().has_value());
}

// One value per key, with the less obvious spellings mixed in: "yes" and "on" are read as true,
// 0x10 as 16, quotes are stripped, and the negative interval is kept rather than clamped. The
// unknown nested key must not stop the load. identity_dir points to a directory without managed
// files, so nothing overrides the sections checked here.
TEST_F(ConfigTest, EveryKeyIsRead) {
  auto cfg = Load(WriteConfig(R"(
# comment
agent_id: 77
api_base_url: "https://dash.example/prefix"
token: 'tok'
identity_dir: @DATA@
age_recipient: age1abc
lock_path: /run/x.lock
language: en
unknown_key: {nested: [1, 2]}
log:
  path: /var/log/ostrel/agent.log
  level: debug
storage:
  provider: aws
  bucket: b
  region: eu-west-3
  endpoint: https://s3.example
  path_style: yes
  access_key_id: AK
  secret_access_key: SK
safety:
  enabled: on
  mode: block
  protected_paths:
    - /srv/data
    - /var/backups
  sealed_paths:
    - /srv/incoming
test_budget:
  tcp_seconds: 1
  tls_seconds: 2
  auth_seconds: 3
  query_seconds: 4
  total_seconds: 0x10
health_check_interval_seconds: -5
)"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->AgentID, 77);
  EXPECT_EQ(cfg->APIBaseURL, "https://dash.example/prefix");
  EXPECT_EQ(cfg->Token, "tok");
  EXPECT_EQ(cfg->IdentityDir, data_);
  EXPECT_EQ(cfg->AgeRecipient, "age1abc");
  EXPECT_EQ(cfg->LockPath, "/run/x.lock");
  EXPECT_EQ(cfg->Log.Path, "/var/log/ostrel/agent.log");
  EXPECT_EQ(cfg->Log.Level, "debug");
  EXPECT_EQ(cfg->Storage, (StorageConfig{"aws", "b", "eu-west-3", "https://s3.example", true,
                                         "AK", "SK"}));
  EXPECT_EQ(cfg->Safety, (SafetyConfig{true, "block", {"/srv/data", "/var/backups"}, {"/srv/incoming"}}));
  EXPECT_EQ(cfg->TestBudget.TCPSeconds, 1);
  EXPECT_EQ(cfg->TestBudget.TLSSeconds, 2);
  EXPECT_EQ(cfg->TestBudget.AuthSeconds, 3);
  EXPECT_EQ(cfg->TestBudget.QuerySeconds, 4);
  EXPECT_EQ(cfg->TestBudget.TotalSeconds, 16);
  EXPECT_EQ(cfg->HealthCheckIntervalSeconds, -5);
}

// A key with no value, a "~" and an empty section are legal and leave the field as if the key were
// absent. This differs from a value of the wrong type, which BadFilesAreParseErrors expects to be
// refused.
TEST_F(ConfigTest, NullAndEmptyValuesKeepZeroValues) {
  auto cfg = Load(WriteConfig(
      "token:\nagent_id: ~\nlog:\nsafety:\n  protected_paths: []\nidentity_dir: @DATA@\n"
      "storage: {path_style: false}\n"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Token, "");
  EXPECT_EQ(cfg->AgentID, 0);
  EXPECT_TRUE(cfg->Safety.ProtectedPaths.empty());
  EXPECT_FALSE(cfg->Storage.PathStyle);
}

// A file holding only a comment has no top-level mapping at all, yet it counts as an empty
// configuration, unlike a top-level list or scalar.
TEST_F(ConfigTest, EmptyFileLoads) {
  auto cfg = Load(WriteConfig("# nothing here\n"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->IdentityDir, "/var/lib/ostrel");
}

// Syntax errors, wrong types, overflow and duplicate keys all end in the same error kind. The type
// cases cover scalars, sections, lists and list items separately, so a new field that silently
// accepts a wrong shape does not fit this contract.
TEST_F(ConfigTest, BadFilesAreParseErrors) {
  struct Case {
    const char* name;
    const char* yaml;
  } cases[] = {
      {"malformed", "api_base_url: [unclosed\n"},
      {"bad indentation", "log:\n  path: a\n level: b\n"},
      {"int given text", "agent_id: abc\n"},
      {"int given float", "health_check_interval_seconds: 1.5\n"},
      {"int overflow", "agent_id: 99999999999999999999\n"},
      {"budget given text", "test_budget:\n  tcp_seconds: soon\n"},
      {"bool given text", "storage:\n  path_style: maybe\n"},
      {"string given list", "token: [a, b]\n"},
      {"string given mapping", "api_base_url: {a: b}\n"},
      {"section given scalar", "log: loud\n"},
      {"section given list", "safety: [a]\n"},
      {"list given scalar", "safety:\n  protected_paths: /srv\n"},
      {"list item given mapping", "safety:\n  protected_paths:\n    - {a: b}\n"},
      {"seals given scalar", "safety:\n  sealed_paths: /srv\n"},
      {"top level is a list", "- a\n- b\n"},
      {"top level is a scalar", "just text\n"},
      {"duplicate key", "token: a\ntoken: b\n"},
  };
  for (const auto& c : cases) {
    std::string path = WriteConfig(c.yaml);
    auto cfg = Load(path);
    ASSERT_FALSE(cfg.has_value()) << c.name;
    EXPECT_EQ(cfg.error().kind(), "config.err_parse") << c.name;
    // The path has to come right after the prefix, so that the operator sees which file to repair;
    // the rest of the message is left open because it depends on the case.
    EXPECT_TRUE(cfg.error().message().starts_with("config: parsing " + path + ": "))
        << c.name << ": " << cfg.error().message();
  }
}

TEST_F(ConfigTest, UnreadableFileIsReadError) {
  std::string missing = root_ + "/absent.yml";
  auto cfg = Load(missing);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().kind(), "config.err_read");
  // Compared in full, including the system's text for ENOENT, since this is what a user sees when
  // the file is missing.
  EXPECT_EQ(cfg.error().message(),
            "config: reading " + missing + ": open " + missing + ": No such file or directory");

  // A directory exists but has no content to parse, so it must be reported as a read error and not
  // as a parse error.
  auto dir = Load(root_);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().kind(), "config.err_read");
}

TEST_F(ConfigTest, ManagedStorageReplacesTheWholeSection) {
  ASSERT_TRUE(SaveManagedStorage(data_, StorageConfig{"", "jb", "jr", "", false, "jk", "js"}));
  auto cfg = Load(WriteConfig(
      "identity_dir: @DATA@\nstorage:\n  provider: p\n  bucket: yb\n  region: yr\n"
      "  endpoint: https://yaml\n  path_style: true\n  access_key_id: yk\n"
      "  secret_access_key: ys\n"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Storage, (StorageConfig{"", "jb", "jr", "", false, "jk", "js"}));
}

// The same damaged file has two outcomes. Load falls back to the YAML section, so the agent still
// starts with bucket "yb", while LoadManagedStorage reports the parse error to a caller that asked
// for this file. An empty file counts as damaged, not as absent.
TEST_F(ConfigTest, DamagedManagedStorageIsIgnoredByLoadOnly) {
  const char* yaml = "identity_dir: @DATA@\nstorage:\n  bucket: yb\n";
  for (const char* damaged : {"{\"bucket\": ", "[1,2]", "{\"bucket\": 5}",
                              "{\"path_style\": \"yes\"}", ""}) {
    Write(data_ + "/storage.json", damaged);
    auto cfg = Load(WriteConfig(yaml));
    ASSERT_TRUE(cfg.has_value()) << damaged;
    EXPECT_EQ(cfg->Storage.Bucket, "yb") << damaged;
    auto managed = LoadManagedStorage(data_);
    ASSERT_FALSE(managed.has_value()) << damaged;
    EXPECT_TRUE(managed.error().message().starts_with("parsing " + data_ + "/storage.json")) << managed.error().message();
  }
  fs::remove(data_ + "/storage.json");
  auto none = LoadManagedStorage(data_);
  ASSERT_TRUE(none.has_value());
  // Absence is a success holding an empty optional: the outer result tells whether reading worked,
  // the inner one whether there was a file.
  EXPECT_FALSE(none->has_value());
  // A path that exists but cannot be read as a file is an error, not "absent".
  fs::create_directories(data_ + "/safety.json");
  auto unreadable = LoadManagedSafety(data_);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind(), ostrel::fs::kErrNotRegular) << unreadable.error().message();
}

// Root's commands load the configuration too: what the service user
// planted in place of a file of the data directory (a pipe, a link, a
// directory) ends the load at once with the refusal naming the file, where
// a missing or damaged one is only ignored.
TEST_F(ConfigTest, APlantedDataFileEndsTheLoadByName) {
  const std::string yaml = WriteConfig("identity_dir: @DATA@\n");
  // The target of the link planted below; its text serves as a marker that must not turn up in an
  // error message.
  Write(data_ + "/secret", "root only");
  // Another user's directory, as the service user's is to root.
  ASSERT_EQ(::chmod(data_.c_str(), 0777), 0);
  for (const char* name : {"storage.json", "age_public.key", "agent_id"}) {
    const std::string path = data_ + "/" + name;
    // Kind 0 is a pipe, 1 a symbolic link, 2 a directory.
    for (int kind = 0; kind < 3; ++kind) {
      // Clears what the previous round planted, since mkfifo and create_symlink fail on an
      // existing name. For a link, remove_all deletes the link itself and leaves the secret file
      // in place for the next name.
      fs::remove_all(path);
      if (kind == 0) {
        // Nobody writes to this pipe, so a plain blocking open for reading would hang here; the
        // test only finishes if Load refuses without waiting.
        ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
      } else if (kind == 1) {
        fs::create_symlink(data_ + "/secret", path);
      } else {
        fs::create_directories(path);
      }
      auto cfg = Load(yaml);
      ASSERT_FALSE(cfg.has_value()) << name << " " << kind;
      EXPECT_TRUE(ostrel::fs::IsRefusal(cfg.error())) << cfg.error().message();
      EXPECT_TRUE(cfg.error().message().starts_with(path)) << cfg.error().message();
      EXPECT_EQ(cfg.error().message().find("root only"), std::string::npos);
    }
    // Removed before the next name is tried, so that a later refusal can only come from the file
    // then under test.
    fs::remove_all(path);
  }
  // Loads the same YAML with the planted entries gone, which shows that they, and not the
  // directory's 0777 mode, caused the refusals.
  EXPECT_TRUE(Load(yaml).has_value());
}

// The recipient and agent id files fill in what agent.yml leaves out, with surrounding whitespace
// trimmed: " 42\n" gives 42. Values written in agent.yml take precedence over both files.
TEST_F(ConfigTest, DefaultsFromTheDataDirectory) {
  Write(data_ + "/age_public.key", "  age1xyz\n");
  Write(data_ + "/agent_id", " 42\n");
  auto cfg = Load(WriteConfig("identity_dir: @DATA@\n"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->AgeRecipient, "age1xyz");
  EXPECT_EQ(cfg->AgentID, 42);

  auto explicit_cfg = Load(WriteConfig("identity_dir: @DATA@\nagent_id: 7\nage_recipient: age1own\n"));
  ASSERT_TRUE(explicit_cfg.has_value());
  EXPECT_EQ(explicit_cfg->AgentID, 7);
  EXPECT_EQ(explicit_cfg->AgeRecipient, "age1own");

  // Stricter than YAML integers: "0x10" is 16 in agent.yml but not a number here. Trailing text,
  // inner spaces and overflow likewise leave the id at 0 instead of using a leading part such as
  // 42, and the load still succeeds.
  for (const char* bad : {"42abc", "", "4 2", "0x10", "99999999999999999999"}) {
    Write(data_ + "/agent_id", bad);
    auto c = Load(WriteConfig("identity_dir: @DATA@\n"));
    ASSERT_TRUE(c.has_value()) << bad;
    EXPECT_EQ(c->AgentID, 0) << bad;
  }
}

// "de" stays in the configuration as written although the catalog falls back to English. French is
// loaded first so that "en" at the end proves the second load switched the language, rather than
// leaving the initial one.
TEST_F(ConfigTest, LanguageReinitialisesTheCatalog) {
  auto fr = Load(WriteConfig("language: fr\n"));
  ASSERT_TRUE(fr.has_value());
  EXPECT_EQ(i18n::CurrentLanguage(), "fr");
  auto de = Load(WriteConfig("language: de\n"));
  ASSERT_TRUE(de.has_value());
  EXPECT_EQ(de->Language, "de");
  EXPECT_EQ(i18n::CurrentLanguage(), "en");
}

// Missing fields are gathered into one message, URL before token, so that an operator can fix them
// in one go.
TEST_F(ConfigTest, ValidateListsMissingFields) {
  struct Case {
    const char* url;
    const char* token;
    const char* want;  // empty: valid
  } cases[] = {
      {"", "", "config: missing required fields: [api_base_url token]"},
      {"https://d", "", "config: missing required fields: [token]"},
      {"", "t", "config: missing required fields: [api_base_url]"},
      {"https://d", "t", ""},
  };
  for (const auto& c : cases) {
    AgentConfig cfg;
    cfg.APIBaseURL = c.url;
    cfg.Token = c.token;
    auto r = cfg.Validate();
    if (*c.want == '\0') {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// The check creates missing parent directories, hence the nested a/b, and must leave no probe file
// behind in the directory it tested.
TEST_F(ConfigTest, CheckWritablePaths) {
  AgentConfig cfg;
  cfg.IdentityDir = data_ + "/a/b";
  ASSERT_TRUE(cfg.CheckWritablePaths().has_value());
  EXPECT_EQ(Mode(data_ + "/a/b"), 0700u);
  EXPECT_TRUE(fs::is_empty(data_ + "/a/b"));

  // A regular file as parent makes creation fail for any user. Taking away write permission would
  // not, because root ignores it and the test may run as root.
  Write(root_ + "/plainfile", "x");
  cfg.IdentityDir = root_ + "/plainfile/sub";
  auto r = cfg.CheckWritablePaths();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), "config.err_identity_dir_not_writable");
  EXPECT_TRUE(r.error().message().starts_with("the agent cannot write into its data directory " +
                                              cfg.IdentityDir + " — check"))
      << r.error().message();
}

TEST_F(ConfigTest, OpenLoggerAppendsJsonLinesAtTheConfiguredLevel) {
  AgentConfig cfg;
  cfg.IdentityDir = data_;
  cfg.Log.Path = root_ + "/logs/deep/agent.log";
  cfg.Log.Level = "warn";
  // An earlier line is put there first, to catch a logger that truncates the file instead of
  // appending.
  Write(cfg.Log.Path, "{\"earlier\":1}\n");
  auto opened = cfg.OpenLogger();
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  opened->logger.Info("dropped");
  opened->logger.Warn("kept", {{"path", "/x"}});
  opened->close();
  // Logging through a closed logger has to be harmless; the line count below would reveal a third
  // entry.
  opened->logger.Error("after close");
  std::string text = Read(cfg.Log.Path);
  std::istringstream in(text);
  std::string first, second, extra;
  std::getline(in, first);
  std::getline(in, second);
  // Exactly two lines may remain: the earlier one and "kept". "dropped" lies below the warn level
  // and "after close" came too late.
  EXPECT_FALSE(std::getline(in, extra));
  EXPECT_EQ(first, "{\"earlier\":1}");
  auto j = nlohmann::json::parse(second);
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["msg"], "kept");
  EXPECT_EQ(j["path"], "/x");

  // Default path: the data directory, created 0700, file 0644.
  cfg.Log.Path.clear();
  auto def = cfg.OpenLogger();
  ASSERT_TRUE(def.has_value());
  def->close();
  EXPECT_EQ(Mode(data_), 0700u);
  EXPECT_EQ(Mode(data_ + "/agent.log"), 0644u);
}

// The two failures are kept apart: a log directory that cannot be created has its own kind, while
// a path occupied by something other than a regular file is named in the message together with the
// assurance that nothing was written.
TEST_F(ConfigTest, OpenLoggerFailures) {
  Write(root_ + "/plainfile", "x");
  AgentConfig cfg;
  cfg.Log.Path = root_ + "/plainfile/agent.log";
  auto mk = cfg.OpenLogger();
  ASSERT_FALSE(mk.has_value());
  EXPECT_EQ(mk.error().kind(), "config.err_mkdir_logs");
  EXPECT_TRUE(mk.error().message().starts_with("creating log directory " + root_ + "/plainfile: "))
      << mk.error().message();

  cfg.Log.Path = root_;  // a directory
  auto open = cfg.OpenLogger();
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().message(), "opening log file " + root_ + ": " + root_ +
                                        " is not a regular file (a directory, a pipe, a device or a socket stands "
                                        "there); nothing was written to it");
}

TEST_F(ConfigTest, TempFilePath) {
  AgentConfig cfg;
  cfg.IdentityDir = data_;
  // Clock readings on both sides of the call bracket the timestamp in the name, so it can be
  // checked without a fake clock.
  auto before = std::chrono::system_clock::now().time_since_epoch();
  auto path = cfg.TempFilePath("ostrel-backup", 42);
  auto after = std::chrono::system_clock::now().time_since_epoch();
  ASSERT_TRUE(path.has_value()) << path.error().message();
  std::string prefix = data_ + "/tmp/ostrel-backup-42-";
  ASSERT_TRUE(path->starts_with(prefix)) << *path;
  ASSERT_TRUE(path->ends_with(".age")) << *path;
  // Cuts out what lies between the prefix and the suffix; 4 is the length of ".age".
  std::string digits = path->substr(prefix.size(), path->size() - prefix.size() - 4);
  long long ns = std::stoll(digits);
  EXPECT_GE(ns, std::chrono::duration_cast<std::chrono::nanoseconds>(before).count());
  EXPECT_LE(ns, std::chrono::duration_cast<std::chrono::nanoseconds>(after).count());
  EXPECT_EQ(Mode(data_ + "/tmp"), 0700u);
  // Only the tmp directory is created. The file itself is left for the caller to create.
  EXPECT_FALSE(fs::exists(*path));

  Write(root_ + "/plainfile", "x");
  cfg.IdentityDir = root_ + "/plainfile";
  auto bad = cfg.TempFilePath("ostrel-restore", 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), "config.err_mkdir_temp");
}

// Compares bytes rather than parsed values, so a change of key order, indentation or omission
// rules is noticed. For storage, an empty provider, an empty endpoint and a false path_style are
// left out, while bucket, region and both keys are written even when empty. For safety, every
// empty or false member is left out, down to "{}". The reload shows that the omitted members come
// back as their defaults.
TEST_F(ConfigTest, ManagedFilesExactLayout) {
  struct StorageCase {
    StorageConfig in;
    const char* want;
  } storage[] = {
      {{}, "{\n  \"bucket\": \"\",\n  \"region\": \"\",\n  \"access_key_id\": \"\",\n"
           "  \"secret_access_key\": \"\"\n}"},
      {{"aws", "b", "r", "https://e", true, "k", "s\"x"},
       "{\n  \"provider\": \"aws\",\n  \"bucket\": \"b\",\n  \"region\": \"r\",\n"
       "  \"endpoint\": \"https://e\",\n  \"path_style\": true,\n  \"access_key_id\": \"k\",\n"
       "  \"secret_access_key\": \"s\\\"x\"\n}"},
  };
  for (const auto& c : storage) {
    ASSERT_TRUE(SaveManagedStorage(data_, c.in).has_value());
    EXPECT_EQ(Read(data_ + "/storage.json"), c.want);
    auto back = LoadManagedStorage(data_);
    // Two levels are checked because dereferencing an empty inner optional would be undefined
    // behaviour.
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ(**back, c.in);
  }
  struct SafetyCase {
    SafetyConfig in;
    const char* want;
  } safety[] = {
      {{}, "{}"},
      {{false, "", {"/a"}}, "{\n  \"protected_paths\": [\n    \"/a\"\n  ]\n}"},
      {{true, "block", {"/a", "/b"}},
       "{\n  \"enabled\": true,\n  \"mode\": \"block\",\n  \"protected_paths\": [\n"
       "    \"/a\",\n    \"/b\"\n  ]\n}"},
  };
  for (const auto& c : safety) {
    ASSERT_TRUE(SaveManagedSafety(data_, c.in).has_value());
    EXPECT_EQ(Read(data_ + "/safety.json"), c.want);
    auto back = LoadManagedSafety(data_);
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ(**back, c.in);
  }
  // The files can hold storage credentials, so the modes must shut out group and others; the last
  // check makes sure no temporary copy stays behind.
  EXPECT_EQ(Mode(data_), 0700u);
  EXPECT_EQ(Mode(data_ + "/storage.json"), 0600u);
  EXPECT_EQ(Mode(data_ + "/safety.json"), 0600u);
  EXPECT_FALSE(fs::exists(data_ + "/storage.json.tmp"));
}

// A path may hold arbitrary bytes but JSON text must be UTF-8. The single byte 0xFF comes back as
// U+FFFD, encoded EF BF BD, so the saved path is readable but no longer equal to the original.
TEST_F(ConfigTest, InvalidUTF8IsSavedAsValidJson) {
  ASSERT_TRUE(SaveManagedSafety(data_, {false, "", {"/srv/\xff"}}).has_value());
  auto back = LoadManagedSafety(data_);
  ASSERT_TRUE(back.has_value() && back->has_value()) << (back ? "" : back.error().message());
  EXPECT_EQ((*back)->ProtectedPaths.at(0), "/srv/\xEF\xBF\xBD");
}

TEST_F(ConfigTest, FailedSaveLeavesThePreviousFile) {
  ASSERT_TRUE(SaveManagedSafety(data_, {true, "block", {"/old"}}).has_value());
  std::string before = Read(data_ + "/safety.json");
  // Occupies the temporary name with a directory, so the save fails before it can touch the real
  // file.
  fs::create_directories(data_ + "/safety.json.tmp");  // the write cannot happen
  auto r = SaveManagedSafety(data_, {false, "monitor", {"/new"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find(data_ + "/safety.json.tmp"), std::string::npos) << r.error().message();
  // The old rules must remain byte for byte, because a half-written safety.json would lose the
  // protection it describes.
  EXPECT_EQ(Read(data_ + "/safety.json"), before);

  Write(root_ + "/plainfile", "x");
  auto not_dir = SaveManagedStorage(root_ + "/plainfile", {});
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_NE(not_dir.error().message().find(root_ + "/plainfile"), std::string::npos) << not_dir.error().message();
}

// Unknown members and nulls are skipped, but a member of the wrong type rejects the whole
// document: one number in protected_paths fails the load rather than yielding a shorter list.
TEST_F(ConfigTest, LoadManagedIgnoresUnknownAndNullMembers) {
  Write(data_ + "/storage.json",
        R"({"bucket":"b","extra":{"x":1},"endpoint":null,"path_style":true})");
  auto s = LoadManagedStorage(data_);
  ASSERT_TRUE(s.has_value() && s->has_value());
  EXPECT_EQ(**s, (StorageConfig{"", "b", "", "", true, "", ""}));
  Write(data_ + "/safety.json", R"({"protected_paths":["/a", 3]})");
  auto wrong = LoadManagedSafety(data_);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().message().starts_with("parsing " + data_ + "/safety.json")) << wrong.error().message();
}

// Only the operator seals a folder: "sealed_paths" is a key of agent.yml
// alone. The dashboard's copy (safety.json, and the order's payload, which
// is read the same way) can neither set a seal nor carry one over.
TEST_F(ConfigTest, SealsAreNeverReadFromOrWrittenToTheManagedFile) {
  auto parsed = ParseSafetyJSON(R"({"mode":"block","protected_paths":["/a"],"sealed_paths":["/a","/b"]})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(*parsed, (SafetyConfig{false, "block", {"/a"}}));
  ASSERT_TRUE(SaveManagedSafety(data_, SafetyConfig{true, "block", {"/a"}, {"/sealed"}}).has_value());
  EXPECT_EQ(Read(data_ + "/safety.json").find("sealed"), std::string::npos);
  // With safety.json present, agent.yml's seals still load.
  auto cfg = Load(WriteConfig("identity_dir: @DATA@\nsafety:\n  sealed_paths: [/srv/vault]\n"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Safety.SealedPaths, std::vector<std::string>{"/srv/vault"});
}

// The second round clears files that are already gone and must succeed too, so that a repeated
// order is not reported as a failure.
TEST_F(ConfigTest, ClearIsIdempotent) {
  ASSERT_TRUE(SaveManagedSafety(data_, {}).has_value());
  ASSERT_TRUE(SaveManagedStorage(data_, {}).has_value());
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(ClearManagedSafety(data_).has_value());
    EXPECT_TRUE(ClearManagedStorage(data_).has_value());
  }
  EXPECT_FALSE(fs::exists(data_ + "/safety.json"));
  EXPECT_FALSE(fs::exists(data_ + "/storage.json"));
}

// Bucket, region, key id and secret are required, and the negative cases blank one of them at a
// time; provider and endpoint may stay empty. The mode is matched exactly: "BLOCK" and "block "
// with a trailing space both become "monitor", so nothing but the literal "block" turns blocking
// on.
TEST(ConfigPredicates, ConfiguredAndNormalizedMode) {
  EXPECT_TRUE((StorageConfig{"", "b", "r", "", false, "k", "s"}).Configured());
  EXPECT_FALSE((StorageConfig{"aws", "", "r", "e", true, "k", "s"}).Configured());
  EXPECT_FALSE((StorageConfig{"", "b", "", "", false, "k", "s"}).Configured());
  EXPECT_FALSE((StorageConfig{"", "b", "r", "", false, "", "s"}).Configured());
  EXPECT_FALSE((StorageConfig{"", "b", "r", "", false, "k", ""}).Configured());
  for (auto [mode, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"block", "block"}, {"BLOCK", "monitor"}, {"Block", "monitor"},
           {"", "monitor"}, {"monitor", "monitor"}, {"block ", "monitor"}}) {
    SafetyConfig s;
    s.Mode = mode;
    EXPECT_EQ(s.NormalizedMode(), want) << mode;
  }
}

}  // namespace
}  // namespace ostrel::config
