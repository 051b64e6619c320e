/*
 * Decides whether a signed dashboard envelope may be acted on, and turns it into an Order. Verify
 * reads the envelope's fields, checks the signature over them, then the timestamp's distance from
 * the clock, and last records the nonce in the NonceCache, which refuses one it still remembers.
 * That order matters: an envelope with a bad signature or a stale timestamp never uses up a nonce.
 */
#include "signing/verifier.h"

#include <fmt/format.h>

#include "i18n/i18n.h"
#include "signing/signing.h"
#include "platform/base/duration.h"

namespace ostrel::signing {
namespace {

std::chrono::system_clock::time_point Now(const Clock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

std::string TypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::null: return "null";
    default: return "unknown";
  }
}

// A missing member and one of the wrong type both come back empty, which Verify reports as an
// incomplete envelope.
std::string StringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

NonceCache::NonceCache(Clock clock) : clock_(std::move(clock)) {}

// Lookup and insertion share one lock, so of two concurrent calls with the same nonce only one
// gets true. A refused repeat leaves the first sighting's time unchanged.
bool NonceCache::CheckAndStore(const std::string& nonce) {
  const auto now = Now(clock_);
  std::lock_guard lock(mu_);
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (now - it->second > kNonceRetention) {
      it = seen_.erase(it);
    } else {
      ++it;
    }
  }
  if (seen_.contains(nonce)) return false;
  seen_.emplace(nonce, now);
  return true;
}

Verifier::Verifier(std::optional<std::vector<std::uint8_t>> server_public_key, Clock clock)
    : Verifier(std::move(server_public_key), std::make_shared<NonceCache>(clock), clock) {}

// Verifiers given the same cache refuse each other's nonces; a null one is replaced by a private
// cache on the same clock.
Verifier::Verifier(std::optional<std::vector<std::uint8_t>> server_public_key, std::shared_ptr<NonceCache> nonces,
                   Clock clock)
    : key_(std::move(server_public_key)),
      clock_(clock),
      nonces_(nonces ? std::move(nonces) : std::make_shared<NonceCache>(clock)) {}

Result<Order> Verifier::Verify(std::string_view event, const nlohmann::json& envelope) {
  using i18n::T;
  if (!key_) return Fail(T("agentcmd.err_not_enrolled"));
  if (!envelope.is_object()) return Fail(T("agentcmd.err_invalid_envelope_type", {{"Type", TypeName(envelope)}}));

  std::string command_id = StringMember(envelope, "command_id");
  const std::string nonce = StringMember(envelope, "nonce");
  const std::string signature = StringMember(envelope, "signature");
  // The payload is copied only once the envelope is accepted.
  static const nlohmann::json kNull = nullptr;
  // An absent payload is verified as JSON null, exactly like an explicit one.
  const nlohmann::json* payload = &kNull;
  if (auto it = envelope.find("payload"); it != envelope.end()) payload = &*it;
  std::int64_t timestamp = 0;
  // Truncated as in the canonical form, so 1030.9 is checked as 1030; a missing or non-numeric
  // timestamp counts as 0.
  if (auto it = envelope.find("timestamp"); it != envelope.end()) timestamp = TruncatedInteger(*it).value_or(0);
  if (command_id.empty() || nonce.empty() || signature.empty()) return Fail(T("agentcmd.err_incomplete_envelope"));

  auto sig = DecodeBase64(signature);
  if (!sig) return Fail(T("agentcmd.err_invalid_signature_encoding", {{"Error", sig.error()}}));
  // The event is part of the signed bytes, so an order signed for one event fails under another.
  if (!signing::Verify(*key_, event, command_id, timestamp, nonce, *payload, *sig)) {
    return Fail(T("agentcmd.err_invalid_signature"));
  }

  // Age in nanoseconds with 128-bit arithmetic: a hostile timestamp can sit
  // anywhere in the 64-bit range.
  const __int128 now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Now(clock_).time_since_epoch()).count();
  __int128 age = now_ns - static_cast<__int128>(timestamp) * 1000000000;
  // A timestamp ahead of the clock counts like one behind: clock 1000 s and timestamp 1030 give 30
  // s.
  if (age < 0) age = -age;
  if (age > static_cast<__int128>(std::chrono::nanoseconds(kFreshnessWindow).count())) {
    const __int128 max = std::numeric_limits<std::int64_t>::max();
    const auto shown = std::chrono::nanoseconds(static_cast<std::int64_t>(age > max ? max : age));
    return Fail(T("agentcmd.err_stale_timestamp", {{"Age", FormatDuration(shown)}}));
  }
  if (!nonces_->CheckAndStore(nonce)) return Fail(T("agentcmd.err_replayed_nonce"));
  return Order{*payload, std::move(command_id)};
}

}  // namespace ostrel::signing
