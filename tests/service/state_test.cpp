/*
 * Checks how the service state is read from systemctl, mostly without running it. A test scripts
 * answers in a fake keyed by the full command line, takes a Host from it, calls Status,
 * UnitStatusOf or unitRelaunchesOnExit, and compares the result and at times the logged calls. Two
 * tests use real files instead: one builds a small root directory for systemd detection, the other
 * puts a shell script named systemctl on PATH and goes through the real command runner.
 */
#include "service/state.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace ostrel::service {
namespace {

namespace fs = std::filesystem;

// The separator depends on whether out is still empty, so {"a", "b"} gives "a b" with no leading
// space. The result serves both as the lookup key and as the log entry, so scripted keys must be
// spelled with single spaces.
std::string Join(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// A scripted systemctl: answers by full command line; anything unscripted
// fails with no output, like a missing program.
struct FakeSystemctl {
  std::map<std::string, CommandResult> answers;
  std::vector<std::string> calls;
  bool manager = true;

  // Both lambdas hold this, so the fake must outlive the Host. Answers and the manager flag are
  // read at call time, which lets a test change them between calls.
  Host host() {
    return Host{[this](const std::vector<std::string>& argv) {
                  // Logged before the lookup, so unscripted commands show up in calls too.
                  calls.push_back(Join(argv));
                  auto it = answers.find(Join(argv));
                  return it == answers.end() ? CommandResult{} : it->second;
                },
                [this] { return manager; }};
  }
  void IsActive(const std::string& out, const std::string& unit = "ostrel-agent") {
    // Success is set for exactly "active\n", because systemctl is-active exits non-zero in other
    // states. "activating\n" therefore arrives as a failed command that still has output, and the
    // state must be read from the text.
    answers["systemctl is-active " + unit + ".service"] = {out == "active\n", out};
  }
  void UnitFiles(const std::string& out, const std::string& unit = "ostrel-agent") {
    // Always a successful command, even for a listing with no match, so whether the unit exists
    // has to come from the text.
    answers["systemctl list-unit-files -t service " + unit + ".service"] = {true, out};
  }
};

constexpr const char* kListed =
    "UNIT FILE            STATE   VENDOR PRESET\nostrel-agent.service enabled enabled\n\n"
    "1 unit files listed.\n";
constexpr const char* kNotListed = "UNIT FILE STATE VENDOR PRESET\n\n0 unit files listed.\n";

TEST(ServiceState, StatusTable) {
  // In the two running rows a null unit_files leaves the listing to fail, yet installed is
  // expected to be true: the state alone proves it. The listing decides only for "inactive";
  // failed, unknown or empty states give false even when the unit is listed.
  struct Case {
    const char* name;
    const char* is_active;
    const char* unit_files;  // nullptr: not asked / fails
    State want;
  } cases[] = {
      {"active", "active\n", nullptr, {true, true, "linux-systemd"}},
      {"activating", "activating\n", nullptr, {true, true, "linux-systemd"}},
      {"installed but stopped", "inactive\n", kListed, {true, false, "linux-systemd"}},
      {"inactive and not listed", "inactive\n", kNotListed, {false, false, "linux-systemd"}},
      {"inactive, listing fails", "inactive\n", nullptr, {false, false, "linux-systemd"}},
      {"failed", "failed\n", kListed, {false, false, "linux-systemd"}},
      {"unknown state", "reloading\n", kListed, {false, false, "linux-systemd"}},
      {"no output", "", kListed, {false, false, "linux-systemd"}},
  };
  for (const auto& c : cases) {
    FakeSystemctl fake;
    fake.IsActive(c.is_active);
    if (c.unit_files) fake.UnitFiles(c.unit_files);
    EXPECT_EQ(Status(fake.host()), c.want) << c.name;
  }
}

TEST(ServiceState, NoServiceManagerIsManual) {
  FakeSystemctl fake;
  fake.manager = false;
  // An active answer is scripted on purpose: if systemctl were asked, the result would be running.
  // The empty call log shows that the manager check comes first.
  fake.IsActive("active\n");
  EXPECT_EQ(Status(fake.host()), (State{false, false, "manual"}));
  EXPECT_TRUE(fake.calls.empty());
}

TEST(ServiceState, UnitStatusOfEachState) {
  FakeSystemctl fake;
  fake.IsActive("active\n", "ostrel-guard");
  EXPECT_EQ(UnitStatusOf(kGuardUnit, fake.host()), UnitStatus::kRunning);
  // A running unit is settled by one command; the unit files are not listed.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"systemctl is-active ostrel-guard.service"}));

  // Spaces around the word are ignored, and a unit listed as disabled still counts as installed,
  // hence stopped and not missing.
  fake.IsActive("  inactive \n", "ostrel-guard");
  fake.UnitFiles("ostrel-guard.service disabled enabled\n", "ostrel-guard");
  EXPECT_EQ(UnitStatusOf(kGuardUnit, fake.host()), UnitStatus::kStopped);

  // The listing from the step above is still scripted, so the error comes from the failed state
  // and not from a missing unit.
  fake.IsActive("failed\n", "ostrel-guard");
  auto failed = UnitStatusOf(kGuardUnit, fake.host());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "service in failed state");

  // With no answers left every command fails without output, which reads as not installed and not
  // as an error.
  fake.answers.clear();
  EXPECT_EQ(UnitStatusOf(kGuardUnit, fake.host()), UnitStatus::kNotInstalled);
}

TEST(ServiceState, RelaunchOnExit) {
  // Policies that restart after some kind of failure count as a relaunch; "on-success", "no" and
  // an empty value do not. The last row pairs a good value with a failed command, so the output
  // must not be used without checking success.
  struct Case {
    CommandResult show;
    bool want;
  } cases[] = {
      {{true, "on-failure\n"}, true},
      {{true, "always\n"}, true},
      {{true, "on-abnormal\n"}, true},
      {{true, "no\n"}, false},
      {{true, "on-success\n"}, false},
      {{true, "\n"}, false},
      {{false, "always\n"}, false},  // systemctl failed
  };
  for (const auto& c : cases) {
    FakeSystemctl fake;
    fake.answers["systemctl show -p Restart --value ostrel-guard.service"] = c.show;
    EXPECT_EQ(unitRelaunchesOnExit(kGuardUnit, fake.host()), c.want) << c.show.output;
  }
}

TEST(ServiceState, SystemdDetection) {
  const ostrel::testing::TempDir tmp("ostrel-service-test");
  const fs::path& root = tmp.path();
  EXPECT_FALSE(SystemdRunning(root.string()));
  fs::create_directories(root / "proc/1");
  std::ofstream(root / "proc/1/comm") << "init\n";
  EXPECT_FALSE(SystemdRunning(root.string()));
  // Opening the file again truncates it, so "init" is replaced. The temporary stream closes at the
  // end of the statement, which puts the text on disk before the next check reads it.
  std::ofstream(root / "proc/1/comm") << "systemd\n";
  EXPECT_TRUE(SystemdRunning(root.string()));
  // Removing comm isolates the second sign: the run/systemd/system directory is enough by itself.
  fs::remove(root / "proc/1/comm");
  fs::create_directories(root / "run/systemd/system");
  EXPECT_TRUE(SystemdRunning(root.string()));
}

// The real runner against a stand-in `systemctl` found on the search path:
// arguments arrive as separate words and standard output is captured even
// when the exit status is not 0.
TEST(ServiceState, RealRunnerWithStandInSystemctl) {
  const ostrel::testing::TempDir tmp("ostrel-service-bin");
  const fs::path& bin = tmp.path();
  fs::path script = bin / "systemctl";
  std::ofstream(script) << "#!/bin/sh\n"
                           "echo \"$*\" >> \"$(dirname \"$0\")/calls\"\n"
                           "case \"$1\" in\n"
                           "  is-active) echo inactive; exit 3 ;;\n"
                           "  list-unit-files) echo \"ostrel-agent.service enabled\" ;;\n"
                           "  show) echo on-failure ;;\n"
                           "esac\n";
  fs::permissions(script, fs::perms::owner_all);
  // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  Host host = SystemHost();
  // Only the manager check is replaced, so the result does not depend on whether the test machine
  // runs systemd; commands still go through the real runner.
  host.has_service_manager = [] { return true; };
  EXPECT_EQ(Status(host), (State{true, false, "linux-systemd"}));
  EXPECT_TRUE(unitRelaunchesOnExit(kAgentUnit, host));

  std::ifstream calls(bin / "calls");
  std::vector<std::string> lines;
  for (std::string line; std::getline(calls, line);) lines.push_back(line);
  // One line per run of the script, in order: Status asks for the state and then the listing, and
  // the relaunch check adds the third.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "is-active ostrel-agent.service",
                       "list-unit-files -t service ostrel-agent.service",
                       "show -p Restart --value ostrel-agent.service",
                   }));

  // Without any systemctl the unit counts as not installed and nothing relaunches.
  ::setenv("PATH", bin.string().c_str(), 1);
  // PATH now holds just this directory, so once the script is gone an installed systemctl cannot
  // answer in its place.
  fs::remove(script);
  EXPECT_EQ(Status(host), (State{false, false, "linux-systemd"}));
  EXPECT_FALSE(unitRelaunchesOnExit(kAgentUnit, host));

  ::setenv("PATH", old_path.c_str(), 1);
  fs::remove_all(bin);
}

}  // namespace
}  // namespace ostrel::service
