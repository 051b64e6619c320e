// URL parsing and query encoding shared by the HTTP and WebSocket clients.
//
// The parser accepts absolute URLs of the form scheme://[user@]host[:port]
// [/path][?query][#fragment] and refuses anything with control characters,
// spaces, a malformed percent escape or a non-numeric port, so that a bad
// configured address fails with a clear error before any network use.
// Query values are form-encoded (space as "+", everything but letters,
// digits and "-_.~" percent-encoded) and written with their keys in
// ascending byte order.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace ostrel::http {

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // still percent-encoded
  std::string host;      // without brackets for IPv6 literals
  std::string port;      // empty when not given
  std::string path;      // as written (may be empty)
  std::string query;     // raw, without "?"

  // host[:port] as written in a Host header or a CONNECT line; IPv6 literals
  // in brackets. The port is left out when not given.
  std::string HostPort() const;
  // The port, or the scheme's default (80 for http/ws, 443 for https/wss).
  std::string PortOrDefault() const;
  std::string String() const;
};

Result<Url> ParseUrl(std::string_view text);

using Query = std::map<std::string, std::vector<std::string>>;

Query ParseQuery(std::string_view raw);
// Keys in ascending order, each value form-encoded.
std::string EncodeQuery(const Query& query);
std::string QueryEscape(std::string_view text);
// Decodes %XX and "+"; a malformed escape is kept as written.
std::string QueryUnescape(std::string_view text);

}  // namespace ostrel::http
