// The restore screen as a value: connection, lookup, target choice, the
// confirmations (typed file name before an overwrite), progress and outcome
// (what each state shows: views_test.cpp).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "storage/storage.h"
#include "tui/restore.h"
#include "tui/screen_fixtures.h"

namespace ostrel::tui::internal {
namespace {

using namespace std::chrono_literals;
using test::Key;
using test::Lang;

catalog::Entry DbEntry(std::string db = "shop") { return test::RestoreDbEntry(std::move(db)); }
catalog::Entry FolderEntry() { return test::RestoreFolderEntry(); }
// An empty target leaves the output name to be derived from the backup; the default outcome is a
// restore that ended without an error.
restoreModel Fake(std::string target = {}, Msg outcome = restoreDoneMsg{}) {
  return test::FakeRestore(std::move(target), std::move(outcome));
}

// Runs in a fresh current directory, where database restores write.
class RestoreScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old directory must be remembered before the switch, since TearDown has to return there.
    old_ = std::filesystem::current_path();
    // Process ID and test name together keep tests that run in parallel processes out of each
    // other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("ostrel-tui-restore-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process ID may have left; a stale my_dump.sql
    // would turn a new-file test into an overwrite test.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leave the directory before deleting it, or the process would be left with a current
    // directory that no longer exists.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  // Creates an empty file relative to the current directory. Without O_TRUNC an existing file
  // keeps its content.
  static void Touch(const std::string& name) { ::close(::open(name.c_str(), O_CREAT | O_WRONLY, 0600)); }

  std::filesystem::path old_, dir_;
};

// Feeds the message and runs the background command it returns, as the
// framework would, returning the model after that command's message.
restoreModel Step(const restoreModel& m, const Msg& msg) {
  auto [next, cmd] = m.Update(msg);
  // None and quit commands end the chain. A quit is therefore not visible in the returned model;
  // tests that care about it call Update themselves.
  if (cmd.kind != Cmd::Kind::kBackground) return next;
  // The command runs on the calling thread and its message is fed back in, so one call can pass
  // through several states: a connect message leads to the lookup and stops at the first state
  // that waits for a key.
  return Step(next, cmd.run());
}

TEST_F(RestoreScreen, ResolveTargetNamesAndChecksTheOutput) {
  Lang en("en");
  // One fixed time is passed to several calls so that they build the same stamped name; the folder
  // check below depends on that.
  const auto now = std::chrono::system_clock::now();
  const std::regex stamp_re("shop_restore_[0-9]{14}\\.sql");
  auto def = resolveRestoreTarget("", DbEntry(), now);
  EXPECT_FALSE(def.err);
  EXPECT_TRUE(std::regex_match(def.outputPath, stamp_re)) << def.outputPath;
  EXPECT_FALSE(def.exists);

  // A given name has no time stamp and only gains the .sql ending.
  auto mine = resolveRestoreTarget("my_dump", DbEntry());
  EXPECT_EQ(mine.outputPath, "my_dump.sql");
  EXPECT_FALSE(mine.exists);
  Touch("my_dump.sql");
  // Existence is tested on the final path with .sql added, not on the name as typed.
  EXPECT_TRUE(resolveRestoreTarget("my_dump", DbEntry()).exists);
  // A dangling link is something at that path too.
  std::filesystem::create_symlink("/nonexistent/x", "linked.sql");
  // A check that follows links would call this path free because the link's target is missing; the
  // link itself has to count.
  EXPECT_TRUE(resolveRestoreTarget("linked", DbEntry()).exists);

  // One case per rule: a dash, a path, a leading digit, a line break and a name one character over
  // the limit of 63. The line break appears escaped in the message, so a refused name cannot break
  // up the screen.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"my-dump", "invalid output file name: \"my-dump\" (letters, digits, underscore only)"},
      {"../etc/x", "invalid output file name: \"../etc/x\" (letters, digits, underscore only)"},
      {"9lives", "invalid output file name: \"9lives\" (letters, digits, underscore only)"},
      {"a\nb", "invalid output file name: \"a\\nb\" (letters, digits, underscore only)"},
      {std::string(64, 'a'), "invalid output file name: \"" + std::string(64, 'a') +
                                 "\" (letters, digits, underscore only)"},
  };
  for (const auto& [target, want] : refused) {
    auto r = resolveRestoreTarget(target, DbEntry());
    ASSERT_TRUE(r.err) << target;
    EXPECT_EQ(r.err->message(), want);
  }
  // 63 characters is the longest name accepted; the .sql ending is not counted.
  EXPECT_FALSE(resolveRestoreTarget(std::string(63, 'a'), DbEntry()).err);

  // 41 characters + "_restore_" + 14 digits = 64: too long without --target.
  auto long_db = resolveRestoreTarget("", DbEntry(std::string(41, 'd')));
  ASSERT_TRUE(long_db.err);
  EXPECT_NE(long_db.err->message().find("invalid output file name"), std::string::npos);
  // 40 + 9 + 14 = 63, just within the limit.
  EXPECT_FALSE(resolveRestoreTarget("", DbEntry(std::string(40, 'd'))).err);

  // Folders: a directory name, never reported as existing.
  auto folder = resolveRestoreTarget("", FolderEntry(), now);
  EXPECT_TRUE(std::regex_match(folder.outputPath, std::regex("folder_7_restore_[0-9]{14}")));
  // This is exactly the path the next call builds from the same time, so its false result comes
  // from the folder rule and not from a different name.
  std::filesystem::create_directory(folder.outputPath);
  EXPECT_FALSE(resolveRestoreTarget("", FolderEntry(), now).exists);
  // Folder targets are taken as given: the slash and the dash would both be refused for a
  // database.
  EXPECT_EQ(resolveRestoreTarget("some/where-else", FolderEntry()).outputPath, "some/where-else");
}

TEST_F(RestoreScreen, NewFileIsConfirmedWithEnterAndRestored) {
  Lang en("en");
  restoreModel m = Fake("my_dump", restoreDoneMsg{restore::Result{"my_dump.sql", 62345ms}, std::nullopt});
  // Init only hands back the connection step as a background command; nothing happens until that
  // command is run.
  EXPECT_EQ(m.Init().kind, Cmd::Kind::kBackground);
  // Runs connection and lookup in one go and stops at the confirmation, because that state waits
  // for a key.
  m = Step(m, m.Init().run());
  EXPECT_EQ(m.state, restoreState::confirmNew);
  EXPECT_EQ(m.outputPath, "my_dump.sql");
  // Keys other than the confirming one must not start the restore by accident.
  EXPECT_TRUE(m.Update(Key("x")).second.IsNone());

  auto [started, cmd] = m.Update(Key("enter"));
  EXPECT_EQ(started.state, restoreState::running);
  ASSERT_EQ(cmd.kind, Cmd::Kind::kBackground);
  // The job reports progress or its end; keep going until it ends.
  restoreModel r = Step(started, cmd.run());
  EXPECT_EQ(r.state, restoreState::restored);
  // The path comes from the result message the job returned.
  EXPECT_EQ(r.result.OutputPath, "my_dump.sql");
  EXPECT_TRUE(r.Update(Key("enter")).second.IsQuit());
}

TEST_F(RestoreScreen, OverwriteNeedsTheExactFileNameTyped) {
  Lang en("en");
  // The file has to exist before the lookup runs, as that is where the target is checked.
  Touch("my_dump.sql");
  restoreModel m = Fake("my_dump");
  m = Step(m, m.Init().run());
  ASSERT_EQ(m.state, restoreState::overwriteWarning);
  // The first enter only acknowledges the warning and opens the input; nothing has started yet.
  m = m.Update(Key("enter")).first;
  ASSERT_EQ(m.state, restoreState::typeToConfirm);

  // This local type hides the Step function for the rest of the test, so from here on messages go
  // through Update directly.
  struct Step {
    KeyMsg key;
    std::string typed;
    bool mismatch;
    restoreState state;
  };
  // A failed enter keeps the typed text and sets the mismatch note; the next edit clears the note.
  // Backspace on empty input does nothing. A paste is added in square brackets, so pasting the
  // right name does not confirm the overwrite: it has to be typed.
  const std::vector<Step> steps = {
      {Key("m"), "m", false, restoreState::typeToConfirm},
      {Key("q"), "mq", false, restoreState::typeToConfirm},  // an ordinary letter here
      {Key("backspace"), "m", false, restoreState::typeToConfirm},
      {Key("y"), "my", false, restoreState::typeToConfirm},
      {Key("enter"), "my", true, restoreState::typeToConfirm},
      {Key("_"), "my_", false, restoreState::typeToConfirm},  // typing clears the note
      {Key("enter"), "my_", true, restoreState::typeToConfirm},
      {Key("backspace"), "my", false, restoreState::typeToConfirm},
      {Key("backspace"), "m", false, restoreState::typeToConfirm},
      {Key("backspace"), "", false, restoreState::typeToConfirm},
      {Key("backspace"), "", false, restoreState::typeToConfirm},
      {KeyMsg{"paste", "my_dump.sql"}, "[my_dump.sql]", false, restoreState::typeToConfirm},
      {Key("enter"), "[my_dump.sql]", true, restoreState::typeToConfirm},
  };
  for (const auto& s : steps) {
    auto [next, cmd] = m.Update(s.key);
    EXPECT_EQ(next.typedName, s.typed) << s.key.key;
    EXPECT_EQ(next.mismatch, s.mismatch) << s.key.key;
    EXPECT_EQ(next.state, s.state) << s.key.key;
    EXPECT_FALSE(cmd.IsQuit()) << s.key.key;
    m = next;
  }
  m.typedName.clear();
  // A key with a modifier is entered by its whole name rather than its letter, so it cannot pass
  // for the plain key.
  EXPECT_EQ(m.Update(KeyMsg{"alt+m", "m"}).first.typedName, "alt+m");
  // Control and arrow keys carry no text and leave the input unchanged, while the space key adds a
  // real space.
  EXPECT_EQ(m.Update(KeyMsg{"ctrl+a", ""}).first.typedName, "");
  EXPECT_EQ(m.Update(KeyMsg{"up", ""}).first.typedName, "");
  EXPECT_EQ(m.Update(KeyMsg{"space", " "}).first.typedName, " ");
  // é is two bytes in UTF-8. Backspace must remove the whole character, or half of it would stay
  // in the input.
  EXPECT_EQ(m.Update(KeyMsg{"é", "é"}).first.Update(Key("backspace")).first.typedName, "");

  // "my_dump" alone is not the file name.
  m = test::Type(m, "my_dump");
  m = m.Update(Key("enter")).first;
  EXPECT_TRUE(m.mismatch);
  EXPECT_EQ(m.typedName, "my_dump");
  // The rejected text is still there, so adding the ending completes "my_dump.sql".
  m = test::Type(m, ".sql");
  auto [started, cmd] = m.Update(Key("enter"));
  EXPECT_EQ(started.state, restoreState::running);
  EXPECT_EQ(cmd.kind, Cmd::Kind::kBackground);

  // esc and ctrl+c leave the typing state.
  EXPECT_TRUE(m.Update(Key("esc")).second.IsQuit());
  EXPECT_TRUE(m.Update(Key("ctrl+c")).second.IsQuit());
}

TEST_F(RestoreScreen, ErrorsEndOnTheErrorScreenAndKeysQuit) {
  Lang en("en");
  restoreModel m = Fake();
  restoreConnectMsg refused;
  refused.err = Error("dashboard unreachable — impossible offline: refused");
  // An error in the connection message ends the flow here, before any lookup.
  auto failed = m.Update(refused).first;
  EXPECT_EQ(failed.state, restoreState::failed);
  EXPECT_TRUE(failed.Update(Key("enter")).second.IsQuit());

  // The failure above was kept in a separate model, so m is still connecting and can take the
  // successful message.
  m = m.Update(restoreConnectMsg{}).first;
  EXPECT_EQ(m.state, restoreState::lookingUp);
  lookupMsg missing;
  missing.err = Error("backup #42 not found (see `ostrel-agent list-backups`)");
  EXPECT_EQ(m.Update(missing).first.state, restoreState::failed);

  restoreModel bad = Fake("my-dump");
  // The target name is checked during the lookup, so a bad name ends in the failed state before
  // any confirmation is shown.
  bad = Step(bad, bad.Init().run());
  EXPECT_EQ(bad.state, restoreState::failed);
  EXPECT_EQ(bad.err->message(), "invalid output file name: \"my-dump\" (letters, digits, underscore only)");

  restoreDoneMsg done_err;
  done_err.err = Error("restore: decryption: bad key");
  restoreModel r = Fake("x", done_err);
  // "x" is a valid name with no file behind it, so this stops at the new-file confirmation; the
  // enter that follows starts the job that returns the error.
  r = Step(r, r.Init().run());
  r = Step(r, Key("enter"));
  EXPECT_EQ(r.state, restoreState::failed);
  EXPECT_EQ(r.err->message(), "restore: decryption: bad key");

  // q, esc and ctrl+c quit outside the typing state, even while connecting.
  for (const char* k : {"q", "esc", "ctrl+c"}) EXPECT_TRUE(Fake().Update(Key(k)).second.IsQuit()) << k;
  // Stray results are ignored.
  restoreModel idle = Fake();
  // A message is accepted only in the state that waits for it. Otherwise a late result could move
  // the screen past steps that have not happened.
  EXPECT_EQ(idle.Update(restoreDoneMsg{}).first.state, restoreState::connecting);
  EXPECT_EQ(idle.Update(lookupMsg{}).first.state, restoreState::connecting);
}

// A store whose Find answers with `found` and fetches nothing.
class FindOnly : public storage::Store {
 public:
  explicit FindOnly(Result<catalog::Entry> found) : found_(std::move(found)) {}
  Result<std::vector<catalog::Entry>> List(std::stop_token, const catalog::Filter&) const override { return {}; }
  // The ID is ignored: the stored result is returned for every request, which lets one class play
  // both the dashboard and the bucket.
  Result<catalog::Entry> Find(std::stop_token, std::int64_t) const override { return found_; }
  Result<std::string> Fetch(std::stop_token, const catalog::Entry&, const std::string&) const override {
    return Fail("no fetch here");
  }

 private:
  Result<catalog::Entry> found_;
};

// The lookup's errors as the screens word them: the dashboard's list without
// the backup is "not found (see list-backups)"; the bucket's not-found and
// every other failure are a failed fetch around their cause.
TEST_F(RestoreScreen, LookupErrorsReadAsTheDashboardOrTheBucketSaysThem) {
  Lang en("en");
  // Both errors carry the same not-found code, so the code alone cannot choose the wording; the
  // via_bucket flag has to decide.
  const Error dash_none(i18n::T("restore.not_found_error", {{"BackupID", 42}}), catalog::kNotFound);
  const Error bucket_none(i18n::T("catalog.err_not_found_in_storage", {{"BackupID", 42}}), catalog::kNotFound);
  struct Case {
    Error err;
    bool via_bucket;
    std::string shown;
  };
  // Only not-found from the dashboard is shown unchanged. The other three get the "fetching
  // backups: " prefix in front of their own text.
  for (const auto& c : std::vector<Case>{
           {dash_none, false, "backup #42 not found (see `ostrel-agent list-backups`)"},
           {bucket_none, true, "fetching backups: backup #42 not found in the configured storage"},
           {Error("list_backups: timed out"), false, "fetching backups: list_backups: timed out"},
           {Error("listing: access denied"), true, "fetching backups: listing: access denied"},
       }) {
    lookupMsg got = lookupBackup(FindOnly(Fail(c.err)), c.via_bucket, 42, "", {});
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err->message(), c.shown);
  }
  // A successful lookup resolves the target as well, so my_dump already comes back as my_dump.sql.
  lookupMsg found = lookupBackup(FindOnly(DbEntry()), true, 42, "my_dump", {});
  EXPECT_FALSE(found.err);
  EXPECT_EQ(found.outputPath, "my_dump.sql");
}

TEST_F(RestoreScreen, AFileThatAppearsAfterTheConfirmationIsNotOverwritten) {
  Lang en("en");
  restoreModel m = newRestoreModel(std::make_shared<const config::AgentConfig>(), 42, "late", {});
  // Only the lookup is replaced. The model keeps the work step it was built with, because the late
  // check of the target is what this test exercises.
  m.lookup = [](const restoreModel& s, std::stop_token) { return Msg(resolveRestoreTarget(s.targetFlag, DbEntry())); };
  // The connection's success is fed in as a message, so the model's own connection step never
  // runs.
  m = Step(m, restoreConnectMsg{});
  ASSERT_EQ(m.state, restoreState::confirmNew);
  // The file appears between the lookup, which found the path free, and the key that starts the
  // restore.
  Touch("late.sql");
  auto [started, cmd] = m.Update(Key("enter"));
  restoreModel after = Step(started, cmd.run());
  // The earlier confirmation covered a new file only, so the model returns to the warning instead
  // of going on with it.
  EXPECT_EQ(after.state, restoreState::overwriteWarning);
  EXPECT_TRUE(after.targetExists);
}

TEST(RestoreJob, ReportsProgressThenItsResult) {
  // These three are captured by reference and declared before the job. Locals are destroyed in
  // reverse order, so the job ends before the objects its work uses.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  RestoreJob job([&](std::stop_token, const restore::Progress& progress) -> Msg {
    progress(40, "decrypting");
    std::unique_lock lock(mu);
    // The predicate covers spurious wake-ups and the case where release is set before the wait
    // begins.
    cv.wait(lock, [&] { return release; });
    return restoreDoneMsg{restore::Result{"out.sql", 1s}, std::nullopt};
  });
  // Until released, only progress comes back.
  for (;;) {
    // The worker may not have reported yet, so messages with another percentage are passed over
    // until 40 shows up.
    Msg m = job.Next(20ms);
    auto* p = std::any_cast<restoreProgressMsg>(&m);
    // The work is blocked until release is set, so an end message at this point would be an error.
    ASSERT_NE(p, nullptr);
    if (p->percent == 40) {
      EXPECT_EQ(p->stage, "decrypting");
      break;
    }
  }
  {
    // Setting the flag under the mutex keeps the notification from falling between the worker's
    // check of the predicate and its wait.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (;;) {
    // Progress messages can still come before the result, so the loop runs until the end message
    // appears.
    Msg m = job.Next(1s);
    if (auto* d = std::any_cast<restoreDoneMsg>(&m)) {
      EXPECT_EQ(d->result.OutputPath, "out.sql");
      break;
    }
  }
}

TEST(RestoreJob, DestructionStopsTheWork) {
  // Atomic because the worker writes it while the test thread reads it.
  std::atomic<bool> saw_stop = false;
  {
    RestoreJob job([&](std::stop_token stop, const restore::Progress&) -> Msg {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      // Reached only once a stop has been requested, since nothing else ends the loop above.
      saw_stop = true;
      return restoreDoneMsg{};
    });
  }
  // The inner block has destroyed the job by now. The flag can be relied on only if the destructor
  // both requests the stop and waits for the worker to finish.
  EXPECT_TRUE(saw_stop);
}

TEST(RestoreView, TheOutputStandsOutInTheColourOfWhatHappensToIt) {
  Lang en("en");
  // The indexes below follow the order in which the fixture builds its states, and the name checks
  // catch a change in that order.
  const auto states = test::RestoreStates(false);
  // The new output in the success style, the existing one in the error style.
  const Screen confirm = states[2].second.View();
  ASSERT_EQ(states[2].first, "confirmNew");
  ASSERT_GT(confirm.lines.size(), 3u);
  // Three spans: the text before the file name, the name itself and the text after it. Only the
  // middle one is checked for its colour.
  ASSERT_EQ(confirm.lines[3].size(), 3u);
  EXPECT_EQ(confirm.lines[3][1].text, "my_dump.sql");
  EXPECT_EQ(confirm.lines[3][1].style, Style::kSuccess);
  const Screen warn = states[3].second.View();
  ASSERT_EQ(states[3].first, "overwriteWarning");
  ASSERT_GT(warn.lines.size(), 4u);
  ASSERT_EQ(warn.lines[4].size(), 3u);
  // The warning's opening line is in the error style too, not just the file name.
  EXPECT_EQ(warn.lines[2][0].style, Style::kError);
  EXPECT_EQ(warn.lines[4][1].text, "my_dump.sql");
  EXPECT_EQ(warn.lines[4][1].style, Style::kError);
}

}  // namespace
}  // namespace ostrel::tui::internal
