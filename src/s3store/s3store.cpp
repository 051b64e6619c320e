/*
 * Ties an S3 API client to one configured bucket and wraps its errors in catalog messages. New
 * checks the settings and builds the client; the later calls pass it the stored bucket name. List
 * gathers what Walk visits, so both share one listing path.
 */
#include "s3store/s3store.h"

#include <unistd.h>

#include "config/config.h"
#include "i18n/i18n.h"

namespace ostrel::s3store {

Result<Client> Client::New(const config::StorageConfig& storage, const Options& options) {
  // Endpoint is not checked: it may be empty and is handed on as it stands.
  if (storage.Bucket.empty() || storage.Region.empty() || storage.AccessKeyID.empty() ||
      storage.SecretAccessKey.empty()) {
    return Fail(i18n::T("s3store.err_not_configured"));
  }
  s3::Config c;
  c.region = storage.Region;
  c.access_key_id = storage.AccessKeyID;
  c.secret_access_key = storage.SecretAccessKey;
  c.endpoint = storage.Endpoint;
  c.path_style = storage.PathStyle;
  c.ca_file = options.ca_file;
  c.max_keys = options.max_keys;
  c.stall_timeout = options.stall_timeout;
  auto api = s3::Client::New(std::move(c));
  if (!api) return Fail(i18n::T("s3store.err_ping", {{"Error", api.error()}}));
  return Client(std::move(*api), storage.Bucket);
}

Result<void> Client::Ping(std::stop_token stop) const {
  if (auto r = api_.HeadBucket(std::move(stop), bucket_); !r) {
    return Fail(i18n::T("s3store.err_ping", {{"Error", r.error()}}));
  }
  return {};
}

Result<void> Client::Walk(std::stop_token stop, const std::string& prefix,
                          const std::function<bool(const Object&)>& visit) const {
  auto r = api_.ListObjectsV2(std::move(stop), bucket_, prefix, [&](std::vector<s3::Object>& page) -> Result<bool> {
    for (auto& o : page) {
      // The key is moved out of the page into a temporary, so a visitor must copy whatever it
      // keeps. Its false skips the rest of the page and is returned to the lister.
      if (!visit(Object{std::move(o.key), o.size})) return false;
    }
    return true;
  });
  if (!r) return Fail(i18n::T("s3store.err_list", {{"Error", r.error()}}));
  return {};
}

Result<std::vector<Object>> Client::List(std::stop_token stop, const std::string& prefix) const {
  std::vector<Object> out;
  auto r = Walk(std::move(stop), prefix, [&](const Object& o) {
    out.push_back(o);
    return true;
  });
  // Walk has already worded this error; objects gathered before the failure are dropped, not
  // returned as a partial list.
  if (!r) return Fail(r.error());
  return out;
}

Result<std::string> Client::Download(std::stop_token stop, const std::string& key, const std::string& path) const {
  auto digest = api_.GetObject(std::move(stop), bucket_, key, path);
  if (!digest) return Fail(i18n::T("s3store.err_download", {{"Error", digest.error()}}));
  return digest;
}

}  // namespace ostrel::s3store
