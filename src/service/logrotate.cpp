// The rotation of the agent's log files: a rule for Debian's logrotate,
// root's own file in /etc/logrotate.d. logrotate runs as root; the rule has
// it rotate as the service user ("su"), so whatever that user planted in the
// log directory (a link to a file of root, say) is renamed, compressed or
// created with that user's rights alone, never root's. After a rotation the
// agent and the companion are told to reopen their log (SIGHUP, by systemd,
// to the main process only); the previous generation stays plain
// (delaycompress), so the status and sync screens still read it.
#include <fmt/format.h>

#include "i18n/i18n.h"
#include "platform/base/fs.h"
#include "platform/base/host_layout.h"
#include "service/install.h"
#include "service/internal.h"

namespace ostrel::service::internal {

std::string LogRotateRule() {
  const std::string user(kServiceUser);
  return fmt::format(
      "# Rotation of the ostrel agent's logs: written by `ostrel-agent install`,\n"
      "# removed by `ostrel-agent uninstall`. Rotated as the service user, never root.\n"
      "{dir}/*.log {{\n"
      "\tsu {user} {user}\n"
      "\tweekly\n"
      "\tmaxsize 100M\n"
      "\trotate 8\n"
      "\tmissingok\n"
      "\tnotifempty\n"
      "\tcompress\n"
      "\tdelaycompress\n"
      "\tcreate 0640 {user} {user}\n"
      "\tsharedscripts\n"
      "\tpostrotate\n"
      "\t\tsystemctl kill --kill-who=main --signal=HUP {agent}.service >/dev/null 2>&1 || true\n"
      "\t\tsystemctl kill --kill-who=main --signal=HUP {guard}.service >/dev/null 2>&1 || true\n"
      "\tendscript\n"
      "}}\n",
      fmt::arg("dir", host::kLogDir), fmt::arg("user", user), fmt::arg("agent", host::kAgentUnit),
      fmt::arg("guard", host::kGuardUnit));
}

Result<void> InstallLogRotation(const std::string& path) {
  const std::string dir = fs::DirName(path);
  auto fail = [&](const Error& e) { return Fail(i18n::T("service.err_write_file", {{"Path", path}, {"Error", e}})); };
  if (auto r = fs::MkdirAll(dir, 0755); !r) return fail(r.error());
  // 0644, root's (the installer runs as root): logrotate refuses a rule that
  // others can write.
  if (auto r = fs::WriteFileAtomic(path, LogRotateRule(), 0644); !r) return fail(r.error());
  return {};
}

void RemoveLogRotation(const std::string& path) { (void)fs::RemoveFile(path); }

}  // namespace ostrel::service::internal
