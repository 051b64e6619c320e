// The order check applied to every dashboard order before it is acted on:
// the signature against the stored dashboard key, the timestamp within 60 s
// of the local clock (either side), and a nonce not seen in the last 120 s.
//
// The nonce memory belongs to the process, not to one connection: the run
// loop hands the same NonceCache to the verifier of every connection, so an
// order accepted on one connection is refused as a replay on the next.
// Verify may be called from many threads at once; of two envelopes carrying
// the same nonce exactly one is accepted, whichever connection they came on. A nonce is only
// recorded after the signature and the timestamp have passed, so a forged or
// stale envelope cannot use one up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"

namespace ostrel::signing {

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::chrono::seconds kFreshnessWindow{60};
inline constexpr std::chrono::seconds kNonceRetention{120};

class NonceCache {
 public:
  explicit NonceCache(Clock clock = {});
  // True when the nonce is new; it is then recorded. Entries first seen more
  // than 120 s ago are forgotten first.
  bool CheckAndStore(const std::string& nonce);

 private:
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, std::chrono::system_clock::time_point> seen_;
};

struct Order {
  nlohmann::json payload;  // the envelope's "payload" (null when absent)
  std::string command_id;
};

class Verifier {
 public:
  // `server_public_key` is none when the agent is not enrolled or its stored
  // key could not be read: every order is then refused.
  // This constructor gives the verifier a nonce memory of its own.
  explicit Verifier(std::optional<std::vector<std::uint8_t>> server_public_key, Clock clock = {});
  // Shares `nonces` (a fresh one when null) with the other verifiers.
  Verifier(std::optional<std::vector<std::uint8_t>> server_public_key, std::shared_ptr<NonceCache> nonces,
           Clock clock = {});

  // Checks one envelope received under `event`. The error text is the
  // catalog text of the first check that failed.
  Result<Order> Verify(std::string_view event, const nlohmann::json& envelope);

 private:
  std::optional<std::vector<std::uint8_t>> key_;
  Clock clock_;
  std::shared_ptr<NonceCache> nonces_;
};

}  // namespace ostrel::signing
