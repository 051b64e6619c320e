// The catalog's readers: object keys of both layouts, the dashboard's backup
// objects and replies, and the entry's labels.
#include "catalog/catalog.h"

#include <gtest/gtest.h>

#include "catalog/internal.h"
#include "support/catalog.h"

namespace ostrel::catalog {
namespace {

using namespace std::chrono;
using internal::parseEntry;
using internal::parseObjectKey;

// The days are cast to Time's own duration before the clock parts are added. Nothing checks the
// date, so callers must pass real ones. Without h, mi and s it gives midnight.
Time Utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return time_point_cast<Time::duration>(sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(mi) +
                                         seconds(s));
}

// A key holds a day but no time and no size, so CreatedAt is expected at midnight UTC. The agent's
// id comes back beside the entry, not inside it.
TEST(ObjectKey, DatabaseLayout) {
  auto k = parseObjectKey("agent_12/db_shop/postgresql/zstd/encrypted/2026-03-05/481.bak");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->agent_id, 12);
  Entry want;
  want.BackupID = 481;
  want.Database = "shop";
  want.Engine = "postgresql";
  want.Compression = "zstd";
  want.Encrypted = true;
  want.CreatedAt = Utc(2026, 3, 5);
  want.Status = "success";
  // Comparing whole entries also pins the fields not set in want: they must keep their defaults,
  // so a parser that fills in a folder or a size by mistake fails here.
  EXPECT_EQ(k->entry, want);
  EXPECT_EQ(k->entry.Label(), "shop");
  EXPECT_EQ(k->entry.TypeName(), "postgresql");
}

TEST(ObjectKey, FolderLayout) {
  auto k = parseObjectKey("agent_12/folder_7/files/gzip/plain/2026-03-05/482.bak");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->agent_id, 12);
  EXPECT_TRUE(k->entry.IsFolder);
  EXPECT_EQ(k->entry.FolderID, 7);
  EXPECT_EQ(k->entry.BackupID, 482);
  EXPECT_FALSE(k->entry.Encrypted);
  EXPECT_EQ(k->entry.Compression, "gzip");
  EXPECT_EQ(k->entry.Label(), "folder #7");
  EXPECT_EQ(k->entry.TypeName(), "folder");
  // The key carries only the folder's number, so Label() falls back to "folder #7" until a name is
  // set; a name then wins.
  k->entry.FolderName = "www";
  EXPECT_EQ(k->entry.Label(), "www");
}

TEST(ObjectKey, SkipsWhatIsNotABackup) {
  // 1 + 62 = 63 characters, the longest database name accepted. The date in this key is a real
  // leap day, the counterpart of the refused 2025-02-29 below.
  const std::string max_name = "a" + std::string(62, 'b');
  EXPECT_TRUE(parseObjectKey("agent_1/db_" + max_name + "/mysql/zstd/plain/2024-02-29/1.bak"));
  // Near misses of the two layouts. The twenty-digit numbers do not fit in 64 bits and must be
  // refused, not wrapped or clamped to some other id. The trailing newline and the leading "x/"
  // show that the whole key has to match, not a part of it.
  const char* bad[] = {
      "agent_12/db_shop-prod/postgresql/zstd/encrypted/2026-03-05/481.bak",
      "agent_12/db_shop/postgresql/zstd/encrypted/2026-03-05/481.BAK",
      "agent_12/db_shop/postgresql/zstd/encrypted/2026-02-30/481.bak",
      "agent_12/db_shop/postgresql/zstd/encrypted/2025-02-29/481.bak",
      "agent_12/db_shop/postgresql/zstd/encrypted/2026-13-01/481.bak",
      "agent_12/db_shop/postgresql/zstd/secret/2026-03-05/481.bak",
      "agent_12/db_1shop/postgresql/zstd/encrypted/2026-03-05/481.bak",
      "agent_12/db_shop/PostgreSQL/zstd/encrypted/2026-03-05/481.bak",
      "agent_12/db_shop/postgresql/zstd/encrypted/2026-03-05/481.bak.tmp",
      "x/agent_12/db_shop/postgresql/zstd/encrypted/2026-03-05/481.bak",
      "agent_12/db_shop/postgresql/zstd/encrypted/2026-03-05/99999999999999999999.bak",
      "agent_99999999999999999999/db_shop/postgresql/zstd/encrypted/2026-03-05/1.bak",
      "agent_12/folder_99999999999999999999/files/zstd/plain/2026-03-05/1.bak",
      "agent_12/folder_7/data/zstd/plain/2026-03-05/1.bak",
      "agent_12/folder_/files/zstd/plain/2026-03-05/1.bak",
      "agent_12/db_shop/postgresql/zstd/encrypted/2026-03-05/481.bak\n",
      "agent_12/db_shop/postgresql/zstd/encrypted/2026-03-05/../481.bak",
      "agent_12/",
      "",
  };
  for (const char* key : bad) EXPECT_FALSE(parseObjectKey(key)) << key;
  // 1 + 63 = 64 characters, one more than the longest accepted name.
  const std::string name64 = "a" + std::string(63, 'b');
  EXPECT_FALSE(parseObjectKey("agent_1/db_" + name64 + "/mysql/zstd/plain/2024-02-29/1.bak"));
  // The rest of this key is well formed, so the huge engine segment alone must get it refused, and
  // without a crash.
  EXPECT_FALSE(parseObjectKey("agent_1/db_a/" + std::string(100000, 'z') + "/zstd/plain/2024-02-29/1.bak"));
}

TEST(ParseEntry, MembersOfEachTypeOrDefaults) {
  auto e = parseEntry(nlohmann::json::parse(R"({
    "backup_id": 481.9, "database": "shop", "engine": "mysql", "is_folder": false, "folder_id": 3,
    "folder_name": "www", "size_bytes": 1048576, "checksum": "sha256:ab", "encrypted": true,
    "compression": "gzip", "status": "success", "created_at": "2026-03-05T10:00:00.123+01:00"})"));
  ASSERT_TRUE(e);
  // A fractional number is cut, not rounded: 481.9 gives 481.
  EXPECT_EQ(e->BackupID, 481);
  EXPECT_EQ(e->Database, "shop");
  // folder_id is read even though is_folder is false; members are taken independently of each
  // other.
  EXPECT_EQ(e->FolderID, 3);
  EXPECT_EQ(e->SizeBytes, 1048576);
  EXPECT_TRUE(e->Encrypted);
  EXPECT_EQ(e->Compression, "gzip");
  // 10:00:00.123 at +01:00 is 09:00:00.123 UTC; the milliseconds are kept.
  EXPECT_EQ(e->CreatedAt, Utc(2026, 3, 5, 9) + milliseconds(123));

  // A member of the wrong type leaves its field at the default and does not fail the entry. 1e300
  // is a number but fits no 64-bit integer, so it counts as wrong too. Only a value that is no
  // object, like the 5 below, gives no entry at all.
  auto wrong = parseEntry(nlohmann::json::parse(R"({
    "backup_id": "481", "database": 5, "is_folder": "yes", "size_bytes": 1e300, "encrypted": 1,
    "created_at": "2026-03-05 10:00:00"})"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(*wrong, Entry{});
  EXPECT_FALSE(parseEntry(nlohmann::json(5)));
}

TEST(ParseEntry, CreatedAtForms) {
  // The offset the time was written with is kept, so screens show it as
  // the dashboard wrote it.
  struct {
    const char* text;
    // The instant in UTC, which is the written time minus its offset: 10:00 at -02:30 is 12:30,
    // and 10:00 at +05:45 is 04:15. Refused forms leave the default Time.
    Time want;
    // Signed, hours and minutes together: -(2 * 60 + 30) = -150 and 5 * 60 + 45 = 345. A refused
    // text must leave this at 0 as well, not half parsed.
    int offset_minutes;
  } cases[] = {
      {"2026-03-05T10:00:00Z", Utc(2026, 3, 5, 10), 0},
      {"2026-03-05T10:00:00-02:30", Utc(2026, 3, 5, 12, 30), -150},
      {"2026-03-05T10:00:00.5+05:45", Utc(2026, 3, 5, 4, 15) + milliseconds(500), 345},
      {"2026-03-05T10:00:00", Time{}, 0},
      {"2026-02-30T10:00:00Z", Time{}, 0},
      {"2026-03-05T25:00:00Z", Time{}, 0},
      {"2026-03-05T10:00:00.Z", Time{}, 0},
      {"2026-03-05T10:00:00+0100", Time{}, 0},
      {"2026-03-05T10:00:00Zjunk", Time{}, 0},
  };
  for (const auto& c : cases) {
    auto e = parseEntry({{"created_at", c.text}});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->CreatedAt, c.want) << c.text;
    EXPECT_EQ(e->CreatedOffset, std::chrono::minutes(c.offset_minutes)) << c.text;
  }
}

TEST(List, AsksTheDashboardAndKeepsItsOrder) {
  nlohmann::json sent;
  // Plays the dashboard: checks the event and the timeout, and keeps the payload in sent for the
  // checks after each call.
  transfer::PushAndWait dash = [&](const std::string& event, const nlohmann::json& p,
                                  milliseconds timeout) -> Result<nlohmann::json> {
    EXPECT_EQ(event, "list_backups");
    EXPECT_EQ(timeout, seconds(15));
    sent = p;
    return nlohmann::json{{"backups", {{{"backup_id", 2}}, {{"backup_id", 1}}}}};
  };
  auto l = List(dash, "shop", 7);
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ(l->size(), 2u);
  // The reply lists 2 before 1, so sorting by id would show here.
  EXPECT_EQ((*l)[0].BackupID, 2);
  EXPECT_EQ(sent, (nlohmann::json{{"database", "shop"}, {"since_days", 7}}));
  // An empty database and zero days mean no filter: both members are left out, and the payload is
  // an empty object rather than null.
  ASSERT_TRUE(List(dash, "", 0));
  EXPECT_EQ(sent, nlohmann::json::object());
}

TEST(List, RefusesBadReplies) {
  struct {
    Result<nlohmann::json> reply;
    std::string want;
  } cases[] = {
      {Fail("EVENT: timeout"), "list_backups: EVENT: timeout"},
      {nlohmann::json::array(), "list_backups: unexpected response: []"},
      {nlohmann::json{{"backups", "x"}}, "list_backups: missing or invalid backups field"},
      {nlohmann::json::object(), "list_backups: missing or invalid backups field"},
      {nlohmann::json{{"backups", {{{"backup_id", 1}}, 5}}}, "list_backups: invalid entry: 5"},
  };
  // An error from the dashboard call is passed on behind the event's name. In the last case a
  // valid backup precedes the 5, yet the whole list is refused instead of being returned in part.
  for (const auto& c : cases) {
    auto l = List([&](auto&&...) { return c.reply; }, "", 0);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), c.want);
  }
}

}  // namespace
}  // namespace ostrel::catalog
