// Messages between the agent and the privileged guard companion over the
// local Unix socket: one compact JSON envelope per line, keys in a fixed order
// ("v", "type", then the one body present).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/host_layout.h"

namespace ostrel::guard {

inline constexpr const char* kSocketPath = host::kGuardSocket;
inline constexpr std::size_t kInitialLineBuffer = 65536;
inline constexpr std::size_t kMaxLineBytes = 1048576;

// The enforcement state of the companion.
struct Status {
  bool Enforcing = false;
  std::string Mechanism;  // "ebpf_lsm" or "none"
  std::string Reason;     // "not_built", "load_failed", "unsupported_host" or empty
  std::string Detail;
  // Protected paths enforced by their text only, each "PATH: why": they
  // exist but could not be resolved to what they are ("unresolved", omitted
  // when empty). A rename of a directory above one, or a bind mount of it,
  // is then no longer recognised.
  std::vector<std::string> Unresolved = {};
  // Files of a protected tree that had another name when the policy came
  // ("linked", omitted when empty): truncating them is refused through
  // every name, unlinking the other name stays allowed.
  std::vector<std::string> Linked = {};
  bool operator==(const Status&) const = default;
};

// One kernel decision.
struct Event {
  // "unlinkat", "rmdir", "renameat", "truncate", "link", "open_write",
  // "write", "mmap_write" or "unknown"
  std::string Op;
  std::string Path;
  std::int64_t PID = 0;
  std::int64_t UID = 0;
  std::string Decision;  // "deny" or "observed"
  // Decisions held back by the rate limit since the previous event that was
  // sent ("suppressed", omitted when 0).
  std::int64_t Suppressed = 0;
  bool operator==(const Event&) const = default;
};

struct SetPolicy {
  // Absent means a list that was never filled: written as null, protects nothing.
  std::optional<std::vector<std::string>> Paths;
  std::string Mode;
  // Sealed roots ("sealed", omitted when empty): each is also one of Paths,
  // and is sealed whatever the mode.
  std::vector<std::string> Sealed = {};
  bool operator==(const SetPolicy&) const = default;
  // How many paths it protects (0 when never filled), for log lines.
  std::int64_t PathCount() const { return Paths ? static_cast<std::int64_t>(Paths->size()) : 0; }
};

struct Ack {
  bool OK = false;
  std::string Error;
  std::optional<guard::Status> Status;
};

struct Envelope {
  std::int64_t V = 1;
  std::string Type;  // "set_policy", "ack" or "event"
  std::optional<guard::SetPolicy> SetPolicy;
  std::optional<guard::Event> Event;
  std::optional<guard::Ack> Ack;
};

// The compact JSON of one envelope followed by a line feed.
std::string EncodeEnvelope(const Envelope& env);

// Decodes one line (without its line feed). Members of the wrong JSON type
// make the whole line invalid.
Result<Envelope> DecodeEnvelope(std::string_view line);

// Builds the envelope from its parts and writes it to `fd` in one write.
Result<void> writeEnvelope(int fd, std::int64_t v, const std::string& type,
                           const std::optional<SetPolicy>& set_policy, const std::optional<Event>& event,
                           const std::optional<Ack>& ack);

// Splits a byte stream into lines: a carriage return before the line feed is
// dropped, a last line without a line feed is still returned, and a line
// longer than kMaxLineBytes is an error.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) { buf_.reserve(kInitialLineBuffer); }
  // The next line; nullopt at the end of the stream.
  Result<std::optional<std::string>> Next();

 private:
  int fd_;
  std::string buf_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace ostrel::guard
