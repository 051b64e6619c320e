// Pieces of the installer that tests reach directly.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/host_layout.h"
#include "platform/systemd/systemd.h"

namespace ostrel::service::internal {

// The unit templates, in the placeholders of platform/systemd.
extern const std::string_view kAgentTemplate;
extern const std::string_view kGuardTemplate;
extern const std::string_view kUpdateTemplate;
extern const std::string_view kUpdatePathTemplate;

// The agent's and the companion's unit descriptions.
systemd::Unit newService();
systemd::Unit newGuardService();
// The root update step (a oneshot service) and the path unit that starts it.
systemd::Unit newUpdateService();
systemd::Unit newUpdatePath();

// Gives `path` and everything below it to uid:gid. Links are changed
// themselves and never followed; every directory is entered through a
// descriptor opened without following a link, so a path swapped meanwhile
// cannot lead the walk elsewhere. The walk stays on the file system of
// `path` and leaves alone any non-directory with more than one name. Errors
// name the entry and are catalog texts (service.err_chown).
Result<void> ChownTree(const std::string& path, uid_t uid, gid_t gid);

// Removes `path` and everything below it, the same way (a link is removed,
// never followed). Entries on another file system and non-directories with
// more than one name are left, with the directories holding them, and the
// first is named in the error (service.err_not_own_file) once the rest is
// gone. A missing path is success. Other errors are the system's.
Result<void> RemoveTree(const std::string& path);

// The logrotate rule of the log directory (see logrotate.cpp), and its file
// laid (root's, 0644, atomically; its directory made 0755 when missing) or
// removed (a missing file is no error).
std::string LogRotateRule();
Result<void> InstallLogRotation(const std::string& path = host::kLogRotateRule);
void RemoveLogRotation(const std::string& path = host::kLogRotateRule);

}  // namespace ostrel::service::internal
