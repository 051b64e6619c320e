// The dashboard store: the authorisation comes from a stand-in connection
// (a function), the file from a small HTTP server on 127.0.0.1; then the
// local restore stages on what was fetched.

#include <gtest/gtest.h>

#include "backup/backup.h"
#include "config/config.h"
#include "identity/identity.h"
#include "restore/restore.h"
#include "storage/storage.h"
#include "support/bytes.h"
#include "support/scripted_http.h"
#include "support/catalog.h"

namespace ostrel::storage {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::ReadFile;
using ostrel::testing::StringReader;
using ostrel::testing::TempDir;

using ostrel::testing::TinyHttp;

class DashboardFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.IdentityDir = dir_.path();
    cfg_.APIBaseURL = server_.base();
  }
  transfer::PushAndWait Reply(nlohmann::json reply) {
    return [this, reply](const std::string& event, const nlohmann::json& payload, std::chrono::milliseconds timeout)
               -> ostrel::Result<nlohmann::json> {
      pushes_.push_back(event + " " + payload.dump() + " " + std::to_string(timeout.count()));
      return reply;
    };
  }
  // Waits of 1, 2, 4 ms, each recorded.
  retry::Policy Recorder() {
    retry::Policy p;
    p.first_wait = std::chrono::milliseconds(1);
    p.on_retry = [this](int, const Error&, std::chrono::nanoseconds d) {
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    return p;
  }
  // Fetches backup `id` (announced at `size`) into a new temporary file.
  ostrel::Result<std::string> Fetch(const transfer::PushAndWait& dashboard, std::int64_t id, std::int64_t size = 0) {
    DashboardStore store(cfg_.APIBaseURL, dashboard, Recorder());
    auto path = cfg_.TempFilePath("ostrel-restore", id);
    if (!path) return Fail(path.error());
    catalog::Entry e;
    e.BackupID = id;
    e.SizeBytes = size;
    if (auto r = store.Fetch({}, e, *path); !r) return Fail(r.error());
    return *path;
  }
  std::size_t TempFiles() {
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
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"GET /signed/obj?sig=abc HTTP/1.1"});
  EXPECT_EQ(pushes_, std::vector<std::string>{"request_download_token {\"backup_id\":7} 15000"});
}

TEST_F(DashboardFetch, ATokenGoesToTheAgentsOwnAddress) {
  server_.Respond(200, "");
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
  EXPECT_EQ(waits_, (std::vector<long>{1, 2, 4}));
  EXPECT_EQ(TempFiles(), 0u);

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
  auto failing = [](const std::string&, const nlohmann::json&, std::chrono::milliseconds) -> ostrel::Result<nlohmann::json> {
    return Fail("timeout");
  };
  EXPECT_EQ(Fetch(failing, 1).error().message(), "download token: timeout");
}

TEST_F(DashboardFetch, ABodyPastTheAnnouncedSizeIsCutOffAndRemoved) {
  EXPECT_EQ(transfer::DownloadLimit(0), 1u << 20);
  EXPECT_EQ(transfer::DownloadLimit(100 << 20), (100u << 20) + (1u << 20) + (100u << 20) / 100);
  EXPECT_EQ(transfer::DownloadLimit(~std::uint64_t{0}), ~std::uint64_t{0});

  const std::string body((3 << 20) + 5, 'x');  // past 1 MiB + 1 MiB + 1 %
  server_.Respond(200, body);
  auto cut = Fetch(Reply({{"download_token", "t"}}), 1, 1 << 20);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().message().find("download larger than announced: stopped after " +
                                       std::to_string(transfer::DownloadLimit(1 << 20)) + " bytes"),
            std::string::npos)
      << cut.error().message();
  EXPECT_EQ(TempFiles(), 0u);

  // Within the margin, and without an announced size, the body is taken whole.
  for (std::uint64_t announced : {std::uint64_t{3} << 20, std::uint64_t{0}}) {
    auto whole = Fetch(Reply({{"download_token", "t"}}), 1, announced);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(fs::file_size(*whole), body.size());
    fs::remove(*whole);
  }
}

TEST_F(DashboardFetch, RestoreRunsTheStagesOnTheFetchedFileAndRemovesIt) {
  auto key = identity::GenerateAgeKey(dir_.path());
  ASSERT_TRUE(key) << key.error().message();
  backup::Options bo;
  bo.OutPath = dir_ / "made.age";
  bo.Encrypt = true;
  bo.AgeRecipient = key->Recipient().String();
  StringReader src("CREATE TABLE t();\n");
  auto b = backup::internal::runStream(src, bo);
  ASSERT_TRUE(b);
  server_.Respond(200, ReadFile(bo.OutPath));

  catalog::Entry e;
  e.BackupID = 9;
  e.Checksum = b->SHA256;
  e.Encrypted = true;
  e.Compression = "zstd";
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
  auto bad = Restore({}, store, cfg_, e, RestoreOptions(e, dir_ / "dump2.sql"), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(TempFiles(), 0u);

  server_.Respond(500, "boom");
  auto down = Restore({}, store, cfg_, e, RestoreOptions(e, dir_ / "dump3.sql"), {});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "restore: download: download: status 500: boom");
}

}  // namespace
}  // namespace ostrel::storage
