// The signer against botocore's SigV4 signer on the same requests: every
// signature must match byte for byte.
#include "platform/s3/sigv4.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/run.h"
#include "support/temp_dir.h"

namespace ostrel::s3 {
namespace {

struct Case {
  const char* name;
  const char* method;
  const char* scheme;
  const char* host;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::string payload;
  const char* date;
  const char* region;
  const char* access_key;
  const char* secret_key;
};

std::vector<Case> Cases() {
  const char* ak = "AKIDEXAMPLE";
  const char* sk = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  return {
      {"list path-style", "GET", "http", "127.0.0.1:9000", "/backups", {{"list-type", "2"}, {"prefix", "agent_12/"}},
       "", "20260315T120000Z", "us-east-1", ak, sk},
      {"list needing encoding", "GET", "http", "127.0.0.1:9000", "/backups",
       {{"prefix", "a b+c/~*'()!&=%?#"}, {"list-type", "2"}, {"continuation-token", "1/abc+def==\xc3\xa9"},
        {"max-keys", "1000"}},
       "", "20261231T235959Z", "eu-west-3", ak, sk},
      {"virtual-hosted object", "GET", "http", "backups.s3.localhost:4568",
       "/agent_12/db_shop/postgresql/zstd/encrypted/2026-03-05/481.bak", {}, "", "20260305T010203Z", "us-east-1", ak,
       sk},
      {"key needing encoding", "GET", "https", "backups.s3.eu-west-3.amazonaws.com",
       "/dir with space/\xc3\xbcnicode+plus=eq&amp;%25(x)*!'~.bak", {}, "", "20260101T000000Z", "eu-west-3", ak, sk},
      {"head bucket", "HEAD", "https", "s3.eu-central-1.amazonaws.com", "/my.bucket", {}, "", "20260715T093000Z",
       "eu-central-1", "AKIAIOSFODNN7EXAMPLE", "secret"},
      {"non-empty body", "PUT", "http", "127.0.0.1:9000", "/backups/a/b.bak", {{"x-id", "PutObject"}},
       "hello, bucket\n", "20260315T120000Z", "us-east-1", ak, sk},
      {"empty query value", "GET", "http", "localhost", "/b", {{"versions", ""}, {"a", "1"}, {"a", "0"}}, "",
       "20260315T120000Z", "us-west-2", ak, sk},
  };
}

TEST(SigV4, MatchesBotocoreByteForByte) {
  auto cases = Cases();
  nlohmann::json in = nlohmann::json::array();
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    nlohmann::json q = nlohmann::json::array();
    for (const auto& [k, v] : c.query) q.push_back({k, v});
    in.push_back({{"method", c.method}, {"scheme", c.scheme}, {"host", c.host}, {"path", c.path}, {"query", q},
                  {"payload", c.payload}, {"date", c.date}, {"region", c.region}, {"access_key", c.access_key},
                  {"secret_key", c.secret_key}});
    SigningInput s;
    s.method = c.method;
    s.host = c.host;
    s.path = c.path;
    s.query = c.query;
    s.payload_sha256 = Sha256Hex(c.payload);
    s.amz_date = c.date;
    s.region = c.region;
    s.access_key_id = c.access_key;
    s.secret_access_key = c.secret_key;
    ours.push_back(SignV4(s).authorization);
  }
  const testing::TempDir dir("sigv4");
  std::ofstream(dir / "cases.json") << in.dump();
  const std::string script = std::string(std::getenv("OSTREL_SOURCE_DIR")) + "/tests/platform/s3/botocore_sign.py";
  auto r = testing::Shell("/usr/bin/python3 " + testing::Q(script) + " < " + testing::Q((dir / "cases.json").string()));
  ASSERT_TRUE(r.ok) << r.output;
  auto theirs = nlohmann::json::parse(r.output);
  ASSERT_EQ(theirs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ours[i], theirs[i].get<std::string>()) << cases[i].name;
  }
}

TEST(SigV4, SendsWhatItSigned) {
  SigningInput s;
  s.method = "GET";
  s.host = "h";
  s.path = "/b/a b/ü";
  s.query = {{"prefix", "x y/"}, {"list-type", "2"}};
  s.amz_date = "20260315T120000Z";
  s.region = "us-east-1";
  s.access_key_id = "AK";
  s.secret_access_key = "SECRET-KEY";
  auto r = SignV4(s);
  EXPECT_EQ(r.encoded_path, "/b/a%20b/%C3%BC");
  EXPECT_EQ(r.encoded_query, "list-type=2&prefix=x%20y%2F");
  EXPECT_NE(r.canonical_request.find("\n/b/a%20b/%C3%BC\nlist-type=2&prefix=x%20y%2F\n"), std::string::npos);
  for (const auto& [k, v] : r.headers) EXPECT_EQ(v.find("SECRET-KEY"), std::string::npos) << k;
}

}  // namespace
}  // namespace ostrel::s3
