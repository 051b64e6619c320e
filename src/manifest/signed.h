// The signed manifest of one backup: what its plain content was (the
// scanner's Content) and how it was stored, signed with the agent's Ed25519
// identity key, so that a later read of the backup can be held against it
// and nobody without that key can make one.
//
// Sealed form, the exact text carried by a zstd backup in a skippable frame
// after its data (variant kFrameVariant) and kept in the data directory:
//
//   {"manifest": "<manifest JSON text>",
//    "public_key": "<base64 of the 32-byte Ed25519 key>",
//    "signature": "<base64 of the Ed25519 signature over the manifest text>"}
//
// The manifest text itself (members sorted, no white space):
//
//   {"backup_id": 481, "compression": "zstd", "content": {...},
//    "created_at": "2026-12-16T10:00:00Z", "encrypted": true, "format": 1}
//
// The signature covers the manifest's text as stored, so nothing depends on
// how a reader re-encodes JSON.
//
// Thread-safety: plain functions over values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity/identity.h"
#include "manifest/content.h"
#include "platform/base/error.h"

namespace ostrel::manifest {

inline constexpr int kFormat = 1;
// Skippable frame 0x184D2A5E.
inline constexpr unsigned kFrameVariant = 0xE;
// A sealed manifest larger than this is not read (the frame's own bound).
inline constexpr std::size_t kMaxSealedBytes = 1 << 20;

// Error kinds of Open.
inline constexpr const char* kErrMalformed = "manifest.malformed";
inline constexpr const char* kErrNotThisAgent = "manifest.not_this_agent";

struct Manifest {
  int Format = kFormat;
  std::int64_t BackupID = 0;  // 0 when the backup had no id (made outside an order)
  std::string Compression;    // "zstd" or "gzip"
  bool Encrypted = false;
  std::string CreatedAt;      // RFC 3339, UTC
  Content Body;

  bool operator==(const Manifest&) const = default;
};

// The sealed text of `m`, signed with `key`.
Result<std::string> Seal(const Manifest& m, const identity::Identity& key);

// The manifest of `sealed` when its signature verifies with its public key
// and that key is one of `trusted` (the agent's live and earlier keys).
// Errors: kErrMalformed (not a sealed manifest, or a manifest of an unknown
// format), kErrNotThisAgent (a signature that does not verify, or a key
// that is not among `trusted`).
Result<Manifest> Open(std::string_view sealed, std::span<const std::vector<std::uint8_t>> trusted);

}  // namespace ostrel::manifest
