// The dashboard store: the authorisation comes from a stand-in connection
// (a function), the file from a small HTTP server on 127.0.0.1; then the
// local restore stages on what was fetched.

#include <gtest/gtest.h>

#include "backup/backup.h"
#include "config/config.h"
#include "identity/identity.h"
#include "restore/restore.h"
#include "storage/storage.h"
#include "platform/base/stages.h"
#include "support/bytes.h"
#include "support/catalog.h"
#include "support/peer_http.h"
#include "support/scripted_http.h"

namespace ostrel::storage {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::ReadFile;
using ostrel::testing::StringReader;
using ostrel::testing::TempDir;

using ostrel::testing::TinyHttp;

// Each test scripts two sources: the JSON reply that authorises a transfer, through Reply, and the
// HTTP answer for the file itself, through server_.Respond. Both sides are recorded, so a test can
// check what was asked as well as what was written. The identity directory and the API address
// point at the fixture's own directory and server, and downloads land in dir_/tmp.
class DashboardFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.IdentityDir = dir_.path();
    cfg_.APIBaseURL = server_.base();
  }
  // The returned function captures this, so it must not outlive the fixture. It gives the same
  // reply however often it is called, and logs the event, the compact JSON payload and the timeout
  // in milliseconds as one string that tests compare exactly.
  transfer::PushAndWait Reply(nlohmann::json reply) {
    return [this, reply](const std::string& event, const nlohmann::json& payload, std::chrono::milliseconds timeout)
               -> ostrel::Result<nlohmann::json> {
      pushes_.push_back(event + " " + payload.dump() + " " + std::to_string(timeout.count()));
      return reply;
    };
  }
  // Waits of 1, 2, 4 ms, each recorded.
  retry::Policy Recorder() {
    // The number of attempts and the growth of the wait are left at the policy's defaults, so the
    // tests pin those too. A first wait of 1 ms keeps the retries quick.
    retry::Policy p;
    p.first_wait = std::chrono::milliseconds(1);
    p.on_retry = [this](int, const Error&, std::chrono::nanoseconds d) {
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    return p;
  }
  // Fetches backup `id` (announced at `size`) into a new temporary file.
  ostrel::Result<std::string> Fetch(const transfer::PushAndWait& dashboard, std::int64_t id, std::int64_t size = 0) {
    // The store is new for each call, but pushes_ and waits_ belong to the fixture and keep
    // growing through a test.
    DashboardStore store(cfg_.APIBaseURL, dashboard, Recorder());
    auto path = cfg_.TempFilePath("ostrel-restore", id);
    if (!path) return Fail(path.error());
    catalog::Entry e;
    e.BackupID = id;
    e.SizeBytes = size;
    // The digest that the store returns is dropped here; callers get the path and judge the file
    // by its content.
    if (auto r = store.Fetch({}, e, *path); !r) return Fail(r.error());
    return *path;
  }
  // A zstd backup of `plain` encrypted to a new key of the agent, and the
  // catalog entry a store would give for it.
  std::pair<std::string, catalog::Entry> MakeBackup(std::int64_t id, const std::string& plain) {
    // The key goes into the directory that cfg_.IdentityDir names, which is what lets a later
    // Restore with cfg_ decrypt the backup.
    auto key = identity::GenerateAgeKey(dir_.path());
    // ADD_FAILURE and a return stand in for ASSERT_TRUE, which can be used only in functions
    // returning void.
    if (!key) {
      ADD_FAILURE() << key.error().message();
      return {};
    }
    // Compression is not set here, while the entry below says zstd: the default of these options
    // and that string have to agree.
    backup::Options bo;
    bo.OutPath = dir_ / "made.age";
    bo.Encrypt = true;
    bo.AgeRecipient = key->Recipient().String();
    StringReader src(plain);
    auto b = backup::internal::runStream(src, bo);
    if (!b) {
      ADD_FAILURE() << b.error().message();
      return {};
    }
    catalog::Entry e;
    e.BackupID = id;
    e.Checksum = b->SHA256;
    e.Encrypted = true;
    e.Compression = "zstd";
    // made.age lies directly in dir_, not in dir_/tmp, so TempFiles does not count it.
    return {ReadFile(bo.OutPath), e};
  }
  std::size_t TempFiles() {
    // A directory that was never created counts as empty; directory_iterator would throw on it.
    if (!fs::exists(dir_ / "tmp")) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_ / "tmp"), fs::directory_iterator()));
  }

  TempDir dir_;
  TinyHttp server_;
  config::AgentConfig cfg_;
  std::vector<std::string> pushes_;
  std::vector<long> waits_;
};

TEST_F(DashboardFetch, AGivenUrlIsFetchedAsIs) {
  server_.Respond(200, "backup bytes");
  auto p = Fetch(Reply({{"download_url", server_.base() + "/signed/obj?sig=abc"}, {"download_token", "t"}}), 7);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(ReadFile(*p), "backup bytes");
  EXPECT_EQ(fs::path(*p).parent_path(), dir_ / "tmp");
  EXPECT_EQ(fs::path(*p).filename().string().rfind("ostrel-restore-7-", 0), 0u);
  // The server's log appends an Authorization header when there is one, as the next test shows.
  // The bare request line therefore proves that the token was not sent to the given URL.
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"GET /signed/obj?sig=abc HTTP/1.1"});
  EXPECT_EQ(pushes_, std::vector<std::string>{"request_download_token {\"backup_id\":7} 15000"});
}

TEST_F(DashboardFetch, ATokenGoesToTheAgentsOwnAddress) {
  server_.Respond(200, "");
  // An empty download_url counts as no URL: the address is then built from APIBaseURL and the
  // backup id, and the token travels as a bearer header. The empty body is a valid download and
  // yields an empty file.
  auto p = Fetch(Reply({{"download_url", ""}, {"download_token", "tok-1"}}), 42);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(ReadFile(*p), "");
  EXPECT_EQ(server_.requests(),
            std::vector<std::string>{"GET /api/v1/agent/backups/42/download HTTP/1.1 | Authorization: Bearer tok-1"});
}

TEST_F(DashboardFetch, FailuresAreRetriedFourTimesAndLeaveNoFile) {
  server_.Respond(404, "not here");
  auto p = Fetch(Reply({{"download_token", "t"}}), 1);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "download: status 404: not here");
  EXPECT_EQ(server_.requests().size(), 4u);
  // Four attempts have three waits between them, doubling from first_wait: 1, 2, 4.
  EXPECT_EQ(waits_, (std::vector<long>{1, 2, 4}));
  EXPECT_EQ(TempFiles(), 0u);

  // These replies fail before any download. The server still answers 404, so a reply that got
  // through would give the status message instead. A token of the wrong type is reported like a
  // missing one.
  const std::pair<nlohmann::json, const char*> bad[] = {
      {nlohmann::json::array(), "download token: malformed transfer authorization response (type array)"},
      {nlohmann::json{{"download_token", 5}}, "download token: no download_token in the response"},
      {nlohmann::json::object(), "download token: no download_token in the response"},
  };
  for (const auto& [reply, want] : bad) {
    auto r = Fetch(Reply(reply), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
  }
  // Here the request itself fails instead of returning a bad reply; its error text is kept behind
  // the same prefix.
  auto failing = [](const std::string&, const nlohmann::json&, std::chrono::milliseconds) -> ostrel::Result<nlohmann::json> {
    return Fail("timeout");
  };
  EXPECT_EQ(Fetch(failing, 1).error().message(), "download token: timeout");
}

TEST_F(DashboardFetch, ABodyPastTheAnnouncedSizeIsCutOffAndRemoved) {
  EXPECT_EQ(transfer::DownloadLimit(0), 1u << 20);
  // The limit is the size plus 1 MiB plus one per cent: 100 MiB gives 100 + 1 + 1 = 102 MiB.
  EXPECT_EQ(transfer::DownloadLimit(100 << 20), (100u << 20) + (1u << 20) + (100u << 20) / 100);
  // Adding the margin to the largest value would wrap round to a tiny limit, so the result stays
  // at the maximum.
  EXPECT_EQ(transfer::DownloadLimit(~std::uint64_t{0}), ~std::uint64_t{0});

  const std::string body((3 << 20) + 5, 'x');  // past 1 MiB + 1 MiB + 1 %
  server_.Respond(200, body);
  // With 1 MiB announced the limit is about 2.01 MiB, and the body of just over 3 MiB crosses it.
  auto cut = Fetch(Reply({{"download_token", "t"}}), 1, 1 << 20);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().message().find("download larger than announced: stopped after " +
                                       std::to_string(transfer::DownloadLimit(1 << 20)) + " bytes"),
            std::string::npos)
      << cut.error().message();
  EXPECT_EQ(TempFiles(), 0u);

  // Within the margin, and without an announced size, the body is taken whole.
  for (std::uint64_t announced : {std::uint64_t{3} << 20, std::uint64_t{0}}) {
    // Announcing 3 MiB allows about 4.03 MiB, so the five extra bytes fit. With 0 the body exceeds
    // the 1 MiB that DownloadLimit(0) gives and is still accepted: an unknown size is not held to
    // that limit.
    auto whole = Fetch(Reply({{"download_token", "t"}}), 1, announced);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(fs::file_size(*whole), body.size());
    fs::remove(*whole);
  }
}

TEST_F(DashboardFetch, RestoreRunsTheStagesOnTheFetchedFileAndRemovesIt) {
  auto [bytes, e] = MakeBackup(9, "CREATE TABLE t();\n");
  server_.Respond(200, bytes);

  DashboardStore store(cfg_.APIBaseURL, Reply({{"download_token", "t"}}), Recorder());
  std::vector<int> stages;
  auto r = Restore({}, store, cfg_, e, RestoreOptions(e, dir_ / "dump.sql"),
                   [&](int p, const std::string&) { stages.push_back(p); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadFile(dir_ / "dump.sql"), "CREATE TABLE t();\n");
  EXPECT_EQ(stages, (std::vector<int>{5, 20, 40, 70, 100}));
  EXPECT_EQ(TempFiles(), 0u);

  // A failed run still removes the download.
  e.Checksum = "sha256:" + std::string(64, 'f');
  // The server still sends the sound backup; the altered checksum in the entry alone makes this
  // run fail.
  auto bad = Restore({}, store, cfg_, e, RestoreOptions(e, dir_ / "dump2.sql"), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(TempFiles(), 0u);

  server_.Respond(500, "boom");
  auto down = Restore({}, store, cfg_, e, RestoreOptions(e, dir_ / "dump3.sql"), {});
  ASSERT_FALSE(down);
  // The entry's checksum is still wrong, yet the download error is reported, since the fetch comes
  // first. Restore puts "restore: download: " before the store's own message.
  EXPECT_EQ(down.error().message(), "restore: download: download: status 500: boom");
}

// The restore checks the digest the download computed, before decrypting.
TEST_F(DashboardFetch, ARestoreHoldsTheDownloadsDigestAgainstTheExpectedOneBeforeDecrypting) {
  auto [bytes, e] = MakeBackup(9, "CREATE TABLE t();\n");
  // The file on the wire is not the one the dashboard vouches for.
  std::string tampered = bytes;
  // Flipping one bit keeps the length, so the size cannot give the change away.
  tampered.back() ^= 1;
  server_.Respond(200, tampered);
  // The expected digest is computed separately, from a copy written outside dir_/tmp, so the
  // message below is checked against a value that the download did not supply.
  const std::string tampered_digest = [&] {
    ostrel::testing::WriteFile(dir_ / "tampered", tampered);
    return *HashFile((dir_ / "tampered").string());
  }();

  DashboardStore store(cfg_.APIBaseURL, Reply({{"download_token", "t"}}), Recorder());
  std::vector<int> stages;
  auto progress = [&](int p, const std::string&) { stages.push_back(p); };
  auto refused = Restore({}, store, cfg_, e, RestoreOptions(e, dir_ / "dump.sql"), progress);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "restore: invalid checksum (expected " + e.Checksum + ", got " +
                                           tampered_digest + ") — file possibly corrupted or altered");
  // Stage 40 is reported only once the checksum has passed, so a refused restore stops at 20.
  EXPECT_EQ(stages, (std::vector<int>{5, 20}));  // never reached decryption
  EXPECT_FALSE(fs::exists(dir_ / "dump.sql"));
  EXPECT_EQ(TempFiles(), 0u);

  server_.Respond(200, bytes);
  // The callback appends to the same vector, so the refused run's stages must go first.
  stages.clear();
  auto restored = Restore({}, store, cfg_, e, RestoreOptions(e, dir_ / "dump.sql"), progress);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(ReadFile(dir_ / "dump.sql"), "CREATE TABLE t();\n");
  EXPECT_EQ(stages, (std::vector<int>{5, 20, 40, 70, 100}));
}

// A store whose fetch writes a sound backup but reports the digest it is
// given: what the restore then accepts or refuses shows which digest it
// held against the expected one.
class HandingStore final : public Store {
 public:
  // Nothing checks that the digest belongs to the content; the next test depends on being able to
  // make them disagree.
  HandingStore(std::string content, std::string digest) : content_(std::move(content)), digest_(std::move(digest)) {}
  // List and Find exist to satisfy the interface: the test hands its entry straight to Restore.
  ostrel::Result<std::vector<catalog::Entry>> List(std::stop_token, const catalog::Filter&) const override {
    return std::vector<catalog::Entry>{};
  }
  ostrel::Result<catalog::Entry> Find(std::stop_token, std::int64_t) const override { return Fail("none"); }
  ostrel::Result<std::string> Fetch(std::stop_token, const catalog::Entry&, const std::string& path) const override {
    ostrel::testing::WriteFile(path, content_);
    return digest_;
  }

 private:
  std::string content_, digest_;
};

TEST_F(DashboardFetch, ARestoreReadsTheFetchedFileOnlyToDecryptIt) {
  auto [bytes, e] = MakeBackup(3, "SELECT 1;\n");
  const std::string own = e.Checksum;
  const std::string vouched = "sha256:" + std::string(64, 'c');  // not the file's own digest
  e.Checksum = vouched;
  // Re-reading the file would find its own digest and refuse; the fetch's
  // digest is taken instead.
  auto taken = Restore({}, HandingStore(bytes, vouched), cfg_, e, RestoreOptions(e, dir_ / "a.sql"), {});
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(ReadFile(dir_ / "a.sql"), "SELECT 1;\n");
  // And a fetch whose digest differs is refused, though the file matches.
  e.Checksum = own;
  // The same store as before, but the entry now expects the file's true digest. Hashing the file
  // would accept it, so the refusal shows that the fetch's digest decides.
  auto refused = Restore({}, HandingStore(bytes, vouched), cfg_, e, RestoreOptions(e, dir_ / "b.sql"), {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("invalid checksum"), std::string::npos) << refused.error().message();
  EXPECT_FALSE(fs::exists(dir_ / "b.sql"));
}

// The bucket, played by a loopback peer (the signature is not what is
// tested here): a download that falls silent is abandoned after the stall
// limit and fetched again; a slow one that keeps moving is left alone.
TEST(BucketFetch, AStalledDownloadIsRetriedAndASlowOneIsNot) {
  using ostrel::testing::PeerConnection;
  const std::string body = ostrel::testing::SqlLikeText(48 << 10);
  struct Case {
    const char* name;
    bool stall_first;
    // Connections the peer should see in all; the number of retries expected is one less.
    int connections;
  } cases[] = {{"silent midway", true, 2}, {"slow", false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written by the peer's handler while the test is blocked in Fetch, hence atomic. It is
    // declared before the peer so that it outlives it.
    std::atomic<bool> retry_came{false};
    ostrel::testing::PeerServer peer([&](PeerConnection& conn, int n) {
      conn.ReadHead();
      // Both cases announce the full length, so half a body followed by silence is an unfinished
      // download, not a short file.
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      if (c.stall_first && n == 1) {
        conn.Send(head + body.substr(0, body.size() / 2));
        // The connection is held open until the client comes back. Closing it would show the
        // client a broken transfer instead of a stall.
        retry_came = conn.StallUntilNextConnection();
        return;
      }
      if (c.stall_first) {
        conn.Send(head + body);
        return;
      }
      // 1 KiB every 50 ms: well past the stall limit in all.
      conn.Send(head);
      for (std::size_t off = 0; off < body.size(); off += 1024) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A failed send means the client has gone, so the remaining chunks are not waited for.
        if (!conn.Send(body.substr(off, 1024))) return;
      }
    });
    config::StorageConfig sc;
    sc.Bucket = "b";
    sc.Region = "us-east-1";
    sc.Endpoint = peer.Endpoint();
    // Path style puts the bucket in the path, so the host stays the loopback address rather than a
    // name starting with the bucket.
    sc.PathStyle = true;
    sc.AccessKeyID = "AKID";
    sc.SecretAccessKey = "secret";
    s3store::Options so;
    // The limit is on silence, not on total time: 48 chunks at 50 ms take about 2.4 s, but no
    // pause comes near 1 s.
    so.stall_timeout = std::chrono::seconds(1);
    auto client = s3store::Client::New(sc, so);
    ASSERT_TRUE(client) << client.error().message();
    std::vector<std::string> retried;
    retry::Policy policy;
    policy.first_wait = std::chrono::milliseconds(1);
    policy.on_retry = [&](int, const Error& err, std::chrono::nanoseconds) { retried.push_back(err.message()); };
    // The record is empty, so there is no recorded checksum for this backup; the digest is
    // compared with the file below.
    BucketStore store(*client, 12, catalog::Record{}, log::Logger{}, policy);
    catalog::Entry e;
    e.BackupID = 5;
    e.Location = "agent_12/db_shop/postgresql/zstd/plain/2026-03-01/5.bak";
    TempDir dir;
    const auto out = dir / "5.bak";
    auto digest = store.Fetch({}, e, out.string());
    ASSERT_TRUE(digest) << digest.error().message();
    // The retry must start the file afresh: keeping the first half would leave about 72 KiB
    // instead of 48.
    EXPECT_EQ(ReadFile(out), body);
    // The digest must also restart with the retry, or it would cover the abandoned half as well.
    EXPECT_EQ(*digest, *HashFile(out.string()));
    EXPECT_EQ(peer.connections(), c.connections);
    EXPECT_EQ(retry_came, c.stall_first);
    ASSERT_EQ(retried.size(), static_cast<std::size_t>(c.connections - 1));
    if (!retried.empty()) {
      EXPECT_NE(retried[0].find("stalled"), std::string::npos) << retried[0];
    }
  }
}

}  // namespace
}  // namespace ostrel::storage
