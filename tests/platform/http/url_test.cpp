/*
 * Checks URL splitting and query coding against literal expectations, including which malformed
 * inputs are refused outright and which are passed through.
 */
#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace ostrel::http {
namespace {

TEST(Url, Parse) {
  auto u = ParseUrl("HTTP://user:pw@dash.example:8443/prefix/x?a=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "dash.example");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/prefix/x");
  EXPECT_EQ(u->query, "a=1");
  EXPECT_EQ(u->HostPort(), "dash.example:8443");
  auto v6 = ParseUrl("wss://[::1]:9/s");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  // HostPort puts back the brackets that host drops; without them "::1:9" would not show where the
  // port starts.
  EXPECT_EQ(v6->HostPort(), "[::1]:9");
  EXPECT_EQ(ParseUrl("https://h")->PortOrDefault(), "443");
  for (const char* bad : {"dash.example", "://h", "http://", "http://h:abc/", "http://h:99999/", "http://h/a b",
                          "http://h/%zz", "http://[::1/", "1http://h/", "http://h\n/"}) {
    EXPECT_FALSE(ParseUrl(bad)) << bad;
  }
}

TEST(Url, QueryEncoding) {
  EXPECT_EQ(QueryEscape("a b+c/d=e&f~g.h-i_j"), "a+b%2Bc%2Fd%3De%26f~g.h-i_j");
  // "%zz" is no hex pair, so it is kept as it stands here, while ParseUrl refuses it in a path.
  EXPECT_EQ(QueryUnescape("a+b%2Bc%zz"), "a b+c%zz");
  Query q = ParseQuery("z=1&a=x%2By&a=2&empty=&flag");
  EXPECT_EQ(q["a"], (std::vector<std::string>{"x+y", "2"}));
  EXPECT_EQ(q["flag"], std::vector<std::string>{""});
  // Keys come out sorted, but the values of one key keep their arrival order.
  EXPECT_EQ(EncodeQuery(q), "a=x%2By&a=2&empty=&flag=&z=1");
}

}  // namespace
}  // namespace ostrel::http
