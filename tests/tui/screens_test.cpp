// The init, status, sync and menu screens as pure models: messages in,
// state out, without any terminal (what they show: views_test.cpp); and the
// helpers they share.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "platform/terminal/terminal.h"
#include "support/bytes.h"
#include "tui/format.h"
#include "tui/menu.h"
#include "tui/screen_fixtures.h"
#include "tui/sync.h"

namespace ostrel::tui::internal {
namespace {

using testing::TempDir;
using test::Backup;
using test::Key;
using test::MakeKeys;
using test::RunCmd;

// ---- init ------------------------------------------------------------------

initModel Start(const std::string& dir, bool with_config) { return test::InitAt(dir, with_config); }

// Init then the check's result.
initModel Checked(initModel m) { return m.Update(RunCmd(m.Init())).first; }

// Each row holds what the row above it holds plus one more piece, except the last, which drops the
// configuration. That pins the order of the check: identity, age key, communication key, server
// key, configuration. With the identity alone, both the age key and the communication key are
// missing, and the state must be the earlier one, confirmAgeKey.
TEST(InitScreen, TheCheckLeadsToTheFirstMissingPiece) {
  struct Case {
    const char* name;
    bool ed, age, comm, server, config;
    initState want;
  };
  // After the name, the first four flags say which key files exist; the fifth goes to Start as the
  // presence of a configuration and never touches the directory.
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
    // MakeKeys has no flag for the identity itself, so the row without one has to skip the call
    // and leave the directory empty.
    if (c.ed) MakeKeys(dir, c.age, c.comm, c.server);
    const initModel m = Checked(Start(dir, c.config));
    EXPECT_EQ(m.state, c.want);
    // The block dereferences id, ageID and commID, so it must stay tied to a state that is reached
    // with all three keys loaded.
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
  // The file is truncated in place, so the key still exists by path but no longer parses. The
  // temporary stream closes at the end of this statement, which puts the text on disk before the
  // check reads it.
  std::ofstream(identity::AgePrivateKeyPath(dir), std::ios::trunc) << "not a key\n";
  const initModel m = Checked(Start(dir, true));
  EXPECT_EQ(m.state, initState::failed);
  // rfind with position 0 can match at the start alone, so this is a prefix test. The parser's own
  // detail after the prefix is left open.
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
  // The state moves on when the command is handed out, not when the work ends. That early move is
  // what makes a second enter harmless.
  EXPECT_EQ(generating.state, initState::generatingIdentity);
  auto [again, none] = generating.Update(Key("enter"));
  EXPECT_TRUE(none.IsNone());
  EXPECT_EQ(again.state, initState::generatingIdentity);

  // The result goes to the model that issued the command. Running cmd here is what writes the
  // identity; the steps below repeat the pattern for the other two keys, and each result message
  // leads to the next question.
  m = generating.Update(RunCmd(cmd)).first;
  ASSERT_EQ(m.state, initState::confirmAgeKey);
  auto [age, age_cmd] = m.Update(Key("enter"));
  EXPECT_EQ(age.state, initState::generatingAgeKey);
  m = age.Update(RunCmd(age_cmd)).first;
  ASSERT_EQ(m.state, initState::confirmCommKey);
  auto [comm, comm_cmd] = m.Update(Key("enter"));
  m = comm.Update(RunCmd(comm_cmd)).first;
  // There is no server key either, yet the walk ends in readyNoConfig instead of confirmEnroll,
  // because Start was told that no configuration exists.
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
  // Read a row as start state, message, expected state, expected command. Leaving keeps the state
  // and shows up in the command alone. Enter quits in the end states failed and alreadyEnrolled
  // but does nothing while checking, and an error result moves every working state listed here to
  // failed.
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
  // One directory can serve all rows: the commands are compared by kind and never run, so no row
  // leaves a file behind for the next.
  TempDir tmp;
  for (const auto& c : cases) {
    initModel m = Start(tmp.path().string(), true);
    // The state is forced instead of reached, so the keys and errors that would normally come with
    // it are not set in the model.
    m.state = c.from;
    auto [next, cmd] = m.Update(c.msg);
    EXPECT_EQ(next.state, c.want) << static_cast<int>(c.from);
    EXPECT_EQ(cmd.kind, c.cmd) << static_cast<int>(c.from);
    // The row that starts in failed is left out: its state was forced without an error, so there
    // is no "boom" to find in it.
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
  // Checks that the lookup done by Init's command is read-only: an empty directory also rules out
  // leftovers such as lock or temporary files, not just keys.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(InitScreen, TheDirectoryIsDrawnMuted) {
  initModel m = Start("/var/lib/ostrel", false);
  m.state = initState::confirmIdentity;
  const auto lines = m.View().lines;
  ASSERT_GT(lines.size(), 2u);
  ASSERT_EQ(lines[2].size(), 2u);
  EXPECT_EQ(lines[2][0].style, Style::kPlain);
  EXPECT_EQ(lines[2][1].style, Style::kMuted);
  EXPECT_EQ(lines[2][1].text, "/var/lib/ostrel");
}

// ---- status ----------------------------------------------------------------

TEST(StatusScreen, SummaryKeepsTheFirstOfTheLatestBackups) {
  // Backups 2 and 3 share the latest time, 300, so the first one met has to win; a comparison that
  // also accepted equal times would return 3. Backup 4 comes last in the list but is older, which
  // shows that position does not decide. The sizes add up to 10 + 20 + 30 + 40 = 100.
  const auto sum = summarizeBackups({Backup(1, "a", 10, 100), Backup(2, "b", 20, 300), Backup(3, "c", 30, 300),
                                     Backup(4, "d", 40, 200)});
  EXPECT_TRUE(sum.fetched);
  EXPECT_EQ(sum.count, 4);
  EXPECT_EQ(sum.totalBytes, 100);
  EXPECT_EQ(sum.last.BackupID, 2);
  const auto empty = summarizeBackups({});
  // An empty list still counts as fetched. The view depends on this to tell "No backups yet" from
  // a summary that could not be obtained at all.
  EXPECT_TRUE(empty.fetched);
  EXPECT_EQ(empty.count, 0);
}

TEST(StatusScreen, RecentIssuesAreTheLastFiveWarningsOrErrors) {
  TempDir tmp;
  const std::string path = (tmp / "agent.log").string();
  {
    // The inner block closes the stream, so everything is flushed before the log is read back.
    std::ofstream out(path);
    // Even numbers become ERROR and odd ones WARN, so both levels must be accepted. The INFO line
    // after each problem must not use up one of the five places.
    for (int i = 0; i < 7; ++i) {
      out << R"({"time":"t","level":")" << (i % 2 ? "WARN" : "ERROR") << R"(","msg":"problem )" << i << "\"}\n";
      out << R"({"time":"t","level":"INFO","msg":"fine"})" << "\n";
    }
    out << R"({"time":"t","level":"DEBUG","msg":"detail"})";  // no final newline
  }
  const auto lines = tailRecentIssues(path, 5);
  ASSERT_EQ(lines.size(), 5u);
  // Problems 0 to 6 were written and the last five are 2 to 6, returned oldest first; index 0
  // therefore holds problem 2.
  for (int i = 0; i < 5; ++i) EXPECT_NE(lines[i].find("problem " + std::to_string(i + 2)), std::string::npos);
  // A log that does not exist gives an empty list, not a failure.
  EXPECT_TRUE(tailRecentIssues((tmp / "missing.log").string(), 5).empty());
}

TEST(StatusScreen, ReadingStopsAtAnOverlongLine) {
  TempDir tmp;
  const std::string path = (tmp / "agent.log").string();
  {
    std::ofstream out(path);
    out << R"({"level":"WARN","msg":"before"})" << "\n";
    // The line is 1048576 + 10 characters long, just over 1 MiB. Reading ends there instead of
    // skipping it, which is why the valid warning written after it is not expected in the result.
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
    // These 20 lines are valid INFO entries, so they would raise the count to 168 if the reader
    // looked further back than 200 lines.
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
  // The limit applies to raw lines before filtering; dropped lines are not made up for with older
  // ones.
  ASSERT_EQ(entries.size(), 148u);  // 200 - 50 DEBUG - 1 damaged - 1 unknown level
  EXPECT_EQ(entries.front(), (nlohmann::json{{"level", "warning"}, {"message", "m3"}}));
  EXPECT_EQ(entries[1], (nlohmann::json{{"level", "info"}, {"message", "m5"}}));
  EXPECT_EQ(entries[3], (nlohmann::json{{"level", "error"}, {"message", "m7"}}));
  EXPECT_TRUE(recentLogEntries((tmp / "none.log").string(), 200).empty());
}

// Just after a rotation the current file holds little or nothing: the
// newest lines are still read, from the previous generation first.
TEST(StatusScreen, TheNewestLinesAreReadAcrossARotation) {
  TempDir tmp;
  const std::string path = (tmp / "agent.log").string();
  {
    std::ofstream old(path + ".1");
    for (int i = 0; i < 4; ++i) old << R"({"level":"WARN","msg":"old )" << i << "\"}\n";
    std::ofstream older(path + ".2.gz");  // compressed generations are not read
    older << R"({"level":"ERROR","msg":"ancient"})" << "\n";
    std::ofstream now(path);
    now << R"({"level":"ERROR","msg":"new 0"})" << "\n";
    now << R"({"level":"INFO","msg":"new 1"})" << "\n";
  }
  // Here the limit counts issues. The current file has one, "new 0", so two more come from the
  // previous generation, its last two. The INFO line "new 1" takes no place.
  const auto lines = tailRecentIssues(path, 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("old 2"), std::string::npos);
  EXPECT_NE(lines[1].find("old 3"), std::string::npos);
  EXPECT_NE(lines[2].find("new 0"), std::string::npos);
  // Here the limit counts lines of any level, so the current file supplies two and the previous
  // generation one. The same limit of 3 therefore reaches less far back than it does for the
  // issues above.
  const auto entries = recentLogEntries(path, 3);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].at("message"), "old 3");
  EXPECT_EQ(entries[2].at("message"), "new 1");
  // Rotated away and not yet recreated: the previous generation alone.
  std::filesystem::remove(path);
  // Five were asked for and four exist in the previous generation. The ERROR in the compressed
  // name would have made it five.
  EXPECT_EQ(tailRecentIssues(path, 5).size(), 4u);
}

TEST(StatusScreen, KeysByState) {
  int gathered = 0;
  statusModel m;
  // The stub counts its calls, so the test can tell a real second gathering from a mere change of
  // state.
  m.gather = [&](std::stop_token, const config::AgentConfig&) {
    ++gathered;
    return test::SampleStatus();
  };
  // Loading: "r" is ignored, the quit keys work.
  EXPECT_TRUE(m.Update(Key("r")).second.IsNone());
  // Update returns a new model and leaves m as it was, so each key is tried on the same loading
  // state.
  for (const char* k : {"q", "esc", "enter", "ctrl+c"}) EXPECT_TRUE(m.Update(Key(k)).second.IsQuit()) << k;
  m = m.Update(RunCmd(m.Init())).first;
  EXPECT_FALSE(m.loading);
  EXPECT_EQ(m.result.fingerprint, test::SampleStatus().fingerprint);
  // Shown: "r" clears the result and gathers again.
  auto [again, cmd] = m.Update(Key("r"));
  EXPECT_TRUE(again.loading);
  EXPECT_TRUE(again.result.fingerprint.empty());
  // The returned model is dropped on purpose: the call matters for the counter, and `again` has to
  // stay in its loading state for the view compared below.
  again.Update(RunCmd(cmd));
  EXPECT_EQ(gathered, 2);
  EXPECT_EQ(again.View().PlainText(), "ostrel-agent — agent overview\n\nGathering metrics...\n");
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
         // The service is reset in the same row so that the text for a host without the service is
         // covered too. Backups must remain although the connectivity section goes.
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
      // Root's copy of the dashboard key: said missing, with what to run,
      // only for an enrolled agent; nothing when held or not known.
      {"root holds no key", [](statusResult& r) { r.trustedKey = service::TrustedKey::kMissing; },
       {"Updates    : refused, root holds no copy of the dashboard key",
        "To establish it, run as root: ostrel-agent trust-key"},
       {}},
      {"no key, not enrolled",
       [](statusResult& r) {
         r.trustedKey = service::TrustedKey::kMissing;
         r.enrolled = false;
       },
       {}, {"Updates    :"}},
      {"key held", [](statusResult& r) { r.trustedKey = service::TrustedKey::kHeld; }, {}, {"Updates    :"}},
      {"key unknown", [](statusResult& r) { r.trustedKey = service::TrustedKey::kUnknown; }, {}, {"Updates    :"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from a fresh sample, so a change cannot leak into the next row and each
    // text can be traced to its own change.
    statusResult r = test::SampleStatus();
    c.change(r);
    const std::string text = test::LoadedStatus(r).View().PlainText();
    for (const auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
    for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
  }
  // The operator's sealed folders, after the service: only when there are some.
  EXPECT_EQ(test::LoadedStatus(test::SampleStatus()).View().PlainText().find("Dararu Dovad"), std::string::npos);
  statusModel sealed = test::LoadedStatus(test::SampleStatus());
  // The sealed folders are read from the configuration held by the model, not from the gathered
  // result, which is why they cannot be a row of the table.
  sealed.cfg.Safety.SealedPaths = {"/srv/backups/incoming", "/srv/vault"};
  const std::string text = sealed.View().PlainText();
  // Matched as one string, so the blank lines, the order of the paths and the place between
  // service and connectivity are all fixed.
  EXPECT_NE(text.find("(linux-systemd)\n\nDararu Dovad\nSealed     : /srv/backups/incoming\nSealed     : /srv/vault\n\n"
                      "Connectivity"),
            std::string::npos)
      << text;
}

// ---- sync ------------------------------------------------------------------

TEST(SyncScreen, ResultAndKeys) {
  syncModel m;
  // The stub replaces the exchange with the dashboard and returns at once: 150 log entries sent
  // and no error.
  m.run = [](std::stop_token, const config::AgentConfig&) { return syncResult{150, std::nullopt}; };
  for (const char* k : {"q", "esc", "enter", "ctrl+c"}) EXPECT_TRUE(m.Update(Key(k)).second.IsQuit()) << k;
  // Unlike the status screen, this one has no refresh, so "r" starts nothing.
  EXPECT_TRUE(m.Update(Key("r")).second.IsNone());
  const syncModel done = m.Update(RunCmd(m.Init())).first;
  EXPECT_FALSE(done.loading);
  EXPECT_EQ(done.result.logsSent, 150);
  EXPECT_FALSE(done.result.err);
  for (const char* k : {"q", "esc", "enter", "ctrl+c"}) EXPECT_TRUE(done.Update(Key(k)).second.IsQuit()) << k;
}

TEST(SyncScreen, WithoutAnIdentityNothingIsContacted) {
  TempDir tmp;
  // This calls the real runSync on an empty directory. It has to return at the missing identity,
  // with the cause appended after the prefix checked below.
  const syncResult r = runSync({}, test::Config(tmp.path().string()));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message().rfind("identity not found (run `ostrel-agent init` first): ", 0), 0u) << r.err->message();
  EXPECT_EQ(r.logsSent, 0);
}

// ---- menu ------------------------------------------------------------------

TEST(MenuScreen, ItemsFollowTheServiceState) {
  using enum menuChoice;
  auto choices = [](const menuModel& m) {
    std::vector<menuChoice> out;
    for (const auto& i : m.items) out.push_back(i.choice);
    return out;
  };
  // The flag swaps the single install entry for two uninstall entries; the other entries keep
  // their order, and quit stays last.
  EXPECT_EQ(choices(newMenuModel(false)),
            (std::vector<menuChoice>{status, listBackups, restore, sync, init, installService, quit}));
  EXPECT_EQ(choices(newMenuModel(true)),
            (std::vector<menuChoice>{status, listBackups, restore, sync, init, uninstallService, uninstallAll, quit}));
}

TEST(MenuScreen, NavigationAndChoice) {
  menuModel m = newMenuModel(false);
  EXPECT_FALSE(m.choice);
  // The cursor stops at the top and does not wrap to the last item; cursor is unsigned, so a plain
  // decrement from 0 would overflow.
  EXPECT_EQ(m.Update(Key("up")).first.cursor, 0u);
  EXPECT_EQ(m.Update(Key("k")).first.cursor, 0u);
  // Arrow and letter both move: from 0, "down" gives 1 and "j" gives 2, which is the restore entry
  // chosen below.
  m = m.Update(Key("down")).first.Update(Key("j")).first;
  EXPECT_EQ(m.cursor, 2u);
  auto [chosen, cmd] = m.Update(Key("enter"));
  EXPECT_TRUE(cmd.IsQuit());
  EXPECT_EQ(chosen.choice, menuChoice::restore);
  for (int i = 0; i < 10; ++i) m = m.Update(Key("down")).first;
  // Seven items make 6 the last index. Ten presses from 2 would reach 12 without the stop at the
  // end.
  EXPECT_EQ(m.cursor, 6u);
  for (const char* k : {"q", "esc", "ctrl+c"}) {
    auto [left, quit] = m.Update(Key(k));
    EXPECT_TRUE(quit.IsQuit());
    // Leaving records quit as the choice, so whoever reads the model gets an answer in this case
    // too. A key without a meaning leaves the choice unset.
    EXPECT_EQ(left.choice, menuChoice::quit);
  }
  auto [stay, none] = m.Update(Key("x"));
  EXPECT_TRUE(none.IsNone());
  EXPECT_FALSE(stay.choice);
}

TEST(MenuScreen, TheCursorItemStandsOut) {
  menuModel m = newMenuModel(false);
  m.cursor = 1;
  const Screen screen = m.View();
  ASSERT_GT(screen.lines.size(), 3u);
  ASSERT_EQ(screen.lines[3].size(), 2u);
  EXPECT_EQ(screen.lines[3][0].text, "> ");
  EXPECT_EQ(screen.lines[3][1].style, Style::kValue);
  EXPECT_EQ(screen.lines[2].size(), 1u);
}

// ---- shared ----------------------------------------------------------------

TEST(Format, HumanBytes) {
  // The unit is picked before rounding: 1048575 is one byte short of a MiB, stays in KiB and
  // prints as 1024.0KiB. INT64_MAX is just under 2^63, which is 8 times 2^60 and rounds to 8.0EiB.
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
  // The predicate is never true and nobody notifies, so the wait can end through the stop token
  // alone. If the deadline did not request the stop, the test would hang here.
  cv.wait(lock, d.token(), [] { return false; });
  EXPECT_TRUE(d.expired());
  EXPECT_TRUE(StopError(d.token()).deadline_exceeded());
  EXPECT_EQ(StopError(d.token()).message(), "context deadline exceeded");

  std::stop_source parent;
  // One hour cannot run out during the test, so the stop seen below can come from the parent
  // alone. expired() stays false in that case, and this is how the two causes are told apart.
  Deadline early(parent.get_token(), std::chrono::hours(1));
  parent.request_stop();
  EXPECT_TRUE(early.token().stop_requested());
  EXPECT_FALSE(early.expired());
  EXPECT_TRUE(StopError(early.token()).cancelled());
  EXPECT_EQ(StopError(early.token()).message(), "context canceled");
}

TEST(Terminal, DisplayWidthAndFitting) {
  EXPECT_EQ(terminal::DisplayWidth("abc"), 3u);
  // Width counts columns, not bytes: these four characters take 11 bytes in UTF-8 and one column
  // each.
  EXPECT_EQ(terminal::DisplayWidth("é—█⚠"), 4u);
  EXPECT_EQ(terminal::DisplayWidth("e\xcc\x81"), 1u);  // e + combining acute
  EXPECT_EQ(terminal::DisplayWidth("日本"), 4u);
  // Each of these characters takes two columns. A third would need six, so the result stops at
  // four and is not padded to five.
  EXPECT_EQ(terminal::FitWidth("日本語", 5), "日本");
  EXPECT_EQ(terminal::FitWidth("héllo", 2), "hé");
}

TEST(Terminal, KeyNames) {
  // A row is code, alt, key name, text. Carriage return and line feed both mean enter, named keys
  // carry no text, and alt changes the name but leaves the character in the text.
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
}  // namespace ostrel::tui::internal
