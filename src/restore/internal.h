// Pieces of the restore package that its tests and fuzz targets reach
// directly; not part of the package's interface.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "restore/restore.h"

namespace ostrel::restore::internal {

// root joined with an archive name and cleaned; it must be root itself or
// below it, else the unsafe-path error. An absolute name is taken relative
// to root.
ostrel::Result<std::string> safeJoin(const std::string& root, const std::string& name);

// Applies the header's time and owner, as the options ask, to `name` inside
// the directory `dirfd` (the directory itself when name is empty), never
// following a symbolic link. Failures are ignored.
void applyMetadata(int dirfd, const std::string& name, const tar::Header& header, const ExtractOptions& options);

}  // namespace ostrel::restore::internal
