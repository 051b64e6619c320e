/*
 * Turns the program's arguments into one command call and an exit status. RunTree picks the
 * language, builds a CLI11 tree and parses into local variables; the chosen command's callback
 * runs during the parse and records what happened in a shared Outcome, which is then turned into
 * printed errors and a status. Run does this for real, while CheckCommandLine walks the same tree
 * in dry mode, so both apply the same parsing and argument checks. The callbacks hold references
 * to RunTree's locals, so they are valid only during that call.
 */
#include "app/cli.h"

#include <charconv>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include <yaml-cpp/yaml.h>

#include "agentcmd/readme.h"
#include "app/commands.h"
#include "app/verify.h"
#include "i18n/i18n.h"
#include "platform/base/strings.h"
#include "platform/base/host_layout.h"
#include "platform/base/version.h"

namespace ostrel::app {

namespace {

constexpr const char* kDefaultConfigPath = host::kConfigFile;
constexpr std::string_view kDefaultDataDir = host::kDataDir;

// Decimal integer with an optional sign and nothing else around it.
std::optional<std::int64_t> ParseDecimal(std::string_view s) {
  // from_chars accepts a leading minus but not a plus, so the plus is removed by hand. The second
  // sign test is then needed: without it "+-5" would be read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Overflow sets `ec`, and leftover characters leave `ptr` short of the end, so "12x" and "12 "
  // are both refused.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// One command's outcome, recorded by its callback and acted on after parsing.
struct Outcome {
  // Stays false when no subcommand was chosen, which is how RunTree knows to open the menu.
  bool ran = false;
  Result<void> result;
  // The command whose usage is shown if `result` is an error.
  CLI::App* command = nullptr;
  // Set by a command that decides its own exit status (verify).
  std::optional<int> exit_code;
};

// Everything goes to standard error, which keeps standard output for what the commands themselves
// print.
void PrintError(CLI::App& command, const std::string& message) {
  std::cerr << "Error: " << message << "\n";
  std::cerr << command.help("", CLI::AppFormatMode::Normal);
  std::cerr << message << "\n";
}

}  // namespace

// Scans the raw arguments, since the parser cannot exist before the language is known. With
// "--config a.yml --config=b.yml" the second file decides. Without the option the default
// configuration file is not consulted, and the result is "en".
std::string DetectLanguage(const std::vector<std::string>& args) {
  std::optional<std::string> path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--config") {
      // A trailing "--config" with no value is ignored here; the parser reports it later.
      if (i + 1 < args.size()) path = args[i + 1];
    } else if (a.starts_with("--config=")) {
      // Nine is the length of "--config=".
      path = a.substr(9);
    }
  }
  if (!path) return "en";
  try {
    YAML::Node root = YAML::LoadFile(*path);
    if (root.IsMap()) {
      YAML::Node lang = root["language"];
      // A missing, empty or non-scalar "language" falls through to "en".
      if (lang && lang.IsScalar() && !lang.Scalar().empty()) return lang.Scalar();
    }
  } catch (const std::exception&) {
    // Unreadable or malformed: the commands report it when they load the file.
  }
  return "en";
}

// Trims the outer blanks, then drops a single "d". "+7d" gives 7, while "7dd", "7 d" and "d" fail.
// The error quotes the value as it was typed.
Result<std::int64_t> ParseLastDays(const std::string& value) {
  std::string_view s = Trim(value);
  if (s.ends_with('d')) s.remove_suffix(1);
  auto days = ParseDecimal(s);
  if (!days || *days <= 0) return Fail(i18n::T("main.flag_last_invalid", {{"Value", value}}));
  return *days;
}

// Shared by `restore` and `verify`. The argument count is checked here rather than by the parser,
// so the user gets this message. Only the number's form is checked, not its range.
Result<std::int64_t> ParseBackupID(const std::vector<std::string>& args) {
  if (args.size() != 1) return Fail(fmt::format("accepts {} arg(s), received {}", 1, args.size()));
  auto id = ParseDecimal(args[0]);
  if (!id) return Fail(FormatQuoted(i18n::T("main.invalid_backup_id"), args[0]));
  return *id;
}

namespace {

// Builds the command tree and parses `args`. With `dry`, a chosen command
// only makes its argument checks (the work is not done) and nothing is
// printed: the outcome is returned in `dry_result`.
int RunTree(const std::vector<std::string>& args, bool dry, Result<void>* dry_result) {
  // The help texts are built after the language is chosen, so they appear in it.
  (void)i18n::Init(DetectLanguage(args));

  CLI::App root(i18n::T("main.root_short"), "agent");
  root.set_help_flag("--help", "help");
  // Zero subcommands is allowed because the bare program opens the menu; two in one call are
  // refused.
  root.require_subcommand(0, 1);
  // An option written after a subcommand is not passed up to the root, so each command that needs
  // a configuration declares its own --config. The root's value reaches only the menu.
  root.fallthrough(false);

  Outcome outcome;
  // `check`: the argument checks made before the work, in both modes.
  auto bind = [&outcome, dry](CLI::App* cmd, std::function<Result<void>()> work,
                              std::function<Result<void>()> check = nullptr) {
    // `work` and `check` are moved into the callback because bind's parameters end when it
    // returns.
    cmd->callback([&outcome, cmd, dry, work = std::move(work), check = std::move(check)] {
      outcome.ran = true;
      outcome.command = cmd;
      // A command without a check starts as a success, so its work runs unless this is a dry run.
      outcome.result = check ? check() : Result<void>{};
      if (outcome.result && !dry) outcome.result = work();
    });
  };
  auto add_command = [&root](const std::string& name, const std::string& description) {
    CLI::App* cmd = root.add_subcommand(name, description);
    // Replaces CLI11's default "-h,--help", so only the long form is a help flag, as on the root.
    cmd->set_help_flag("--help", "help");
    return cmd;
  };

  const std::string flag_config = i18n::T("main.flag_config");

  // Root: the interactive menu.
  std::string root_config = kDefaultConfigPath;
  root.add_option("--config", root_config, flag_config)->capture_default_str();

  // Help lists the subcommands in name order, so they are added in that order.
  CLI::App* apply_update = add_command("apply-update", i18n::T("selfupdate.apply_update_short"));
  // An empty group hides the command from the help listing, yet it can still be called.
  // `bootstrap` and `guard` are hidden the same way.
  apply_update->group("");
  bind(apply_update, [] { return commands::ApplyUpdate(); });

  std::string bootstrap_config;
  CLI::App* bootstrap = add_command("bootstrap", i18n::T("main.bootstrap_short"));
  bootstrap->group("");
  bootstrap->add_option("--config", bootstrap_config, i18n::T("main.flag_install_config"))->required();
  // Captured by reference: the variable is still empty here and is filled by the parser before the
  // callback runs.
  bind(bootstrap, [&] { return commands::Bootstrap(bootstrap_config); });

  std::string guard_config = kDefaultConfigPath;
  CLI::App* guard = add_command("guard", i18n::T("guard.cmd_short"));
  guard->group("");
  guard->add_option("--config", guard_config, flag_config)->capture_default_str();
  bind(guard, [&] { return commands::Guard(guard_config); });

  // `init_config` has no default, because an empty value means that --dir is used. When a file is
  // given, commands::Init takes the directory from it and ignores --dir.
  std::string init_dir{kDefaultDataDir}, init_config;
  CLI::App* init = add_command("init", i18n::T("main.init_short"));
  init->add_option("--dir", init_dir, i18n::T("main.flag_dir"))->capture_default_str();
  init->add_option("--config", init_config, flag_config);
  bind(init, [&] { return commands::Init(init_dir, init_config); });

  std::string install_config;
  CLI::App* install = add_command("install", i18n::T("main.install_short"));
  install->add_option("--config", install_config, i18n::T("main.flag_install_config"))->required();
  bind(install, [&] { return commands::Install(install_config); });

  std::string list_config = kDefaultConfigPath, list_database, list_last;
  CLI::App* list = add_command("list-backups", i18n::T("main.list_backups_short"));
  list->add_option("--config", list_config, flag_config)->capture_default_str();
  list->add_option("--database", list_database, i18n::T("main.flag_database_filter"));
  list->add_option("--last", list_last, i18n::T("main.flag_last"));
  // The check refuses a bad --last before the configuration is loaded, and in dry mode too.
  // commands::ListBackups parses the text again to get the number.
  bind(list, [&] { return commands::ListBackups(list_config, list_database, list_last); },
       [&]() -> Result<void> {
         if (list_last.empty()) return {};
         auto days = ParseLastDays(list_last);
         return days ? Result<void>{} : Fail(days.error());
       });

  std::string readme_dir{kDefaultDataDir};
  CLI::App* readme = add_command("readme", i18n::T("main.readme_short"));
  readme->add_option("--dir", readme_dir, i18n::T("main.flag_dir"))->capture_default_str();
  bind(readme, [&]() -> Result<void> {
    auto path = agentcmd::WriteReadme(readme_dir);
    if (!path) return Fail(path.error());
    std::cout << i18n::T("agentcmd.readme_written", {{"Path", *path}}) << "\n";
    return {};
  });

  std::string restore_config = kDefaultConfigPath, restore_target;
  std::vector<std::string> restore_args;
  CLI::App* restore = add_command("restore", i18n::T("main.restore_short"));
  restore->add_option("--config", restore_config, flag_config)->capture_default_str();
  restore->add_option("--target", restore_target, i18n::T("main.flag_target"));
  // The wide range lets the parser take zero or several ids, so that ParseBackupID reports a wrong
  // count in its own words.
  restore->add_option("backup_id", restore_args)->expected(0, 1 << 20);
  // The id is parsed twice: the check needs only the verdict, the work needs the value.
  bind(restore, [&]() -> Result<void> {
    auto id = ParseBackupID(restore_args);
    if (!id) return Fail(id.error());
    return commands::Restore(restore_config, *id, restore_target);
  }, [&]() -> Result<void> {
    auto id = ParseBackupID(restore_args);
    return id ? Result<void>{} : Fail(id.error());
  });

  std::string run_config = kDefaultConfigPath;
  CLI::App* run = add_command("run", i18n::T("main.run_short"));
  run->add_option("--config", run_config, flag_config)->capture_default_str();
  bind(run, [&] { return commands::RunAgent(run_config); });

  CLI::App* safety = add_command("safety", i18n::T("safety.short"));
  safety->require_subcommand(0, 1);
  CLI::App* safety_status = safety->add_subcommand("status", i18n::T("safety.status_short"));
  safety_status->set_help_flag("--help", "help");
  std::string safety_config = kDefaultConfigPath;
  safety_status->add_option("--config", safety_config, i18n::T("safety.flag_config"))->capture_default_str();
  bind(safety_status, [&] { return commands::SafetyStatus(safety_config); });
  // "safety" alone prints its help; with "status" the subcommand's outcome stands.
  safety->callback([&outcome, safety, dry] {
    // get_subcommands() returns those found on the command line, not those defined. Without this
    // return, "safety status" would print the group's help as well.
    if (!safety->get_subcommands().empty()) return;
    outcome.ran = true;
    outcome.command = safety;
    if (!dry) std::cout << safety->help();
  });

  std::string status_config = kDefaultConfigPath;
  CLI::App* status = add_command("status", i18n::T("main.status_short"));
  status->add_option("--config", status_config, flag_config)->capture_default_str();
  bind(status, [&] { return commands::Status(status_config); });

  std::string sync_config = kDefaultConfigPath;
  CLI::App* sync = add_command("sync", i18n::T("main.sync_short"));
  sync->add_option("--config", sync_config, flag_config)->capture_default_str();
  bind(sync, [&] { return commands::Sync(sync_config); });

  std::string trust_config = kDefaultConfigPath, trust_fingerprint;
  CLI::App* trust_key = add_command("trust-key", i18n::T("trustkey.short"));
  trust_key->add_option("--config", trust_config, flag_config)->capture_default_str();
  trust_key->add_option("--fingerprint", trust_fingerprint, i18n::T("trustkey.flag_fingerprint"));
  bind(trust_key, [&] { return commands::TrustKey(trust_config, trust_fingerprint); });

  bool uninstall_purge = false;
  CLI::App* uninstall = add_command("uninstall", i18n::T("main.uninstall_short"));
  uninstall->add_flag("--purge", uninstall_purge, i18n::T("main.flag_purge"));
  bind(uninstall, [&] { return commands::Uninstall(uninstall_purge); });

  VerifyArgs verify_args;
  verify_args.config = kDefaultConfigPath;
  std::vector<std::string> verify_ids;
  CLI::App* verify = add_command("verify", i18n::T("verify.short"));
  verify->add_option("--config", verify_args.config, flag_config)->capture_default_str();
  verify->add_option("--file", verify_args.file, i18n::T("verify.flag_file"));
  verify->add_option("--checksum", verify_args.checksum, i18n::T("verify.flag_checksum"));
  verify->add_flag("--json", verify_args.json, i18n::T("verify.flag_json"));
  verify->add_flag("--latest", verify_args.latest, i18n::T("verify.flag_latest"));
  verify->add_option("--source", verify_args.source, i18n::T("verify.flag_source"));
  verify->add_option("backup_id", verify_ids)->expected(0, 1 << 20);
  // Does not go through `bind`, because Verify returns an exit status rather than a Result.
  // Argument errors found here give status 2.
  verify->callback([&outcome, &verify_args, &verify_ids, verify, dry] {
    outcome.ran = true;
    outcome.command = verify;
    outcome.result = {};
    // ParseBackupID refuses an empty list, so it is skipped when no id was given, and
    // CheckVerifyArgs judges the remaining arguments.
    if (!verify_ids.empty()) {
      auto id = ParseBackupID(verify_ids);
      if (!id) outcome.result = Fail(id.error());
      if (id) verify_args.backup_id = *id;
    }
    if (outcome.result) outcome.result = CheckVerifyArgs(verify_args);
    if (!outcome.result) {
      outcome.exit_code = 2;
      return;
    }
    // Reached only with accepted arguments; whatever status Verify returns becomes the process's
    // own.
    if (!dry) outcome.exit_code = Verify(verify_args);
  });

  CLI::App* version = add_command("version", i18n::T("main.version_short"));
  bind(version, []() -> Result<void> {
    std::cout << AgentVersion() << "\n";
    return {};
  });

  // CLI11 parses the arguments in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // The callbacks run inside this call, so a command's work is already finished, or has failed,
    // when it returns.
    root.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    // Asking for help counts as an acceptable command line: `dry_result` keeps the success it was
    // given. The two help types derive from ParseError, so they must be caught before it.
    if (dry) return 0;
    return root.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    if (dry) return 0;
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    if (dry) {
      *dry_result = Fail(e.what());
      return 1;
    }
    CLI::App* failing = &root;
    // Follows the subcommands already parsed down to the deepest one, so the usage shown fits the
    // mistake: "safety status --bogus" prints the help of `status`. If none was recognised, it
    // stays at the root.
    for (CLI::App* sub = &root; sub != nullptr;) {
      auto subs = sub->get_subcommands();
      if (subs.empty()) break;
      failing = sub = subs.front();
    }
    PrintError(*failing, e.what());
    // verify's callers (cron, monitoring) tell a usage error by its status.
    return failing == verify ? 2 : 1;
  }

  if (dry) {
    *dry_result = outcome.result;
    // Returns before the menu below, so an empty command line is accepted without opening
    // anything.
    return *dry_result ? 0 : 1;
  }
  // Only `verify` sets a status. The result is an error here only when its arguments were refused.
  if (outcome.exit_code) {
    if (!outcome.result) PrintError(*outcome.command, outcome.result.error().message());
    return *outcome.exit_code;
  }
  // The menu runs after parsing rather than in a root callback, and its errors are shown with the
  // root's usage.
  if (!outcome.ran) {
    outcome.command = &root;
    outcome.result = commands::Menu(root_config);
  }
  if (!outcome.result) {
    PrintError(*outcome.command, outcome.result.error().message());
    return 1;
  }
  return 0;
}

}  // namespace

// The null pointer is fine because RunTree writes through `dry_result` only in dry mode.
int Run(const std::vector<std::string>& args) { return RunTree(args, false, nullptr); }

// `result` starts as a success and is replaced by the parser's or the check's error. The status
// RunTree returns adds nothing to it and is dropped. Like Run, this call sets the message language
// from `args`.
Result<void> CheckCommandLine(const std::vector<std::string>& args) {
  Result<void> result;
  RunTree(args, true, &result);
  return result;
}

}  // namespace ostrel::app
