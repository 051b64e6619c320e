// The restore screen as a value: connection, lookup, target choice, the
// confirmations (typed file name before an overwrite), progress and outcome,
// with its screens in English and French.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "tui/internal.h"
#include "tui/screen_test_util.h"

namespace ostrel::tui::internal {
namespace {

using namespace std::chrono_literals;
using test::Key;
using test::Lang;

// Runs in a fresh current directory, where database restores write.
class RestoreScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() /
           ("ostrel-tui-restore-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  static void Touch(const std::string& name) { ::close(::open(name.c_str(), O_CREAT | O_WRONLY, 0600)); }

  std::filesystem::path old_, dir_;
};

catalog::Entry DbEntry(std::string db = "shop") {
  catalog::Entry e;
  e.BackupID = 42;
  e.Database = std::move(db);
  e.Engine = "postgresql";
  e.Status = "success";
  e.CreatedAt = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + 10h + 4min;
  return e;
}

catalog::Entry FolderEntry() {
  catalog::Entry e;
  e.BackupID = 43;
  e.IsFolder = true;
  e.FolderID = 7;
  e.Status = "success";
  e.CreatedAt = std::chrono::sys_days{std::chrono::year{2026} / 3 / 6};
  return e;
}

// A model whose background steps record that they were asked for; the
// restore work returns what the test gives it.
restoreModel Fake(std::string target = {}, Msg outcome = restoreDoneMsg{}) {
  restoreModel m;
  m.backupID = 42;
  m.targetFlag = std::move(target);
  m.connect = [](std::stop_token) { return Msg(restoreConnectMsg{}); };
  m.lookup = [](const restoreModel& s, std::stop_token) { return Msg(resolveRestoreTarget(s.targetFlag, DbEntry())); };
  m.work = [outcome](const restoreModel&) {
    return [outcome](std::stop_token, const restore::Progress& progress) {
      progress(5, "downloading");
      return outcome;
    };
  };
  return m;
}

// Feeds the message and runs the background command it returns, as the
// framework would, returning the model after that command's message.
restoreModel Step(const restoreModel& m, const Msg& msg) {
  auto [next, cmd] = m.Update(msg);
  if (cmd.kind != Cmd::Kind::kBackground) return next;
  return Step(next, cmd.run());
}

TEST_F(RestoreScreen, ResolveTargetNamesAndChecksTheOutput) {
  Lang en("en");
  const auto now = std::chrono::system_clock::now();
  const std::regex stamp_re("shop_restore_[0-9]{14}\\.sql");
  auto def = resolveRestoreTarget("", DbEntry(), now);
  EXPECT_FALSE(def.err);
  EXPECT_TRUE(std::regex_match(def.outputPath, stamp_re)) << def.outputPath;
  EXPECT_FALSE(def.exists);

  auto mine = resolveRestoreTarget("my_dump", DbEntry());
  EXPECT_EQ(mine.outputPath, "my_dump.sql");
  EXPECT_FALSE(mine.exists);
  Touch("my_dump.sql");
  EXPECT_TRUE(resolveRestoreTarget("my_dump", DbEntry()).exists);
  // A dangling link is something at that path too.
  std::filesystem::create_symlink("/nonexistent/x", "linked.sql");
  EXPECT_TRUE(resolveRestoreTarget("linked", DbEntry()).exists);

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
  EXPECT_FALSE(resolveRestoreTarget(std::string(63, 'a'), DbEntry()).err);

  // 41 characters + "_restore_" + 14 digits = 64: too long without --target.
  auto long_db = resolveRestoreTarget("", DbEntry(std::string(41, 'd')));
  ASSERT_TRUE(long_db.err);
  EXPECT_NE(long_db.err->message().find("invalid output file name"), std::string::npos);
  EXPECT_FALSE(resolveRestoreTarget("", DbEntry(std::string(40, 'd'))).err);

  // Folders: a directory name, never reported as existing.
  auto folder = resolveRestoreTarget("", FolderEntry(), now);
  EXPECT_TRUE(std::regex_match(folder.outputPath, std::regex("folder_7_restore_[0-9]{14}")));
  std::filesystem::create_directory(folder.outputPath);
  EXPECT_FALSE(resolveRestoreTarget("", FolderEntry(), now).exists);
  EXPECT_EQ(resolveRestoreTarget("some/where-else", FolderEntry()).outputPath, "some/where-else");
}

TEST_F(RestoreScreen, NewFileIsConfirmedWithEnterAndRestored) {
  Lang en("en");
  restoreModel m = Fake("my_dump", restoreDoneMsg{restore::Result{"my_dump.sql", 62345ms}, std::nullopt});
  EXPECT_EQ(m.Init().kind, Cmd::Kind::kBackground);
  m = Step(m, m.Init().run());
  EXPECT_EQ(m.state, confirmNew);
  EXPECT_EQ(m.outputPath, "my_dump.sql");
  EXPECT_TRUE(m.Update(Key("x")).second.IsNone());

  auto [started, cmd] = m.Update(Key("enter"));
  EXPECT_EQ(started.state, running);
  ASSERT_EQ(cmd.kind, Cmd::Kind::kBackground);
  // The job reports progress or its end; keep going until it ends.
  restoreModel r = Step(started, cmd.run());
  EXPECT_EQ(r.state, restored);
  EXPECT_EQ(r.result.OutputPath, "my_dump.sql");
  EXPECT_TRUE(r.Update(Key("enter")).second.IsQuit());
}

TEST_F(RestoreScreen, OverwriteNeedsTheExactFileNameTyped) {
  Lang en("en");
  Touch("my_dump.sql");
  restoreModel m = Fake("my_dump");
  m = Step(m, m.Init().run());
  ASSERT_EQ(m.state, overwriteWarning);
  m = m.Update(Key("enter")).first;
  ASSERT_EQ(m.state, typeToConfirm);

  struct Step {
    KeyMsg key;
    std::string typed;
    bool mismatch;
    restoreState state;
  };
  const std::vector<Step> steps = {
      {Key("m"), "m", false, typeToConfirm},
      {Key("q"), "mq", false, typeToConfirm},  // an ordinary letter here
      {Key("backspace"), "m", false, typeToConfirm},
      {Key("y"), "my", false, typeToConfirm},
      {Key("enter"), "my", true, typeToConfirm},
      {Key("_"), "my_", false, typeToConfirm},  // typing clears the note
      {Key("enter"), "my_", true, typeToConfirm},
      {Key("backspace"), "my", false, typeToConfirm},
      {Key("backspace"), "m", false, typeToConfirm},
      {Key("backspace"), "", false, typeToConfirm},
      {Key("backspace"), "", false, typeToConfirm},
      {KeyMsg{"paste", "my_dump.sql"}, "[my_dump.sql]", false, typeToConfirm},
      {Key("enter"), "[my_dump.sql]", true, typeToConfirm},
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
  EXPECT_EQ(m.Update(KeyMsg{"alt+m", "m"}).first.typedName, "alt+m");
  EXPECT_EQ(m.Update(KeyMsg{"ctrl+a", ""}).first.typedName, "");
  EXPECT_EQ(m.Update(KeyMsg{"up", ""}).first.typedName, "");
  EXPECT_EQ(m.Update(KeyMsg{"space", " "}).first.typedName, " ");
  EXPECT_EQ(m.Update(KeyMsg{"é", "é"}).first.Update(Key("backspace")).first.typedName, "");

  // "my_dump" alone is not the file name.
  m = test::Type(m, "my_dump");
  m = m.Update(Key("enter")).first;
  EXPECT_TRUE(m.mismatch);
  EXPECT_EQ(m.typedName, "my_dump");
  m = test::Type(m, ".sql");
  auto [started, cmd] = m.Update(Key("enter"));
  EXPECT_EQ(started.state, running);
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
  auto failed = m.Update(refused).first;
  EXPECT_EQ(failed.state, restoreError);
  EXPECT_TRUE(failed.Update(Key("enter")).second.IsQuit());

  m = m.Update(restoreConnectMsg{}).first;
  EXPECT_EQ(m.state, lookingUp);
  lookupMsg missing;
  missing.err = Error("backup #42 not found (see `ostrel-agent list-backups`)");
  EXPECT_EQ(m.Update(missing).first.state, restoreError);

  restoreModel bad = Fake("my-dump");
  bad = Step(bad, bad.Init().run());
  EXPECT_EQ(bad.state, restoreError);
  EXPECT_EQ(bad.err->message(), "invalid output file name: \"my-dump\" (letters, digits, underscore only)");

  restoreDoneMsg done_err;
  done_err.err = Error("restore: decryption: bad key");
  restoreModel r = Fake("x", done_err);
  r = Step(r, r.Init().run());
  r = Step(r, Key("enter"));
  EXPECT_EQ(r.state, restoreError);
  EXPECT_EQ(r.err->message(), "restore: decryption: bad key");

  // q, esc and ctrl+c quit outside the typing state, even while connecting.
  for (const char* k : {"q", "esc", "ctrl+c"}) EXPECT_TRUE(Fake().Update(Key(k)).second.IsQuit()) << k;
  // Stray results are ignored.
  restoreModel idle = Fake();
  EXPECT_EQ(idle.Update(restoreDoneMsg{}).first.state, connecting);
  EXPECT_EQ(idle.Update(lookupMsg{}).first.state, connecting);
}

TEST_F(RestoreScreen, AFileThatAppearsAfterTheConfirmationIsNotOverwritten) {
  Lang en("en");
  restoreModel m = newRestoreModel(std::make_shared<const config::AgentConfig>(), 42, "late", {});
  m.lookup = [](const restoreModel& s, std::stop_token) { return Msg(resolveRestoreTarget(s.targetFlag, DbEntry())); };
  m = Step(m, restoreConnectMsg{});
  ASSERT_EQ(m.state, confirmNew);
  Touch("late.sql");
  auto [started, cmd] = m.Update(Key("enter"));
  restoreModel after = Step(started, cmd.run());
  EXPECT_EQ(after.state, overwriteWarning);
  EXPECT_TRUE(after.targetExists);
}

TEST(RestoreJob, ReportsProgressThenItsResult) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  RestoreJob job([&](std::stop_token, const restore::Progress& progress) -> Msg {
    progress(40, "decrypting");
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return restoreDoneMsg{restore::Result{"out.sql", 1s}, std::nullopt};
  });
  // Until released, only progress comes back.
  for (;;) {
    Msg m = job.Next(20ms);
    auto* p = std::any_cast<restoreProgressMsg>(&m);
    ASSERT_NE(p, nullptr);
    if (p->percent == 40) {
      EXPECT_EQ(p->stage, "decrypting");
      break;
    }
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (;;) {
    Msg m = job.Next(1s);
    if (auto* d = std::any_cast<restoreDoneMsg>(&m)) {
      EXPECT_EQ(d->result.OutputPath, "out.sql");
      break;
    }
  }
}

TEST(RestoreJob, DestructionStopsTheWork) {
  std::atomic<bool> saw_stop = false;
  {
    RestoreJob job([&](std::stop_token stop, const restore::Progress&) -> Msg {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      saw_stop = true;
      return restoreDoneMsg{};
    });
  }
  EXPECT_TRUE(saw_stop);
}

// One model per state, as the screen shows it.
std::vector<std::pair<std::string, restoreModel>> States(bool via_storage) {
  restoreModel base = Fake();
  base.viaStorage = via_storage;
  base.entry = DbEntry();
  base.outputPath = "my_dump.sql";
  std::vector<std::pair<std::string, restoreModel>> out;
  auto with = [&](restoreState s) {
    restoreModel m = base;
    m.state = s;
    return m;
  };
  out.emplace_back("connecting", with(connecting));
  out.emplace_back("lookingUp", with(lookingUp));
  out.emplace_back("confirmNew", with(confirmNew));
  out.emplace_back("overwriteWarning", with(overwriteWarning));
  restoreModel typing = with(typeToConfirm);
  typing.typedName = "my_dump";
  typing.mismatch = true;
  out.emplace_back("typeToConfirm", typing);
  restoreModel run = with(running);
  run.progress = {40, i18n::T("restore.stage_decrypt")};
  out.emplace_back("running", run);
  restoreModel done = with(restored);
  done.result = {"my_dump.sql", 62345ms};
  out.emplace_back("restored", done);
  restoreModel failed = with(restoreError);
  failed.err = Error("fetching backups: " + std::string(200, 'x'));
  out.emplace_back("restoreError", failed);
  return out;
}

TEST(RestoreView, EveryStateInEnglish) {
  Lang en("en");
  test::UtcZone utc;
  const std::string head = "ostrel-agent restore\n\n";
  const std::map<std::string, std::string> want = {
      {"connecting", head + "Connecting to dashboard...\n"},
      {"lookingUp", head + "Looking up backup #42...\n"},
      {"confirmNew", head +
                         "Backup #42 — shop (2026-03-05 10:04)\n"
                         "Output file: my_dump.sql (new file, nothing is overwritten)\n"
                         "\n"
                         "Restore now?\n"
                         "\n"
                         "[enter] confirm   [q] cancel\n"},
      {"overwriteWarning", head +
                               "⚠ WARNING — FILE ALREADY EXISTS ⚠\n"
                               "\n"
                               "File my_dump.sql already exists.\n"
                               "Its current content will be permanently overwritten.\n"
                               "This action is irreversible.\n"
                               "\n"
                               "[enter] I understand, continue   [q] cancel\n"},
      {"typeToConfirm", head +
                            "Final confirmation before overwrite\n"
                            "\n"
                            "Type the exact file name to confirm:\n"
                            "my_dump.sql\n"
                            "\n"
                            "> my_dump█\n"
                            "Does not match, try again.\n"
                            "\n"
                            "[enter] confirm   [ctrl+c] cancel\n"},
      {"running", head + "Restore in progress (this may take a while)...\n 40% decrypting\n"},
      {"restored", head +
                       "Restore complete — the plain dump is on disk, use your own tools to load it\n"
                       "\n"
                       "Output file : my_dump.sql\n"
                       "Duration    : 1m2.345s\n"
                       "\n"
                       "[enter/q] quit\n"},
      {"restoreError", head + "Error: fetching backups: " + std::string(55, 'x') + "\n" + std::string(80, 'x') +
                           "\n" + std::string(65, 'x') + "\n\n[enter/q] quit\n"},
  };
  for (const auto& [name, m] : States(false)) EXPECT_EQ(m.View().PlainText(), want.at(name)) << name;

  // Through the bucket the note comes first, and dates are the bucket's UTC days.
  auto via = States(true);
  EXPECT_EQ(via[0].second.View().PlainText(),
            head + "Dashboard unreachable — restoring directly from your storage bucket.\n\n"
                   "Connecting to dashboard...\n");
  // Styles: the new output in the success style, the existing one in the error style.
  const Screen confirm = States(false)[2].second.View();
  EXPECT_EQ(confirm.lines[3][1].text, "my_dump.sql");
  EXPECT_EQ(confirm.lines[3][1].style, Style::kSuccess);
  const Screen warn = States(false)[3].second.View();
  EXPECT_EQ(warn.lines[2][0].style, Style::kError);
  EXPECT_EQ(warn.lines[4][1].text, "my_dump.sql");
  EXPECT_EQ(warn.lines[4][1].style, Style::kError);
}

TEST(RestoreView, EveryStateInFrench) {
  Lang fr("fr");
  test::UtcZone utc;
  const std::string head = "ostrel-agent restore\n\n";
  const std::map<std::string, std::string> want = {
      {"connecting", head + "Connexion au tableau de bord...\n"},
      {"lookingUp", head + "Recherche de la sauvegarde n°42...\n"},
      {"confirmNew", head +
                         "Sauvegarde n°42 — shop (2026-03-05 10:04)\n"
                         "Fichier de sortie : my_dump.sql (nouveau fichier, rien n'est écrasé)\n"
                         "\n"
                         "Restaurer maintenant ?\n"
                         "\n"
                         "[entrée] confirmer   [q] annuler\n"},
      {"overwriteWarning", head +
                               "⚠ ATTENTION — LE FICHIER EXISTE DÉJÀ ⚠\n"
                               "\n"
                               "Le fichier my_dump.sql existe déjà.\n"
                               "Son contenu actuel sera définitivement écrasé.\n"
                               "Cette action est irréversible.\n"
                               "\n"
                               "[entrée] J'ai compris, continuer   [q] annuler\n"},
      {"typeToConfirm", head +
                            "Confirmation finale avant écrasement\n"
                            "\n"
                            "Saisissez le nom exact du fichier pour confirmer :\n"
                            "my_dump.sql\n"
                            "\n"
                            "> my_dump█\n"
                            "Ne correspond pas, réessayez.\n"
                            "\n"
                            "[entrée] confirmer   [ctrl+c] annuler\n"},
      {"running", head + "Restauration en cours (cela peut prendre un moment)...\n 40% déchiffrement\n"},
      {"restored", head +
                       "Restauration terminée — le dump en clair est sur le disque, chargez-le avec vos\n"
                       "propres outils\n"
                       "\n"
                       "Fichier de sortie : my_dump.sql\n"
                       "Durée             : 1m2.345s\n"
                       "\n"
                       "[entrée/q] quitter\n"},
  };
  for (const auto& [name, m] : States(false)) {
    if (want.contains(name)) {
      EXPECT_EQ(m.View().PlainText(), want.at(name)) << name;
    }
  }
}

TEST(RestoreView, EveryLineFitsEightyColumnsInBothLanguages) {
  test::UtcZone utc;
  for (const char* lang : {"en", "fr"}) {
    Lang l(lang);
    for (bool via : {false, true}) {
      for (auto [name, m] : States(via)) {
        m.entry = DbEntry(std::string(63, 'n'));
        m.outputPath = std::string(63, 'o') + ".sql";
        m.typedName = std::string(120, 't');
        test::ExpectFits(m.View(), lang);
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::tui::internal
