// Transfers against a stand-in dashboard (a function answering the
// authorisation request) and a small HTTP server on 127.0.0.1.
#include "transfer/transfer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "support/bytes.h"
#include "support/catalog.h"
#include "support/scripted_http.h"

namespace ostrel::transfer {
namespace {

using ostrel::testing::TempDir;
using ostrel::testing::TinyHttp;
using ostrel::testing::WriteFile;

TEST(TransferAuth, RepliesOfBothDirections) {
  struct Case {
    Direction direction;
    nlohmann::json reply;
    std::string url, token, error;
  };
  const std::vector<Case> cases = {
      {Direction::kUpload, {{"upload_url", "https://b/x?sig=1"}, {"upload_token", "t"}}, "https://b/x?sig=1", "", ""},
      {Direction::kUpload, {{"upload_url", ""}, {"upload_token", "t"}}, "", "t", ""},
      {Direction::kUpload, {{"upload_token", 5}}, "", "", "no upload_token in the response"},
      // The other direction's members do not count.
      {Direction::kUpload, {{"download_token", "t"}}, "", "", "no upload_token in the response"},
      {Direction::kDownload, {{"download_token", "d"}}, "", "d", ""},
      {Direction::kDownload, {{"download_url", "http://h/o"}}, "http://h/o", "", ""},
      {Direction::kDownload, nlohmann::json::object(), "", "", "no download_token in the response"},
      {Direction::kDownload, nlohmann::json::array(), "", "", "malformed transfer authorization response (type array)"},
      {Direction::kUpload, "text", "", "", "malformed transfer authorization response (type string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    auto auth = ParseAuth(c.reply, c.direction);
    if (c.error.empty()) {
      ASSERT_TRUE(auth) << auth.error().message();
      EXPECT_EQ(auth->url, c.url);
      EXPECT_EQ(auth->token, c.token);
    } else {
      ASSERT_FALSE(auth);
      EXPECT_EQ(auth.error().message(), c.error);
    }
  }
}

class Transfers : public ::testing::Test {
 protected:
  PushAndWait Reply(nlohmann::json reply) {
    return [this, reply](const std::string& event, const nlohmann::json& payload,
                         std::chrono::milliseconds) -> Result<nlohmann::json> {
      asked_.push_back(event + " " + payload.dump());
      return reply;
    };
  }
  // Waits of a millisecond, each recorded.
  retry::Policy NoWaits() {
    retry::Policy p;
    p.first_wait = std::chrono::milliseconds(1);
    p.on_retry = [this](int, const Error&, std::chrono::nanoseconds d) { waits_.push_back(d); };
    return p;
  }
  TempDir dir_;
  TinyHttp server_;
  std::vector<std::string> asked_;
  std::vector<std::chrono::nanoseconds> waits_;
};

TEST_F(Transfers, UploadWithATokenPostsTheFileToTheAgentsAddress) {
  const auto file = dir_ / "backup.age";
  WriteFile(file, "sealed bytes");
  server_.Respond(200, "");
  auto sent = Upload({}, server_.base(), Reply({{"upload_token", "tok"}}), 9, file.string(), NoWaits());
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(asked_, std::vector<std::string>{"request_upload_token {\"backup_id\":9}"});
  EXPECT_EQ(server_.requests(),
            std::vector<std::string>{"POST /api/v1/agent/backups/9/upload HTTP/1.1 | Authorization: Bearer tok"});
  EXPECT_EQ(server_.bodies(), std::vector<std::string>{"sealed bytes"});
}

TEST_F(Transfers, UploadToASignedUrlIsAPutWithoutTheToken) {
  const auto file = dir_ / "backup.age";
  WriteFile(file, "x");
  server_.Respond(200, "");
  auto sent = Upload({}, "http://unused.invalid", Reply({{"upload_url", server_.base() + "/bucket/k?X-Sig=1"}}), 9,
                     file.string(), NoWaits());
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"PUT /bucket/k?X-Sig=1 HTTP/1.1"});
}

TEST_F(Transfers, AFailedUploadIsRetriedWholeThenReportsTheLastStatus) {
  const auto file = dir_ / "backup.age";
  WriteFile(file, "x");
  server_.Respond(503, "  busy\n");
  auto sent = Upload({}, server_.base(), Reply({{"upload_token", "tok"}}), 9, file.string(), NoWaits());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "upload: status 503: busy");
  // Four attempts, each with its own authorisation; waits of 2, 4 and 8 s.
  EXPECT_EQ(asked_.size(), 4u);
  EXPECT_EQ(server_.requests().size(), 4u);
  EXPECT_EQ(waits_, (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(1), std::chrono::milliseconds(2),
                                                           std::chrono::milliseconds(4)}));
}

TEST_F(Transfers, ARefusedAuthorisationNamesTheDirection) {
  const auto file = dir_ / "backup.age";
  WriteFile(file, "x");
  retry::Policy once = NoWaits();
  once.attempts = 1;
  auto refused = [](const std::string&, const nlohmann::json&, std::chrono::milliseconds) -> Result<nlohmann::json> {
    return Fail("push refused: unknown backup");
  };
  auto up = Upload({}, server_.base(), refused, 9, file.string(), once);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "upload token: push refused: unknown backup");
  auto down = Download({}, server_.base(), Reply(nlohmann::json::array()), 9, (dir_ / "out").string(), 0, once);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "download token: malformed transfer authorization response (type array)");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
}

// A download may be moved elsewhere (a bucket's signed URL, say): the token
// stays with the agent's own address, and a chain longer than five hops ends
// in an error with no file left.
TEST_F(Transfers, DownloadsFollowRedirectsWithoutCarryingTheToken) {
  std::mutex mu;
  std::vector<std::string> at_bucket;
  ostrel::testing::ScriptedServer bucket(ostrel::testing::ScriptedServer::FullReply(
      [&](const ostrel::testing::HttpRequest& r, int) {
        std::lock_guard l(mu);
        at_bucket.push_back(r.line + " | " + r.Header("Authorization"));
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsealed");
      }));
  ostrel::testing::ScriptedServer api(ostrel::testing::ScriptedServer::FullReply(
      [&](const ostrel::testing::HttpRequest& r, int) -> std::string {
        // /hops/<n> moves on to /hops/<n-1>, then to the bucket.
        const std::string path = r.line.substr(4, r.line.find(' ', 4) - 4);
        std::string next = bucket.Endpoint() + "/obj?sig=1";
        if (path.starts_with("/hops/") && path != "/hops/0") {
          next = "/hops/" + std::to_string(std::stoi(path.substr(6)) - 1);
        }
        return "HTTP/1.1 302 Found\r\nLocation: " + next + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }));
  retry::Policy once = NoWaits();
  once.attempts = 1;

  const auto file = dir_ / "via-token.age";
  auto got = Download({}, api.Endpoint(), Reply({{"download_token", "tok"}}), 9, file.string(), 0, once);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ostrel::testing::ReadFile(file), "sealed");
  EXPECT_EQ(at_bucket, std::vector<std::string>{"GET /obj?sig=1 HTTP/1.1 | "});

  struct Case {
    int hops;  // redirects before the bucket's
    bool arrives;
  } cases[] = {{4, true}, {5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hops);
    const auto out = dir_ / ("hops-" + std::to_string(c.hops));
    auto r = Download({}, "http://unused.invalid", Reply({{"download_url", api.Endpoint() + "/hops/" + std::to_string(c.hops)}}),
                      9, out.string(), 0, once);
    EXPECT_EQ(bool(r), c.arrives) << (r ? "" : r.error().message());
    EXPECT_EQ(std::filesystem::exists(out), c.arrives);
    if (!r) {
      EXPECT_NE(r.error().message().find("more than 5 redirects"), std::string::npos) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace ostrel::transfer
