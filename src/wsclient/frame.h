// Phoenix channels v2 frames: [join_ref, ref, topic, event, payload] as one
// JSON array per WebSocket text frame, refs as decimal strings ("" for none).
//
// Decoding never throws and never trusts the frame: anything that is not a
// five-element array with string-or-null refs, topic and event, with
// decimal refs, is refused (the caller drops it). The payload is decoded as
// the dashboard link reads every value: numbers become doubles, invalid
// UTF-8 bytes and lone surrogate escapes become U+FFFD, and nesting deeper
// than kMaxDepth is refused.
//
// What one text may cost is bounded before anything is built: a text with
// more than kMaxValues JSON tokens (values, object keys) is refused by a
// scan that allocates nothing, and an accepted one is estimated (cost)
// at its size plus kCostPerToken bytes a token, an upper bound of what the
// decoded value holds whatever its shape (a map node and its key for a
// member, a value for an element). kMaxValues leaves room for the largest
// message the dashboard sends, a backup list of about 25 tokens an entry,
// 40,000 entries and more; a decoded frame then holds some tens of
// megabytes at most, and a dense array of small numbers, which grows
// sixteenfold, is refused beyond a million of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel::wsclient {

using Json = nlohmann::json;

inline constexpr int kMaxDepth = 128;
inline constexpr std::size_t kMaxValues = 1024 * 1024;

struct Message {
  std::uint64_t join_ref = 0;
  std::uint64_t ref = 0;
  std::string topic;
  std::string event;
  Json payload;  // null when absent
  // Upper estimate of the memory the decoded message holds, in bytes (0 for
  // a message built locally).
  std::size_t cost = 0;
};

std::string EncodeFrame(const Message& m);
std::optional<Message> DecodeFrame(std::string_view text);

// Decodes one JSON text the way frames are decoded; nullopt when invalid.
std::optional<Json> DecodeJson(std::string_view text);

// The plain text form of a value used in error texts: strings as they are,
// numbers in shortest decimal, objects as map[key:value ...] with sorted keys,
// arrays as [a b], null as <nil>.
std::string PlainText(const Json& value);
// A diagnostic form naming the value's type and content, e.g. []interface {}{1, "a"}.
std::string DiagnosticText(const Json& value);

}  // namespace ostrel::wsclient
