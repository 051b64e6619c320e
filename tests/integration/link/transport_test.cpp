// The WebSocket and HTTP clients against real peers on loopback: a Node ws
// server (plain and TLS with a throwaway CA), an HTTP CONNECT proxy, and the
// development dashboard's streaming file endpoints.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/child.h"
#include "platform/http/http.h"
#include "platform/http/url.h"
#include "platform/websocket/websocket.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Child;

// Without the variable, paths are taken from the current directory, which must then be the top of
// the source tree.
std::string Source() {
  const char* s = std::getenv("OSTREL_SOURCE_DIR");
  return s ? s : ".";
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string because the setenv call below may invalidate the
    // pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // The optional keeps "was not set" apart from "was set to empty", so an unset variable is
    // removed again and not left behind as an empty one.
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The certificate, the peer process and its ports are made once and shared by the tests of this
// suite, so anything the peer records, such as the proxy log, builds up across them.
class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A proxy set on the developer's machine would otherwise catch these dials. The variables are
    // removed for the rest of the process and not put back.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    tmp_ = new ostrel::testing::TempDir("ostrel-ws");
    dir_ = tmp_->str();
    cert_ = dir_ + "/cert.pem";
    key_ = dir_ + "/key.pem";
    Child::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key_, "-out", cert_, "-days", "1", "-subj", "/CN=localhost",
                "-addext", "subjectAltName=DNS:localhost"});
    peer_ = new Child({"node", Source() + "/tests/integration/link/ws_peer.js", cert_, key_});
    // The peer reports its ports as one JSON line. With exceptions off, a missing or broken line
    // gives a value that is not an object, and SetUp turns that into a test failure.
    ports_ = json::parse(peer_->first_line(), nullptr, false);
  }
  static void TearDownTestSuite() {
    // The peer goes before the directory that holds its certificate and key.
    delete peer_;
    delete tmp_;
  }
  void SetUp() override { ASSERT_TRUE(ports_.is_object()) << "ws_peer.js did not start"; }

  // scheme and which are separate: one forms the URL, the other picks the port from ports_.
  static std::string Url(const std::string& scheme, const std::string& host, const char* which) {
    return fmt::format("{}://{}:{}/api/v1/agent/socket/websocket?vsn=2.0.0", scheme, host, ports_[which].get<int>());
  }
  static websocket::DialOptions Trusting() {
    websocket::DialOptions o;
    o.ca_file = cert_;
    return o;
  }
  // A failed ASSERT here leaves only this helper; the calling test carries on with its next line.
  static void Echo(websocket::Connection& c, const std::string& text) {
    ASSERT_TRUE(c.WriteText(text));
    auto m = c.Read();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->type, websocket::MessageType::kText);
    EXPECT_EQ(m->data, text);
  }
  static json ProxyLog() {
    auto r = http::Do("GET", fmt::format("http://127.0.0.1:{}/log", ports_["proxy"].get<int>()), {}, {});
    // On failure this gives a null value, whose "connects" entry has size 0, so the caller's size
    // check fails instead of a parse error being thrown.
    return r ? json::parse(r->body) : json();
  }

  static inline ostrel::testing::TempDir* tmp_ = nullptr;
  static inline std::string dir_, cert_, key_;
  static inline Child* peer_ = nullptr;
  static inline json ports_;
};

TEST_F(TransportTest, PlainFramesPingAndPeerClose) {
  auto c = websocket::Dial(Url("ws", "127.0.0.1", "ws"));
  ASSERT_TRUE(c) << c.error().message();
  Echo(**c, "hello é");
  // The peer treats certain words as commands: "headers", "binary", "ping" and "close" get special
  // answers, where Echo expects other text back unchanged.
  ASSERT_TRUE((*c)->WriteText("headers"));
  auto h = json::parse((*c)->Read()->data);
  EXPECT_EQ(h["url"], "/api/v1/agent/socket/websocket?vsn=2.0.0");
  EXPECT_FALSE(h["headers"].contains("user-agent"));
  EXPECT_FALSE(h["headers"].contains("sec-websocket-protocol"));
  EXPECT_FALSE(h["headers"].contains("sec-websocket-extensions"));
  ASSERT_TRUE((*c)->WriteText("binary"));
  auto b = (*c)->Read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, websocket::MessageType::kBinary);
  ASSERT_TRUE((*c)->WriteText("ping"));
  EXPECT_EQ((*c)->Read()->data, "pinged");  // the pong went back on its own
  ASSERT_TRUE((*c)->WriteText("close"));
  auto closed = (*c)->Read();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(websocket::kClosedByPeer)) << closed.error().message();
  // A close frame from the peer surfaces as a failed Read carrying its code and reason, not as a
  // message.
  EXPECT_EQ(closed.error().message(), "websocket: close 4001: bye");
  (*c)->Close(1000, std::chrono::seconds(2), std::chrono::seconds(2));
}

TEST_F(TransportTest, LocalCloseUnblocksReader) {
  auto c = websocket::Dial(Url("ws", "127.0.0.1", "ws"));
  ASSERT_TRUE(c);
  // Read may begin before or after the Close below; in both cases it has to return an error, or
  // the join would hang.
  std::thread reader([&] { EXPECT_FALSE((*c)->Read()); });
  (*c)->Close(1000, std::chrono::seconds(2), std::chrono::seconds(2));
  reader.join();
  (*c)->Close(1000, std::chrono::seconds(2), std::chrono::seconds(2));  // twice is harmless
}

TEST_F(TransportTest, TlsVerifiesChainAndHostName) {
  auto ok = websocket::Dial(Url("wss", "localhost", "wss"), Trusting());
  ASSERT_TRUE(ok) << ok.error().message();
  Echo(**ok, "over tls");
  // Same address as the good dial but without the CA file, so only the missing trust can make it
  // fail.
  auto untrusted = websocket::Dial(Url("wss", "localhost", "wss"));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message().find("certificate verify failed"), std::string::npos)
      << untrusted.error().message();
  // The CA is right and only the name is wrong, so this failure comes from the host name check.
  auto wrong_name = websocket::Dial(Url("wss", "127.0.0.1", "wss"), Trusting());
  ASSERT_FALSE(wrong_name);
  EXPECT_NE(wrong_name.error().message().find("certificate verify failed"), std::string::npos)
      << wrong_name.error().message();
}

// Downloads follow at most five redirects, never from https down to http at
// any hop, and keep custom headers for the first origin only.
TEST_F(TransportTest, RedirectPolicyOfDownloads) {
  const std::string http_base = fmt::format("http://127.0.0.1:{}", ports_["ws"].get<int>());
  const std::string https_base = fmt::format("https://localhost:{}", ports_["wss"].get<int>());
  // The target is escaped because it travels as a query value; nested in another redirect below,
  // it is escaped a second time.
  const std::string to_http = "/redirect?to=" + http::QueryEscape(http_base + "/hops/0");
  // /hops/N redirects N times and then reports the Authorization header it received. So /hops/5
  // just fits the limit of five and /hops/6 exceeds it. The http to https case takes two redirects
  // and must arrive with the header dropped, as the origin changed.
  struct Case {
    std::string url;
    bool follow;
    long status;        // 0: the call fails
    std::string found;  // in the body, or in the error
  } cases[] = {
      {https_base + "/hops/5", true, 200, R"({"authorization":"Bearer t"})"},
      {https_base + "/hops/6", true, 0, "more than 5 redirects"},
      {https_base + to_http, true, 0, "refused a redirect from https to http"},
      {http_base + "/redirect?to=" + http::QueryEscape(https_base + "/hops/1"), true, 200,
       R"({"authorization":null})"},
      // Up to https, then back down: refused at the second hop.
      {http_base + "/redirect?to=" + http::QueryEscape(https_base + to_http), true, 0,
       "refused a redirect from https to http"},
      {http_base + "/hops/1", false, 302, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    http::Options o;
    o.ca_file = cert_;
    o.follow_redirects = c.follow;
    auto r = http::Do("GET", c.url, {{"Authorization", "Bearer t"}}, {}, o);
    if (c.status == 0) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.found), std::string::npos) << r.error().message();
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, c.status);
      // With following off, the 302 itself is the result; its found text is empty, which matches
      // whatever the body holds.
      EXPECT_NE(r->body.find(c.found), std::string::npos) << r->body;
    }
  }
}

TEST_F(TransportTest, DialErrors) {
  // The wanted text speaks of the scheme, so the URL has to be rejected before a connection to
  // port 1 is tried.
  auto scheme = websocket::Dial("http://127.0.0.1:1/x");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message(), "invalid scheme for websocket transport, must be 'ws://' or 'wss://'");
  auto refused = websocket::Dial(fmt::format("ws://127.0.0.1:{}/x", ports_["proxy"].get<int>()));
  ASSERT_FALSE(refused);  // an HTTP server that does not upgrade
  EXPECT_NE(refused.error().message().find("bad handshake"), std::string::npos) << refused.error().message();
}

TEST_F(TransportTest, ProxyFromEnvironment) {
  const std::string proxy = fmt::format("http://127.0.0.1:{}", ports_["proxy"].get<int>());
  {
    ScopedEnv p("http_proxy", proxy);
    auto c = websocket::Dial(Url("ws", "dash.invalid", "ws"));  // only the proxy can resolve it
    ASSERT_TRUE(c) << c.error().message();
    Echo(**c, "through the tunnel");
  }
  {
    ScopedEnv p("HTTPS_PROXY", proxy);
    auto c = websocket::Dial(Url("wss", "localhost", "wss"), Trusting());
    ASSERT_TRUE(c) << c.error().message();
    Echo(**c, "tls through the tunnel");
  }
  {
    ScopedEnv p("http_proxy", proxy);
    // The entry ".invalid" follows a comma and a space, so the list must be trimmed and the
    // leading dot matched as a domain suffix.
    ScopedEnv n("no_proxy", "example.org, .invalid");
    EXPECT_FALSE(websocket::Dial(Url("ws", "dash.invalid", "ws")));  // bypassed: nobody resolves it
  }
  auto log = ProxyLog()["connects"];
  // Exactly two tunnels: the bypassed dial must not show up here. Another test in this suite that
  // used the proxy would change the count.
  ASSERT_EQ(log.size(), 2u) << log.dump();
  // The log holds the name and not an address, so the client left resolving it to the proxy.
  EXPECT_EQ(log[0], fmt::format("dash.invalid:{}", ports_["ws"].get<int>()));
  EXPECT_EQ(log[1], fmt::format("localhost:{}", ports_["wss"].get<int>()));
  EXPECT_EQ(websocket::ProxyFor("ws", "a.example.org", "80"), "");
}

class Sha256 {
 public:
  Sha256() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(const std::uint8_t* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // This finalizes the digest, so call it once, after the last Update, and keep the string if it
  // is needed again.
  std::string Hex() {
    unsigned char d[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, d, &len);
    std::string s;
    for (unsigned i = 0; i < len; ++i) s += fmt::format("{:02x}", d[i]);
    return s;
  }

 private:
  // The initializer runs before the constructor body, so the context exists when EVP_DigestInit_ex
  // is called.
  EVP_MD_CTX* ctx_ = EVP_MD_CTX_new();
};

// A generated stream of `size` bytes with its running SHA-256.
class Pattern : public Reader {
 public:
  explicit Pattern(std::uint64_t size) : left_(size) {}
  Result<std::size_t> Read(MutableBytes buf) override {
    // The minimum is taken in 64 bits and is never above buf.size(), so the cast loses nothing.
    // Once left_ is 0, Read returns 0, which marks the end of the stream.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf.size()));
    // The multiplication alone would repeat every 256 bytes. The shift adds one more for each 8192
    // bytes: position 0 gives 0 and position 8192 gives 1, so swapped or repeated blocks change
    // the digest.
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>((pos_ + i) * 31 + ((pos_ + i) >> 13));
    sha.Update(buf.data(), n);
    pos_ += n;
    left_ -= n;
    return n;
  }
  Sha256 sha;

 private:
  std::uint64_t left_, pos_ = 0;
};

class Hasher : public Writer {
 public:
  Result<void> Write(Bytes data) override {
    sha.Update(data.data(), data.size());
    size += data.size();
    return {};
  }
  Result<void> Close() override { return {}; }
  Sha256 sha;
  std::uint64_t size = 0;
};

TEST(HttpTransfer, StreamsBothWaysThroughDevdash) {
  const ostrel::testing::TempDir tmp("ostrel-http");  // outlives the dashboard writing into it
  const std::string dir = tmp.str();
  // Port 0 lets the system choose a free port; the address to use is read from the first output
  // line.
  Child dash({"node", Source() + "/tools/devdash/devdash.js", "--port", "0", "--data", dir, "--print-port", "--quiet"});
  auto info = json::parse(dash.first_line(), nullptr, false);
  ASSERT_TRUE(info.is_object()) << "devdash did not start";
  const std::string control = info["control_url"];
  // 48 MiB, or 50331648 bytes.
  constexpr std::uint64_t kSize = 48ull << 20;

  Pattern chunked(kSize);
  // With no size given, the length is not announced up front; the second upload passes 1000, which
  // must equal what its Pattern produces.
  auto up = http::Upload("PUT", control + "/control/files/41", {}, chunked, std::nullopt);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->status, 200) << up->body;
  // Stored because the digest is compared twice, with the upload's answer and with the downloaded
  // bytes.
  const std::string digest = chunked.sha.Hex();
  EXPECT_EQ(json::parse(up->body)["sha256"], "sha256:" + digest);

  Pattern sized(1000);
  ASSERT_TRUE(http::Upload("PUT", control + "/control/files/42", {}, sized, 1000));

  Hasher sink;
  auto down = http::Download(control + "/control/files/41/content", {}, sink);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(down->status, 200);
  EXPECT_EQ(sink.size, kSize);
  EXPECT_EQ(sink.sha.Hex(), digest);

  Hasher untouched;
  auto missing = http::Download(control + "/control/files/999/content", {}, untouched);
  // A 404 is still a completed call. Its body lands in the response and not in the writer, so an
  // error page cannot end up in the downloaded data.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_NE(missing->body.find("not found"), std::string::npos);
  EXPECT_EQ(untouched.size, 0u);

  std::stop_source stop;
  // Stopping before the upload starts makes the outcome independent of timing.
  stop.request_stop();
  http::Options cancelled;
  cancelled.stop = stop.get_token();
  Pattern big(kSize);
  auto c = http::Upload("PUT", control + "/control/files/43", {}, big, std::nullopt, cancelled);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is("cancelled")) << c.error().message();

  auto refused = http::PostJSON("http://127.0.0.1:1/api/v1/agent/challenge?secret=x", "{}");
  ASSERT_FALSE(refused);
  // The URL carries a query value, and the connection error must not repeat it.
  EXPECT_EQ(refused.error().message().find("secret"), std::string::npos) << refused.error().message();
  std::error_code ec;
  // The error_code overload does not throw, so a failed removal does not fail the test.
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ostrel
