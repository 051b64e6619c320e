/*
 * Renders systemd unit files from templates and drives systemctl to install, remove and control
 * them. Render checks the values for control characters, escapes them according to where they
 * land, and fills the template line by line. Install writes the result into the unit directory and
 * Uninstall removes it, both telling systemd through Systemctl, which passes commands to the
 * injected runner. Neither starts or stops the unit; callers use Start and Stop for that.
 */
#include "platform/systemd/systemd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/base/fs.h"
#include "platform/base/strings.h"

namespace ostrel::systemd {

namespace {

constexpr std::string_view kDescription = "{{Description}}";
constexpr std::string_view kExecStart = "{{ExecStart}}";
constexpr std::string_view kUserGroup = "{{UserGroup}}";

bool HasControl(std::string_view s) {
  // Unsigned, so the bytes of non-ASCII UTF-8 (0x80 and up) do not turn negative and count as
  // control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// "%" starts a specifier everywhere in a unit file.
std::string EscapeSpecifiers(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// The executable as an unquoted word: a space becomes \x20 so the path stays
// one word; quotes and backslashes are escaped so none starts quoting or an
// escape of its own.
std::string EscapeExecutable(std::string_view path) {
  // For example, /opt/my app/50% becomes /opt/my\x20app/50%%.
  std::string out;
  for (char c : path) {
    switch (c) {
      case ' ': out += "\\x20"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\x22"; break;
      case '\'': out += "\\x27"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out;
}

// One argument in double quotes; "$" doubled so no variable is expanded.
std::string QuoteArgument(std::string_view arg) {
  // For example, a "b" $HOME becomes "a \"b\" $$HOME", one argument with a literal dollar sign.
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string ReplaceAll(std::string text, std::string_view what, std::string_view with) {
  // The search resumes after the inserted text, so a value that contains the placeholder itself
  // cannot make this loop forever.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

Result<void> CheckValue(std::string_view what, std::string_view value) {
  if (HasControl(value)) return Fail("unit " + std::string(what) + " holds a control character");
  return {};
}

}  // namespace

std::string UnitFileName(std::string_view name) {
  // A name with its own type ("x.path") is kept; a bare name is a service.
  if (name.find('.') != std::string_view::npos) return std::string(name);
  return std::string(name) + ".service";
}

Result<std::string> Render(const Unit& unit) {
  // A newline in a value would start a new line in the unit file, so control characters are
  // refused before anything is rendered.
  if (auto r = CheckValue("description", unit.description); !r) return Fail(r.error());
  if (auto r = CheckValue("user", unit.user); !r) return Fail(r.error());
  if (auto r = CheckValue("executable", unit.executable); !r) return Fail(r.error());
  const bool runs = unit.unit_template.find(kExecStart) != std::string_view::npos;
  if (runs && (unit.executable.empty() || unit.executable.front() != '/')) {
    return Fail("unit executable is not an absolute path: " + unit.executable);
  }
  std::string exec = EscapeExecutable(unit.executable);
  for (const auto& arg : unit.arguments) {
    if (auto r = CheckValue("argument", arg); !r) return Fail(r.error());
    exec += ' ';
    exec += QuoteArgument(arg);
  }
  std::string user_lines;
  if (!unit.user.empty()) {
    const std::string user = EscapeSpecifiers(unit.user);
    user_lines = "User=" + user + "\nGroup=" + user + "\n";
  }

  std::string out;
  std::string_view rest = unit.unit_template;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    // The last line may lack a newline; the rest then becomes empty, and the output leaves the
    // newline out as well.
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    // The placeholder must be the whole line; with indentation or other text it falls through to
    // the unknown-placeholder error. user_lines brings its own newlines, so an empty user leaves
    // no blank line.
    if (line == kUserGroup) {
      out += user_lines;
      continue;
    }
    std::string filled = ReplaceAll(std::string(line), kDescription, EscapeSpecifiers(unit.description));
    filled = ReplaceAll(std::move(filled), kExecStart, exec);
    if (filled.find("{{") != std::string::npos) {
      return Fail("unit template has an unknown placeholder: " + std::string(line));
    }
    out += filled;
    if (eol != std::string_view::npos) out += '\n';
  }
  return out;
}

Manager::Manager(CommandRunner run, std::string unit_dir) : run_(std::move(run)), unit_dir_(std::move(unit_dir)) {}

std::string Manager::UnitPath(std::string_view name) const { return fs::JoinPath(unit_dir_, UnitFileName(name)); }

Result<void> Manager::Systemctl(std::string_view verb, std::string_view name) const {
  std::vector<std::string> argv{"systemctl", std::string(verb)};
  if (!name.empty()) argv.push_back(UnitFileName(name));
  CommandResult r = run_(argv);
  if (r.ok) return {};
  std::string text = "systemctl " + std::string(verb);
  if (!name.empty()) text += " " + UnitFileName(name);
  text += " failed";
  if (std::string_view out = Trim(r.output); !out.empty()) text += ": " + std::string(out);
  return Fail(std::move(text));
}

Result<void> Manager::Install(const Unit& unit) const {
  auto text = Render(unit);
  if (!text) return Fail(text.error());
  const std::string path = UnitPath(unit.name);
  struct stat st {};
  // lstat does not follow links, so a dangling symlink at this path also counts as an existing
  // unit file.
  if (::lstat(path.c_str(), &st) == 0) return Fail("unit file " + path + " already exists", kExistsKind);
  if (errno != ENOENT) return FailErrno(errno, "stat " + path);
  if (auto w = fs::WriteFileAtomic(path, *text, 0644); !w) return w;
  // The file must be on disk before enable, which looks it up by name. If enable or the reload
  // fails, the file stays in place.
  if (auto r = Systemctl("enable", unit.name); !r) return r;
  return Systemctl("daemon-reload");
}

Result<void> Manager::Uninstall(std::string_view name) const {
  const std::string path = UnitPath(name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail("the service is not installed", kNotInstalledKind);
    return FailErrno(errno, "stat " + path);
  }
  // Disable runs while the unit file is still there to be looked up. If it fails, the file is kept
  // and Uninstall can be called again.
  if (auto r = Systemctl("disable", name); !r) return r;
  // A file that vanished since the check is no error: when the path is a symlink, disable may have
  // removed it itself.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return FailErrno(errno, "remove " + path);
  return Systemctl("daemon-reload");
}

Result<void> Manager::Start(std::string_view name) const { return Systemctl("start", name); }
Result<void> Manager::Stop(std::string_view name) const { return Systemctl("stop", name); }
Result<void> Manager::Restart(std::string_view name) const { return Systemctl("restart", name); }

}  // namespace ostrel::systemd
