// The backup list as a value: messages in, state and screen text out, in
// English and French; plus the shared text helpers it draws with.
#include <cstdlib>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "tui/internal.h"
#include "tui/screen_test_util.h"

namespace ostrel::tui::internal {
namespace {

using namespace std::chrono_literals;
using test::Key;
using test::Lang;

catalog::Entry Db(std::int64_t id, std::string db, std::string status, std::int64_t size, std::string checksum = {}) {
  catalog::Entry e;
  e.BackupID = id;
  e.Database = std::move(db);
  e.Engine = "postgresql";
  e.Status = std::move(status);
  e.SizeBytes = size;
  e.Checksum = std::move(checksum);
  e.CreatedAt = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + 10h + 4min;
  return e;
}

catalog::Entry Folder(std::int64_t id, std::int64_t folder, std::string name) {
  catalog::Entry e;
  e.BackupID = id;
  e.IsFolder = true;
  e.FolderID = folder;
  e.FolderName = std::move(name);
  e.Status = "success";
  e.SizeBytes = 1536;
  e.CreatedAt = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 23h + 59min;
  return e;
}

listBackupsModel Loaded(std::vector<catalog::Entry> entries, bool pick = false, bool via_storage = false) {
  listBackupsModel m;
  m.pickMode = pick;
  listBackupsGatheredMsg msg;
  msg.result.entries = std::move(entries);
  msg.result.viaStorage = via_storage;
  return m.Update(msg).first;
}

std::vector<catalog::Entry> Mixed() {
  return {Db(12, "shop", "success", 1048576, "sha256:ab12"), Folder(11, 7, "www"), Db(10, "crm", "failed", 1023),
          Db(9, "crm", "running", 0)};
}

TEST(ListBackups, KeysMoveTheCursorCycleTheFilterAndPick) {
  struct Step {
    std::string key;
    int cursor;
    int type_filter;
    bool quit;
  };
  // Rows: 12 shop, 11 www (folder), 10 crm, 9 crm.
  const std::vector<Step> steps = {
      {"up", 0, 0, false},   {"down", 1, 0, false}, {"j", 2, 0, false}, {"down", 3, 0, false},
      {"down", 3, 0, false},  // not past the last row
      {"k", 2, 0, false},    {"t", 0, 1, false},    {"down", 1, 1, false}, {"down", 2, 1, false},
      {"down", 2, 1, false},  // three database rows
      {"t", 0, 2, false},    {"down", 0, 2, false},  // one folder row
      {"t", 0, 0, false},    {"x", 0, 0, false},    {"enter", 0, 0, false},  // not in pick mode
      {"q", 0, 0, true},
  };
  listBackupsModel m = Loaded(Mixed());
  for (const auto& s : steps) {
    auto [next, cmd] = m.Update(Key(s.key));
    EXPECT_EQ(next.cursor, s.cursor) << s.key;
    EXPECT_EQ(next.typeFilter, s.type_filter) << s.key;
    EXPECT_EQ(cmd.IsQuit(), s.quit) << s.key;
    EXPECT_FALSE(next.picked) << s.key;
    m = next;
  }
}

TEST(ListBackups, PickModeDropsFailedBackupsAndPicksTheRowUnderTheCursor) {
  listBackupsModel m = Loaded(Mixed(), /*pick=*/true);
  std::vector<std::int64_t> ids;
  for (const auto& e : m.result.entries) ids.push_back(e.BackupID);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{12, 11, 9}));

  m = m.Update(Key("t")).first;  // databases only: 12, 9
  m = m.Update(Key("down")).first;
  auto [picked, cmd] = m.Update(Key("enter"));
  EXPECT_TRUE(cmd.IsQuit());
  ASSERT_TRUE(picked.picked);
  EXPECT_EQ(picked.picked->BackupID, 9);

  // Quitting picks nothing.
  auto [left, quit] = m.Update(Key("esc"));
  EXPECT_TRUE(quit.IsQuit());
  EXPECT_FALSE(left.picked);
}

TEST(ListBackups, EnterDoesNothingWithoutAVisibleRowOrBeforeTheList) {
  // Only database backups: the folder filter shows none.
  listBackupsModel m = Loaded({Db(3, "shop", "success", 1)}, /*pick=*/true);
  m = m.Update(Key("t")).first.Update(Key("t")).first;
  auto [after, cmd] = m.Update(Key("enter"));
  EXPECT_TRUE(cmd.IsNone());
  EXPECT_FALSE(after.picked);

  listBackupsModel loading;
  loading.pickMode = true;
  EXPECT_TRUE(loading.Update(Key("enter")).second.IsNone());

  listBackupsModel failed;
  failed.pickMode = true;
  listBackupsGatheredMsg err;
  err.result.err = Error("connecting to dashboard: refused");
  failed = failed.Update(err).first;
  EXPECT_FALSE(failed.loading);
  EXPECT_TRUE(failed.Update(Key("enter")).second.IsNone());
  // An error keeps the failed rows question moot: nothing is dropped or kept.
  EXPECT_TRUE(failed.result.entries.empty());
}

TEST(ListBackups, StatusAndFilterLabels) {
  Lang en("en");
  EXPECT_EQ(statusLabel("failed").style, Style::kError);
  EXPECT_EQ(statusLabel("success").style, Style::kSuccess);
  EXPECT_EQ(statusLabel("Success").style, Style::kMuted);
  EXPECT_EQ(statusLabel("running").text, "running");
  EXPECT_EQ(filterLabel(0), "all backups");
  EXPECT_EQ(filterLabel(1), "databases only");
  EXPECT_EQ(filterLabel(2), "folders only");
  EXPECT_EQ(filterLabel(7), "all backups");
}

TEST(ListBackups, ViewInEnglish) {
  Lang en("en");
  test::UtcZone utc;
  listBackupsModel loading;
  EXPECT_EQ(loading.View().PlainText(), "ostrel-agent list-backups\n\nFetching backup list...\n");

  listBackupsModel m = Loaded(Mixed());
  m = m.Update(Key("down")).first.Update(Key("up")).first;
  EXPECT_EQ(m.View().PlainText(),
            "ostrel-agent list-backups\n"
            "\n"
            "Showing: all backups\n"
            "  ID    TYPE        TARGET           CREATED                    SIZE  STATUS\n"
            "> 12    postgresql  shop             2026-03-05 10:04         1.0MiB  success\n"
            "  11    folder      www              2026-03-04 23:59         1.5KiB  success\n"
            "  10    postgresql  crm              2026-03-05 10:04          1023B  failed\n"
            "  9     postgresql  crm              2026-03-05 10:04             0B  running\n"
            "\n"
            "checksum: sha256:ab12\n"
            "\n"
            "[t] databases / folders / all\n"
            "[up/down] navigate   [q] quit\n");
  // The cursor row is drawn in the value style, its marker apart.
  const Screen screen = m.View();
  const auto& row = screen.lines[4];
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row[0].text, "> ");
  EXPECT_EQ(row[1].style, Style::kValue);
  // Other rows keep their status colour.
  EXPECT_EQ(screen.lines[6].back().style, Style::kError);

  // Folders only, in pick mode, from the bucket: no checksum under the cursor.
  listBackupsModel f = Loaded(Mixed(), /*pick=*/true, /*via_storage=*/true);
  f = f.Update(Key("t")).first.Update(Key("t")).first;
  EXPECT_EQ(f.View().PlainText(),
            "ostrel-agent list-backups\n"
            "\n"
            "Dashboard unreachable — list rebuilt directly from your storage bucket.\n"
            "Showing: folders only\n"
            "  ID    TYPE        TARGET           CREATED                    SIZE  STATUS\n"
            "> 11    folder      www              2026-03-04 23:59         1.5KiB  success\n"
            "\n"
            "[t] databases / folders / all\n"
            "[up/down] navigate   [enter] select   [q] cancel\n");

  listBackupsModel none = Loaded({Folder(1, 2, "")});
  none = none.Update(Key("t")).first;
  EXPECT_EQ(none.View().PlainText(),
            "ostrel-agent list-backups\n\nShowing: databases only\nNo backup of this type.\n\n"
            "[t] databases / folders / all\n");

  EXPECT_EQ(Loaded({}).View().PlainText(), "ostrel-agent list-backups\n\nNo backups found.\n\n[q] quit\n");

  listBackupsModel failed;
  listBackupsGatheredMsg err;
  err.result.err = Error("connecting to dashboard: connection refused");
  EXPECT_EQ(failed.Update(err).first.View().PlainText(),
            "ostrel-agent list-backups\n\nError: connecting to dashboard: connection refused\n\n[q] quit\n");
}

TEST(ListBackups, ViewInFrench) {
  Lang fr("fr");
  test::UtcZone utc;
  listBackupsModel m = Loaded(Mixed(), /*pick=*/true, /*via_storage=*/true);
  EXPECT_EQ(m.View().PlainText(),
            "ostrel-agent list-backups\n"
            "\n"
            "Tableau de bord injoignable — liste reconstituée directement depuis votre bucket\n"
            "de stockage.\n"
            "Affichage : toutes les sauvegardes\n"
            "  ID    TYPE        CIBLE            CRÉÉE LE                 TAILLE  ÉTAT\n"
            "> 12    postgresql  shop             2026-03-05 10:04         1.0MiB  success\n"
            "  11    folder      www              2026-03-04 23:59         1.5KiB  success\n"
            "  9     postgresql  crm              2026-03-05 10:04             0B  running\n"
            "\n"
            "somme de contrôle : sha256:ab12\n"
            "\n"
            "[t] bases de données / dossiers / tout\n"
            "[haut/bas] naviguer   [entrée] sélectionner   [q] annuler\n");
  EXPECT_EQ(listBackupsModel{}.View().PlainText(),
            "ostrel-agent list-backups\n\nRécupération de la liste des sauvegardes...\n");
}

TEST(ListBackups, LongAndHostileNamesStayInTheirColumns) {
  Lang en("en");
  test::UtcZone utc;
  catalog::Entry e = Db(123456, "a_database_name_much_longer_than_sixteen", "success", 5);
  e.Engine = "averyverylongengine";
  catalog::Entry evil = Folder(2, 3, "dossier \x1b]0;pwned\x07 été");
  listBackupsModel m = Loaded({e, evil});
  const std::string text = m.View().PlainText();
  EXPECT_NE(text.find("> 123456 averyveryl… a_database_name… 2026-03-05 10:04"), std::string::npos) << text;
  EXPECT_NE(text.find("  2     folder      dossier \uFFFD]0;pwn…"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\x07'), std::string::npos);
}

TEST(ListBackups, EveryLineFitsEightyColumnsInBothLanguages) {
  test::UtcZone utc;
  for (const char* lang : {"en", "fr"}) {
    Lang l(lang);
    std::vector<listBackupsModel> models = {listBackupsModel{}, Loaded({}), Loaded(Mixed()),
                                            Loaded(Mixed(), true, true)};
    models.push_back(models[2].Update(Key("t")).first.Update(Key("t")).first);
    models.push_back(Loaded({Folder(1, 1, "x")}).Update(Key("t")).first);
    listBackupsGatheredMsg err;
    err.result.err = Error(std::string(300, 'e'));
    models.push_back(listBackupsModel{}.Update(err).first);
    for (const auto& m : models) test::ExpectFits(m.View(), lang);
  }
}

TEST(TextLayout, WrapsFitsAndFormats) {
  Page page;
  page.Spans({{"Output: ", Style::kPlain},
              {std::string(30, 'x') + " " + std::string(60, 'y'), Style::kValue},
              {" done", Style::kPlain}});
  page.Line(std::string(200, 'z'));
  Screen s = std::move(page).Done();
  EXPECT_EQ(s.PlainText(), "Output: " + std::string(30, 'x') + "\n" + std::string(60, 'y') + " done\n" +
                               std::string(80, 'z') + "\n" + std::string(80, 'z') + "\n" + std::string(40, 'z') + "\n");
  EXPECT_EQ(s.lines[1][0].style, Style::kValue);
  EXPECT_EQ(s.lines[1][1].style, Style::kPlain);

  EXPECT_EQ(FitText("éééééééééé", 5), "éééé…");
  EXPECT_EQ(FitText("short", 5), "short");
  EXPECT_EQ(DisplayWidth("日本"), 4u);
  const std::vector<std::pair<std::string, std::string>> cleaned = {
      {"a\tb\xff", "a\uFFFDb\uFFFD"},
      {"x\x1b[2Jy\u0085", "x\uFFFD[2Jy\uFFFD"},
      {"line\u2028next\u2029", "line\uFFFDnext\uFFFD"},
      // Every bidirectional embedding, override and isolate; their
      // neighbours (U+2029 is handled above, U+202F, U+2065, U+206A) stay.
      {"db\u202A\u202B\u202C\u202D\u202E", "db\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\u2066\u2067\u2068\u2069gpj.exe", "\uFFFD\uFFFD\uFFFD\uFFFDgpj.exe"},
      {"a\u202Fb\u2065c\u206Ad", "a\u202Fb\u2065c\u206Ad"},
      {"mydb_2026 é 日本", "mydb_2026 é 日本"},
  };
  for (const auto& [in, want] : cleaned) EXPECT_EQ(CleanText(in), want) << in;

  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> durations = {
      {0ns, "0s"},        {400us, "0s"},        {345ms, "345ms"},          {2500ms, "2.5s"},
      {62345ms, "1m2.345s"}, {3600s, "1h0m0s"}, {3723004500us, "1h2m3.005s"}, {1999999us, "2s"},
  };
  for (const auto& [d, want] : durations) EXPECT_EQ(FormatDuration(d, kShownPrecision), want) << d.count();
}

}  // namespace
}  // namespace ostrel::tui::internal
