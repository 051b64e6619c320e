// Small file-system helpers shared by the foundation packages: paths joined
// the POSIX way, directory trees created with a given mode, whole-file reads,
// and the atomic ".tmp" + rename write used for every private file.
//
// Error texts name the operation and the path ("mkdir /var/lib/ostrel: ...")
// and keep the errno, so callers can test for ENOENT and friends.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace ostrel::config::fsutil {

// a + "/" + b, without doubling a separator; an empty `a` gives `b`.
std::string JoinPath(std::string_view a, std::string_view b);
// The directory part of a path: "." when there is none, "/" for a root file.
std::string DirName(std::string_view path);
// White space removed at both ends.
std::string_view Trim(std::string_view s);

// Creates `path` and any missing parents with `mode`. An existing directory
// (whatever its mode) is success; an existing non-directory is ENOTDIR.
Result<void> MkdirAll(const std::string& path, mode_t mode);

// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);

// Creates `dir` (0700, with parents), writes `data` to dir/name.tmp with
// mode 0600, syncs it, renames it over dir/name and syncs `dir`, so the new
// name survives a power cut. On failure the previous dir/name is untouched
// and the ".tmp" file is removed.
Result<void> WriteFileAtomic(const std::string& dir, std::string_view name,
                             std::string_view data);

// Flushes a directory's entries (a rename, creation or removal in it) to
// disk.
Result<void> SyncDir(const std::string& dir);

}  // namespace ostrel::config::fsutil
