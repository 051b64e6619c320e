/*
 * Recognises directories by device and inode: IdentifyDirs records them from paths, and
 * EnclosingDir climbs from an open directory through its parents until one matches a recorded
 * entry.
 */
#include "platform/base/dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel {

std::vector<DirIdentity> IdentifyDirs(const std::vector<std::string>& paths) {
  std::vector<DirIdentity> out;
  for (const auto& p : paths) {
    struct stat st {};
    if (!p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back({st.st_dev, st.st_ino, p});
  }
  return out;
}

const DirIdentity* EnclosingDir(int fd, const std::vector<DirIdentity>& dirs) {
  if (dirs.empty()) return nullptr;
  // The walk closes each descriptor it leaves, so it starts on a duplicate and the caller's fd
  // stays open.
  int cur = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  const DirIdentity* found = nullptr;
  // Bounded: a path holds at most PATH_MAX / 2 elements.
  for (int depth = 0; cur >= 0 && depth < 4096; ++depth) {
    struct stat st {}, up_st {};
    if (::fstat(cur, &st) != 0) break;
    for (const auto& d : dirs) {
      if (d.dev == st.st_dev && d.ino == st.st_ino) found = &d;
    }
    if (found) break;
    int up = ::openat(cur, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(cur);
    cur = up;
    // At the root, ".." is the directory itself, which ends the climb.
    if (up < 0 || ::fstat(up, &up_st) != 0 || (up_st.st_dev == st.st_dev && up_st.st_ino == st.st_ino)) break;
  }
  if (cur >= 0) ::close(cur);
  return found;
}

}  // namespace ostrel
