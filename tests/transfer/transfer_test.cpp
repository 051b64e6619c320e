// Transfers against a stand-in dashboard (a function answering the
// authorisation request) and a small HTTP server on 127.0.0.1.
#include "transfer/transfer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "support/bytes.h"
#include "platform/base/stages.h"
#include "support/catalog.h"
#include "support/peer_http.h"
#include "support/scripted_http.h"

namespace ostrel::transfer {
namespace {

using ostrel::testing::HttpAnswer;
using ostrel::testing::PeerConnection;
using ostrel::testing::PeerServer;
using ostrel::testing::TempDir;
using ostrel::testing::TinyHttp;
using ostrel::testing::WriteFile;

// Each row pairs a reply with either the URL and token it must yield or, when error is not empty,
// the exact message it must fail with.
TEST(TransferAuth, RepliesOfBothDirections) {
  struct Case {
    Direction direction;
    nlohmann::json reply;
    std::string url, token, error;
  };
  // When both members are present the URL wins and the token comes back empty. An empty upload_url
  // counts as absent, and a token that is not a string (5) counts as missing. An empty object
  // merely lacks its token, while a reply that is no object at all is refused by its JSON type.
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

// Joins a transfer to its two counterparts: Reply() plays the dashboard that authorises it, and
// server_ the HTTP end that carries the bytes. The vectors keep what was asked and how long each
// retry waited, for the test to compare afterwards.
class Transfers : public ::testing::Test {
 protected:
  // Gives the same reply to every authorisation request, so each retry gets the same URL or token.
  // The returned function owns a copy of the reply but writes to asked_ through this, so it must
  // not outlive the fixture.
  PushAndWait Reply(nlohmann::json reply) {
    return [this, reply](const std::string& event, const nlohmann::json& payload,
                         std::chrono::milliseconds) -> Result<nlohmann::json> {
      asked_.push_back(event + " " + payload.dump());
      return reply;
    };
  }
  // Waits of a millisecond, each recorded.
  retry::Policy NoWaits() {
    // The number of attempts stays at the policy's default; tests that want a single try lower it
    // themselves.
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
  // The backup id 9 must show up twice: in this payload and in the path of the upload request
  // below.
  EXPECT_EQ(asked_, std::vector<std::string>{"request_upload_token {\"backup_id\":9}"});
  EXPECT_EQ(server_.requests(),
            std::vector<std::string>{"POST /api/v1/agent/backups/9/upload HTTP/1.1 | Authorization: Bearer tok"});
  EXPECT_EQ(server_.bodies(), std::vector<std::string>{"sealed bytes"});
}

TEST_F(Transfers, UploadToASignedUrlIsAPutWithoutTheToken) {
  const auto file = dir_ / "backup.age";
  WriteFile(file, "x");
  server_.Respond(200, "");
  // The .invalid domain is reserved and never resolves, so an upload that used the base address
  // instead of the signed URL would fail here.
  auto sent = Upload({}, "http://unused.invalid", Reply({{"upload_url", server_.base() + "/bucket/k?X-Sig=1"}}), 9,
                     file.string(), NoWaits());
  ASSERT_TRUE(sent) << sent.error().message();
  // TinyHttp appends the Authorization header to the line when there is one, so a bare request
  // line proves that none was sent.
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"PUT /bucket/k?X-Sig=1 HTTP/1.1"});
}

TEST_F(Transfers, AFailedUploadIsRetriedWholeThenReportsTheLastStatus) {
  const auto file = dir_ / "backup.age";
  WriteFile(file, "x");
  // The spaces and newline around the body check that the error text is trimmed: "  busy\n" is
  // reported as "busy".
  server_.Respond(503, "  busy\n");
  auto sent = Upload({}, server_.base(), Reply({{"upload_token", "tok"}}), 9, file.string(), NoWaits());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "upload: status 503: busy");
  // Four attempts, each with its own authorisation; waits of 2, 4 and 8 s.
  EXPECT_EQ(asked_.size(), 4u);
  EXPECT_EQ(server_.requests().size(), 4u);
  // The wait doubles from first_wait: 1, 2, then 4 ms. Four attempts give three waits, since
  // nothing follows the last one.
  EXPECT_EQ(waits_, (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(1), std::chrono::milliseconds(2),
                                                           std::chrono::milliseconds(4)}));
}

TEST_F(Transfers, ARefusedAuthorisationNamesTheDirection) {
  const auto file = dir_ / "backup.age";
  WriteFile(file, "x");
  retry::Policy once = NoWaits();
  once.attempts = 1;
  // Here the request itself fails, whereas the download below gets an answer that cannot be used.
  // Both kinds of failure must carry the direction's prefix.
  auto refused = [](const std::string&, const nlohmann::json&, std::chrono::milliseconds) -> Result<nlohmann::json> {
    return Fail("push refused: unknown backup");
  };
  auto up = Upload({}, server_.base(), refused, 9, file.string(), once);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "upload token: push refused: unknown backup");
  auto down = Download({}, server_.base(), Reply(nlohmann::json::array()), 9, (dir_ / "out").string(), 0, once);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "download token: malformed transfer authorization response (type array)");
  // Neither transfer got past authorisation, so the server saw nothing and no output file was
  // created.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
}

// A download may be moved elsewhere (a bucket's signed URL, say): the token
// stays with the agent's own address, and a chain longer than five hops ends
// in an error with no file left.
TEST_F(Transfers, DownloadsFollowRedirectsWithoutCarryingTheToken) {
  std::mutex mu;
  std::vector<std::string> at_bucket;
  // Must be declared before api, whose handler calls bucket.Endpoint(). Destruction runs in
  // reverse, so api's thread has ended before bucket goes away.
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
        // A request for /hops/3 is sent on to /hops/2; substr(6) skips "/hops/" to reach the
        // number. These targets have no host, so the client must also resolve a relative Location.
        // /hops/0 and other paths, such as that of the token download, go straight to the bucket.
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

  // The bucket's redirect counts too. With 4, the chain is /hops/4, 3, 2, 1, 0 and then the
  // bucket, which makes five redirects and is allowed; with 5 it makes six and must fail.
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
    // A refused chain must leave no file behind, not even an empty one.
    EXPECT_EQ(std::filesystem::exists(out), c.arrives);
    if (!r) {
      EXPECT_NE(r.error().message().find("more than 5 redirects"), std::string::npos) << r.error().message();
    }
  }
}

// Peers that fall silent mid-transfer, and peers that are slow but keep
// moving. The stall limit is cut to a second; each transfer below that must
// not be cut is paced by the peer to last well past it.
class Stalls : public Transfers {
 protected:
  // Passed as the last argument of Upload() and Download(); it is also the "1 s" expected in the
  // stall message.
  static constexpr std::chrono::milliseconds kStall{1000};
  // Like NoWaits(), but keeps the error behind each retry instead of the wait, so a test can tell
  // a stall from another failure.
  retry::Policy Recorded() {
    retry::Policy p;
    p.first_wait = std::chrono::milliseconds(1);
    p.on_retry = [this](int, const Error& e, std::chrono::nanoseconds) { retried_.push_back(e.message()); };
    return p;
  }
  static std::size_t Length(const ostrel::testing::HttpRequest& r) {
    const std::string v = r.Header("Content-Length");
    return v.empty() ? 0 : std::stoul(v);
  }
  std::vector<std::string> retried_;
  // Holds what StallUntilNextConnection() returned. It is set inside the peer's handler and read
  // by the test body, hence atomic.
  std::atomic<bool> retry_came_{false};
};

// The first connection goes silent and the second behaves, so the upload succeeds only if the
// client gives up on the first by itself and tries again.
TEST_F(Stalls, AnUploadThatStopsMovingIsAbandonedAndRetried) {
  const auto file = dir_ / "backup.age";
  const std::string content = ostrel::testing::SqlLikeText(16 << 20);  // past every socket buffer
  WriteFile(file, content);
  // The first case reads 64 KiB of the 16 MiB body, leaving the client stuck while sending; the
  // second takes it all, leaving the client stuck waiting for the answer. The stall limit has to
  // cover both phases.
  struct Case {
    const char* name;
    std::size_t read_before_silence;  // SIZE_MAX: the whole body, then no answer
  } cases[] = {{"stops reading the body", 64 << 10}, {"never answers", SIZE_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one fixture, so the first one's results are cleared before the second runs.
    retried_.clear();
    retry_came_ = false;
    std::atomic<std::size_t> received{0};
    PeerServer peer([&](PeerConnection& conn, int n) {
      const auto head = conn.ReadHead();
      const std::size_t length = Length(head);
      // Connections are numbered from 1, so only the first attempt is left hanging.
      if (n == 1) {
        // std::min turns SIZE_MAX into the announced length, so "never answers" reads exactly the
        // whole body.
        conn.ReadBody(std::min(length, c.read_before_silence));
        retry_came_ = conn.StallUntilNextConnection();
        return;
      }
      received = conn.ReadBody(length);
      conn.Send(HttpAnswer(200, ""));
    });
    auto sent = Upload({}, peer.Endpoint(), Reply({{"upload_token", "t"}}), 9, file.string(), Recorded(), kStall);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_TRUE(retry_came_);
    EXPECT_EQ(peer.connections(), 2);
    // Set only by the second connection, so this shows that the retry sent the complete file and
    // not just the part still missing.
    EXPECT_EQ(received, content.size());
    ASSERT_EQ(retried_.size(), 1u);
    EXPECT_NE(retried_[0].find("stalled: no data sent or received for 1 s"), std::string::npos) << retried_[0];
  }
}

TEST_F(Stalls, ADownloadThatFallsSilentMidBodyIsRetriedFromTheStart) {
  const std::string body = ostrel::testing::SqlLikeText(1 << 20);
  PeerServer peer([&](PeerConnection& conn, int n) {
    conn.ReadHead();
    if (n == 1) {
      // The head announces the full 1 MiB but only 512 KiB follow, so the client must keep waiting
      // and cannot take the body for complete.
      conn.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body.substr(0, body.size() / 2));
      retry_came_ = conn.StallUntilNextConnection();
      return;
    }
    conn.Send(HttpAnswer(200, body));
  });
  const auto out = dir_ / "fetched";
  auto got = Download({}, peer.Endpoint(), Reply({{"download_token", "t"}}), 9, out.string(), 0, Recorded(), kStall);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(retry_came_);
  // Had the retry appended to what the first attempt wrote, the file would hold 1.5 MiB: the first
  // half followed by the whole body.
  EXPECT_EQ(ostrel::testing::ReadFile(out), body);
  // The digest is the file's, not that of everything the attempts received.
  EXPECT_EQ(*got, *HashFile(out.string()));
  ASSERT_EQ(retried_.size(), 1u);
  EXPECT_NE(retried_[0].find("stalled"), std::string::npos) << retried_[0];
}

// The limit applies to silence, not to the total time: both transfers take longer than kStall, but
// neither pauses for that long.
TEST_F(Stalls, SlowButMovingTransfersAreNotCut) {
  // Download: 1 KiB every 50 ms, 3 s in all.
  const std::string body = ostrel::testing::SqlLikeText(60 << 10);
  PeerServer slow_sender([&](PeerConnection& conn, int) {
    conn.ReadHead();
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    // 60 KiB in pieces of 1 KiB makes 60 sends. Each pause is a twentieth of the stall limit,
    // though together they come to three times the limit.
    for (std::size_t off = 0; off < body.size(); off += 1024) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Ends the handler at the first failed send, so a download that was cut does not leave it
      // sleeping through the remaining pieces.
      if (!conn.Send(body.substr(off, 1024))) return;
    }
  });
  const auto out = dir_ / "slow";
  auto got = Download({}, slow_sender.Endpoint(), Reply({{"download_token", "t"}}), 9, out.string(), 0, Recorded(),
                      kStall);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ostrel::testing::ReadFile(out), body);

  // Upload: read 64 KiB every 5 ms, 2.5 s of pauses in all. The body is many
  // times the kernel's send buffer, so the agent's side keeps handing bytes
  // over well within the stall limit.
  const auto file = dir_ / "backup.age";
  const std::string content = ostrel::testing::SqlLikeText(32 << 20);
  WriteFile(file, content);
  std::atomic<std::size_t> received{0};
  PeerServer slow_reader([&](PeerConnection& conn, int) {
    const auto head = conn.ReadHead();
    // 32 MiB in reads of 64 KiB is 512 reads, and at 5 ms each the pauses add up to about 2.56 s.
    received = conn.ReadBody(Length(head), 64 << 10, std::chrono::milliseconds(5));
    conn.Send(HttpAnswer(200, ""));
  });
  auto sent = Upload({}, slow_reader.Endpoint(), Reply({{"upload_token", "t"}}), 9, file.string(), Recorded(), kStall);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(received, content.size());

  // One connection for each peer, so neither transfer was quietly started again.
  EXPECT_EQ(slow_sender.connections() + slow_reader.connections(), 2);
  // The message after << is evaluated only when the check fails, so retried_[0] is not touched
  // while the vector is empty.
  EXPECT_TRUE(retried_.empty()) << retried_[0];
}

}  // namespace
}  // namespace ostrel::transfer
