// The init, status, sync and menu screens as pure models: messages in,
// state and text out, in English and French, without any terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "i18n/i18n.h"
#include "platform/terminal/terminal.h"
#include "support/bytes.h"
#include "tui/format.h"
#include "tui/internal.h"
#include "tui/tui.h"
#include "platform/base/version.h"

namespace ostrel::tui {
namespace {

using testing::TempDir;

KeyMsg Key(std::string k) { return KeyMsg{k, k.size() == 1 ? k : ""}; }

class Lang {
 public:
  explicit Lang(const char* lang) { (void)i18n::Init(lang); }
  ~Lang() { (void)i18n::Init("en"); }
};

// Every line of the screen fits an 80-column terminal.
void ExpectFits(const Screen& s, const std::string& what) {
  std::string text = s.PlainText();
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    const std::string_view line(text.data() + start, nl - start);
    EXPECT_LE(terminal::DisplayWidth(line), 80u) << what << ": " << line;
    start = nl + 1;
  }
}

// Runs a command's background work at once, as the framework would.
Msg RunCmd(const Cmd& cmd) {
  EXPECT_EQ(cmd.kind, Cmd::Kind::kBackground);
  return cmd.run();
}

config::AgentConfig Config(const std::string& dir) {
  config::AgentConfig cfg;
  cfg.APIBaseURL = "https://dash.example";
  cfg.Token = "tok";
  cfg.IdentityDir = dir;
  cfg.Log.Path = dir + "/agent.log";
  return cfg;
}

// ---- init ------------------------------------------------------------------

initModel Start(const std::string& dir, bool with_config) {
  initModel m;
  m.dir = dir;
  if (with_config) m.cfg = Config(dir);
  return m;
}

// Init then the check's result.
initModel Checked(initModel m) { return m.Update(RunCmd(m.Init())).first; }

void MakeKeys(const std::string& dir, bool age, bool comm, bool server) {
  ASSERT_TRUE(identity::Generate(dir));
  if (age) {
    ASSERT_TRUE(identity::GenerateAgeKey(dir));
  }
  if (comm) {
    ASSERT_TRUE(identity::GenerateCommKey(dir));
  }
  if (server) {
    ASSERT_TRUE(identity::SaveServerPublicKey(dir, std::vector<std::uint8_t>(32, 7)));
  }
}

TEST(InitScreen, TheCheckLeadsToTheFirstMissingPiece) {
  struct Case {
    const char* name;
    bool ed, age, comm, server, config;
    initState want;
  };
  const Case cases[] = {
      {"empty directory", false, false, false, false, true, initState::confirmIdentity},
      {"identity only", true, false, false, false, true, initState::confirmAgeKey},
      {"no communication key", true, true, false, false, true, initState::confirmCommKey},
      {"keys, not enrolled", true, true, true, false, true, initState::confirmEnroll},
      {"keys and server key", true, true, true, true, true, initState::alreadyEnrolled},
      {"complete, no configuration", true, true, true, true, false, initState::readyNoConfig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.path().string();
    if (c.ed) MakeKeys(dir, c.age, c.comm, c.server);
    const initModel m = Checked(Start(dir, c.config));
    EXPECT_EQ(m.state, c.want);
    if (c.want == initState::alreadyEnrolled) {
      const std::string text = m.View().PlainText();
      EXPECT_NE(text.find(m.id->Fingerprint()), std::string::npos);
      EXPECT_NE(text.find(m.ageID->Recipient().String()), std::string::npos);
      EXPECT_NE(text.find(m.commID->Recipient().String()), std::string::npos);
    }
  }
}

TEST(InitScreen, ADamagedAgeKeyEndsInTheErrorState) {
  TempDir tmp;
  const std::string dir = tmp.path().string();
  MakeKeys(dir, true, false, false);
  std::ofstream(identity::AgePrivateKeyPath(dir), std::ios::trunc) << "not a key\n";
  const initModel m = Checked(Start(dir, true));
  EXPECT_EQ(m.state, initState::failed);
  EXPECT_EQ(m.err.rfind("identity: invalid local age key: ", 0), 0u) << m.err;
  EXPECT_NE(m.View().PlainText().find("Error: identity: invalid local age key: "), std::string::npos);
}

TEST(InitScreen, ConfirmationsGenerateEachKeyOnceInOrder) {
  TempDir tmp;
  const std::string dir = tmp.path().string();
  initModel m = Checked(Start(dir, false));
  ASSERT_EQ(m.state, initState::confirmIdentity);

  // Enter twice: the second press finds the state moved on and starts nothing.
  auto [generating, cmd] = m.Update(Key("enter"));
  EXPECT_EQ(generating.state, initState::generatingIdentity);
  auto [again, none] = generating.Update(Key("enter"));
  EXPECT_TRUE(none.IsNone());
  EXPECT_EQ(again.state, initState::generatingIdentity);

  m = generating.Update(RunCmd(cmd)).first;
  ASSERT_EQ(m.state, initState::confirmAgeKey);
  auto [age, age_cmd] = m.Update(Key("enter"));
  EXPECT_EQ(age.state, initState::generatingAgeKey);
  m = age.Update(RunCmd(age_cmd)).first;
  ASSERT_EQ(m.state, initState::confirmCommKey);
  auto [comm, comm_cmd] = m.Update(Key("enter"));
  m = comm.Update(RunCmd(comm_cmd)).first;
  EXPECT_EQ(m.state, initState::readyNoConfig);
  EXPECT_TRUE(identity::Exists(dir) && identity::AgeKeyExists(dir) && identity::CommKeyExists(dir));
  EXPECT_TRUE(m.Update(Key("enter")).second.IsQuit());
}

TEST(InitScreen, KeysAndErrorsByState) {
  struct Case {
    initState from;
    Msg msg;
    initState want;
    Cmd::Kind cmd;
  };
  const Error boom("boom");
  const Case cases[] = {
      {initState::checking, Key("enter"), initState::checking, Cmd::Kind::kNone},
      {initState::checking, Key("q"), initState::checking, Cmd::Kind::kQuit},
      {initState::generatingAgeKey, Key("esc"), initState::generatingAgeKey, Cmd::Kind::kQuit},
      {initState::enrolling, Key("ctrl+c"), initState::enrolling, Cmd::Kind::kQuit},
      {initState::confirmIdentity, Key("x"), initState::confirmIdentity, Cmd::Kind::kNone},
      {initState::failed, Key("enter"), initState::failed, Cmd::Kind::kQuit},
      {initState::alreadyEnrolled, Key("enter"), initState::alreadyEnrolled, Cmd::Kind::kQuit},
      {initState::checking, checkedMsg{false, std::nullopt, boom}, initState::failed, Cmd::Kind::kNone},
      {initState::generatingIdentity, generatedMsg{std::nullopt, boom}, initState::failed, Cmd::Kind::kNone},
      {initState::generatingAgeKey, ageGeneratedMsg{std::nullopt, boom}, initState::failed, Cmd::Kind::kNone},
      {initState::generatingCommKey, commGeneratedMsg{std::nullopt, boom}, initState::failed, Cmd::Kind::kNone},
      {initState::enrolling, enrolledMsg{{}, boom}, initState::failed, Cmd::Kind::kNone},
      {initState::enrolling, enrolledMsg{{1, 2}, std::nullopt}, initState::enrolled, Cmd::Kind::kNone},
      {initState::confirmEnroll, ResizeMsg{100, 40}, initState::confirmEnroll, Cmd::Kind::kNone},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    initModel m = Start(tmp.path().string(), true);
    m.state = c.from;
    auto [next, cmd] = m.Update(c.msg);
    EXPECT_EQ(next.state, c.want) << static_cast<int>(c.from);
    EXPECT_EQ(cmd.kind, c.cmd) << static_cast<int>(c.from);
    if (c.from != initState::failed && c.want == initState::failed) {
      EXPECT_EQ(next.err, "boom");
    }
  }
}

TEST(InitScreen, QuittingBeforeConfirmingWritesNothing) {
  TempDir tmp;
  const initModel m = Checked(Start(tmp.path().string(), true));
  ASSERT_EQ(m.state, initState::confirmIdentity);
  EXPECT_TRUE(m.Update(Key("q")).second.IsQuit());
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// A model in each state, with keys loaded where the state shows them.
std::vector<initModel> EveryInitState(const std::string& dir) {
  initModel base = Start(dir, true);
  base.id = identity::Load(dir).value();
  base.ageID = identity::LoadAgeIdentity(dir).value();
  base.commID = identity::LoadCommIdentity(dir).value();
  base.err = "enroll: connecting: context deadline exceeded";
  std::vector<initModel> out;
  for (int s = 0; s <= static_cast<int>(initState::failed); ++s) {
    initModel m = base;
    m.state = static_cast<initState>(s);
    out.push_back(m);
  }
  return out;
}

TEST(InitScreen, ViewsFitEightyColumnsInBothLanguages) {
  TempDir tmp;
  const std::string dir = tmp.path().string();
  MakeKeys(dir, true, true, false);
  for (const char* lang : {"en", "fr"}) {
    Lang l(lang);
    for (const auto& m : EveryInitState(dir)) ExpectFits(m.View(), std::string(lang) + " init " + std::to_string(int(m.state)));
  }
}

TEST(InitScreen, SnapshotsInEnglishAndFrench) {
  initModel m = Start("/var/lib/ostrel", false);
  m.state = initState::confirmIdentity;
  EXPECT_EQ(m.View().PlainText(),
            "ostrel-agent init\n\n"
            "No identity found in /var/lib/ostrel\n"
            "Generate a new Ed25519 key pair (authentication)?\n\n"
            "[enter] confirm   [q] cancel\n");
  m.state = initState::failed;
  m.err = "boom";
  EXPECT_EQ(m.View().PlainText(), "ostrel-agent init\n\nError: boom\n\n[enter/q] quit\n");
  // The directory is drawn muted, apart from the text around it.
  m.state = initState::confirmIdentity;
  const auto lines = m.View().lines;
  ASSERT_EQ(lines[2].size(), 2u);
  EXPECT_EQ(lines[2][1].style, Style::kMuted);
  EXPECT_EQ(lines[2][1].text, "/var/lib/ostrel");

  Lang fr("fr");
  m.state = initState::failed;
  EXPECT_EQ(m.View().PlainText(), "ostrel-agent init\n\nErreur : boom\n\n" + i18n::T("common.enter_quit") + "\n");
  m.state = initState::confirmIdentity;
  EXPECT_EQ(m.View().PlainText(),
            "ostrel-agent init\n\n" + i18n::T("init.no_identity_found", {{"Dir", "/var/lib/ostrel"}}) + "\n" +
                i18n::T("init.confirm_generate_ed25519") + "\n\n" + i18n::T("common.confirm_cancel") + "\n");
  EXPECT_NE(i18n::T("init.confirm_generate_ed25519"), "Generate a new Ed25519 key pair (authentication)?");
}

// ---- status ----------------------------------------------------------------

catalog::Entry Backup(std::int64_t id, std::string db, std::int64_t size, std::int64_t unix_secs) {
  catalog::Entry e;
  e.BackupID = id;
  e.Database = std::move(db);
  e.Engine = "postgresql";
  e.SizeBytes = size;
  e.CreatedAt = std::chrono::system_clock::time_point(std::chrono::seconds(unix_secs));
  e.Status = "success";
  return e;
}

TEST(StatusScreen, SummaryKeepsTheFirstOfTheLatestBackups) {
  const auto sum = summarizeBackups({Backup(1, "a", 10, 100), Backup(2, "b", 20, 300), Backup(3, "c", 30, 300),
                                     Backup(4, "d", 40, 200)});
  EXPECT_TRUE(sum.fetched);
  EXPECT_EQ(sum.count, 4);
  EXPECT_EQ(sum.totalBytes, 100);
  EXPECT_EQ(sum.last.BackupID, 2);
  const auto empty = summarizeBackups({});
  EXPECT_TRUE(empty.fetched);
  EXPECT_EQ(empty.count, 0);
}

TEST(StatusScreen, RecentIssuesAreTheLastFiveWarningsOrErrors) {
  TempDir tmp;
  const std::string path = (tmp / "agent.log").string();
  {
    std::ofstream out(path);
    for (int i = 0; i < 7; ++i) {
      out << R"({"time":"t","level":")" << (i % 2 ? "WARN" : "ERROR") << R"(","msg":"problem )" << i << "\"}\n";
      out << R"({"time":"t","level":"INFO","msg":"fine"})" << "\n";
    }
    out << R"({"time":"t","level":"DEBUG","msg":"detail"})";  // no final newline
  }
  const auto lines = tailRecentIssues(path, 5);
  ASSERT_EQ(lines.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_NE(lines[i].find("problem " + std::to_string(i + 2)), std::string::npos);
  EXPECT_TRUE(tailRecentIssues((tmp / "missing.log").string(), 5).empty());
}

TEST(StatusScreen, ReadingStopsAtAnOverlongLine) {
  TempDir tmp;
  const std::string path = (tmp / "agent.log").string();
  {
    std::ofstream out(path);
    out << R"({"level":"WARN","msg":"before"})" << "\n";
    out << std::string((1u << 20) + 10, 'x') << "\n";
    out << R"({"level":"WARN","msg":"after"})" << "\n";
  }
  const auto lines = tailRecentIssues(path, 5);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("before"), std::string::npos);
}

TEST(SyncScreen, EntriesAreTheLastLinesWithoutDebugOrDamage) {
  TempDir tmp;
  const std::string path = (tmp / "agent.log").string();
  {
    std::ofstream out(path);
    for (int i = 0; i < 20; ++i) out << R"({"level":"INFO","msg":"old"})" << "\n";  // beyond the last 200
    for (int i = 0; i < 200; ++i) {
      if (i % 4 == 0) {
        out << R"({"level":"DEBUG","msg":"d"})" << "\n";
      } else if (i == 1) {
        out << "not json\n";
      } else if (i == 2) {
        out << R"({"level":"TRACE","msg":"t"})" << "\n";
      } else {
        out << R"({"level":")" << (i % 3 == 0 ? "WARN" : i % 3 == 1 ? "ERROR" : "INFO") << R"(","msg":"m)" << i
            << "\"}\n";
      }
    }
  }
  const auto entries = recentLogEntries(path, 200);
  ASSERT_EQ(entries.size(), 148u);  // 200 - 50 DEBUG - 1 damaged - 1 unknown level
  EXPECT_EQ(entries.front(), (nlohmann::json{{"level", "warning"}, {"message", "m3"}}));
  EXPECT_EQ(entries[1], (nlohmann::json{{"level", "info"}, {"message", "m5"}}));
  EXPECT_EQ(entries[3], (nlohmann::json{{"level", "error"}, {"message", "m7"}}));
  EXPECT_TRUE(recentLogEntries((tmp / "none.log").string(), 200).empty());
}

statusModel LoadedStatus(statusResult r) {
  statusModel m;
  m.cfg = Config("/var/lib/ostrel");
  m.loading = false;
  m.result = std::move(r);
  return m;
}

statusResult SampleResult() {
  statusResult r;
  r.identityFound = true;
  r.fingerprint = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq=";
  r.enrolled = true;
  r.connectErr = "wsclient: connecting: context deadline exceeded";
  r.logPath = "/var/log/ostrel/agent.log";
  r.hostname = "db1";
  r.osArch = "linux/amd64";
  r.service = {true, true, "linux-systemd"};
  r.storageConfigured = true;
  r.storageReachable = true;
  r.backups = summarizeBackups({Backup(7, "shop", 1536, 1765000000), Backup(8, "crm", 1048576, 1765100000)});
  r.recentLogLines = {R"({"level":"WARN","msg":"x"})"};
  return r;
}

TEST(StatusScreen, KeysByState) {
  int gathered = 0;
  statusModel m;
  m.gather = [&](std::stop_token, const config::AgentConfig&) {
    ++gathered;
    return SampleResult();
  };
  // Loading: "r" is ignored, the quit keys work.
  EXPECT_TRUE(m.Update(Key("r")).second.IsNone());
  for (const char* k : {"q", "esc", "enter", "ctrl+c"}) EXPECT_TRUE(m.Update(Key(k)).second.IsQuit()) << k;
  m = m.Update(RunCmd(m.Init())).first;
  EXPECT_FALSE(m.loading);
  EXPECT_EQ(m.result.fingerprint, SampleResult().fingerprint);
  // Shown: "r" clears the result and gathers again.
  auto [again, cmd] = m.Update(Key("r"));
  EXPECT_TRUE(again.loading);
  EXPECT_TRUE(again.result.fingerprint.empty());
  again.Update(RunCmd(cmd));
  EXPECT_EQ(gathered, 2);
  EXPECT_EQ(again.View().PlainText(), "ostrel-agent — agent overview\n\nGathering metrics...\n");
}

TEST(StatusScreen, OverviewSnapshot) {
  statusResult r = SampleResult();
  r.connected = false;
  const std::string text = LoadedStatus(r).View().PlainText();
  const std::string want =
      "ostrel-agent — agent overview\n\n"
      "Agent\n"
      "Version    : " + AgentVersion() + "\n"
      "Host       : db1 (linux/amd64)\n"
      "Identity   : ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq=\n"
      "Enrollment : yes (key pair)\n\n"
      "Service\n"
      "Running as a service (linux-systemd)\n\n"
      "Connectivity\n"
      "Dashboard  : unreachable (wsclient: connecting: context deadline exceeded)\n"
      "Storage    : reachable (direct access)\n\n"
      "Backups\n"
      "2 backup(s), 1.0MiB total\n"
      "Last       : crm on " + FormatMinute(std::chrono::system_clock::time_point(std::chrono::seconds(1765100000))) +
      " (1.0MiB)\n\n"
      "Recent errors (/var/log/ostrel/agent.log):\n"
      "{\"level\":\"WARN\",\"msg\":\"x\"}\n\n"
      "[r] refresh   [enter/q] quit\n";
  EXPECT_EQ(text, want);
}

TEST(StatusScreen, SectionsFollowWhatWasFound) {
  struct Case {
    const char* name;
    std::function<void(statusResult&)> change;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {"no identity",
       [](statusResult& r) {
         r.identityFound = false;
         r.service = {};
       },
       {"No local identity", "Run `ostrel-agent init` first.", "Not installed as a service", "Backups"},
       {"Connectivity", "Identity   :"}},
      {"stopped service", [](statusResult& r) { r.service.Running = false; },
       {"Installed as a service but stopped (linux-systemd)"}, {}},
      {"listing error", [](statusResult& r) { r.backups = {false, 0, 0, {}, "boom"}; }, {"Could not list backups (boom)"},
       {"backup(s)"}},
      {"empty list", [](statusResult& r) { r.backups = summarizeBackups({}); }, {"No backups yet"}, {}},
      {"no list", [](statusResult& r) { r.backups = {}; },
       {"Backups summary unavailable (dashboard offline, no local BYOS storage)"}, {}},
      {"bucket down",
       [](statusResult& r) {
         r.storageReachable = false;
         r.storageErr = "timeout";
       },
       {"Storage    : unreachable (timeout)"}, {}},
      {"no bucket", [](statusResult& r) { r.storageConfigured = false; }, {}, {"Storage    :"}},
      {"no problems", [](statusResult& r) { r.recentLogLines.clear(); },
       {"No recent errors in /var/log/ostrel/agent.log"}, {"Recent errors"}},
      {"not enrolled", [](statusResult& r) { r.enrolled = false; }, {"Enrollment : no (bootstrap token mode)"}, {}},
      {"no host name", [](statusResult& r) { r.hostname.clear(); }, {}, {"Host       :"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    statusResult r = SampleResult();
    c.change(r);
    const std::string text = LoadedStatus(r).View().PlainText();
    for (const auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
    for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
  }
}

TEST(StatusScreen, ViewsFitEightyColumnsInBothLanguages) {
  for (const char* lang : {"en", "fr"}) {
    Lang l(lang);
    statusResult r = SampleResult();
    ExpectFits(LoadedStatus(r).View(), std::string(lang) + " status");
    r.identityFound = false;
    r.backups = {};
    r.service = {true, false, "linux-systemd"};
    ExpectFits(LoadedStatus(r).View(), std::string(lang) + " status, no identity");
    statusModel loading;
    ExpectFits(loading.View(), std::string(lang) + " status loading");
  }
}

// ---- sync ------------------------------------------------------------------

TEST(SyncScreen, ResultAndKeys) {
  syncModel m;
  m.run = [](std::stop_token, const config::AgentConfig&) { return syncResult{150, std::nullopt}; };
  EXPECT_EQ(m.View().PlainText(), "ostrel-agent sync\n\nSyncing...\n");
  for (const char* k : {"q", "esc", "enter", "ctrl+c"}) EXPECT_TRUE(m.Update(Key(k)).second.IsQuit()) << k;
  EXPECT_TRUE(m.Update(Key("r")).second.IsNone());
  const syncModel done = m.Update(RunCmd(m.Init())).first;
  EXPECT_EQ(done.View().PlainText(), "ostrel-agent sync\n\nDashboard reachable\n\nLogs sent: 150\n\n[enter/q] quit\n");
  syncModel failed = m;
  failed.loading = false;
  failed.result.err = Error("dashboard unreachable: boom");
  EXPECT_EQ(failed.View().PlainText(), "ostrel-agent sync\n\nError: dashboard unreachable: boom\n\n[enter/q] quit\n");
  for (const char* lang : {"en", "fr"}) {
    Lang l(lang);
    ExpectFits(m.View(), lang);
    ExpectFits(done.View(), lang);
    ExpectFits(failed.View(), lang);
  }
}

TEST(SyncScreen, WithoutAnIdentityNothingIsContacted) {
  TempDir tmp;
  const syncResult r = runSync({}, Config(tmp.path().string()));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message().rfind("identity not found (run `ostrel-agent init` first): ", 0), 0u) << r.err->message();
  EXPECT_EQ(r.logsSent, 0);
}

// ---- menu ------------------------------------------------------------------

TEST(MenuScreen, ItemsFollowTheServiceState) {
  auto keys = [](const menuModel& m) {
    std::vector<std::string> out;
    for (const auto& i : m.items) out.push_back(i.key);
    return out;
  };
  EXPECT_EQ(keys(newMenuModel(false)),
            (std::vector<std::string>{"status", "list_backups", "restore", "sync", "init", "install_service", "quit"}));
  EXPECT_EQ(keys(newMenuModel(true)), (std::vector<std::string>{"status", "list_backups", "restore", "sync", "init",
                                                                "uninstall_service", "uninstall_all", "quit"}));
}

TEST(MenuScreen, NavigationAndChoice) {
  menuModel m = newMenuModel(false);
  EXPECT_EQ(m.Update(Key("up")).first.cursor, 0u);
  EXPECT_EQ(m.Update(Key("k")).first.cursor, 0u);
  m = m.Update(Key("down")).first.Update(Key("j")).first;
  EXPECT_EQ(m.cursor, 2u);
  auto [chosen, cmd] = m.Update(Key("enter"));
  EXPECT_TRUE(cmd.IsQuit());
  EXPECT_EQ(chosen.choice, "restore");
  for (int i = 0; i < 10; ++i) m = m.Update(Key("down")).first;
  EXPECT_EQ(m.cursor, 6u);
  for (const char* k : {"q", "esc", "ctrl+c"}) {
    auto [left, quit] = m.Update(Key(k));
    EXPECT_TRUE(quit.IsQuit());
    EXPECT_EQ(left.choice, "quit");
  }
  EXPECT_TRUE(m.Update(Key("x")).second.IsNone());
}

TEST(MenuScreen, SnapshotAndWidth) {
  menuModel m = newMenuModel(false);
  m.cursor = 1;
  EXPECT_EQ(m.View().PlainText(),
            "ostrel-agent\n\n"
            "  Overview / metrics\n"
            "> List backups\n"
            "  Restore\n"
            "  Sync\n"
            "  Init (identity / enrollment)\n"
            "  Install as a service\n"
            "  Quit\n\n"
            "[up/down] navigate   [enter] select   [q] quit\n");
  EXPECT_EQ(m.View().lines[3][1].style, Style::kValue);
  for (const char* lang : {"en", "fr"}) {
    Lang l(lang);
    ExpectFits(newMenuModel(true).View(), lang);
    ExpectFits(newMenuModel(false).View(), lang);
  }
}

// ---- shared ----------------------------------------------------------------

TEST(Format, HumanBytes) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0B"}, {1023, "1023B"}, {1024, "1.0KiB"}, {1536, "1.5KiB"}, {1048575, "1024.0KiB"},
      {1048576, "1.0MiB"}, {1073741824, "1.0GiB"}, {1099511627776LL, "1.0TiB"}, {INT64_MAX, "8.0EiB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(humanBytes(n), want) << n;
}

TEST(Deadline, CutsAWaitAndNamesTheCause) {
  Deadline d({}, std::chrono::milliseconds(50));
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, d.token(), [] { return false; });
  EXPECT_TRUE(d.expired());
  EXPECT_TRUE(StopError(d.token()).deadline_exceeded());
  EXPECT_EQ(StopError(d.token()).message(), "context deadline exceeded");

  std::stop_source parent;
  Deadline early(parent.get_token(), std::chrono::hours(1));
  parent.request_stop();
  EXPECT_TRUE(early.token().stop_requested());
  EXPECT_FALSE(early.expired());
  EXPECT_TRUE(StopError(early.token()).cancelled());
  EXPECT_EQ(StopError(early.token()).message(), "context canceled");
}

TEST(Terminal, DisplayWidthAndFitting) {
  EXPECT_EQ(terminal::DisplayWidth("abc"), 3u);
  EXPECT_EQ(terminal::DisplayWidth("é—█⚠"), 4u);
  EXPECT_EQ(terminal::DisplayWidth("e\xcc\x81"), 1u);  // e + combining acute
  EXPECT_EQ(terminal::DisplayWidth("日本"), 4u);
  EXPECT_EQ(terminal::FitWidth("日本語", 5), "日本");
  EXPECT_EQ(terminal::FitWidth("héllo", 2), "hé");
}

TEST(Terminal, KeyNames) {
  const std::tuple<unsigned, bool, const char*, const char*> cases[] = {
      {3, false, "ctrl+c", ""}, {13, false, "enter", ""}, {10, false, "enter", ""}, {127, false, "backspace", ""},
      {9, false, "tab", ""},    {27, false, "esc", ""},   {'q', false, "q", "q"},   {0xE9, false, "é", "é"},
      {' ', false, " ", " "},   {'x', true, "alt+x", "x"},
  };
  for (const auto& [code, alt, key, text] : cases) {
    const auto ev = terminal::detail::KeyEvent(code, false, alt);
    EXPECT_EQ(ev.key, key) << code;
    EXPECT_EQ(ev.text, text) << code;
  }
}

}  // namespace
}  // namespace ostrel::tui
