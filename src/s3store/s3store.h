// Direct access to the customer's own S3-compatible bucket (BYOS): check it
// is reachable, list the objects under a prefix, download one object to a
// file. Used by the backup catalog and the bucket restore when the
// dashboard cannot be reached; uploads never come through here.
//
// A Client holds only its settings (no mutable state) and may be used from
// several threads at once. It retries nothing itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/http.h"
#include "platform/s3/s3.h"

namespace ostrel::config {
struct StorageConfig;
}

namespace ostrel::s3store {

struct Object {
  std::string Key;
  std::int64_t SizeBytes = 0;
};

// Transport settings the configuration does not carry.
struct Options {
  std::string ca_file;  // extra trust anchor in PEM (tests)
  int max_keys = 0;     // listing page size asked for; 0: the server's default
  // A request that moves no byte for this long ends (s3::Config).
  std::chrono::milliseconds stall_timeout = http::kTransferStallLimit;
};

class Client {
 public:
  // Bucket, region and both keys must be set (s3store.err_not_configured);
  // the provider is not consulted. Makes no request: a wrong key or
  // endpoint shows at the first call.
  static Result<Client> New(const config::StorageConfig& storage, const Options& options = {});

  // HeadBucket (s3store.err_ping).
  Result<void> Ping(std::stop_token stop = {}) const;
  // Every object under `prefix`, in the order listed (ascending keys);
  // a failure on any page fails the whole call (s3store.err_list).
  Result<std::vector<Object>> List(std::stop_token stop, const std::string& prefix) const;
  // The same one object at a time, holding one page in memory whatever the
  // listing's size; `visit` returns false to stop early.
  Result<void> Walk(std::stop_token stop, const std::string& prefix,
                    const std::function<bool(const Object&)>& visit) const;
  // Streams the object into `path` (created or truncated, 0666 before the
  // file-creation mask) and returns the SHA-256 of what was written
  // ("sha256:" and 64 lower-case hex digits). A failure, including a body
  // cut short or a stalled one, leaves no file at `path`
  // (s3store.err_download).
  Result<std::string> Download(std::stop_token stop, const std::string& key, const std::string& path) const;

  const std::string& bucket() const { return bucket_; }

 private:
  Client(s3::Client api, std::string bucket) : api_(std::move(api)), bucket_(std::move(bucket)) {}
  s3::Client api_;
  std::string bucket_;
};

}  // namespace ostrel::s3store
