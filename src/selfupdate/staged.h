// The self-update in two halves. The agent, as the service user, downloads
// and checks the new executable into a staging directory of its own and
// leaves a request there: the signed update order as it arrived. A root step
// (a oneshot unit that a path unit starts when the request appears) trusts
// nothing in that directory: it checks the order's signature against the
// root-held dashboard key, that the order is newer than the last update it
// applied, that it names no version older than the installed one, and the
// SHA-256 of its own copy of the file; then it installs the copy root-owned
// by rename (the executable is never missing), keeps the previous one as
// ".old", rewrites the install pin and the provenance record, and leaves the
// outcome in a root-owned file that the agent reads. A request whose file
// failed after the copy is remembered and refused at once if it comes back.
//
// Functions keep no state; the agent side and the root step are separate
// processes, and one request is handled at a time (the caller of
// StageRequest serialises its own requests). Errors are catalog texts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "provenance/provenance.h"
#include "platform/base/host_layout.h"
#include "platform/base/version.h"

namespace ostrel::selfupdate {

inline constexpr const char* kStagingDir = host::kUpdateStagingDir;
inline constexpr const char* kRequestName = "request.json";
inline constexpr const char* kStagedName = "ostrel-agent.new";
inline constexpr const char* kAppliedPath = host::kUpdateAppliedFile;
inline constexpr const char* kResultPath = host::kUpdateResultFile;
inline constexpr const char* kRefusedPath = host::kUpdateRefusedFile;
// How many refused requests root remembers (the oldest is forgotten first).
inline constexpr std::size_t kRememberedRefusals = 32;
// A request is a signed order of a few hundred bytes.
inline constexpr std::size_t kMaxRequestBytes = 64u << 10;

// Where both halves meet. The defaults are the installed host's.
struct StagedPaths {
  std::string staging_dir = kStagingDir;           // the service user's
  std::string installed = host::kInstalledBinary;  // in a root-owned directory
  std::string trusted_key = provenance::kKeyPath;  // root's copy of the dashboard's key
  std::string applied = kAppliedPath;              // root's: timestamp of the last applied order
  std::string result = kResultPath;                // root's, readable by the service group
  std::string record = provenance::kRecordPath;    // the provenance record
  std::string pin = provenance::kPinPath;          // root's install pin
  std::string refused = kRefusedPath;              // root's: requests refused after their copy
  // The installed version (the root step runs the installed executable): an
  // order for an older one is refused.
  std::string installed_version = AgentVersion();
  // Owner of what the root step writes: the executable, the applied stamp
  // and the refused list get `owner`:`owner_group`; the result, the record
  // and the pin `owner`:`group`.
  uid_t owner = 0;
  gid_t owner_group = 0;
  gid_t group = 0;
};

// How a request ended, as the root step reports it. kNoKey and kOlder are
// refusals of their own, so that the dashboard is told what they are.
enum class Verdict { kApplied, kRefused, kFailed, kNoKey, kOlder };

struct Outcome {
  std::string command_id;
  std::int64_t timestamp = 0;
  std::string version;
  // refused: a check failed; failed: the install itself; no key: root holds
  // no dashboard key to check the order with; older: the order names a
  // version older than the installed one.
  Verdict verdict = Verdict::kFailed;
  std::string error;                   // empty when applied
  std::string record_error;            // applied, but the provenance record could not be written
};

// Agent side: moves the checked file `downloaded` (in the staging directory)
// to its staged name and writes the request for `order` (a signed update
// order; it must carry a signature) atomically.
Result<void> StageRequest(const StagedPaths& paths, const std::string& downloaded, const provenance::Record& order);

// Agent side: the outcome of the request with this command id and timestamp,
// once the root step has written it; nullopt before that.
Result<std::optional<Outcome>> ReadOutcome(const StagedPaths& paths, const std::string& command_id,
                                           std::int64_t timestamp);

// The root step: takes the request and the staged file out of the staging
// directory (both are removed whatever happens), checks and installs, and
// writes the outcome. The returned value is the outcome also written; an
// error only when not even the outcome could be written (or no request was
// there: an error naming it, nothing written). A staging directory that is
// not a directory of its own (a link, say) is removed itself (never what it
// points to), so that the request it shows cannot start the step again.
Result<Outcome> ApplyStaged(const StagedPaths& paths);

// Raises the applied stamp to `timestamp` when it is lower or missing (the
// installer starts it at install time, so no order signed before the
// installation is applied).
Result<void> RaiseApplied(const StagedPaths& paths, std::int64_t timestamp);

}  // namespace ostrel::selfupdate
