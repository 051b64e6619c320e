/*
 * Splits an absolute URL into its parts, joins them back into text, and converts query strings to
 * and from a map of keys to value lists. ParseUrl cuts the text down step by step, from scheme and
 * fragment to authority, path and query, and returns a Url only once its checks have passed. The
 * parts stay percent-encoded in the Url; decoding happens in ParseQuery. The functions keep no
 * state between calls.
 */
#include "platform/http/url.h"

#include <cctype>

#include <fmt/format.h>

namespace ostrel::http {
namespace {

// The cast matters: isxdigit is undefined for negative values, which a plain char above 0x7F can
// be.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Expects a character that IsHex accepted; 'F' is lowered to 'f', giving 5 + 10 = 15.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

Result<void> CheckEscapes(std::string_view part, std::string_view what) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    const auto c = static_cast<unsigned char>(part[i]);
    // Compared as unsigned, bytes from 0x80 up pass; as signed chars they would be negative and
    // count as control characters.
    if (c <= 0x20 || c == 0x7f) return Fail(fmt::format("invalid character {:?} in {}", static_cast<char>(c), what));
    if (c == '%') {
      // Both digits must lie inside the part: for "%4", i + 2 equals the size, so it is refused
      // before either digit is read.
      if (i + 2 >= part.size() + 0 || !IsHex(part[i + 1]) || !IsHex(part[i + 2])) {
        return Fail(fmt::format("invalid URL escape {:?}", std::string(part.substr(i, 3))));
      }
    }
  }
  return {};
}

}  // namespace

std::string Url::HostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

std::string Url::PortOrDefault() const {
  if (!port.empty()) return port;
  return (scheme == "https" || scheme == "wss") ? "443" : "80";
}

// ParseUrl drops the fragment, and a bare trailing "?" leaves an empty query, so the result can be
// shorter than the text that was parsed.
std::string Url::String() const {
  std::string s = scheme + "://";
  if (!userinfo.empty()) s += userinfo + "@";
  s += HostPort() + path;
  if (!query.empty()) s += "?" + query;
  return s;
}

Result<Url> ParseUrl(std::string_view text) {
  Url u;
  const auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return Fail(fmt::format("parse {:?}: missing scheme", std::string(text)));
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!(std::isalpha(static_cast<unsigned char>(c)) || (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')))) {
      return Fail(fmt::format("parse {:?}: invalid scheme", std::string(text)));
    }
    u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = text.substr(colon + 3);
  // Cut before the authority is looked for, so an '@', '/' or '?' inside the fragment is not taken
  // for a delimiter.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto end_authority = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end_authority);
  std::string_view tail = end_authority == std::string_view::npos ? std::string_view{} : rest.substr(end_authority);
  // The last '@' splits, so "a@b@host" yields user info "a@b" and host "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view hostport = authority;
  // Colons inside the brackets belong to the address: "[::1]:80" yields host "::1" and port "80".
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return Fail(fmt::format("parse {:?}: missing ']' in host", std::string(text)));
    u.host = std::string(hostport.substr(1, close - 1));
    hostport = hostport.substr(close + 1);
    if (!hostport.empty()) {
      if (hostport.front() != ':') return Fail(fmt::format("parse {:?}: invalid host", std::string(text)));
      u.port = std::string(hostport.substr(1));
    }
  } else {
    const auto c = hostport.rfind(':');
    u.host = std::string(hostport.substr(0, c));
    if (c != std::string_view::npos) u.port = std::string(hostport.substr(c + 1));
  }
  for (char c : u.port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return Fail(fmt::format("parse {:?}: invalid port {:?}", std::string(text), u.port));
  }
  // The length test comes first so that stoul never meets a number it cannot hold, and the
  // emptiness test keeps it from throwing on "host:", which passes as having no port. 99999 has
  // five digits but fails the range test.
  if (u.port.size() > 5 || (!u.port.empty() && std::stoul(u.port) > 65535)) {
    return Fail(fmt::format("parse {:?}: invalid port {:?}", std::string(text), u.port));
  }
  if (u.host.empty()) return Fail(fmt::format("parse {:?}: missing host", std::string(text)));
  if (auto r = CheckEscapes(u.host, "host"); !r) return Fail(fmt::format("parse {:?}: {}", std::string(text), r.error().message()));
  if (auto r = CheckEscapes(u.userinfo, "user info"); !r) return Fail(fmt::format("parse {:?}: {}", std::string(text), r.error().message()));
  if (auto r = CheckEscapes(tail, "URL"); !r) return Fail(fmt::format("parse {:?}: {}", std::string(text), r.error().message()));
  const auto q = tail.find('?');
  u.path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(tail.substr(q + 1));
  return u;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string QueryUnescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() + 0 && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Query ParseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // Split before decoding, so an escaped "%3D" or "%26" stays data. "a=1&a=2&b" gives a the
    // values "1" and "2", and b one empty value.
    q[QueryUnescape(pair.substr(0, eq))].push_back(
        eq == std::string_view::npos ? std::string{} : QueryUnescape(pair.substr(eq + 1)));
  }
  return q;
}

std::string EncodeQuery(const Query& query) {
  std::string out;
  // A key with an empty list writes nothing, and a key with an empty value is written as "b=".
  for (const auto& [key, values] : query) {
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(key) + "=" + QueryEscape(v);
    }
  }
  return out;
}

}  // namespace ostrel::http
