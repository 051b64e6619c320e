// The S3 client against a signature-checking S3-compatible server (s3rver),
// with objects uploaded by Debian's awscli as the independent peer, and
// against a scripted loopback server for the replies s3rver never sends.
#include "platform/s3/s3.h"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "support/run.h"
#include "support/scripted_http.h"
#include "support/s3rver.h"
#include "support/temp_dir.h"

namespace ostrel::s3 {
namespace {

namespace fsys = std::filesystem;
using testing::kS3Bucket;
using testing::Q;
using testing::Shell;

// Reads in binary so that the bytes compare exactly. A file that cannot be opened reads as an
// empty string.
std::string ReadAll(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// With path_style the bucket is the first part of the URL path; without it the bucket goes in
// front of the endpoint's host name.
Config Settings(const std::string& endpoint, bool path_style = true) {
  Config c;
  c.region = testing::kS3Region;
  c.access_key_id = testing::kS3AccessKey;
  c.secret_access_key = testing::kS3SecretKey;
  c.endpoint = endpoint;
  c.path_style = path_style;
  return c;
}

// Collects all pages into one list by returning true from the callback, which asks for the next
// page. The objects are moved out of the page, which is the callback's to empty. If a later page
// fails, the caller gets the error and not the objects gathered so far.
Result<std::vector<Object>> ListAll(const Client& c, const std::string& prefix, int* pages = nullptr) {
  std::vector<Object> all;
  auto r = c.ListObjectsV2({}, kS3Bucket, prefix, [&](std::vector<Object>& page) -> Result<bool> {
    if (pages) ++*pages;
    for (auto& o : page) all.push_back(std::move(o));
    return true;
  });
  if (!r) return Fail(r.error());
  return all;
}

// Keys that need percent-encoding in the path (and, for the listing, in the
// query's prefix).
const std::vector<std::string> kOddKeys = {
    "enc/a b+c=d&e;f,g@h$.bin", "enc/\xc3\xbcml\xc3\xa4ut \xe2\x82\xac.bin", "enc/dir with space/100%.bin",
    "enc/quote'(paren)*star!.bin", "enc/tilde~under_score-dash.bin"};

// Starts one server for the whole suite and fills it once, since thousands of uploads per test
// would be slow. The tests share its bucket and directory, so they must leave the uploaded objects
// alone and write downloads under names of their own.
class S3Server : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("s3-test");
    fsys::create_directories(*dir_ / "src/many");
    fsys::create_directories(*dir_ / "src/enc");
    server_ = new testing::S3rver((*dir_ / "server").string());
    ASSERT_TRUE(server_->ok()) << server_->output();
    // Four digits with leading zeros make the listing's byte order equal to numeric order, so
    // entry i of the listing is object i. Sizes run from 0 to 6 (obj-0008 has 1 byte), which
    // includes empty objects.
    for (int i = 0; i < 2500; ++i) {
      std::ofstream(*dir_ / "src/many" / fmt::format("obj-{:04}.txt", i)) << std::string(i % 7, 'x');
    }
    // The fixed seed gives the same 3 MiB in every run, and random bytes make a lost, repeated or
    // swapped block visible.
    std::mt19937_64 rng(7);
    std::string blob(3 << 20, '\0');
    for (auto& ch : blob) ch = static_cast<char>(rng());
    std::ofstream(*dir_ / "blob.bin", std::ios::binary) << blob;
    auto r = server_->Aws("s3 sync --only-show-errors " + Q((*dir_ / "src/many").string()) + " s3://" +
                          std::string(kS3Bucket) + "/many/");
    ASSERT_TRUE(r.ok) << r.output;
    r = server_->Aws("s3 cp --only-show-errors " + Q((*dir_ / "blob.bin").string()) + " s3://" +
                     std::string(kS3Bucket) + "/blob.bin");
    ASSERT_TRUE(r.ok) << r.output;
    for (std::size_t i = 0; i < kOddKeys.size(); ++i) {
      // The local file is named by index because the keys hold slashes, spaces and quotes. Its
      // content repeats the key, so a download of the wrong object is noticed later.
      const auto src = *dir_ / "src/enc" / std::to_string(i);
      std::ofstream(src) << "odd key " << kOddKeys[i];
      r = server_->Aws("s3api put-object --bucket " + std::string(kS3Bucket) + " --key " + Q(kOddKeys[i]) +
                       " --body " + Q(src.string()));
      ASSERT_TRUE(r.ok) << kOddKeys[i] << ": " << r.output;
    }
  }
  static void TearDownTestSuite() {
    // The server goes first: its data lives inside the directory that is removed next.
    delete server_;
    delete dir_;
  }

  static testing::TempDir* dir_;
  static testing::S3rver* server_;
};
testing::TempDir* S3Server::dir_ = nullptr;
testing::S3rver* S3Server::server_ = nullptr;

TEST_F(S3Server, ListsTwentyFiveHundredObjectsAcrossPages) {
  auto c = Client::New(Settings(server_->Endpoint()));
  ASSERT_TRUE(c);
  int pages = 0;
  auto all = ListAll(*c, "many/", &pages);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2500u);
  // The server hands out at most 1000 keys a page, so 2500 objects arrive as 1000, 1000 and 500.
  EXPECT_EQ(pages, 3);
  for (int i = 0; i < 2500; ++i) {
    EXPECT_EQ((*all)[i].key, fmt::format("many/obj-{:04}.txt", i));
    EXPECT_EQ((*all)[i].size, i % 7);
  }
  // Stopping early is not an error and asks for no further page.
  pages = 0;
  auto r = c->ListObjectsV2({}, kS3Bucket, "many/", [&](std::vector<Object>&) -> Result<bool> {
    ++pages;
    return false;
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(pages, 1);
}

TEST_F(S3Server, KeysNeedingEncodingRoundTrip) {
  auto c = Client::New(Settings(server_->Endpoint()));
  ASSERT_TRUE(c);
  auto all = ListAll(*c, "enc/");
  ASSERT_TRUE(all) << all.error().message();
  // s3rver escapes the XML text of a listing twice ("&" arrives as "&amp;amp;",
  // awscli shows the same), so keys holding "&" or "'" are compared by
  // download only.
  auto listable = [](const std::string& k) { return k.find_first_of("&'") == std::string::npos; };
  std::vector<std::string> want;
  for (const auto& k : kOddKeys) {
    if (listable(k)) want.push_back(k);
  }
  // Listings come in byte order, while kOddKeys is in no particular order. std::string compares
  // bytes as unsigned, so the UTF-8 keys sort after the ASCII ones here as well.
  std::sort(want.begin(), want.end());
  std::vector<std::string> got;
  for (const auto& o : *all) {
    if (listable(o.key)) got.push_back(o.key);
  }
  EXPECT_EQ(got, want);
  // Counts every key, including those left out of the comparison above, so none of them may be
  // missing from the listing.
  EXPECT_EQ(all->size(), kOddKeys.size());
  // A prefix that itself needs encoding.
  auto sub = ListAll(*c, "enc/dir with space/");
  ASSERT_TRUE(sub) << sub.error().message();
  ASSERT_EQ(sub->size(), 1u);
  for (std::size_t i = 0; i < kOddKeys.size(); ++i) {
    const auto out = *dir_ / ("got-" + std::to_string(i));
    auto r = c->GetObject({}, kS3Bucket, kOddKeys[i], out.string());
    ASSERT_TRUE(r) << kOddKeys[i] << ": " << r.error().message();
    // The source text contains its own key, so equal content proves that the right object was
    // fetched and not merely some object.
    EXPECT_EQ(ReadAll(out), ReadAll(*dir_ / "src/enc" / std::to_string(i)));
  }
}

TEST_F(S3Server, PathStyleAndVirtualHostedAddressing) {
  // s3rver checks a virtual-hosted request's signature against a canonical
  // path that still holds the bucket (S3 and botocore leave it out, and
  // s3rver refuses botocore's own such requests), so this server leaves
  // signatures unchecked; the virtual-hosted signature itself is checked
  // against botocore's in the signer's tests. The host name BUCKET.s3.localhost
  // is resolved to loopback by curl.
  testing::S3rver unchecked((*dir_ / "vhost").string(), "--unchecked-signatures");
  ASSERT_TRUE(unchecked.ok()) << unchecked.output();
  auto up = unchecked.Aws("s3 cp --only-show-errors " + Q((*dir_ / "blob.bin").string()) + " s3://" +
                          std::string(kS3Bucket) + "/blob.bin");
  ASSERT_TRUE(up.ok) << up.output;
  const std::string vhost = "http://s3.localhost:" + std::to_string(unchecked.port());
  // The same checks run once per addressing style, each against the server that can answer it.
  for (auto [endpoint, path_style] : {std::pair{server_->Endpoint(), true}, std::pair{vhost, false}}) {
    SCOPED_TRACE(endpoint);
    auto c = Client::New(Settings(endpoint, path_style));
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->HeadBucket({}, kS3Bucket));
    auto one = ListAll(*c, "blob");
    ASSERT_TRUE(one) << one.error().message();
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].size, 3 << 20);
    const auto out = *dir_ / "blob.out";
    auto r = c->GetObject({}, kS3Bucket, "blob.bin", out.string());
    ASSERT_TRUE(r) << r.error().message();
    // Compared inside EXPECT_TRUE so that a mismatch does not print 3 MiB of binary twice.
    EXPECT_TRUE(ReadAll(out) == ReadAll(*dir_ / "blob.bin"));
    // Removed so that the second round cannot pass on the file left by the first.
    fsys::remove(out);
  }
  // The virtual-hosted request reached the bucket by its host name: a
  // bucket that does not exist is named by the server.
  auto c = Client::New(Settings(vhost, false));
  auto missing = c->HeadBucket({}, "no-such-bucket");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("404"), std::string::npos) << missing.error().message();
}

TEST_F(S3Server, RefusedRequestsNameTheServersCode) {
  auto cfg = Settings(server_->Endpoint());
  // Just the secret is changed. The key id is still one the server knows, so it computes a
  // different signature and answers SignatureDoesNotMatch.
  cfg.secret_access_key = "wrong-secret";
  auto bad = Client::New(cfg);
  ASSERT_TRUE(bad);
  auto list = ListAll(*bad, "many/");
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().message().find("403 SignatureDoesNotMatch"), std::string::npos) << list.error().message();
  // The error text ends up in logs, so it must not carry the secret.
  EXPECT_EQ(list.error().message().find("wrong-secret"), std::string::npos);
  // The reply to a HEAD request has no body and so no error code to read; that is why the bucket
  // checks in this suite look for a status number at most.
  EXPECT_FALSE(bad->HeadBucket({}, kS3Bucket));

  const auto out = *dir_ / "refused.out";
  auto get = bad->GetObject({}, kS3Bucket, "blob.bin", out.string());
  ASSERT_FALSE(get);
  EXPECT_NE(get.error().message().find("SignatureDoesNotMatch"), std::string::npos) << get.error().message();
  EXPECT_FALSE(fsys::exists(out));
  // A refused download must leave neither the target nor its ".part" companion, and the server's
  // error document must not be saved as if it were the object.
  EXPECT_FALSE(fsys::exists(out.string() + ".part"));

  auto good = Client::New(Settings(server_->Endpoint()));
  // Uses the same output path, which the check above has shown to be absent, so a file found there
  // afterwards would come from this request.
  auto missing = good->GetObject({}, kS3Bucket, "many/nope", out.string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("404 NoSuchKey"), std::string::npos) << missing.error().message();
  EXPECT_FALSE(fsys::exists(out));
  auto other = good->HeadBucket({}, "no-such-bucket");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message().find("404"), std::string::npos) << other.error().message();
}

TEST_F(S3Server, HttpsWithATestAuthority) {
  const auto tls = *dir_ / "tls";
  fsys::create_directories(tls);
  // Makes a throwaway authority, then a server key and request, and signs the request with that
  // authority. The names go into subjectAltName, where clients look for them: the wildcard covers
  // virtual-hosted buckets and the IP entry covers loopback by address. The && chain stops at the
  // first step that fails, and gen.output then holds its message.
  auto gen = Shell("cd " + Q(tls.string()) +
                   " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ostrel-test-ca -keyout ca.key "
                   "-out ca.pem 2>&1"
                   " && openssl req -newkey rsa:2048 -nodes -subj /CN=s3.localhost -keyout server.key -out server.csr "
                   "2>&1"
                   " && printf 'subjectAltName=DNS:s3.localhost,DNS:*.s3.localhost,IP:127.0.0.1\\n' > ext"
                   " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                   "-extfile ext -out server.pem 2>&1");
  ASSERT_TRUE(gen.ok) << gen.output;
  testing::S3rver secure((*dir_ / "secure").string(), "--cert " + Q((tls / "server.pem").string()) + " --key " +
                                                          Q((tls / "server.key").string()));
  ASSERT_TRUE(secure.ok()) << secure.output();
  const auto src = *dir_ / "blob.bin";
  // The uploading tool checks certificates as well, so it needs the same authority file as the
  // client under test.
  auto up = secure.Aws("--ca-bundle " + Q((tls / "ca.pem").string()) + " s3 cp --only-show-errors " +
                           Q(src.string()) + " s3://" + std::string(kS3Bucket) + "/tls/blob.bin",
                       "https");
  ASSERT_TRUE(up.ok) << up.output;

  auto cfg = Settings(secure.Endpoint("https"));
  cfg.ca_file = (tls / "ca.pem").string();
  auto c = Client::New(cfg);
  ASSERT_TRUE(c);
  auto listed = ListAll(*c, "tls/");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->size(), 1u);
  const auto out = *dir_ / "tls.out";
  auto got = c->GetObject({}, kS3Bucket, "tls/blob.bin", out.string());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(ReadAll(out) == ReadAll(src));
  // Without the authority the server is not trusted.
  auto untrusted = Client::New(Settings(secure.Endpoint("https")));
  auto r = untrusted->HeadBucket({}, kS3Bucket);
  ASSERT_FALSE(r);
  // Looking for the word keeps an unrelated failure, such as a refused connection, from passing as
  // the expected one.
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
}

// Builds a complete 200 reply. Without headers it adds a matching Content-Length; a caller that
// passes headers must supply the framing itself and end each header with CRLF, because the blank
// line follows directly.
std::string Http(const std::string& body, std::string headers = {}) {
  if (headers.empty()) headers = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return "HTTP/1.1 200 OK\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

TEST(S3Replies, DownloadCutHalfWayLeavesNoFile) {
  // Announces 100000 bytes and sends 50000. The announced length is the one sign the client has
  // that the body is incomplete.
  testing::ScriptedServer srv([](const std::string&, int) {
    return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 100000\r\n\r\n") +
           std::string(50000, 'a');
  });
  auto c = Client::New(Settings(srv.Endpoint()));
  const testing::TempDir dir;
  const auto out = dir / "cut";
  // An older file at the target shows that a failed download does not truncate or replace it.
  std::ofstream(out) << "previous content";
  auto r = c->GetObject({}, "b", "k", out.string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("GetObject b/k"), std::string::npos) << r.error().message();
  // The earlier file is untouched and no partial file is left beside it.
  EXPECT_EQ(ReadAll(out), "previous content");
  EXPECT_FALSE(fsys::exists(out.string() + ".part"));
}

// An HTTP body ends at its Content-Length, so of the 15 bytes sent only the first 10 belong to the
// object, and the download counts as complete.
TEST(S3Replies, BodyLongerThanAnnouncedIsCutAtTheAnnouncedLength) {
  testing::ScriptedServer srv([](const std::string&, int) {
    return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 10\r\n\r\n") + "0123456789EXTRA";
  });
  auto c = Client::New(Settings(srv.Endpoint()));
  const testing::TempDir dir;
  const auto out = dir / "long";
  auto r = c->GetObject({}, "b", "k", out.string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadAll(out), "0123456789");
}

// An object served from elsewhere arrives; the signature headers stay with
// the bucket's own address, and an endless chain ends in an error.
TEST(S3Replies, GetObjectFollowsRedirectsWithinTheLimit) {
  // Stands for the other host: same loopback address, different port. It reports through the body
  // whether an Authorization header arrived, so the content check below also checks the headers.
  // It is declared before bucket, whose handler refers to it.
  testing::ScriptedServer elsewhere(testing::ScriptedServer::FullReply([](const testing::HttpRequest& r, int) {
    return Http(r.Header("Authorization").empty() ? "moved body" : "signed headers leaked");
  }));
  testing::ScriptedServer bucket([&](const std::string& line, int) -> std::string {
    // A request for the key "loop" is sent back to itself for ever; any other key goes to the
    // second server.
    const std::string to = line.find("/b/loop") != std::string::npos ? "/b/loop" : elsewhere.Endpoint() + "/obj";
    return "HTTP/1.1 307 Temporary Redirect\r\nConnection: close\r\nLocation: " + to + "\r\nContent-Length: 0\r\n\r\n";
  });
  auto c = Client::New(Settings(bucket.Endpoint()));
  const testing::TempDir dir;
  const auto out = dir / "moved";
  auto r = c->GetObject({}, "b", "k", out.string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadAll(out), "moved body");
  // Removed so that finding no file after the endless chain says something about that request.
  fsys::remove(out);

  auto loop = c->GetObject({}, "b", "loop", out.string());
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().message().find("more than 5 redirects"), std::string::npos) << loop.error().message();
  EXPECT_FALSE(fsys::exists(out));
  EXPECT_FALSE(fsys::exists(out.string() + ".part"));
}

TEST(S3Replies, HostileListings) {
  // A valid page taken by itself. What makes it wrong is being sent again for the next request,
  // with the same token.
  const std::string page_with_token =
      "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>k</Key><Size>1</Size></Contents>"
      "<NextContinuationToken>again</NextContinuationToken></ListBucketResult>";
  // The root element is left open on purpose: the expected error is the object count, which
  // therefore has to be reached while the body is still streaming in, not after the whole document
  // has been parsed.
  std::string endless = "<ListBucketResult>";
  for (int i = 0; i < 20000; ++i) endless += "<Contents><Key>k</Key><Size>1</Size></Contents>";
  struct {
    const char* name;
    testing::ScriptedServer::Reply reply;
    const char* want;
  } cases[] = {
      {"repeated token", [&](const std::string&, int) { return Http(page_with_token); }, "repeated a continuation"},
      {"cycle of two tokens",
       [&](const std::string&, int n) {
         std::string p = page_with_token;
         // Requests get the tokens "one" and "two" in turn, so neither equals the one just before
         // it. A client that compared with the previous token alone would go round for ever.
         return Http(p.replace(p.find("again"), 5, n % 2 ? "one" : "two"));
       },
       "repeated a continuation"},
      {"truncated without token",
       [](const std::string&, int) { return Http("<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"); },
       "without a continuation token"},
      {"too many objects, chunked", [&](const std::string&, int) {
         std::string chunked;
         for (std::size_t off = 0; off < endless.size(); off += 4096) {
           const auto part = endless.substr(off, 4096);
           // A chunk is its size in hex, CRLF, the data and CRLF, so a full 4096-byte part starts
           // with "1000". The zero-sized chunk added below ends the body. No total length is
           // announced, so the client cannot refuse the reply by its size up front.
           chunked += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
         }
         return Http(chunked + "0\r\n\r\n", "Transfer-Encoding: chunked\r\n");
       }, "too many objects"},
      {"malformed", [](const std::string&, int) { return Http("<ListBucketResult><Contents>"); }, "malformed XML"},
      {"html error page", [](const std::string&, int) {
         return std::string("HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 12\r\n\r\n<html></html>");
       }, "502 unexpected status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedServer srv(c.reply);
    auto client = Client::New(Settings(srv.Endpoint()));
    int objects = 0;
    // Keeps asking for the next page, so ending the loop is up to the client.
    auto r = client->ListObjectsV2({}, "b", "", [&](std::vector<Object>& page) -> Result<bool> {
      objects += static_cast<int>(page.size());
      return true;
    });
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    // A low bound on requests shows that a bad token chain is noticed within a few pages and not
    // after a long run.
    EXPECT_LT(srv.requests(), 5);
  }
}

TEST(S3Settings, RefusesBadEndpointsAndBuckets) {
  // In order: a scheme other than HTTP, credentials inside the URL, text that is no URL, and a
  // query, which would clash with the parameters a request adds itself.
  for (const char* e : {"ftp://host", "http://user:pw@host", "not a url", "http://host/?x=1"}) {
    EXPECT_FALSE(Client::New(Settings(e))) << e;
  }
  // Creating a client opens no connection, so an address with nothing behind it will do. The
  // messages expected below come from the argument checks; a request that was really sent would
  // fail with a connection error.
  auto c = Client::New(Settings("http://127.0.0.1:1", false));
  ASSERT_TRUE(c);
  // URL handling commonly folds "." and ".." segments away, so such a key could end up naming
  // another path than the one that was signed. The empty key is refused with the same message.
  for (const char* k : {"", "../etc/passwd", "a/./b", "a/..", "."}) {
    auto r = c->GetObject({}, "bucket", k, "/nonexistent-dir/out");
    ASSERT_FALSE(r) << k;
    EXPECT_NE(r.error().message().find("segment"), std::string::npos) << r.error().message();
  }
  // Addressing is virtual-hosted here, so the bucket becomes part of the host name. "evil.com/x"
  // would then move the request to another host, and "a@b" would turn "a" into a user name.
  for (const char* b : {"evil.com/x", "a b", "", "a@b", ".x"}) {
    auto r = c->HeadBucket({}, b);
    ASSERT_FALSE(r) << b;
    EXPECT_NE(r.error().message().find("invalid bucket name"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace ostrel::s3
