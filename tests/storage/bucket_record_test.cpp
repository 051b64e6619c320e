// Restores straight from the bucket, held against the record of the backups
// this agent completed: real backup files put into a signature-checking S3
// server by awscli, then changed there the way someone able to write to the
// bucket could change them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backup/backup.h"
#include "catalog/record.h"
#include "config/config.h"
#include "identity/identity.h"
#include "storage/storage.h"
#include "support/bytes.h"
#include "support/catalog.h"
#include "support/log_capture.h"
#include "support/s3rver.h"
#include "support/temp_dir.h"

namespace ostrel::storage {
namespace {

namespace fsys = std::filesystem;
using testing::Q;

constexpr std::int64_t kAgent = 12;
const std::string kDump = "CREATE TABLE t(id int);\nINSERT INTO t VALUES (1), (2), (3);\n";
const std::string kEvil = "DROP TABLE t;\n";

std::string Key(const std::string& compression, bool encrypted, std::int64_t id) {
  return fmt::format("agent_{}/db_shop/postgresql/{}/{}/2026-03-05/{}.bak", kAgent, compression,
                     encrypted ? "encrypted" : "plain", id);
}

std::string ReadText(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class BucketRecord : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new testing::TempDir("bucket-record");
    server_ = new testing::S3rver((*root_ / "server").string());
    ASSERT_TRUE(server_->ok()) << server_->output();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete root_;
  }

  void SetUp() override {
    cfg_.IdentityDir = dir_.str();
    cfg_.AgentID = kAgent;
    auto key = identity::GenerateAgeKey(dir_.str());
    ASSERT_TRUE(key) << key.error().message();
    recipient_ = key->Recipient().String();
    config::StorageConfig s;
    s.Bucket = testing::kS3Bucket;
    s.Region = testing::kS3Region;
    s.Endpoint = server_->Endpoint();
    s.PathStyle = true;
    s.AccessKeyID = testing::kS3AccessKey;
    s.SecretAccessKey = testing::kS3SecretKey;
    auto c = s3store::Client::New(s);
    ASSERT_TRUE(c) << c.error().message();
    bucket_.emplace(std::move(*c));
  }

  // A backup file of `content` as the agent makes it, at dir/<name>.
  backup::Result Make(const std::string& name, const std::string& content, zip::Compression compression,
                      bool encrypt) {
    backup::Options o;
    o.OutPath = dir_ / name;
    o.Compression = compression;
    o.Encrypt = encrypt;
    o.AgeRecipient = recipient_;
    testing::StringReader src(content);
    auto r = backup::internal::runStream(src, o);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : backup::Result{};
  }

  // What run_backup records once the backup is stored.
  void Remember(std::int64_t id, const backup::Result& made, const std::string& compression, bool encrypted) {
    catalog::RecordedBackup b;
    b.BackupID = id;
    b.Checksum = made.SHA256;
    b.SizeBytes = made.SizeBytes;
    b.Compression = compression;
    b.Encrypted = encrypted;
    b.CompletedAt = std::chrono::system_clock::now();
    ASSERT_TRUE(catalog::AddToRecord(dir_.str(), b, {}));
  }

  void Put(const std::string& key, const std::string& file) {
    auto r = server_->Aws("s3api put-object --bucket " + std::string(testing::kS3Bucket) + " --key " + Q(key) +
                          " --body " + Q((dir_ / file).string()));
    ASSERT_TRUE(r.ok) << r.output;
  }

  // The store a restore builds: the record read from the data directory.
  BucketStore Store() {
    return BucketStore(*bucket_, kAgent, catalog::LoadRecord(dir_.str(), logger_), logger_);
  }

  Result<restore::Result> RestoreTo(const BucketStore& store, const catalog::Entry& e, const std::string& out) {
    return Restore({}, store, cfg_, e, RestoreOptions(e, (dir_ / out).string()), {});
  }

  std::vector<nlohmann::json> Unchecked() {
    std::vector<nlohmann::json> out;
    for (auto& line : sink_->Snapshot()) {
      if (line["msg"] == "backup not in this agent's record of completed backups: restored from the bucket without "
                         "a checksum check") {
        out.push_back(line);
      }
    }
    return out;
  }

  static testing::TempDir* root_;
  static testing::S3rver* server_;
  testing::TempDir dir_{"bucket-record-agent"};
  config::AgentConfig cfg_;
  std::string recipient_;
  std::optional<s3store::Client> bucket_;
  std::shared_ptr<testing::MemorySink> sink_ = std::make_shared<testing::MemorySink>();
  log::Logger logger_{sink_, log::Level::Info};
};
testing::TempDir* BucketRecord::root_ = nullptr;
testing::S3rver* BucketRecord::server_ = nullptr;

TEST_F(BucketRecord, ARecordedBackupIsCheckedAndRestored) {
  auto made = Make("481.age", kDump, zip::Compression::kZstd, true);
  Remember(481, made, "zstd", true);
  Put(Key("zstd", true, 481), "481.age");

  const BucketStore store = Store();
  auto e = store.Find({}, 481);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Checksum, made.SHA256);
  auto r = RestoreTo(store, *e, "481.sql");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadText(dir_ / "481.sql"), kDump);
  EXPECT_TRUE(Unchecked().empty());
}

TEST_F(BucketRecord, ReplacedBytesAreRefusedWithTheChecksumError) {
  auto made = Make("482.age", kDump, zip::Compression::kZstd, true);
  Remember(482, made, "zstd", true);

  // One byte changed, the size kept: found, then refused by the checksum
  // before anything is decrypted or written.
  std::string bytes = ReadText(dir_ / "482.age");
  bytes[bytes.size() / 2] ^= 0x01;
  std::ofstream(dir_ / "482-flipped.age", std::ios::binary) << bytes;
  Put(Key("zstd", true, 482), "482-flipped.age");
  const BucketStore store = Store();
  auto e = store.Find({}, 482);
  ASSERT_TRUE(e) << e.error().message();
  auto r = RestoreTo(store, *e, "482.sql");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("restore: invalid checksum (expected " + made.SHA256 + ", got sha256:"))
      << r.error().message();
  EXPECT_FALSE(fsys::exists(dir_ / "482.sql"));

  // Another dump encrypted to this agent's (public) recipient: a valid file
  // of another size, refused as soon as it is found.
  Make("482-evil.age", kEvil, zip::Compression::kZstd, true);
  Put(Key("zstd", true, 482), "482-evil.age");
  auto evil = Store().Find({}, 482);
  ASSERT_FALSE(evil);
  EXPECT_TRUE(evil.error().is(catalog::kNotAsRecorded));
  EXPECT_TRUE(evil.error().message().starts_with("restore: invalid checksum (expected " + made.SHA256))
      << evil.error().message();
}

TEST_F(BucketRecord, APlainKeyForAnEncryptedBackupIsRefused) {
  auto made = Make("483.age", kDump, zip::Compression::kZstd, true);
  Remember(483, made, "zstd", true);
  // The bucket holds only a plain file under a plain key, of the recorded size.
  Put(Key("zstd", false, 483), "483.age");

  const BucketStore store = Store();
  auto e = store.Find({}, 483);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is(catalog::kNotAsRecorded));
  EXPECT_EQ(e.error().message(),
            fmt::format("restore: invalid checksum (expected {}, {} bytes, zstd, encrypted, got {} bytes, zstd, plain) "
                        "— file possibly corrupted or altered",
                        made.SHA256, made.SizeBytes, made.SizeBytes));

  // An entry made from the listing or by hand, as the key says: the fetch
  // refuses it too, and nothing is written.
  auto listed = store.List({}, {});
  ASSERT_TRUE(listed) << listed.error().message();
  auto it = std::find_if(listed->begin(), listed->end(), [](const auto& x) { return x.BackupID == 483; });
  ASSERT_NE(it, listed->end());
  EXPECT_FALSE(it->Encrypted);
  EXPECT_TRUE(it->Checksum.empty());
  auto r = RestoreTo(store, *it, "483.sql");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("invalid checksum"), std::string::npos) << r.error().message();
  EXPECT_FALSE(fsys::exists(dir_ / "483.sql"));
  EXPECT_FALSE(fsys::exists(dir_ / "tmp") && !fsys::is_empty(dir_ / "tmp"));
}

TEST_F(BucketRecord, AnUnrecordedBackupIsRestoredAndSaidUnchecked) {
  auto mine = Make("485.gz", kDump, zip::Compression::kGzip, false);
  Remember(485, mine, "gzip", false);
  Put(Key("gzip", false, 485), "485.gz");
  // Another host's backup (or one older than the record), plain.
  Make("484.gz", kDump, zip::Compression::kGzip, false);
  Put(Key("gzip", false, 484), "484.gz");

  const BucketStore store = Store();
  auto listed = store.List({}, {});
  ASSERT_TRUE(listed) << listed.error().message();
  for (const auto& e : *listed) {
    if (e.BackupID == 485) {
      EXPECT_EQ(e.Checksum, mine.SHA256);
    }
    if (e.BackupID == 484) {
      EXPECT_TRUE(e.Checksum.empty());
    }
  }
  EXPECT_TRUE(Unchecked().empty());

  auto e = store.Find({}, 484);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE(e->Checksum.empty());
  auto lines = Unchecked();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["backup_id"], 484);
  auto r = RestoreTo(store, *e, "484.sql");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadText(dir_ / "484.sql"), kDump);
}

}  // namespace
}  // namespace ostrel::storage
