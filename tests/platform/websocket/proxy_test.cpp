// Proxy selection from the environment (the tunnel itself is exercised in
// tests/integration/link against a real CONNECT proxy).
#include "platform/websocket/websocket.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ostrel::websocket {
namespace {

TEST(ProxyFor, SchemeCaseAndNoProxy) {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) ::unsetenv(v);
  EXPECT_EQ(ProxyFor("ws", "h", "80"), "");
  ::setenv("HTTP_PROXY", "http://upper:1", 1);
  EXPECT_EQ(ProxyFor("ws", "h", "80"), "http://upper:1");
  ::setenv("http_proxy", "http://lower:1", 1);
  EXPECT_EQ(ProxyFor("ws", "h", "80"), "http://lower:1");  // lower case first
  EXPECT_EQ(ProxyFor("wss", "h", "443"), "");               // wss reads https_proxy only
  ::setenv("https_proxy", "http://tls:1", 1);
  EXPECT_EQ(ProxyFor("wss", "h", "443"), "http://tls:1");
  struct Case {
    const char* no_proxy;
    const char* host;
    const char* port;
    bool bypass;
  } cases[] = {
      {"*", "anything", "80", true},
      {"dash.example", "dash.example", "80", true},
      {"dash.example", "DASH.example", "80", true},
      {"example", "dash.example", "80", true},
      {".example", "dash.example", "80", true},
      {"ash.example", "dash.example", "80", false},
      {"other, dash.example:443", "dash.example", "443", true},
      {"dash.example:443", "dash.example", "80", false},
      {"127.0.0.1", "127.0.0.1", "80", true},
      {"", "dash.example", "80", false},
  };
  for (const auto& c : cases) {
    ::setenv("NO_PROXY", c.no_proxy, 1);
    EXPECT_EQ(ProxyFor("ws", c.host, c.port).empty(), c.bypass) << c.no_proxy << " " << c.host;
  }
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) ::unsetenv(v);
}

}  // namespace
}  // namespace ostrel::websocket
