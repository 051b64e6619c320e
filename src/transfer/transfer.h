// Backup files moved with the dashboard's authorisation. Every transfer
// starts with a request on the dashboard connection ("request_upload_token"
// or "request_download_token"), whose reply holds either a pre-signed URL,
// used as given, or a token for the agent's own address below the API base
// URL. The file then streams over HTTP in one request; a failed attempt
// (authorisation included) is retried as a whole, 4 attempts 2, 4 and 8 s
// apart.
//
// Replies are untrusted: anything but an object with a non-empty URL or
// token is a clear error. Tokens and signed URLs never appear in an error
// text (URLs are shown without their query).
//
// Thread-safety: every function may run on any thread at once; the
// PushAndWait given must allow that too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/http/http.h"
#include "retry/retry.h"

namespace ostrel::transfer {

// What a transfer needs from the dashboard connection: send an event and
// wait up to `timeout` for the reply.
using PushAndWait = std::function<Result<nlohmann::json>(const std::string& event, const nlohmann::json& payload,
                                                         std::chrono::milliseconds timeout)>;

enum class Direction { kUpload, kDownload };

struct Auth {
  std::string token;
  std::string url;  // pre-signed; preferred over the token when both come
};

// Reads an authorisation reply: the URL member when non-empty, else the
// token member; any other reply fails with the direction's message.
Result<Auth> ParseAuth(const nlohmann::json& reply, Direction direction);
// Asks for the authorisation of backup `backup_id` (waits up to 15 s).
Result<Auth> RequestAuth(const PushAndWait& dashboard, Direction direction, std::int64_t backup_id);

// An attempt is abandoned (and retried like any failed one) once no byte
// has been sent or received for this long; an attempt that keeps moving has
// no overall limit, whatever the file's size. Connecting has its own short
// limit.
inline constexpr std::chrono::milliseconds kStallLimit = http::kTransferStallLimit;

// Sends the file at `path` for backup `backup_id`: a PUT to a given URL, else
// a POST with the token to "<api>/api/v1/agent/backups/<id>/upload". Failed
// attempts (stalled ones included, see kStallLimit; `stall` replaces it)
// are retried as `retry` says; `stop` ends the waits between them.
Result<void> Upload(std::stop_token stop, const std::string& api_base_url, const PushAndWait& dashboard,
                    std::int64_t backup_id, const std::string& path, const retry::Policy& retry = {},
                    std::chrono::milliseconds stall = kStallLimit);

// Fetches backup `backup_id` into a new file at `path` (created at the first
// byte of a 200 answer, removed again by a failed attempt): a GET of a given
// URL, else of "<api>/api/v1/agent/backups/<id>/download" with the token.
// With `expected_size` (0: unknown) a body longer than
// DownloadLimit(expected_size) is cut off with a clear error. `stop` also
// cancels a download in flight; stalls end an attempt as for Upload.
// Returns the SHA-256 of the file written ("sha256:" and 64 lower-case hex
// digits), computed as it was written.
Result<std::string> Download(std::stop_token stop, const std::string& api_base_url, const PushAndWait& dashboard,
                             std::int64_t backup_id, const std::string& path, std::uint64_t expected_size = 0,
                             const retry::Policy& retry = {}, std::chrono::milliseconds stall = kStallLimit);

// The most bytes accepted for a file announced at `expected_size`: the size
// plus 1 % and 1 MiB.
std::uint64_t DownloadLimit(std::uint64_t expected_size);

}  // namespace ostrel::transfer
