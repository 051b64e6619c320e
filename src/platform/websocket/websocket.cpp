// The only translation unit that sees Boost.Beast and Asio. Each connection
// owns one io_context driven by one thread; the blocking interface posts its
// operations there and waits, so Beast's rule of a single implicit strand
// holds whatever thread calls.
#include "platform/websocket/websocket.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <future>
#include <stop_token>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "platform/http/url.h"
#include "platform/base/base64.h"
#include "platform/base/strings.h"
#include "platform/base/deadline.h"

namespace ostrel::websocket {
namespace {

// The error of a dial that `stop` abandoned.
Error DialStopped(const std::stop_token& stop) {
  // A stop caused by a deadline is reported as that deadline's error with a prefix, any other stop
  // as kDialCancelled, so a caller can tell running out of time from being called off.
  const Error why = StopError(stop);
  if (why.deadline_exceeded()) return why.Wrap("websocket: dial");
  return Error("websocket: dial cancelled", kDialCancelled);
}

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

// The lower-case name wins, and a variable that is set but empty counts as unset.
std::string Env(const char* lower, const char* upper) {
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  return {};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// no_proxy: comma-separated host names, domain suffixes (with or without a
// leading dot), optional ":port", or "*" for every host.
bool NoProxyMatches(std::string_view host, std::string_view port) {
  const std::string list = Env("no_proxy", "NO_PROXY");
  const std::string h = Lower(host);
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = Lower(list.substr(pos, comma - pos));
    pos = comma + 1;
    entry = std::string(Trim(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entry_port;
    // Exactly one colon and no bracket means "host:port". An entry with more colons, such as
    // "::1", is a bare IPv6 address and stays whole.
    if (auto c = entry.rfind(':'); c != std::string::npos && entry.find(']') == std::string::npos &&
                                   entry.find(':') == c) {
      entry_port = entry.substr(c + 1);
      entry.erase(c);
    }
    if (!entry.empty() && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (!entry_port.empty() && entry_port != port) continue;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (h == entry) return true;
    // The character before the suffix has to be a dot: "example.com" covers "api.example.com" but
    // not "badexample.com".
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

// An event loop with its own thread. The work guard keeps run() from returning while nothing is
// pending, as between two reads. The thread starts in its member initializer and uses ioc at once,
// so it has to stay the last member.
struct IoThread {
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread{[this] { ioc.run(); }};

  void Stop() {
    work.reset();
    ioc.stop();
    // The joinable test makes a second Stop harmless: Conn's destructor calls it, and then so does
    // this struct's own. It must not be called from the loop's thread, which cannot join itself.
    if (thread.joinable()) thread.join();
  }
  ~IoThread() { Stop(); }
};

using PlainWs = ws::stream<beast::tcp_stream>;
using TlsWs = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Target {
  http::Url url;
  std::string proxy;  // empty: direct
  std::string handshake_target;
};

// One connection over plain TCP or TLS, chosen by WS. The public methods run on the caller's
// thread, post work to the loop and block on a future; the stream is touched by the loop's thread
// once the constructor is done. That blocking is also what lets the posted lambdas refer to the
// caller's local variables.
template <class WS>
class Conn final : public Connection {
 public:
  static constexpr bool kTls = std::is_same_v<WS, TlsWs>;

  Conn(const DialOptions& options) : io_(std::make_unique<IoThread>()), timer_(io_->ioc), resolver_(io_->ioc) {
    if constexpr (kTls) {
      ctx_ = std::make_unique<ssl::context>(ssl::context::tls_client);
      ctx_->set_default_verify_paths();
      // The given file adds to the system's certificates and does not replace them. A file that
      // cannot be loaded throws, which DialWith turns into an error result.
      if (!options.ca_file.empty()) ctx_->load_verify_file(options.ca_file);
      ctx_->set_verify_mode(ssl::verify_peer);
      ws_.emplace(io_->ioc, *ctx_);
    } else {
      ws_.emplace(io_->ioc);
    }
    ws_->read_message_max(options.max_message);
    read_max_ = options.max_message;
  }

  ~Conn() override {
    net::post(io_->ioc, [this] { CloseSocket(); });
    // Once the loop's thread is joined no handler can run any more, so the members can be torn
    // down from this thread.
    io_->Stop();
    resolver_.cancel();
  }

  Result<void> Open(const Target& target, std::chrono::milliseconds timeout, std::stop_token stop) {
    auto fut = net::co_spawn(io_->ioc, OpenImpl(target, timeout), net::use_future);
    auto abandon = [this] {
      net::post(io_->ioc, [this] {
        resolver_.cancel();
        CloseSocket();
      });
    };
    // Whichever comes first, the stop request or the time limit, closes the
    // socket under the opening, which then ends with an error. The future
    // cannot wait on a stop token: it is polled every 50 ms.
    const auto deadline = std::chrono::steady_clock::now() + timeout + std::chrono::milliseconds(200);
    bool ready = false;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      if (fut.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) {
        ready = true;
        break;
      }
    }
    // The socket and resolver belong to the loop's thread, so the abandon is posted there. The 200
    // ms added to the limit let the stream's own timeout end the opening first in the usual case.
    if (!ready) abandon();
    try {
      // Waits for the coroutine to finish even after an abandon, because it uses this object's
      // members. Connection errors thrown inside it surface here, while refusals it recognised
      // itself are left in failure_.
      fut.get();
    } catch (const boost::system::system_error& e) {
      if (stop.stop_requested()) return Fail(DialStopped(stop));
      if (e.code() == beast::error::timeout || e.code() == net::error::operation_aborted) {
        return Fail("websocket: dial timed out", kErrDeadlineExceeded);
      }
      return Fail(fmt::format("websocket: {}", e.what()));
    } catch (const std::exception& e) {
      if (stop.stop_requested()) return Fail(DialStopped(stop));
      return Fail(fmt::format("websocket: {}", e.what()));
    }
    // A stop request wins even over an opening that has just succeeded.
    if (stop.stop_requested()) return Fail(DialStopped(stop));
    if (!failure_.empty()) return Fail(failure_, failureKind_);
    return {};
  }

  Result<Message> Read() override {
    std::promise<Result<Message>> p;
    auto fut = p.get_future();
    // The message is read straight into the string handed out: one copy of
    // it in memory, not two.
    std::string data;
    // The string may grow to read_max_ bytes and no further. It and the promise live on this stack
    // frame, which stays in place because get() blocks until the handler has set a value.
    auto buf = net::dynamic_buffer(data, read_max_);
    net::post(io_->ioc, [&] {
      ws_->async_read(buf, [&](beast::error_code ec, std::size_t) {
        if (ec == ws::error::closed) {
          const auto& r = ws_->reason();
          // The peer's code and reason go into the text, as in "websocket: close 1000: bye", and
          // kClosedByPeer sets this ending apart from a failed read.
          p.set_value(Fail(fmt::format("websocket: close {}{}{}", static_cast<int>(r.code),
                                       r.reason.empty() ? "" : ": ", std::string(r.reason.data(), r.reason.size())),
                           kClosedByPeer));
        } else if (ec) {
          p.set_value(Fail(fmt::format("websocket: read: {}", ec.message())));
        } else {
          p.set_value(Message{ws_->got_binary() ? MessageType::kBinary : MessageType::kText, std::move(data)});
        }
      });
    });
    return fut.get();
  }

  // The bytes are not copied: the view has to stay valid until the call returns. Beast allows one
  // write in progress at a time, so two threads must not overlap here, though a Read may run
  // meanwhile.
  Result<void> WriteText(std::string_view text) override {
    std::promise<Result<void>> p;
    auto fut = p.get_future();
    net::post(io_->ioc, [&] {
      ws_->text(true);
      ws_->async_write(net::buffer(text.data(), text.size()), [&](beast::error_code ec, std::size_t) {
        if (ec) {
          p.set_value(Fail(fmt::format("websocket: write: {}", ec.message())));
        } else {
          p.set_value(Result<void>{});
        }
      });
    });
    return fut.get();
  }

  void Close(std::uint16_t code, std::chrono::milliseconds write_timeout,
             std::chrono::milliseconds wait_timeout) override {
    // Held through the whole closing, so a second caller waits for the first to finish and then
    // returns without doing anything.
    std::lock_guard lock(close_mu_);
    if (closed_) return;
    closed_ = true;
    std::promise<void> p;
    auto fut = p.get_future();
    net::post(io_->ioc, [&, code] {
      if (!ws_->is_open()) {
        CloseSocket();
        p.set_value();
        return;
      }
      // One deadline covers writing our close frame and hearing the peer's.
      timer_.expires_after(write_timeout + wait_timeout);
      // Cancelling the timer delivers an error, so the socket is closed here only on real expiry.
      // That makes the pending async_close complete, which releases the waiting caller. With 1 s
      // to write and 2 s to wait, this happens after 3 s.
      timer_.async_wait([this](beast::error_code ec) {
        if (!ec) CloseSocket();
      });
      ws_->async_close(ws::close_reason(code), [&](beast::error_code) {
        timer_.cancel();
        CloseSocket();
        p.set_value();
      });
    });
    fut.wait();
  }

  // Drops the connection without a close frame. A Read blocked in another thread then ends with an
  // error, and the socket is closed by the time this returns.
  void Abort() override {
    std::promise<void> p;
    auto fut = p.get_future();
    net::post(io_->ioc, [&] {
      CloseSocket();
      p.set_value();
    });
    fut.wait();
  }

 private:
  // Runs on the loop's thread. Errors are ignored because the socket may be unconnected or already
  // closed, so repeated calls do no harm.
  void CloseSocket() {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  // Opens in stages: connect to the target or its proxy, ask the proxy for a tunnel, TLS, then the
  // WebSocket handshake. The target is taken by value, so the coroutine keeps its own copy across
  // suspensions.
  net::awaitable<void> OpenImpl(Target t, std::chrono::milliseconds timeout) {
    auto& stream = beast::get_lowest_layer(*ws_);
    // This deadline covers operations on the stream: connecting, the proxy exchange and TLS. The
    // name lookup is not one of them and is bounded by the limit in Open.
    stream.expires_after(timeout);
    std::string host = t.url.host, port = t.url.PortOrDefault();
    std::string proxy_auth;
    if (!t.proxy.empty()) {
      std::string text = t.proxy.find("://") == std::string::npos ? "http://" + t.proxy : t.proxy;
      auto pu = http::ParseUrl(text);
      if (!pu || pu->scheme != "http") {
        failure_ = "websocket: unsupported proxy URL (only http:// proxies are supported)";
        co_return;
      }
      host = pu->host;
      port = pu->port.empty() ? "80" : pu->port;
      if (!pu->userinfo.empty()) {
        const std::string user = http::QueryUnescape(pu->userinfo);
        proxy_auth = "Basic " + EncodeBase64(Bytes(reinterpret_cast<const std::uint8_t*>(user.data()), user.size()));
      }
    }
    // Behind a proxy this looks up the proxy's name only; the target's name travels in the CONNECT
    // request for the proxy to resolve.
    auto results = co_await resolver_.async_resolve(host, port, net::use_awaitable);
    co_await stream.async_connect(results, net::use_awaitable);

    // CONNECT needs an explicit port: host example.com with default port 443 becomes
    // "example.com:443". A host that contains colons takes the form HostPort gives it, with the
    // default port added when the URL named none.
    const std::string authority = t.url.HostPort().find(':') == std::string::npos && t.url.host.find(':') == std::string::npos
                                      ? t.url.host + ":" + t.url.PortOrDefault()
                                      : (t.url.port.empty() ? t.url.HostPort() + ":" + t.url.PortOrDefault() : t.url.HostPort());
    if (!t.proxy.empty()) {
      bhttp::request<bhttp::empty_body> req{bhttp::verb::connect, authority, 11};
      req.set(bhttp::field::host, authority);
      if (!proxy_auth.empty()) req.set(bhttp::field::proxy_authorization, proxy_auth);
      co_await bhttp::async_write(stream, req, net::use_awaitable);
      beast::flat_buffer buf;
      bhttp::response_parser<bhttp::empty_body> parser;
      // The reply to CONNECT has no body to wait for, whatever its headers say.
      parser.skip(true);
      co_await bhttp::async_read_header(stream, buf, parser, net::use_awaitable);
      if (parser.get().result() != bhttp::status::ok) {
        failure_ = fmt::format("websocket: proxy refused the tunnel (HTTP status {})", parser.get().result_int());
        co_return;
      }
      // Client and server only talk through the tunnel after the client speaks first, so no bytes
      // are due yet. Any read past the header would sit in this local buffer and be lost to the
      // layers above.
      if (buf.size() != 0) {
        failure_ = "websocket: proxy sent data before the tunnel opened";
        co_return;
      }
    }

    if constexpr (kTls) {
      SSL* native = ws_->next_layer().native_handle();
      boost::system::error_code ec;
      const auto addr = net::ip::make_address(t.url.host, ec);
      // A host that does not parse as an address is a name: it is sent as SNI, which does not
      // allow addresses, and the certificate must match it. An address is checked against the
      // certificate's address entries instead.
      if (ec) {
        SSL_set_tlsext_host_name(native, t.url.host.c_str());
        SSL_set1_host(native, t.url.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), t.url.host.c_str());
      }
      co_await ws_->next_layer().async_handshake(ssl::stream_base::client, net::use_awaitable);
    }

    // From here the WebSocket layer keeps its own time: the TCP deadline is
    // lifted so it cannot fire on a quiet but healthy connection later.
    stream.expires_never();
    ws::stream_base::timeout opt{};
    opt.handshake_timeout = timeout;
    opt.idle_timeout = ws::stream_base::none();
    opt.keep_alive_pings = false;
    ws_->set_option(opt);
    ws_->set_option(ws::stream_base::decorator([](ws::request_type& req) { req.erase(bhttp::field::user_agent); }));
    ws::response_type res;
    boost::system::error_code hs_ec;
    // The error is redirected into hs_ec and not thrown, so a declined upgrade can still report
    // the HTTP status held in res.
    co_await ws_->async_handshake(res, t.url.HostPort(), t.handshake_target,
                                  net::redirect_error(net::use_awaitable, hs_ec));
    if (hs_ec) {
      if (hs_ec == ws::error::upgrade_declined) {
        failure_ = fmt::format("websocket: bad handshake (HTTP status {})", res.result_int());
        // These two statuses get their own kind, so a caller can tell refused access from other
        // failed handshakes.
        if (res.result_int() == 401 || res.result_int() == 403) failureKind_ = kHandshakeRefused;
      } else {
        failure_ = fmt::format("websocket: handshake: {}", hs_ec.message());
      }
      co_return;
    }
    // In Beast this limit also applies to the closing handshake. Lifting it leaves the timer in
    // Close as the one deadline there.
    opt.handshake_timeout = ws::stream_base::none();
    ws_->set_option(opt);
  }

  // Members are destroyed in reverse order, so io_ comes first to outlive the timer, resolver and
  // stream that use its loop, and ctx_ comes before the stream built on it.
  std::unique_ptr<IoThread> io_;
  std::unique_ptr<ssl::context> ctx_;
  std::optional<WS> ws_;
  net::steady_timer timer_;
  tcp::resolver resolver_;
  // Written by the coroutine and read by Open after the future is ready, which orders the two
  // threads without a lock.
  std::string failure_;
  std::string failureKind_;
  std::size_t read_max_ = 0;
  std::mutex close_mu_;
  bool closed_ = false;
};

template <class WS>
Result<std::unique_ptr<Connection>> DialWith(const Target& target, const DialOptions& options) {
  try {
    auto conn = std::make_unique<Conn<WS>>(options);
    // On failure conn is destroyed on return, which stops and joins its thread.
    if (auto r = conn->Open(target, options.timeout, options.stop); !r) return Fail(r.error());
    return std::unique_ptr<Connection>(std::move(conn));
  } catch (const std::exception& e) {
    return Fail(fmt::format("websocket: {}", e.what()));
  }
}

}  // namespace

std::string ProxyFor(std::string_view scheme, std::string_view host, std::string_view port) {
  std::string proxy = scheme == "wss" ? Env("https_proxy", "HTTPS_PROXY") : Env("http_proxy", "HTTP_PROXY");
  if (proxy.empty() || NoProxyMatches(host, port)) return {};
  return proxy;
}

Result<std::unique_ptr<Connection>> Dial(const std::string& url, const DialOptions& options) {
  auto u = http::ParseUrl(url);
  if (!u) return Fail(fmt::format("websocket: {}", u.error().message()));
  if (u->scheme != "ws" && u->scheme != "wss") {
    return Fail("invalid scheme for websocket transport, must be 'ws://' or 'wss://'");
  }
  Target t;
  t.url = *u;
  t.handshake_target = u->path.empty() ? "/" : u->path;
  if (!u->query.empty()) t.handshake_target += "?" + u->query;
  t.proxy = ProxyFor(u->scheme, u->host, u->PortOrDefault());
  return u->scheme == "wss" ? DialWith<TlsWs>(t, options) : DialWith<PlainWs>(t, options);
}

}  // namespace ostrel::websocket
