// Downloads through a stand-in dashboard: the authorisation comes from a
// function, the file from a small HTTP server on 127.0.0.1.

#include <gtest/gtest.h>

#include "backup/backup.h"
#include "config/config.h"
#include "identity/identity.h"
#include "restore/restore.h"
#include "support/bytes.h"
#include "support/scripted_http.h"
#include "support/catalog.h"

namespace ostrel::restore {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::ReadFile;
using ostrel::testing::StringReader;
using ostrel::testing::TempDir;

using ostrel::testing::TinyHttp;

// Runs the download and restore code against scripted collaborators: Reply answers the
// authorisation request, server_ sends the file, and Recorder stands in for the waits between
// attempts. Requests, pushes and waits are recorded, so a test can check what was asked for as
// well as the file that came back.
class Download_ : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.IdentityDir = dir_.path();
    cfg_.APIBaseURL = server_.base();
  }
  // The returned function gives the same reply on every call and holds this, so it must not
  // outlive the fixture. Each call is recorded as event, payload and timeout in milliseconds,
  // joined by spaces.
  PushAndWait Reply(nlohmann::json reply) {
    return [this, reply](const std::string& event, const nlohmann::json& payload, std::chrono::milliseconds timeout)
               -> ostrel::Result<nlohmann::json> {
      pushes_.push_back(event + " " + payload.dump() + " " + std::to_string(timeout.count()));
      return reply;
    };
  }
  // Notes the wait and returns at once, so retries take no time. The cast drops fractions: 1.5 s
  // would be recorded as 1.
  retry::Sleeper Recorder() {
    return [this](std::chrono::nanoseconds d) { waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count()); };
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

TEST_F(Download_, AGivenUrlIsFetchedAsIs) {
  server_.Respond(200, "backup bytes");
  // The reply holds both a URL and a token. The URL wins and the token is not sent along: the
  // recorded request has no Authorization part, unlike the one in the next test.
  auto p = Download({}, cfg_, Reply({{"download_url", server_.base() + "/signed/obj?sig=abc"}, {"download_token", "t"}}), 7,
                    Recorder());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(ReadFile(*p), "backup bytes");
  EXPECT_EQ(fs::path(*p).parent_path(), dir_ / "tmp");
  EXPECT_EQ(fs::path(*p).filename().string().rfind("ostrel-restore-7-", 0), 0u);
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"GET /signed/obj?sig=abc HTTP/1.1"});
  EXPECT_EQ(pushes_, std::vector<std::string>{"request_download_token {\"backup_id\":7} 15000"});
}

TEST_F(Download_, ATokenGoesToTheAgentsOwnAddress) {
  server_.Respond(200, "");
  // An empty download_url counts as none, so the address is built from APIBaseURL and the id. The
  // empty body is a complete download, not a failure.
  auto p = Download({}, cfg_, Reply({{"download_url", ""}, {"download_token", "tok-1"}}), 42, Recorder());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(ReadFile(*p), "");
  EXPECT_EQ(server_.requests(),
            std::vector<std::string>{"GET /api/v1/agent/backups/42/download HTTP/1.1 | Authorization: Bearer tok-1"});
}

TEST_F(Download_, FailuresAreRetriedFourTimesAndLeaveNoFile) {
  server_.Respond(404, "not here");
  auto p = Download({}, cfg_, Reply({{"download_token", "t"}}), 1, Recorder());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "download: status 404: not here");
  EXPECT_EQ(server_.requests().size(), 4u);
  // Four attempts have three gaps, doubling from 2 s, with no wait after the last failure.
  EXPECT_EQ(waits_, (std::vector<long>{2, 4, 8}));
  EXPECT_EQ(TempFiles(), 0u);

  // A reply that is not an object is reported by its type, while a token of the wrong type reads
  // as missing.
  const std::pair<nlohmann::json, const char*> bad[] = {
      {nlohmann::json::array(), "download token: malformed transfer authorization response (type array)"},
      {nlohmann::json{{"download_token", 5}}, "download token: no download_token in the response"},
      {nlohmann::json::object(), "download token: no download_token in the response"},
  };
  for (const auto& [reply, want] : bad) {
    auto r = Download({}, cfg_, Reply(reply), 1, Recorder());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
  }
  auto failing = [](const std::string&, const nlohmann::json&, std::chrono::milliseconds) -> ostrel::Result<nlohmann::json> {
    return Fail("timeout");
  };
  EXPECT_EQ(Download({}, cfg_, failing, 1, Recorder()).error().message(), "download token: timeout");
}

TEST_F(Download_, ABodyPastTheAnnouncedSizeIsCutOffAndRemoved) {
  EXPECT_EQ(transfer::DownloadLimit(0), 1u << 20);
  // The limit is the announced size plus 1 MiB plus 1 %: for 100 MiB that is 102 MiB. At the
  // largest value the sum stays at the maximum instead of wrapping round to a tiny limit.
  EXPECT_EQ(transfer::DownloadLimit(100 << 20), (100u << 20) + (1u << 20) + (100u << 20) / 100);
  EXPECT_EQ(transfer::DownloadLimit(~std::uint64_t{0}), ~std::uint64_t{0});

  const std::string body((3 << 20) + 5, 'x');  // past 1 MiB + 1 MiB + 1 %
  server_.Respond(200, body);
  auto cut = Download({}, cfg_, Reply({{"download_token", "t"}}), 1, Recorder(), 1 << 20);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().message().find("download larger than announced: stopped after " +
                                       std::to_string(transfer::DownloadLimit(1 << 20)) + " bytes"),
            std::string::npos)
      << cut.error().message();
  EXPECT_EQ(TempFiles(), 0u);

  // Within the margin, and without an announced size, the body is taken whole.
  for (std::uint64_t announced : {std::uint64_t{3} << 20, std::uint64_t{0}}) {
    // 3 MiB announced leaves the 5 extra bytes well within the margin. With 0 no limit is applied,
    // although DownloadLimit(0) itself gives 1 MiB, less than this body.
    auto whole = Download({}, cfg_, Reply({{"download_token", "t"}}), 1, Recorder(), announced);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(fs::file_size(*whole), body.size());
    // A successful download is left to the caller, who has to remove it.
    fs::remove(*whole);
  }
}

TEST_F(Download_, ExecuteRestoresTheDownloadedFileAndRemovesIt) {
  // The key goes into IdentityDir, where Execute has to find it to decrypt: the options below
  // carry no key.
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

  Options o;
  o.OutputPath = dir_ / "dump.sql";
  o.Checksum = b->SHA256;
  o.Encrypted = true;
  std::vector<int> stages;
  auto r = Execute({}, cfg_, Reply({{"download_token", "t"}}), [&](int p, const std::string&) { stages.push_back(p); },
                   9, o, Recorder());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadFile(dir_ / "dump.sql"), "CREATE TABLE t();\n");
  EXPECT_EQ(stages, (std::vector<int>{5, 20, 40, 70, 100}));
  EXPECT_EQ(TempFiles(), 0u);

  // A failed run still removes the download.
  o.Checksum = "sha256:" + std::string(64, 'f');
  // The digest is well formed but wrong, so the run fails after the file was fetched. An empty
  // progress function is accepted.
  auto bad = Execute({}, cfg_, Reply({{"download_token", "t"}}), {}, 9, o, Recorder());
  ASSERT_FALSE(bad);
  EXPECT_EQ(TempFiles(), 0u);

  server_.Respond(500, "boom");
  auto down = Execute({}, cfg_, Reply({{"download_token", "t"}}), {}, 9, o, Recorder());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "restore: download: download: status 500: boom");
}

TEST_F(Download_, FromStorageWithoutADigest) {
  fs::create_directories(dir_ / "src" / "d");
  ostrel::testing::WriteFile(dir_ / "src" / "d" / "f", "content");
  backup::Options bo;
  bo.OutPath = dir_ / "obj";
  bo.Compression = zip::Compression::kGzip;
  backup::FolderOptions f;
  f.Path = dir_ / "src";
  ASSERT_TRUE(backup::RunFolder(f, bo));
  FindInStorage find = [](std::int64_t agent, std::int64_t id) -> ostrel::Result<std::pair<std::string, StorageEntry>> {
    if (agent != 3 || id != 11) return Fail("backup not found");
    return std::make_pair(std::string("agents/3/folder/11.tar.gz"), StorageEntry{false, "gzip", true});
  };
  int calls = 0;
  BucketDownload fetch = [&](std::stop_token, const std::string& key, const std::string& path) -> ostrel::Result<void> {
    // Calls 1 and 2 fail and call 3 copies the archive, which gives the waits of 2 and 4 s below.
    if (++calls < 3) return Fail("slow down");
    EXPECT_EQ(key, "agents/3/folder/11.tar.gz");
    fs::copy_file(dir_ / "obj", path, fs::copy_options::overwrite_existing);
    return {};
  };
  TempDir outside_data;  // a restore never writes into the data directory
  auto r = ExecuteFromStorage({}, cfg_, find, fetch, 3, 11, (outside_data / "out").string(), {}, Recorder());
  ASSERT_TRUE(r) << r.error().message();
  // The archive holds the contents of src without src itself, so d lies directly below out.
  EXPECT_EQ(ReadFile(outside_data / "out" / "d" / "f"), "content");
  EXPECT_EQ(waits_, (std::vector<long>{2, 4}));
  EXPECT_EQ(TempFiles(), 0u);
  // find does not know id 12, so its own error comes back behind the prefix.
  auto missing = ExecuteFromStorage({}, cfg_, find, fetch, 3, 12, (dir_ / "out2").string(), {}, Recorder());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "restore: download: backup not found");
}

}  // namespace
}  // namespace ostrel::restore
