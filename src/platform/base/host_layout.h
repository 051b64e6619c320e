// Where the agent lives on an installed host: the executable, the
// configuration, the data and log directories, the service units and the
// well-known files inside them. Every package that names a host path takes it
// from here, so the installer, the service, the guard's protected paths, the
// self-update and the screens cannot drift apart.
//
// Compile-time constants only; safe from any thread.
#pragma once

#include <string_view>

namespace ostrel::host {

// Directories.
inline constexpr std::string_view kBinaryDir = "/opt/ostrel/bin";  // root's alone: root runs what is in it
inline constexpr std::string_view kConfigDir = "/etc/ostrel";       // root's, readable by the service group
inline constexpr std::string_view kDataDir = "/var/lib/ostrel";     // the service user's
inline constexpr std::string_view kLogDir = "/var/log/ostrel";      // the service user's
inline constexpr std::string_view kRuntimeDir = "/run/ostrel";      // systemd's RuntimeDirectory=ostrel
inline constexpr std::string_view kUnitDir = "/etc/systemd/system";

// Service units.
inline constexpr std::string_view kAgentUnit = "ostrel-agent";
inline constexpr std::string_view kGuardUnit = "ostrel-guard";

// Files. Each is spelt out whole (callers need C strings and literals) and
// checked below against the directory it belongs to.
inline constexpr const char* kInstalledBinary = "/opt/ostrel/bin/ostrel-agent";
inline constexpr const char* kConfigFile = "/etc/ostrel/agent.yml";
inline constexpr const char* kLockFile = "/var/lib/ostrel/agent.lock";
// The self-update: the staging directory (the service user's), the request
// the agent leaves there, and root's stamp and outcome.
inline constexpr const char* kUpdateStagingDir = "/var/lib/ostrel/update";
inline constexpr const char* kUpdateRequestFile = "/var/lib/ostrel/update/request.json";
inline constexpr const char* kUpdateAppliedFile = "/etc/ostrel/update_applied";
inline constexpr const char* kUpdateResultFile = "/etc/ostrel/update_result.json";
// Root's list of signed requests it refused after copying their file, so
// that the same request planted again is refused without another copy.
inline constexpr const char* kUpdateRefusedFile = "/etc/ostrel/update_refused.json";
// Binary provenance: root's install pin and dashboard key, and the record.
inline constexpr const char* kProvenancePinFile = "/etc/ostrel/guard_binary.pin";
inline constexpr const char* kProvenanceKeyFile = "/etc/ostrel/guard_server.key";
inline constexpr const char* kProvenanceRecordFile = "/var/lib/ostrel/guard_provenance.json";
// The companion's socket.
inline constexpr const char* kGuardSocket = "/run/ostrel/guard.sock";
// The rotation rule of the log directory, root's, read by Debian's logrotate.
inline constexpr const char* kLogRotateRule = "/etc/logrotate.d/ostrel-agent";

namespace layout_check {
// `file` is `dir` + "/" + a name without further slashes.
constexpr bool DirectlyIn(std::string_view file, std::string_view dir) {
  return file.size() > dir.size() + 1 && file.starts_with(dir) && file[dir.size()] == '/' &&
         file.substr(dir.size() + 1).find('/') == std::string_view::npos;
}
static_assert(DirectlyIn(kInstalledBinary, kBinaryDir));
static_assert(DirectlyIn(kConfigFile, kConfigDir));
static_assert(DirectlyIn(kLockFile, kDataDir));
static_assert(DirectlyIn(kUpdateStagingDir, kDataDir));
static_assert(DirectlyIn(kUpdateRequestFile, kUpdateStagingDir));
static_assert(DirectlyIn(kUpdateAppliedFile, kConfigDir));
static_assert(DirectlyIn(kUpdateResultFile, kConfigDir));
static_assert(DirectlyIn(kUpdateRefusedFile, kConfigDir));
static_assert(DirectlyIn(kProvenancePinFile, kConfigDir));
static_assert(DirectlyIn(kProvenanceKeyFile, kConfigDir));
static_assert(DirectlyIn(kProvenanceRecordFile, kDataDir));
static_assert(DirectlyIn(kGuardSocket, kRuntimeDir));
static_assert(std::string_view(kInstalledBinary).ends_with(kAgentUnit));
}  // namespace layout_check

}  // namespace ostrel::host
