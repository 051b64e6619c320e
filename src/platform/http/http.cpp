/*
 * Runs HTTP requests on libcurl, one fresh handle per exchange. The public functions differ only
 * in where the body comes from and goes to; all meet in Perform, which follows redirects itself
 * and calls PerformOnce for each hop. PerformOnce sets the handle up and blocks while libcurl
 * calls back into OnWrite, OnRead and OnProgress. These share a Transfer, where they leave the
 * response and the reason for an abort, which PerformOnce then turns into the Result.
 */
#include "platform/http/http.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/base/stages.h"
#include "platform/http/url.h"
#include "platform/base/deadline.h"

namespace ostrel::http {
namespace {

void GlobalInit() {
  static std::once_flag once;
  // Threads that arrive during the first call wait for it to finish, so no handle is created
  // before the library is ready.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one exchange. It lives on the stack of PerformOnce and reaches the callbacks as a bare
// pointer, so it must stay in place until the transfer ends.
struct Transfer {
  const Options* options = nullptr;
  Reader* body_in = nullptr;
  Writer* body_out = nullptr;  // streamed only when the status is 200
  CURL* curl = nullptr;
  Response response;
  std::optional<Error> callback_error;  // a stream stage's failure, reported as is
  // Stall watch (Options::stall_timeout): bytes moved so far, and when that
  // count last changed.
  curl_off_t moved = 0;
  // Starts with the exchange, so time spent connecting without moving a byte counts toward the
  // stall limit.
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
  bool stalled = false;
};

// Returning anything but len makes libcurl abort. Answers other than 200 never reach the sink:
// their bodies, error texts and redirect pages included, are collected in the response instead.
std::size_t OnWrite(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->body_out != nullptr) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) {
      auto r = t->body_out->Write(Bytes(reinterpret_cast<const std::uint8_t*>(data), len));
      if (!r) {
        t->callback_error = r.error();
        return 0;  // aborts the transfer
      }
      return len;
    }
  }
  // With max_body 10, 8 bytes held and 5 arriving, room is 2: two bytes are kept and truncated is
  // set. The full length is still returned, so the transfer runs on to its end.
  const std::size_t room = t->options->max_body - std::min(t->options->max_body, t->response.body.size());
  if (len > room) t->response.truncated = true;
  t->response.body.append(data, std::min(len, room));
  return len;
}

std::size_t OnRead(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto r = t->body_in->Read(MutableBytes(reinterpret_cast<std::uint8_t*>(buf), size * n));
  if (!r) {
    t->callback_error = r.error();
    return CURL_READFUNC_ABORT;
  }
  // Zero means end of data to both the Reader and libcurl, so the count passes through unchanged.
  return *r;
}

// Called often while bytes flow and about once a second while none do.
int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK; PerformOnce works out
  // afterwards whether a stop or a stall was behind it.
  if (t->options->stop.stop_requested()) return 1;
  if (t->options->stall_timeout.count() > 0) {
    const auto now = std::chrono::steady_clock::now();
    // Traffic in either direction resets the clock, so a long upload is not a stall merely because
    // no answer has come yet.
    if (dlnow + ulnow != t->moved) {
      t->moved = dlnow + ulnow;
      t->last_move = now;
    } else if (now - t->last_move >= t->options->stall_timeout) {
      t->stalled = true;
      return 1;
    }
  }
  return 0;
}

// Whole seconds read as seconds, the rest as milliseconds: 30000 gives "30 s", 1500 gives "1500
// ms".
std::string DescribeStall(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

// One exchange. With `redirect` set, a 3xx answer that names a next place
// leaves that absolute URL there (the answer itself is returned as usual).
Result<Response> PerformOnce(std::string_view method, const std::string& url, const Headers& headers,
                             std::string_view mem_body, Reader* body_in, std::optional<std::uint64_t> length,
                             Writer* body_out, const Options& options, std::string* redirect) {
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail("http: could not initialise the client");
  Transfer t;
  t.options = &options;
  t.body_in = body_in;
  t.body_out = body_out;
  t.curl = curl.get();
  CURL* c = curl.get();
  // libcurl needs a terminated string, which a string_view does not promise.
  const std::string m(method);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this line neither a stop request nor a stall would
  // be noticed through OnProgress.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (options.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  if (options.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  }

  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // Empty for now, because list may still grow from null below. Once filled, it keeps the headers
  // alive through the transfer, as libcurl does not copy them.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(nullptr, &curl_slist_free_all);

  if (body_in != nullptr) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);  // PUT by default; the method is set below
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    if (length) {
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*length));
    } else {
      list = curl_slist_append(list, "Transfer-Encoding: chunked");
    }
    // A header without a value removes the one libcurl would add, so an upload does not wait for a
    // "100 Continue" answer.
    list = curl_slist_append(list, "Expect:");
    if (m != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);  // a HEAD reply announces a length but carries no body
  } else {
    // A POST sets its size even when empty; otherwise libcurl would look for the body through its
    // read callback. The bytes are not copied, so mem_body must outlive the transfer.
    if (!mem_body.empty() || m == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(mem_body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, mem_body.data());
    }
    // Setting post fields turns the request into a POST; this puts the caller's method name back,
    // for example PATCH.
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  list_guard.reset(list);
  if (list != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  const CURLcode rc = curl_easy_perform(c);
  // Comes first because libcurl's own code would only say that a callback failed, hiding the
  // stage's real error.
  if (t.callback_error) return Fail(*t.callback_error);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.stalled) {
      return Fail(fmt::format("{} {}: stalled: no data sent or received for {}", m, RedactUrl(url),
                              DescribeStall(options.stall_timeout)),
                  kErrDeadlineExceeded);
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && options.stop.stop_requested()) {
      // A stop can come from a deadline or from a cancellation; the error keeps that kind so that
      // callers can tell them apart.
      const Error why = StopError(options.stop);
      return Fail(fmt::format("{} {}: {}", m, RedactUrl(url), why.deadline_exceeded() ? "deadline exceeded" : "cancelled"),
                  why.kind());
    }
    return Fail(fmt::format("{} {}: {}", m, RedactUrl(url), curl_easy_strerror(rc)),
                rc == CURLE_OPERATION_TIMEDOUT ? kErrDeadlineExceeded : "");
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  curl_off_t announced = -1;
  // libcurl reports -1 when no length was announced; content_length then keeps its initial value.
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 0) {
    t.response.content_length = static_cast<std::int64_t>(announced);
  }
  if (redirect != nullptr) {
    // Cleared first, since Perform takes an empty string to mean that there is no further hop.
    redirect->clear();
    char* next = nullptr;
    if (t.response.status >= 300 && t.response.status < 400 &&
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr) {
      *redirect = next;
    }
  }
  return std::move(t.response);
}

bool SameOrigin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.PortOrDefault() == b.PortOrDefault();
}

// Each hop is checked here rather than left to the library, so that the
// https-to-http rule holds for every hop of a chain, not only the first.
// Custom headers (credentials among them) go only to the first origin.
Result<Response> Perform(std::string_view method, const std::string& url, const Headers& headers,
                         std::string_view mem_body, Reader* body_in, std::optional<std::uint64_t> length,
                         Writer* body_out, const Options& options) {
  // Other methods get a 3xx answer back as it is. In the loop below, timeouts and the body limit
  // start afresh with each hop.
  if (!options.follow_redirects || method != "GET") {
    return PerformOnce(method, url, headers, mem_body, body_in, length, body_out, options, nullptr);
  }
  auto first = ParseUrl(url);
  if (!first) return Fail(fmt::format("{} {}: {}", method, RedactUrl(url), first.error().message()));
  std::string current = url;
  Url at = *first;
  for (long hop = 0;; ++hop) {
    std::string next;
    // Compared with the first origin, not the previous one: in a chain from A to B and back to A,
    // the headers are left out for B and sent again to A.
    auto r = PerformOnce(method, current, SameOrigin(at, *first) ? headers : Headers{}, mem_body, body_in, length,
                         body_out, options, &next);
    if (!r || next.empty()) return r;
    // hop counts the redirects already followed. If the limit were 3, a fourth request could still
    // be made, but a redirect in its answer would fail.
    if (hop == kMaxRedirects) {
      return Fail(fmt::format("{} {}: more than {} redirects", method, RedactUrl(url), kMaxRedirects));
    }
    auto to = ParseUrl(next);
    if (!to || (to->scheme != "http" && to->scheme != "https")) {
      return Fail(fmt::format("{} {}: redirected to an unusable address", method, RedactUrl(current)));
    }
    // Checks the current hop, so a chain from http to https and back to http is refused at its
    // second step.
    if (at.scheme == "https" && to->scheme != "https") {
      return Fail(fmt::format("{} {}: refused a redirect from https to {}", method, RedactUrl(current), RedactUrl(next)));
    }
    current = std::move(next);
    at = std::move(*to);
  }
}

}  // namespace

std::string RedactUrl(const std::string& url) {
  auto u = ParseUrl(url);
  // Text that does not parse is not echoed, since its private parts could not be located.
  if (!u) return "(invalid URL)";
  u->userinfo.clear();
  u->query.clear();
  return u->String();
}

Result<Response> Do(std::string_view method, const std::string& url, const Headers& headers, std::string_view body,
                    const Options& options) {
  return Perform(method, url, headers, body, nullptr, std::nullopt, nullptr, options);
}

Result<Response> PostJSON(const std::string& url, std::string_view json, const Options& options) {
  return Do("POST", url, {{"Content-Type", "application/json"}}, json, options);
}

Result<Response> Upload(std::string_view method, const std::string& url, const Headers& headers, Reader& body,
                        std::optional<std::uint64_t> length, const Options& options) {
  return Perform(method, url, headers, {}, &body, length, nullptr, options);
}

Result<Response> UploadFile(std::string_view method, const std::string& url, const Headers& headers, int fd,
                            const Options& options) {
  // The announced length is the file's whole size at this moment, whatever the descriptor's
  // offset.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FailErrno(errno, "stat");
  FdReader reader(fd, "upload");
  return Upload(method, url, headers, reader, static_cast<std::uint64_t>(st.st_size), options);
}

// The sink is not closed here: the caller closes it after checking for status 200. A failure
// midway may leave part of the body already written.
Result<Response> Download(const std::string& url, const Headers& headers, Writer& sink, const Options& options) {
  return Perform("GET", url, headers, {}, nullptr, std::nullopt, &sink, options);
}

}  // namespace ostrel::http
