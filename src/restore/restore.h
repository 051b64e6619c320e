// The restore pipeline: the backup pipeline run backwards, on a local file
// (fetching it is the storage's job). The file's SHA-256 checked against the expected digest before a single
// byte is decrypted, then decrypted with the agent's age key, decompressed,
// and either written as a plain dump file or extracted as a folder.
//
// Extraction treats the archive as hostile: every entry must land at or
// below the destination, no write ever passes through a symbolic link
// (directories are walked with openat and O_NOFOLLOW, not judged by their
// names), and an existing directory is never written into unless asked.
// Decryption, decompression and extraction run as one stream; memory stays
// bounded whatever the backup's size.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>


#include "platform/age/age.h"
#include "platform/base/error.h"
#include "platform/base/stream.h"
#include "platform/tar/tar.h"
#include "zip/zip.h"

namespace ostrel::config {
struct AgentConfig;
}

namespace ostrel::restore {

struct ExtractOptions {
  bool PreservePermissions = false;
  bool PreserveOwner = false;
  bool PreserveTimestamps = false;
  bool Overwrite = false;
  // Directories no restore may write into or below: the agent's data,
  // configuration and install directories. They are matched by device and
  // inode, so another path to the same directory is refused too; entries
  // that are empty or do not exist are ignored.
  std::vector<std::string> ProtectedDirs{};
};

// Permissions on, owner off, timestamps on, overwrite off.
ExtractOptions DefaultFolderExtract();

struct Options {
  std::string SourcePath;
  std::string OutputPath;
  // When set (a load into a database), the plain dump is written here
  // instead of to OutputPath: it never touches the disk. Not owned; used
  // only during Run, from Run's own thread.
  Writer* OutputWriter = nullptr;
  std::string Checksum;  // "sha256:" + 64 lower-case hex digits; empty skips the check
  // The SHA-256 of SourcePath as whoever wrote the file computed it while
  // writing (a download), in Checksum's form. When set, Checksum is compared
  // with it and the file is not read a second time for the check; empty:
  // the file is hashed first (a file that was already on disk).
  std::string SourceDigest;
  zip::Compression Compression = zip::Compression::kZstd;
  bool Encrypted = false;
  bool Folder = false;
  std::string OutputDir;
  ExtractOptions Extract;
  // The backup file's size as the dashboard announced it; 0: unknown. A
  // download is stopped a small margin past it.
  std::uint64_t ExpectedSize = 0;
  // Ends the checksum pass, decryption and decompression at their next read
  // with "context canceled"; what was written so far is left in place.
  std::stop_token Stop{};
};

struct Result {
  std::string OutputPath;  // the dump file, or the directory extracted into; empty with OutputWriter
  std::chrono::nanoseconds Duration{0};
};

// Called with a percentage and the stage's catalog text; may be empty.
using Progress = std::function<void(int percent, const std::string& stage)>;

// Supplies the age identity for decryption (called only for encrypted backups).
using IdentitySource = std::function<ostrel::Result<age::X25519Identity>()>;

// The failure of a write to `path` refused because its disk is full
// (restore.err_disk_full): the directory, the space free there now (call it
// once the partial file is removed) and the cause. Its errno is ENOSPC, so
// callers above recognise it too.
Error DiskFullError(const std::string& path, const Error& cause);

// The agent's data (identity), configuration and install directories: a
// folder restore never writes into them.
std::vector<std::string> AgentDirectories(const config::AgentConfig& config);

// The agent's own age key, read from its identity directory when asked for.
IdentitySource AgentIdentity(const config::AgentConfig& config);

// The local stages on options.SourcePath, decrypting with the key from
// `identity` (asked for only when the backup is encrypted).
ostrel::Result<Result> Run(const IdentitySource& identity, const Progress& progress, const Options& options);

// Compares the file's SHA-256 with `expected` as exact text (so upper-case
// digits never match); an empty `expected` passes. A stop request ends the
// pass with "context canceled".
ostrel::Result<void> verifyChecksum(const std::string& path, const std::string& expected,
                                    std::stop_token stop = {});
// The same check on a digest already computed (`got`, in the same form):
// the file is not read.
ostrel::Result<void> verifyDigest(const std::string& got, const std::string& expected);

// Extracts a tar stream below `destination` and returns the directory
// written into: `destination` itself when it is new or with Overwrite, else
// the first free destination_1, destination_2, ... The directory is reached
// without following a symbolic link anywhere a user could have planted one
// (a link is followed only inside a directory that nobody but root can
// change, such as /var/run), and its last element is created by this call
// unless overwriting, where an existing link is refused. A destination
// inside one of options.ProtectedDirs is refused before anything is made.
//
// Entries are written with openat below the opened root, never through a
// link; a file entry whose path holds anything but a regular file (a pipe,
// a device) fails at once instead of blocking. A file is never more open
// than its archived mode (0644 at most without PreservePermissions), a
// directory never more open than its archived mode for group and others
// (0755 at most without PreservePermissions); an existing file written over
// is narrowed to that mode.
ostrel::Result<std::string> ExtractTar(Reader& reader, const std::string& destination,
                                       const ExtractOptions& options);

// `path` itself with overwrite or when nothing exists there, else the first
// free path_1, path_2, ... (a preview: ExtractTar makes the same choice
// atomically, with mkdir).
std::string ResolveDestination(const std::string& path, bool overwrite);

}  // namespace ostrel::restore
