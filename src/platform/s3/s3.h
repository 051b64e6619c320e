// A small S3 client: HeadBucket, ListObjectsV2 and GetObject, signed with
// Signature Version 4 (sigv4.h) and carried by the HTTP client (libcurl).
//
// Addressing: virtual-hosted (BUCKET.endpoint-host) by default, path-style
// (endpoint/BUCKET/...) on request; the endpoint is AWS's regional one unless
// a custom http or https URL is given. Listings are read as a stream with
// expat, one page in memory at a time; objects are streamed into a file,
// never into memory. Replies of S3 errors become errors naming the
// operation, the HTTP status and the server's own code and message.
// Error texts never hold a credential or a query string.
//
// A Client holds only its settings: const calls may run from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/http.h"

namespace ostrel::s3 {

struct Config {
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
  std::string endpoint;  // "http(s)://host[:port][/base]"; empty: https://s3.REGION.amazonaws.com
  bool path_style = false;
  std::string ca_file;  // extra trust anchor (tests)
  int max_keys = 0;     // page size asked for; 0: the server's default (1000)
  // A request ends when not a byte moved for this long (http::Options::
  // stall_timeout); one that keeps moving has no overall limit.
  std::chrono::milliseconds stall_timeout = http::kTransferStallLimit;
};

struct Object {
  std::string key;
  std::int64_t size = 0;
};

// Error kind of a reply the server refused with an S3 error code.
inline constexpr const char* kServerError = "s3_server_error";

class Client {
 public:
  // Checks the settings (endpoint URL, region); makes no request.
  static Result<Client> New(Config config);

  Result<void> HeadBucket(std::stop_token stop, const std::string& bucket) const;

  // Called with each page's objects in the order listed; returning false
  // stops the listing early (not an error).
  using PageFn = std::function<Result<bool>(std::vector<Object>& page)>;
  // ListObjectsV2 under `prefix`, page after page. A continuation token seen
  // before, or a page marked truncated without a token, fails the listing.
  Result<void> ListObjectsV2(std::stop_token stop, const std::string& bucket, const std::string& prefix,
                             const PageFn& each_page) const;

  // Streams the object into a temporary sibling of `path` and renames it into
  // place once the whole announced body arrived (mode 0666 before the
  // file-creation mask). On any failure, including a body shorter than its
  // Content-Length, no file is left at `path` or beside it. Returns the
  // SHA-256 of the file ("sha256:" and 64 lower-case hex digits), computed
  // as it was written.
  Result<std::string> GetObject(std::stop_token stop, const std::string& bucket, const std::string& key,
                         const std::string& path) const;

 private:
  explicit Client(Config config) : config_(std::move(config)) {}
  Config config_;
};

}  // namespace ostrel::s3
