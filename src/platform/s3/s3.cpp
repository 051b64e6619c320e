/*
 * Sends signed S3 requests over HTTP and handles their replies. Each Client call makes a Session
 * over the client's settings; Prepare turns a method, bucket, key and query into a signed URL and
 * headers, and the HTTP layer carries them. Listings repeat this for each page, following
 * continuation tokens until none is left or the callback stops them. Downloads stream into a
 * ".part" file that takes its final name only after the status and length checks and a sync.
 * Failed replies go through ReplyError, which prefers the server's own code and message.
 */
#include "platform/s3/s3.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/base/fs.h"
#include "platform/base/stages.h"
#include "platform/http/http.h"
#include "platform/http/url.h"
#include "platform/s3/internal.h"
#include "platform/s3/sigv4.h"

namespace ostrel::s3 {
namespace {

using internal::Printable;

// The current time in UTC as SigV4 wants it, 16 characters such as YYYYMMDDTHHMMSSZ, well within
// the buffer. gmtime_r fills a local struct, so concurrent calls share nothing.
std::string AmzDate() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// A bucket name that is safe in a host name and a path segment.
bool ValidBucket(std::string_view b) {
  if (b.empty() || b.size() > 255) return false;
  for (char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_')) {
      return false;
    }
  }
  return b.front() != '.' && b.back() != '.';
}

// "." and ".." segments would be folded away by the transport before the
// request leaves (and so fetch another object than the one signed for).
bool HasDotSegment(std::string_view key) {
  std::size_t start = 0;
  // Splits at each "/": "a/../b" yields "a", then ".." and is refused, while "a..b" is one
  // ordinary segment. The "<=" lets a trailing slash give one last empty segment; the next start
  // is then past the end and the loop stops.
  while (start <= key.size()) {
    const std::size_t end = std::min(key.find('/', start), key.size());
    const std::string_view seg = key.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

struct Request {
  std::string method;
  std::string bucket;
  std::string key;  // empty: the bucket itself
  std::vector<std::pair<std::string, std::string>> query;
};

struct Prepared {
  std::string url;
  http::Headers headers;
};

// Bucket and key come from outside, so they are made printable and cut before they enter an error
// text.
std::string Describe(std::string_view op, const std::string& bucket, const std::string& key) {
  if (key.empty()) return fmt::format("{} {}", op, Printable(bucket, 255));
  return fmt::format("{} {}/{}", op, Printable(bucket, 255), Printable(key, 256));
}

// The error for a reply with a status other than 2xx: the server's code and
// message when it sent an <Error> document.
Error ReplyError(std::string_view what, const http::Response& resp) {
  // A 404 with an <Error> document gives "404 NoSuchKey: ..." in the server's words; without one
  // it gives "404 NotFound". Replies to HEAD carry no body, so HeadBucket relies on the names
  // below.
  if (auto e = internal::ParseErrorReply(resp.body)) {
    return Error(fmt::format("{}: {} {}: {}", what, resp.status, Printable(e->code, 128), Printable(e->message)),
                 kServerError);
  }
  std::string_view name;
  switch (resp.status) {
    case 301: name = "PermanentRedirect (wrong region or endpoint?)"; break;
    case 400: name = "BadRequest"; break;
    case 403: name = "Forbidden"; break;
    case 404: name = "NotFound"; break;
    default: name = "unexpected status"; break;
  }
  return Error(fmt::format("{}: {} {}", what, resp.status, name), kServerError);
}

// Keeps a reference to the configuration, so a Session must not outlive the Client it was made
// from; each call makes its own on the stack.
class Session {
 public:
  explicit Session(const Config& c) : c_(c) {}

  Result<Prepared> Prepare(const Request& r) const {
    if (!ValidBucket(r.bucket)) return Fail(fmt::format("invalid bucket name \"{}\"", Printable(r.bucket, 64)));
    const std::string endpoint =
        c_.endpoint.empty() ? fmt::format("https://s3.{}.amazonaws.com", c_.region) : c_.endpoint;
    auto u = http::ParseUrl(endpoint);
    if (!u) return Fail(u.error());
    std::string base = u->path;
    while (!base.empty() && base.back() == '/') base.pop_back();
    SigningInput in;
    in.method = r.method;
    const std::string host = u->HostPort();
    if (c_.path_style) {
      in.host = host;
      in.path = base + "/" + r.bucket + (r.key.empty() ? "" : "/" + r.key);
    } else {
      in.host = r.bucket + "." + host;
      in.path = base + "/" + r.key;
    }
    in.query = r.query;
    // Taken anew for each request, so later pages of a long listing do not carry the time of the
    // first one.
    in.amz_date = AmzDate();
    in.region = c_.region;
    in.access_key_id = c_.access_key_id;
    in.secret_access_key = c_.secret_access_key;
    Signed s = SignV4(in);
    Prepared p;
    // The URL is built from the signer's own encoded path and query. Encoding them a second time
    // here could produce bytes that differ from the signed ones, and the server would refuse the
    // request.
    p.url = fmt::format("{}://{}{}", u->scheme, in.host, s.encoded_path);
    if (!s.encoded_query.empty()) p.url += "?" + s.encoded_query;
    p.headers = std::move(s.headers);
    return p;
  }

  http::Options Options(std::stop_token stop) const {
    http::Options o;
    o.connect_timeout = std::chrono::seconds(30);
    // A stalled transfer ends; a slow but moving one does not.
    o.stall_timeout = c_.stall_timeout;
    o.ca_file = c_.ca_file;
    o.max_body = 64 << 10;
    o.stop = std::move(stop);
    return o;
  }

 private:
  const Config& c_;
};

}  // namespace

Result<Client> Client::New(Config config) {
  if (config.region.empty()) return Fail("s3: no region");
  // The region becomes part of the default host name, so characters such as "/", "@" or "." are
  // refused before a URL is built from it.
  for (char c : config.region) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return Fail(fmt::format("s3: invalid region \"{}\"", Printable(config.region, 64)));
    }
  }
  if (!config.endpoint.empty()) {
    auto u = http::ParseUrl(config.endpoint);
    if (!u) return Fail(fmt::format("s3: invalid endpoint: {}", u.error().message()));
    if (u->scheme != "http" && u->scheme != "https") return Fail("s3: the endpoint must be an http or https URL");
    if (!u->query.empty() || !u->userinfo.empty()) return Fail("s3: the endpoint must have no query or user part");
  }
  return Client(std::move(config));
}

Result<void> Client::HeadBucket(std::stop_token stop, const std::string& bucket) const {
  Session s(config_);
  auto p = s.Prepare({"HEAD", bucket, {}, {}});
  const std::string what = Describe("HeadBucket", bucket, {});
  if (!p) return Fail(p.error().Wrap(what));
  auto resp = http::Do("HEAD", p->url, p->headers, {}, s.Options(stop));
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return Fail(ReplyError(what, *resp));
  return {};
}

Result<void> Client::ListObjectsV2(std::stop_token stop, const std::string& bucket, const std::string& prefix,
                                   const PageFn& each_page) const {
  Session s(config_);
  const std::string what = Describe("ListObjectsV2", bucket, {});
  std::unordered_set<std::string> seen_tokens;
  std::optional<std::string> token;
  while (true) {
    Request r{"GET", bucket, {}, {{"list-type", "2"}, {"prefix", prefix}}};
    if (config_.max_keys > 0) r.query.emplace_back("max-keys", std::to_string(config_.max_keys));
    if (token) r.query.emplace_back("continuation-token", *token);
    auto p = s.Prepare(r);
    if (!p) return Fail(p.error().Wrap(what));
    internal::ListingReader reader;
    auto resp = http::Download(p->url, p->headers, reader, s.Options(stop));
    if (!resp) return Fail(resp.error().Wrap(what));
    // Checked before the reader is closed, so that a refused request is reported with its status
    // and not as a malformed listing.
    if (resp->status != 200) return Fail(ReplyError(what, *resp));
    if (auto c = reader.Close(); !c) return Fail(c.error().Wrap(what));
    internal::ListPage& page = reader.page();
    // The callback gets the objects before the token is examined, so it may already have handled a
    // page whose token then fails the listing.
    auto go_on = each_page(page.objects);
    if (!go_on) return Fail(go_on.error());
    if (!*go_on) return {};
    // The token, not the truncated flag, decides whether to go on: a page with a token is followed
    // even if it is not marked truncated.
    if (!page.next_token || page.next_token->empty()) {
      if (page.truncated) return Fail(what + ": a truncated page without a continuation token");
      return {};
    }
    // Tokens are kept as their hashes' worth of memory: a listing of a
    // million pages stays small.
    if (!seen_tokens.insert(Sha256Hex(*page.next_token)).second) {
      // Without this, a server answering with tokens A, B, A would keep the loop running forever;
      // here the third page fails it.
      return Fail(what + ": the server repeated a continuation token");
    }
    // The page belongs to this round's reader, so the token is moved out before the reader is
    // destroyed.
    token = std::move(page.next_token);
  }
}

Result<std::string> Client::GetObject(std::stop_token stop, const std::string& bucket, const std::string& key,
                                      const std::string& path) const {
  Session s(config_);
  const std::string what = Describe("GetObject", bucket, key);
  if (key.empty() || HasDotSegment(key)) return Fail(what + ": an empty object key, or one with a \".\" or \"..\" segment");
  auto p = s.Prepare({"GET", bucket, key, {}});
  if (!p) return Fail(p.error().Wrap(what));

  // The file and its ".part" sibling are reached through one directory
  // descriptor, and no link another user could plant there is followed.
  const std::string tmp = path + ".part";
  const std::string name = fs::BaseName(path);
  const std::string tmp_name = name + ".part";
  auto dir = fs::OpenDir(fs::DirName(path));
  if (!dir) return Fail(dir.error().Wrap("create " + tmp));
  // A leftover ".part" file is emptied and reused. Two downloads to the same path must not
  // overlap, as both would write to this one name.
  auto opened = fs::OpenFileAt(dir->get(), tmp_name, O_WRONLY | O_CREAT | O_TRUNC, 0600, tmp);
  if (!opened) return Fail(opened.error());
  fs::UniqueFd fd = std::move(*opened);
  bool keep = false;
  // Removes the partial file on every return before keep is set. It is declared after dir, so it
  // is destroyed first, while the directory descriptor is still open.
  struct Cleanup {
    int dirfd;
    const std::string& tmp_name;
    bool& keep;
    ~Cleanup() {
      if (!keep) ::unlinkat(dirfd, tmp_name.c_str(), 0);
    }
  } cleanup{dir->get(), tmp_name, keep};

  FdWriter file(fd.get(), "write " + tmp);
  CountWriter count;
  HashWriter hash;
  TeeWriter measure(count, hash);
  // One pass over the body feeds the file, the byte count and the hash, so the digest needs no
  // second read of the file.
  TeeWriter sink(file, measure);
  http::Options options = s.Options(stop);
  options.follow_redirects = true;  // the caller checks the object's digest
  auto resp = http::Download(p->url, p->headers, sink, options);
  if (!resp) return Fail(resp.error().Wrap(what));
  if (resp->status != 200) return Fail(ReplyError(what, *resp));
  // A negative content_length means none was announced, and the test is skipped. With 1000
  // announced and 900 counted, the download fails and the partial file is removed.
  if (resp->content_length >= 0 && count.count() != static_cast<std::uint64_t>(resp->content_length)) {
    return Fail(fmt::format("{}: received {} bytes of the {} announced", what, count.count(), resp->content_length));
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (::fsync(fd.get()) != 0) return FailErrno(errno, "sync " + tmp);
  if (auto c = fd.Close(); !c) return Fail(c.error());
  // The rename replaces an existing file in one step, so a reader of the path finds either the old
  // content or the complete new one.
  if (::renameat(dir->get(), tmp_name.c_str(), dir->get(), name.c_str()) != 0) return FailErrno(errno, "rename " + tmp);
  keep = true;
  return hash.Digest();
}

}  // namespace ostrel::s3
