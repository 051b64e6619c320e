// The four steps of replacing the agent's own executable with a new version
// announced in a signed order: download it next to the installed file, check
// its SHA-256 against the order's, check that it reports the announced
// version, and swap it into place keeping the previous file as ".old".
//
// Every error is a catalog text ("selfupdate.*") with its values filled in.
// The functions keep no state and may be called from any thread; two calls
// on the same files at once are the caller's to avoid.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "platform/base/error.h"

namespace ostrel::selfupdate {

// Prefix of the downloaded file's name; a random suffix follows.
inline constexpr const char* kTempPrefix = "ostrel-agent-update-";
// The whole request, body included, ends after this long.
inline constexpr std::chrono::seconds kDownloadTimeout{600};
// A download larger than this is refused (no executable of the agent comes
// near it; the cap keeps a hostile or broken server from filling the disk).
inline constexpr std::uint64_t kMaxDownloadBytes = 512ull << 20;
// A version command still running after this long is killed.
inline constexpr std::chrono::seconds kVersionTimeout{30};

// Fetches `url` (GET, up to 5 redirects, never https to http; status 200
// required) into a new file "ostrel-agent-update-XXXXXX" of mode 0755 in
// `dir`, streaming the body to disk, and returns its path. A request of
// `stop` ends the download. On every failure the partial file is removed.
Result<std::string> Download(std::stop_token stop, const std::string& url, const std::string& dir);

// The file's SHA-256 must equal `expected` (hexadecimal, any letter case).
Result<void> VerifyChecksum(const std::string& path, const std::string& expected);

// Runs the file with the single argument "version" (no shell, bounded time
// and output); its output, trimmed, must equal `expected` exactly. Call only
// after VerifyChecksum succeeded against a checksum from a signed order.
Result<void> VerifyVersion(const std::string& path, const std::string& expected);

// Moves `installed` to `installed`.old (replacing an older one) and renames
// `fresh` into its place; when that rename fails, the previous file is put
// back and `fresh` is left where it is.
Result<void> Apply(const std::string& installed, const std::string& fresh);

}  // namespace ostrel::selfupdate
