// The backup list as a value: messages in, state out (what it shows:
// views_test.cpp); plus the shared text helpers it draws with.
#include <gtest/gtest.h>

#include "tui/format.h"
#include "tui/layout.h"
#include "tui/list_backups.h"
#include "tui/screen_fixtures.h"

namespace ostrel::tui::internal {
namespace {

using namespace std::chrono_literals;
using test::Key;
using test::Lang;

// The checksum stays empty, while the engine (postgresql) and the creation time (2026-03-05 10:04)
// come from the fixture; the column checks further down spell out both.
catalog::Entry Db(std::int64_t id, std::string db, std::string status, std::int64_t size) {
  return test::DbBackup(id, std::move(db), std::move(status), size);
}
catalog::Entry Folder(std::int64_t id, std::int64_t folder, std::string name) {
  return test::FolderBackup(id, folder, std::move(name));
}
listBackupsModel Loaded(std::vector<catalog::Entry> entries, bool pick = false) {
  return test::LoadedList(std::move(entries), pick);
}
std::vector<catalog::Entry> Mixed() { return test::MixedBackups(); }

// The steps form one continuous session: each row starts from the model the previous row left, so
// inserting or reordering a row changes what the later ones expect.
TEST(ListBackups, KeysMoveTheCursorCycleTheFilterAndPick) {
  struct Step {
    std::string key;
    int cursor;
    backupTypeFilter type_filter;
    bool quit;
  };
  // Rows: 12 shop, 11 www (folder), 10 crm, 9 crm.
  constexpr auto kAll = backupTypeFilter::all;
  constexpr auto kDatabases = backupTypeFilter::databases;
  constexpr auto kFolders = backupTypeFilter::folders;
  // Each "t" moves the filter from all to databases to folders and back to all, and puts the
  // cursor on row 0 again: the first "t" arrives with the cursor at 2 and leaves it at 0. The
  // cursor stops at both ends instead of wrapping, and its limit is the number of rows the filter
  // shows, not the number loaded.
  const std::vector<Step> steps = {
      {"up", 0, kAll, false},
      {"down", 1, kAll, false},
      {"j", 2, kAll, false},
      {"down", 3, kAll, false},
      {"down", 3, kAll, false},  // not past the last row
      {"k", 2, kAll, false},
      {"t", 0, kDatabases, false},
      {"down", 1, kDatabases, false},
      {"down", 2, kDatabases, false},
      {"down", 2, kDatabases, false},  // three database rows
      {"t", 0, kFolders, false},
      {"down", 0, kFolders, false},  // one folder row
      {"t", 0, kAll, false},
      {"x", 0, kAll, false},
      {"enter", 0, kAll, false},  // not in pick mode
      {"q", 0, kAll, true},
  };
  listBackupsModel m = Loaded(Mixed());
  for (const auto& s : steps) {
    auto [next, cmd] = m.Update(Key(s.key));
    EXPECT_EQ(next.cursor, s.cursor) << s.key;
    EXPECT_EQ(next.typeFilter, s.type_filter) << s.key;
    EXPECT_EQ(cmd.IsQuit(), s.quit) << s.key;
    // Holds for the "enter" step too: outside pick mode it neither selects a row nor quits.
    EXPECT_FALSE(next.picked) << s.key;
    m = next;
  }
}

// Filtering for pick mode happens when the entries arrive. Of 12, 11, 10 and 9 only the failed 10
// goes; the running 9 stays selectable.
TEST(ListBackups, PickModeDropsFailedBackupsAndPicksTheRowUnderTheCursor) {
  listBackupsModel m = Loaded(Mixed(), /*pick=*/true);
  std::vector<std::int64_t> ids;
  for (const auto& e : m.result.entries) ids.push_back(e.BackupID);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{12, 11, 9}));

  m = m.Update(Key("t")).first;  // databases only: 12, 9
  m = m.Update(Key("down")).first;
  auto [picked, cmd] = m.Update(Key("enter"));
  EXPECT_TRUE(cmd.IsQuit());
  // The check has to be fatal because the next line dereferences the optional.
  ASSERT_TRUE(picked.picked);
  // The cursor counts visible rows, not loaded ones. With cursor 1, indexing the loaded list would
  // give folder 11, while the second visible database row is 9.
  EXPECT_EQ(picked.picked->BackupID, 9);

  // Quitting picks nothing.
  auto [left, quit] = m.Update(Key("esc"));
  // Leaving also ends in a quit command, so a caller can tell a choice from a cancellation only by
  // whether picked holds a value.
  EXPECT_TRUE(quit.IsQuit());
  EXPECT_FALSE(left.picked);
}

TEST(ListBackups, EnterDoesNothingWithoutAVisibleRowOrBeforeTheList) {
  // Only database backups: the folder filter shows none.
  listBackupsModel m = Loaded({Db(3, "shop", "success", 1)}, /*pick=*/true);
  // Two presses lead from all through databases to folders, where the single database entry is
  // hidden and the cursor has no row to stand on.
  m = m.Update(Key("t")).first.Update(Key("t")).first;
  auto [after, cmd] = m.Update(Key("enter"));
  EXPECT_TRUE(cmd.IsNone());
  EXPECT_FALSE(after.picked);

  // No gathered message has reached this model, so there are no rows to choose from even though
  // pick mode is on.
  listBackupsModel loading;
  loading.pickMode = true;
  EXPECT_TRUE(loading.Update(Key("enter")).second.IsNone());

  listBackupsModel failed;
  failed.pickMode = true;
  listBackupsGatheredMsg err;
  err.result.err = Error("connecting to dashboard: refused");
  // The error travels through Update like a normal result. It ends the loading state, so the
  // screen does not wait forever for a list that will not come.
  failed = failed.Update(err).first;
  EXPECT_FALSE(failed.loading);
  EXPECT_TRUE(failed.Update(Key("enter")).second.IsNone());
  // An error keeps the failed rows question moot: nothing is dropped or kept.
  EXPECT_TRUE(failed.result.entries.empty());
}

// Status matching is case-sensitive: "success" gets the success style while "Success" falls back
// to the muted one. A status without a special style, such as "running", still shows its text.
TEST(ListBackups, StatusAndFilterLabels) {
  Lang en("en");
  EXPECT_EQ(statusLabel("failed").style, Style::kError);
  EXPECT_EQ(statusLabel("success").style, Style::kSuccess);
  EXPECT_EQ(statusLabel("Success").style, Style::kMuted);
  EXPECT_EQ(statusLabel("running").text, "running");
  EXPECT_EQ(filterLabel(backupTypeFilter::all), "all backups");
  EXPECT_EQ(filterLabel(backupTypeFilter::databases), "databases only");
  EXPECT_EQ(filterLabel(backupTypeFilter::folders), "folders only");
  // 7 is outside the three filters used here; the label falls back to the one for all backups
  // instead of coming out empty.
  EXPECT_EQ(filterLabel(static_cast<backupTypeFilter>(7)), "all backups");
}

TEST(ListBackups, TheCursorRowStandsOutAndStatusesKeepTheirColours) {
  Lang en("en");
  listBackupsModel m = Loaded(Mixed());
  // Down and up cancel out, so the cursor is back on row 0 after having really moved.
  m = m.Update(Key("down")).first.Update(Key("up")).first;
  const Screen screen = m.View();
  ASSERT_GT(screen.lines.size(), 6u);
  // The cursor row is drawn in the value style, its marker apart.
  const auto& row = screen.lines[4];
  // Two spans mean the whole row after the marker shares one style; the status loses its own
  // colour while the cursor is on it.
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row[0].text, "> ");
  EXPECT_EQ(row[1].style, Style::kValue);
  // Other rows keep their status colour.
  EXPECT_EQ(screen.lines[6].back().text, "failed");
  EXPECT_EQ(screen.lines[6].back().style, Style::kError);
}

TEST(ListBackups, LongAndHostileNamesStayInTheirColumns) {
  Lang en("en");
  test::UtcZone utc;
  catalog::Entry e = Db(123456, "a_database_name_much_longer_than_sixteen", "success", 5);
  e.Engine = "averyverylongengine";
  catalog::Entry evil = Folder(2, 3, "dossier \x1b]0;pwned\x07 été");
  listBackupsModel m = Loaded({e, evil});
  const std::string text = m.View().PlainText();
  // The engine column is 11 wide, giving ten letters and an ellipsis; the database column is 16,
  // giving fifteen and an ellipsis. The ID is not cut: six digits overflow the five-wide column
  // and push the rest of the row one place right.
  EXPECT_NE(text.find("> 123456 averyveryl… a_database_name… 2026-03-05 10:04"), std::string::npos) << text;
  // The replacement character counts as one column: "dossier " is 8, U+FFFD 1, "]0;pwn" 6 and the
  // ellipsis 1, which makes 16.
  EXPECT_NE(text.find("  2     folder      dossier \uFFFD]0;pwn…"), std::string::npos) << text;
  // Raw control bytes in a name would be acted on by the terminal, here as a change of window
  // title, so they must not reach the output.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\x07'), std::string::npos);
}

// Each CREATED is the time in the offset it was written with, whatever the
// host's zone: the dashboard's 10:04+02:00 stays 10:04, a bucket date (UTC
// midnight) stays that date.
TEST(ListBackups, CreatedShowsEachTimeInItsOwnOffset) {
  Lang en("en");
  // POSIX zone strings count hours west of UTC as positive, hence the minus sign for a zone to the
  // east.
  test::ScopedZone far("KIR-14");  // UTC+14: a local rendering would move every date
  catalog::Entry dash = Db(1, "shop", "success", 5);
  // The instant is stored in UTC: 08:04 plus the two-hour offset gives the expected 10:04.
  dash.CreatedAt = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + 8h + 4min;
  dash.CreatedOffset = 2h;
  catalog::Entry west = Db(2, "crm", "success", 5);
  west.CreatedAt = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + 1h + 30min;
  // 150 minutes are 2h30, so 01:30 UTC on the 5th becomes 23:00 on the 4th: the offset must be
  // applied before the date is taken.
  west.CreatedOffset = -std::chrono::minutes(150);
  catalog::Entry bucket = Db(3, "erp", "success", 5);
  bucket.CreatedAt = std::chrono::sys_days{std::chrono::year{2026} / 3 / 6};
  const std::string text = Loaded({dash, west, bucket}).View().PlainText();
  EXPECT_NE(text.find("1     postgresql  shop             2026-03-05 10:04"), std::string::npos) << text;
  EXPECT_NE(text.find("2     postgresql  crm              2026-03-04 23:00"), std::string::npos) << text;
  EXPECT_NE(text.find("3     postgresql  erp              2026-03-06 00:00"), std::string::npos) << text;
}

TEST(TextLayout, WrapsFitsAndFormats) {
  Page page;
  // "Output: ", 30 x, a space and 60 y make 99 columns, too many for one line. The break falls on
  // the space inside the second span, which disappears, and the third span continues on the new
  // line.
  page.Spans({{"Output: ", Style::kPlain},
              {std::string(30, 'x') + " " + std::string(60, 'y'), Style::kValue},
              {" done", Style::kPlain}});
  // With no space to break at, the run is cut at the screen width: two full lines, then the
  // remaining 40.
  page.Line(std::string(2 * kScreenWidth + 40, 'z'));
  Screen s = std::move(page).Done();
  EXPECT_EQ(s.PlainText(), "Output: " + std::string(30, 'x') + "\n" + std::string(60, 'y') + " done\n" +
                               std::string(kScreenWidth, 'z') + "\n" + std::string(kScreenWidth, 'z') + "\n" +
                               std::string(40, 'z') + "\n");
  // A span split by wrapping keeps its style on the next line, and the span after it keeps its
  // own.
  EXPECT_EQ(s.lines[1][0].style, Style::kValue);
  EXPECT_EQ(s.lines[1][1].style, Style::kPlain);

  // Widths are counted in columns, not bytes: é takes two bytes but one column. The ellipsis is
  // part of the limit, so four letters remain of ten; text that fits exactly is left alone.
  EXPECT_EQ(FitText("éééééééééé", 5), "éééé…");
  EXPECT_EQ(FitText("short", 5), "short");
  // Each of these characters is two columns wide, whatever its byte length.
  EXPECT_EQ(DisplayWidth("日本"), 4u);
  // Each control character or invalid byte becomes one U+FFFD. Only the escape byte itself is
  // replaced, so the rest of a terminal sequence, such as "[2J", stays visible as harmless text.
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

  // Values are rounded to the nearest millisecond before being split into units: 400us drops to
  // 0s, 1999999us carries up to 2s, and 3723004500us is 1h, 2m and 3.0045s, shown as 3.005s.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> durations = {
      {0ns, "0s"},        {400us, "0s"},        {345ms, "345ms"},          {2500ms, "2.5s"},
      {62345ms, "1m2.345s"}, {3600s, "1h0m0s"}, {3723004500us, "1h2m3.005s"}, {1999999us, "2s"},
  };
  for (const auto& [d, want] : durations) EXPECT_EQ(FormatDuration(d, kShownPrecision), want) << d.count();
}

}  // namespace
}  // namespace ostrel::tui::internal
