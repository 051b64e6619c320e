// Checks a rendered systemd unit with `systemd-analyze verify`, offline: the
// unit goes into a throwaway root that holds a copy of the system's own unit
// directory (so targets such as multi-user.target resolve) and a stub
// executable at the unit's program path (verify refuses a command that is not
// there, so the stub also proves how systemd reads the escaped path).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/bytes.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace ostrel::testing {

struct VerifyResult {
  bool ok = false;
  std::string output;
};

// `unit_name` without a type suffix is a service; `also` holds other units
// (file name, text) that must be there beside it, such as the service a path
// unit starts.
inline VerifyResult VerifyUnitOffline(const std::string& unit_name, const std::string& text,
                                      const std::string& executable,
                                      const std::vector<std::pair<std::string, std::string>>& also = {}) {
  namespace fs = std::filesystem;
  TempDir root;
  fs::create_directories(root.path() / "etc/systemd/system");
  fs::create_directories(root.path() / "usr/lib/systemd");
  fs::copy("/usr/lib/systemd/system", root.path() / "usr/lib/systemd/system", fs::copy_options::recursive |
                                                                               fs::copy_options::copy_symlinks);
  const std::string file = unit_name.find('.') == std::string::npos ? unit_name + ".service" : unit_name;
  WriteFile(root.path() / "etc/systemd/system" / file, text);
  for (const auto& [name, body] : also) WriteFile(root.path() / "etc/systemd/system" / name, body);
  const fs::path stub = root.path().string() + executable;
  fs::create_directories(stub.parent_path());
  WriteFile(stub, "#!/bin/sh\n");
  ::chmod(stub.c_str(), 0755);
  ShellResult r = Shell("systemd-analyze verify --man=no --generators=no --root=" + Q(root.path().string()) + " " +
                        Q(file));
  return {r.ok, r.output};
}

}  // namespace ostrel::testing
