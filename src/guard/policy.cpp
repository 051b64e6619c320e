/*
 * Decides which requested paths reach the guard and builds the policy that carries them.
 * AgentDirectories lists the absolute directories that SplitProtectedPaths then compares with each
 * requested path, both as written and as resolved on disk, and LogSkippedPaths turns the rejected
 * ones into warnings. SealedPolicy filters nothing itself: it merges the sealed roots into
 * whatever paths it is given.
 */
#include "guard/policy.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "i18n/i18n.h"
#include "platform/base/fs.h"
#include "service/install.h"
#include "platform/base/host_layout.h"

namespace ostrel::guard {

namespace {

namespace stdfs = std::filesystem;

// "/a/b/../c//" -> "/a/c"; "/" stays "/".
std::string Normal(const std::string& path) {
  // lexically_normal can leave one trailing slash, which has to go because AtOrAbove expects the
  // separator just past the end of `path`. Links are not followed here.
  std::string out = stdfs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// `path` equals `dir` or is one of its parents (both normal and absolute).
bool AtOrAbove(const std::string& path, const std::string& dir) {
  // "/" needs its own case: the test below would look for a slash at index 1 of "/srv" and find
  // "s".
  if (path == "/" || path == dir) return true;
  // "/srv/a" is above "/srv/a/b", where index 6 holds a slash, but not above "/srv/ab", where it
  // holds "b". The size test keeps that index in range.
  return dir.size() > path.size() && dir.starts_with(path) && dir[path.size()] == '/';
}

}  // namespace

std::vector<std::string> AgentDirectories(const config::AgentConfig& cfg) {
  std::vector<std::string> dirs;
  auto add = [&dirs](const std::string& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    const std::string absolute = Normal(stdfs::absolute(dir, ec).string());
    if (!ec) dirs.push_back(absolute);
    // The same directory seen through links, as the kernel sees it.
    const stdfs::path real = stdfs::canonical(dir, ec);
    // canonical fails for a directory that does not exist, and then the textual form stands alone.
    if (!ec && real.string() != absolute) dirs.push_back(real.string());
  };
  add(cfg.IdentityDir);
  add(cfg.TempDir());
  if (!cfg.ConfigPath.empty()) add(fs::DirName(cfg.ConfigPath));
  add(fs::DirName(cfg.EffectiveLogPath()));
  std::error_code ec;
  if (const stdfs::path self = stdfs::read_symlink("/proc/self/exe", ec); !ec) add(self.parent_path().string());
  add(fs::DirName(service::kInstalledBinary));
  add(fs::DirName(service::kInstalledConfig));
  add(std::string(config::kDefaultIdentityDir));
  add(std::string(host::kLogDir));
  return dirs;
}

PathSplit SplitProtectedPaths(const std::vector<std::string>& paths, const std::vector<std::string>& agent_dirs) {
  PathSplit out;
  for (const std::string& path : paths) {
    // System calls stop at a NUL, so a path containing one would be checked on disk as a
    // different, shorter path.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
      out.skipped.push_back({path, SkipReason::kNotAbsolute, {}});
      continue;
    }
    std::vector<std::string> forms{Normal(path)};
    std::error_code ec;
    if (const stdfs::path real = stdfs::canonical(path, ec); !ec) forms.push_back(real.string());
    // The front is the textual form and the back, when there are two, the resolved one, so both
    // "/srv/.." and a link to "/" stop here. This comes before the directory test, which "/" would
    // also match and so be reported under the wrong reason.
    if (forms.front() == "/" || (forms.size() > 1 && forms.back() == "/")) {
      out.skipped.push_back({path, SkipReason::kRoot, {}});
      continue;
    }
    const std::string* held = nullptr;
    for (const std::string& dir : agent_dirs) {
      for (const std::string& form : forms) {
        if (AtOrAbove(form, dir)) held = &dir;
      }
      if (held) break;
    }
    if (held) {
      out.skipped.push_back({path, SkipReason::kAgentDirectory, *held});
      continue;
    }
    out.kept.push_back(path);
  }
  return out;
}

void LogSkippedPaths(const log::Logger& logger, const std::vector<SkippedPath>& skipped) {
  for (const SkippedPath& s : skipped) {
    switch (s.reason) {
      case SkipReason::kNotAbsolute:
        logger.Warn(i18n::T("guard.log_policy_path_not_absolute"), {{"path", s.path}});
        break;
      case SkipReason::kRoot:
        logger.Warn(i18n::T("guard.log_policy_path_root"), {{"path", s.path}});
        break;
      case SkipReason::kAgentDirectory:
        logger.Warn(i18n::T("guard.log_policy_path_agent_dir"), {{"path", s.path}, {"dir", s.agent_dir}});
        break;
    }
  }
}

SetPolicy SealedPolicy(const std::vector<std::string>& paths, const std::string& mode,
                       const std::vector<std::string>& sealed) {
  // Paths gets a value even when `paths` is empty, which the dereferences below rely on.
  SetPolicy out{paths, mode};
  for (const std::string& seal : sealed) {
    // Comparison is by exact text. Paths {/a} with seals {/b, /b, /a} give Sealed {/b, /a} and
    // Paths {/a, /b}.
    if (std::find(out.Sealed.begin(), out.Sealed.end(), seal) != out.Sealed.end()) continue;
    out.Sealed.push_back(seal);
    if (std::find(out.Paths->begin(), out.Paths->end(), seal) == out.Paths->end()) out.Paths->push_back(seal);
  }
  return out;
}

}  // namespace ostrel::guard
