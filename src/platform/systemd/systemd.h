// A thin layer over the systemd service manager: a unit file rendered from a
// template and a unit description, written into the unit directory, and the
// `systemctl` verbs that register, start, stop and remove it. Commands run
// through the runner given to the Manager, as argument vectors (never a
// shell). A Manager holds no state besides its runner and directory; calls on
// the same unit must not run concurrently.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/host_layout.h"

namespace ostrel::systemd {

inline constexpr std::string_view kUnitDir = host::kUnitDir;

// Error kinds a caller may act on.
inline constexpr const char* kNotInstalledKind = "systemd.not_installed";
inline constexpr const char* kExistsKind = "systemd.exists";

// What one run of a program gave: whether it started and exited 0, and its
// standard output.
struct CommandResult {
  bool ok = false;
  std::string output;
};

// Runs argv (argv[0] is the program, looked up on the search path) without a
// shell and captures its standard output, whatever its exit status.
using CommandRunner = std::function<CommandResult(const std::vector<std::string>& argv)>;

// One service. The template is the unit file's text with these placeholders:
//   {{Description}}  the description;
//   {{ExecStart}}    the executable (spaces written \x20) and then each
//                    argument after one space, in double quotes;
//   {{UserGroup}}    alone on its line: "User=" and "Group=" lines with the
//                    user name, or no line at all when `user` is empty.
// Characters systemd would interpret in a command line are escaped (a
// backslash, a double quote, "%" and, in arguments, "$"); a control character
// in any value cannot be written into a unit file and is refused.
// A template without {{ExecStart}} (a path unit) needs no executable.
struct Unit {
  std::string name;  // without ".service"; another type with its suffix ("x.path")
  std::string description;
  std::string executable;
  std::vector<std::string> arguments;
  std::string user;
  std::string_view unit_template;
};

// name + ".service"; a name that has a type suffix already is kept.
std::string UnitFileName(std::string_view name);

// The unit file's text, or an error for a refused value or an unknown
// placeholder.
Result<std::string> Render(const Unit& unit);

class Manager {
 public:
  explicit Manager(CommandRunner run, std::string unit_dir = std::string(kUnitDir));

  // Writes <unit dir>/<name>.service with mode 0644 (refused with kExistsKind
  // when the file exists), then `systemctl enable` and `systemctl daemon-reload`.
  Result<void> Install(const Unit& unit) const;
  // `systemctl disable`, removes the unit file, `systemctl daemon-reload`;
  // the first failing step's error. No unit file: "the service is not
  // installed" (kNotInstalledKind) and nothing is run.
  Result<void> Uninstall(std::string_view name) const;
  Result<void> Start(std::string_view name) const;
  Result<void> Stop(std::string_view name) const;
  Result<void> Restart(std::string_view name) const;

  std::string UnitPath(std::string_view name) const;

 private:
  Result<void> Systemctl(std::string_view verb, std::string_view name = {}) const;

  CommandRunner run_;
  std::string unit_dir_;
};

}  // namespace ostrel::systemd
