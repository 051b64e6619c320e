// An RFC 6455 client connection (ws and wss).
//
// Dial performs the whole opening — proxy tunnel, TLS with the system trust
// store and host-name verification, the WebSocket handshake — within one
// time limit, and gives up at once when its stop token is requested. The handshake sends no subprotocol, no compression offer and no
// extra header. An HTTP proxy named by https_proxy/HTTPS_PROXY (wss) or
// http_proxy/HTTP_PROXY (ws) is used through HTTP CONNECT unless
// no_proxy/NO_PROXY names the host.
//
// A Connection allows one reader (Read) and one writer (WriteText) at the
// same time from different threads; Close and Abort may be called from any
// thread at any time and unblock both. Pings are answered automatically.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace ostrel::websocket {

enum class MessageType { kText = 1, kBinary = 2 };

struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

struct DialOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // Extra trust anchor (PEM file) besides the system store; for tests.
  std::string ca_file;
  // Largest message accepted; a larger one is a read error (the peer's
  // frame header says so before its payload is read, so such a message
  // costs nothing) and ends the connection.
  std::size_t max_message = 16 << 20;
  // A stop request abandons the opening at once: Dial then fails with
  // "websocket: dial cancelled" (kind kDialCancelled), or, when a time
  // limit requested the stop (StopError), "websocket: dial: context deadline
  // exceeded" (kind kErrDeadlineExceeded).
  std::stop_token stop;
};

// Error kind of Dial when its stop token was requested.
inline constexpr const char* kDialCancelled = kErrCancelled;
// Error kind of Dial when the server answered the opening with HTTP 401 or
// 403 (it turned the credentials down).
inline constexpr const char* kHandshakeRefused = "handshake_refused";
// Error kind of Read when the peer sent a close frame.
inline constexpr const char* kClosedByPeer = "closed_by_peer";

class Connection {
 public:
  virtual ~Connection() = default;
  // Blocks until a whole message arrives, the peer closes (error of kind
  // kClosedByPeer) or the connection fails.
  virtual Result<Message> Read() = 0;
  // Writes one text frame; blocks until written.
  virtual Result<void> WriteText(std::string_view text) = 0;
  // Closing handshake: sends a close frame with `code` (written within
  // `write_timeout`), waits up to `wait_timeout` for the peer's close frame,
  // then closes the TCP connection. Safe to call more than once.
  virtual void Close(std::uint16_t code, std::chrono::milliseconds write_timeout,
                     std::chrono::milliseconds wait_timeout) = 0;
  // Drops the TCP connection at once.
  virtual void Abort() = 0;
};

Result<std::unique_ptr<Connection>> Dial(const std::string& url, const DialOptions& options = {});

// The proxy URL to use for `scheme` ("ws"/"wss") and `host` from the
// environment; empty when none applies.
std::string ProxyFor(std::string_view scheme, std::string_view host, std::string_view port);

}  // namespace ostrel::websocket
