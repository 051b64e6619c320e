// A small HTTP(S) client over libcurl.
//
// Guarantees: TLS peers are verified against the system store (host name
// included); the standard proxy variables (http_proxy, https_proxy,
// no_proxy, upper or lower case as curl reads them) are honoured; request
// and response bodies of transfers stream through ostrel::Reader and
// ostrel::Writer, so memory stays bounded whatever their size. Bodies of
// in-memory calls and error bodies are capped (`max_body`), so a hostile
// server cannot make the agent hold an unbounded reply. No credential is
// placed in an error text: errors name the method and the URL without its
// query string or user information.
//
// Every call is synchronous and may be made from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/stream.h"

namespace ostrel::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Options {
  // Limit for the whole exchange; zero means none (long transfers use
  // `stall_timeout` instead).
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Abort when not a byte was sent or received for this long, whether the
  // peer stopped reading, stopped sending or never answered; an exchange
  // that keeps moving is never cut (zero disables). Counts from the start,
  // so it also bounds the wait for the answer after the request body. The
  // error has kind kErrDeadlineExceeded and names the stall.
  std::chrono::milliseconds stall_timeout{0};
  // Extra trust anchor (PEM file) in addition to the system store; for tests.
  std::string ca_file;
  // Cap for a body kept in memory (responses of Do, error bodies).
  std::size_t max_body = 1 << 20;
  // Cancels the transfer when requested.
  std::stop_token stop;
  // GET only: follow up to kMaxRedirects redirects, never from https to http
  // at any hop; the answer is then the last one's. Custom headers (an
  // "Authorization", say) go only to the scheme, host and port of the first
  // request. Off: a 3xx is the answer. Downloads turn it on: what they fetch
  // is checked against a digest the agent already holds.
  bool follow_redirects = false;
};

inline constexpr long kMaxRedirects = 5;

// The stall limit of backup transfers, uploads and downloads alike, with the
// dashboard or the bucket: long enough for a busy peer or a congested link
// to catch up, short enough that a dead one costs a minute, not an hour.
inline constexpr std::chrono::milliseconds kTransferStallLimit{std::chrono::seconds(60)};

struct Response {
  long status = 0;
  std::string body;  // at most Options::max_body bytes; empty when streamed
  bool truncated = false;
  // The Content-Length the server announced; -1 when it gave none.
  std::int64_t content_length = -1;
};

// One request with an in-memory body (may be empty).
Result<Response> Do(std::string_view method, const std::string& url, const Headers& headers,
                    std::string_view body, const Options& options = {});

// POST of a JSON text with "Content-Type: application/json".
Result<Response> PostJSON(const std::string& url, std::string_view json, const Options& options = {});

// PUT or POST of a streamed body. `length` sets Content-Length when known,
// otherwise the body is sent chunked. The response body is kept in memory.
Result<Response> Upload(std::string_view method, const std::string& url, const Headers& headers,
                        Reader& body, std::optional<std::uint64_t> length, const Options& options = {});
// The same from an open file descriptor (not closed), its length from fstat.
Result<Response> UploadFile(std::string_view method, const std::string& url, const Headers& headers, int fd,
                            const Options& options = {});

// GET whose body streams into `sink` when the status is 200; any other status
// keeps the body in Response::body instead and writes nothing. `sink` is not
// closed.
Result<Response> Download(const std::string& url, const Headers& headers, Writer& sink,
                          const Options& options = {});

// The URL as shown in error texts: no user information, no query.
std::string RedactUrl(const std::string& url);

}  // namespace ostrel::http
