// The bucket client and the catalog's bucket functions against a
// signature-checking S3 server, with objects put there by awscli.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "catalog/catalog.h"
#include "config/config.h"
#include "platform/base/stages.h"
#include "s3store/s3store.h"
#include "support/catalog.h"
#include "support/s3rver.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono;
using testing::Q;

// Complete settings for the test server; tests blank or replace single fields to provoke errors.
// PathStyle puts the bucket name in the URL path instead of the host name, so a local endpoint
// needs no DNS entry per bucket.
config::StorageConfig Storage(const std::string& endpoint) {
  config::StorageConfig s;
  s.Bucket = testing::kS3Bucket;
  s.Region = testing::kS3Region;
  s.Endpoint = endpoint;
  s.PathStyle = true;
  s.AccessKeyID = testing::kS3AccessKey;
  s.SecretAccessKey = testing::kS3SecretKey;
  return s;
}

// Midnight UTC of the given day, cast to the tick size of catalog::Time so that hours or seconds
// can be added to it.
catalog::Time Day(int y, unsigned m, unsigned d) {
  return time_point_cast<catalog::Time::duration>(sys_days(year(y) / month(m) / day(d)));
}

// The keys seeded, with their sizes (the object holds that many bytes).
const std::vector<std::pair<std::string, int>> kObjects = {
    {"agent_12/db_shop/postgresql/zstd/encrypted/2026-03-05/481.bak", 11},
    {"agent_12/db_shop/postgresql/zstd/encrypted/2026-03-07/490.bak", 12},
    {"agent_12/db_crm/mysql/gzip/plain/2026-03-06/485.bak", 13},
    {"agent_12/folder_7/files/gzip/plain/2026-03-04/482.bak", 14},
    // The same backup id twice: the first in listing order wins.
    {"agent_12/db_aaa/postgresql/zstd/plain/2026-03-01/777.bak", 15},
    {"agent_12/db_zzz/postgresql/zstd/plain/2026-03-01/777.bak", 16},
    // Not backups of agent 12.
    {"agent_12/db_shop-prod/postgresql/zstd/encrypted/2026-03-05/900.bak", 1},
    {"agent_12/db_shop/postgresql/zstd/encrypted/2026-02-30/901.bak", 1},
    {"agent_12/db_shop/postgresql/zstd/secret/2026-03-05/902.bak", 1},
    {"agent_12/folder_7/files/gzip/plain/2026-03-05/903.BAK", 1},
    {"agent_12/readme.txt", 1},
    {"agent_120/db_shop/postgresql/zstd/plain/2026-03-05/481.bak", 1},
    {"agent_13/db_shop/postgresql/zstd/plain/2026-03-05/481.bak", 1},
};

// Starts one server and seeds it once for the whole suite, because both steps run external work.
// The tests share the bucket, so they must leave the seeded objects as they are: counts and sizes
// are checked exactly.
class Bucket : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("s3store-test");
    fsys::create_directories(*dir_ / "src");
    server_ = new testing::S3rver((*dir_ / "server").string());
    ASSERT_TRUE(server_->ok()) << server_->output();
    for (const auto& [key, size] : kObjects) {
      // Several keys end in the same file name, such as 481.bak, so their local files overwrite
      // each other. This works because each file is uploaded before the next one is written.
      auto local = *dir_ / "src" / fsys::path(key).filename();
      // The stream is a temporary that closes at the end of this statement, so the bytes are
      // written out before awscli reads the file.
      std::ofstream(local) << std::string(size, 'b');
      auto r = server_->Aws("s3api put-object --bucket " + std::string(testing::kS3Bucket) + " --key " + Q(key) +
                            " --body " + Q(local.string()));
      ASSERT_TRUE(r.ok) << r.output;
    }
  }
  static void TearDownTestSuite() {
    // The server goes first, since its files are inside the directory.
    delete server_;
    delete dir_;
  }
  s3store::Client Client() const {
    auto c = s3store::Client::New(Storage(server_->Endpoint()));
    EXPECT_TRUE(c);
    return *c;
  }

  static testing::TempDir* dir_;
  static testing::S3rver* server_;
};
testing::TempDir* Bucket::dir_ = nullptr;
testing::S3rver* Bucket::server_ = nullptr;

TEST(StorageSettings, IncompleteSettingsFailBeforeAnyRequest) {
  // The endpoint is a closed port: a request would fail differently.
  for (auto clear : {&config::StorageConfig::Bucket, &config::StorageConfig::Region,
                     &config::StorageConfig::AccessKeyID, &config::StorageConfig::SecretAccessKey}) {
    // Starts from complete settings on each pass, so exactly one required field is empty.
    auto s = Storage("http://127.0.0.1:1");
    s.*clear = "";
    auto c = s3store::Client::New(s);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "storage: not configured (see the storage section of agent.yml)");
  }
  // An empty Provider is accepted, and creating a client succeeds on a closed port: New does not
  // contact the server.
  auto s = Storage("http://127.0.0.1:1");
  s.Provider = "";
  EXPECT_TRUE(s3store::Client::New(s));
}

TEST_F(Bucket, PingListAndDownload) {
  auto c = Client();
  EXPECT_TRUE(c.Ping());
  // The slash keeps agent_120 out. The 11 keys are the six valid backups of agent 12 plus five
  // other objects, since List filters by prefix and not by the form of the key.
  auto all = c.List({}, "agent_12/");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 11u);

  const auto out = *dir_ / "481.out";
  auto digest = c.Download({}, kObjects[0].first, out.string());
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(fsys::file_size(out), 11u);
  EXPECT_EQ(*digest, *HashFile(out.string()));  // computed as the object was written
  auto missing = c.Download({}, "agent_12/nope", out.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("storage: download failed: GetObject ostrel-test/agent_12/nope: 404 NoSuchKey", 0), 0u)
      << missing.error().message();

  auto bad = Storage(server_->Endpoint());
  bad.SecretAccessKey = "not-the-secret";
  // A wrong secret is noticed by the server when a signed request arrives, so New still succeeds.
  auto refused = s3store::Client::New(bad);
  ASSERT_TRUE(refused);
  auto ping = refused->Ping();
  ASSERT_FALSE(ping);
  // A HEAD response has no body, so there is just the status and no S3 error code. The listing
  // below gets a body and can name SignatureDoesNotMatch.
  EXPECT_EQ(ping.error().message().rfind("storage: HeadBucket ostrel-test: 403", 0), 0u) << ping.error().message();
  auto list = refused->List({}, "agent_12/");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message().rfind("storage: listing failed: ListObjectsV2 ostrel-test: 403 SignatureDoesNotMatch", 0), 0u)
      << list.error().message();
}

TEST_F(Bucket, ListFromStorageKeepsThisAgentsBackupsNewestFirst) {
  auto c = Client();
  const auto now = Day(2026, 3, 8) + hours(1);
  // An empty database name and 0 days turn both filters off. Of the 11 keys under agent_12/, five
  // drop out: 900 for its hyphenated name, 901 for 30 February, 902 for "secret", 903 for its
  // upper-case extension, and readme.txt. Both objects numbered 777 stay, as the oldest entries.
  auto all = catalog::ListFromStorage({}, c, 12, "", 0, now);
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::int64_t> ids;
  for (const auto& e : *all) ids.push_back(e.BackupID);
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ(ids[0], 490);
  EXPECT_EQ(ids[1], 485);
  EXPECT_EQ(ids[2], 481);
  EXPECT_EQ(ids[3], 482);
  EXPECT_EQ((*all)[0].SizeBytes, 12);
  EXPECT_TRUE((*all)[3].IsFolder);

  auto shop = catalog::ListFromStorage({}, c, 12, "shop", 0, now);
  ASSERT_TRUE(shop);
  ASSERT_EQ(shop->size(), 2u);  // a database filter drops folder backups too

  // Since 2 days at 2026-03-08 01:00: 2026-03-06 00:00 is 49 h ago (out),
  // 2026-03-07 is 25 h ago (in).
  auto recent = catalog::ListFromStorage({}, c, 12, "", 2, now);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ((*recent)[0].BackupID, 490);
  // Kept until exactly sinceDays x 24 h after the key's midnight.
  auto edge = catalog::ListFromStorage({}, c, 12, "", 1, Day(2026, 3, 8));
  ASSERT_TRUE(edge);
  ASSERT_EQ(edge->size(), 1u);
  auto later = catalog::ListFromStorage({}, c, 12, "", 1, Day(2026, 3, 8) + seconds(1));
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->empty());
}

TEST_F(Bucket, FindInStorage) {
  auto c = Client();
  // Two objects carry this number. Listing order is by key, so db_aaa comes before db_zzz, and the
  // size of 15 confirms which one was chosen.
  auto f = catalog::FindInStorage({}, c, 12, 777);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->first, "agent_12/db_aaa/postgresql/zstd/plain/2026-03-01/777.bak");
  EXPECT_EQ(f->second.SizeBytes, 15);
  EXPECT_EQ(f->second.Database, "aaa");

  // Number 481 exists under agents 12, 120 and 13, so the agent decides which object is found.
  auto other_agent = catalog::FindInStorage({}, c, 13, 481);
  ASSERT_TRUE(other_agent);
  EXPECT_EQ(other_agent->first, "agent_13/db_shop/postgresql/zstd/plain/2026-03-05/481.bak");

  // The first four numbers are in the bucket under keys that do not parse as backups, while 1 is
  // in no key at all. Both cases give the same error.
  for (std::int64_t id : {900, 901, 902, 903, 1}) {
    auto none = catalog::FindInStorage({}, c, 12, id);
    ASSERT_FALSE(none) << id;
    EXPECT_EQ(none.error().message(), fmt::format("backup #{} not found in the configured storage", id));
  }
}

}  // namespace
}  // namespace ostrel
