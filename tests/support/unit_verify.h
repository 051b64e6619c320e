// Checks a rendered systemd unit with `systemd-analyze verify`, offline: the
// unit goes into a throwaway root that holds a copy of the system's own unit
// directory (so targets such as multi-user.target resolve) and a stub
// executable at the unit's program path (verify refuses a command that is not
// there, so the stub also proves how systemd reads the escaped path).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/bytes.h"
#include "support/run.h"

namespace ostrel::testing {

struct VerifyResult {
  bool ok = false;
  std::string output;
};

inline VerifyResult VerifyUnitOffline(const std::string& unit_name, const std::string& text,
                                      const std::string& executable) {
  namespace fs = std::filesystem;
  TempDir root;
  fs::create_directories(root.path() / "etc/systemd/system");
  fs::create_directories(root.path() / "usr/lib/systemd");
  fs::copy("/usr/lib/systemd/system", root.path() / "usr/lib/systemd/system", fs::copy_options::recursive |
                                                                               fs::copy_options::copy_symlinks);
  WriteFile(root.path() / "etc/systemd/system" / (unit_name + ".service"), text);
  const fs::path stub = root.path().string() + executable;
  fs::create_directories(stub.parent_path());
  WriteFile(stub, "#!/bin/sh\n");
  ::chmod(stub.c_str(), 0755);
  ShellResult r = Shell("systemd-analyze verify --man=no --generators=no --root=" + Q(root.path().string()) + " " +
                        Q(unit_name + ".service"));
  return {r.ok, r.output};
}

}  // namespace ostrel::testing
