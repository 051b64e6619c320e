// The identity of directories (device and inode), which no rename, link or
// bind mount can fake: how the agent recognises its own directories
// whatever path leads to them.
//
// The functions hold no state and are safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ostrel {

// A directory by device and inode, with the path it was named by.
struct DirIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
};

// The identities of those `paths` that name an existing directory (links
// followed); empty and missing ones are left out.
std::vector<DirIdentity> IdentifyDirs(const std::vector<std::string>& paths);

// The entry of `dirs` that the open directory `fd` is, or lies below (found
// by following ".." up to the file system root); nullptr when none.
const DirIdentity* EnclosingDir(int fd, const std::vector<DirIdentity>& dirs);

}  // namespace ostrel
