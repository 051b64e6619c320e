// What the order handlers need from one dashboard connection: pushing an
// event, with or without waiting for the dashboard's reply. The dashboard
// connection implements it; keeping it this small lets the handlers live
// below the transport.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"

namespace ostrel::agentcmd {

// Error kind of PushAndWait when the dashboard answered with an explicit
// "error" reply (as opposed to no answer: a time-out or a lost connection).
inline constexpr const char* kRefused = "refused";

class Channel {
 public:
  // Called with the raw payload of an incoming event, on a task of its own.
  using EventHandler = std::function<void(const nlohmann::json& payload)>;

  virtual ~Channel() = default;
  // Registers the handler of one incoming event name.
  virtual void On(const std::string& event, EventHandler handler) = 0;
  // Registers what runs instead of the event's handler when the connection
  // cannot hand it the event (its queue of waiting events is full), so the
  // order can still be answered; it must be short. A connection that never
  // drops an event ignores it.
  virtual void OnDropped(const std::string& /*event*/, EventHandler /*handler*/) {}
  // Sends the event without waiting for a reply.
  virtual Result<void> Push(const std::string& event, const nlohmann::json& payload) = 0;
  // Sends the event and waits up to `timeout` for an "ok" reply, whose
  // response it returns; an "error" reply (kind kRefused), a time-out or a
  // lost connection is an error.
  virtual Result<nlohmann::json> PushAndWait(const std::string& event, const nlohmann::json& payload,
                                             std::chrono::milliseconds timeout) = 0;
};

}  // namespace ostrel::agentcmd
