#include "platform/systemd/systemd.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/unit_verify.h"

namespace ostrel::systemd {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

constexpr std::string_view kTemplate =
    "[Unit]\n"
    "Description={{Description}}\n"
    "\n"
    "[Service]\n"
    "ExecStart={{ExecStart}}\n"
    "{{UserGroup}}\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

Unit Sample() { return Unit{"sample", "A sample", "/opt/x/bin/prog", {"run"}, "svc", kTemplate}; }

TEST(SystemdRender, SubstitutionTable) {
  struct Case {
    const char* name;
    std::string executable;
    std::vector<std::string> arguments;
    std::string user;
    std::string want_exec;  // the ExecStart line's value
  } cases[] = {
      {"plain", "/opt/x/bin/prog", {"run", "--config", "/etc/x.yml"}, "svc",
       R"(/opt/x/bin/prog "run" "--config" "/etc/x.yml")"},
      {"space in the path", "/opt/my app/bin/prog", {"run"}, "svc", R"(/opt/my\x20app/bin/prog "run")"},
      {"quote in an argument", "/opt/x/bin/prog", {R"(say "hi")"}, "svc", R"(/opt/x/bin/prog "say \"hi\"")"},
      {"no arguments", "/opt/x/bin/prog", {}, "svc", "/opt/x/bin/prog"},
      {"empty argument", "/opt/x/bin/prog", {""}, "svc", R"(/opt/x/bin/prog "")"},
      // What systemd itself would expand or unescape stays literal.
      {"specifier and variable", "/opt/100%/prog", {"%h", "$HOME", R"(a\b)"}, "svc",
       R"(/opt/100%%/prog "%%h" "$$HOME" "a\\b")"},
      {"no user", "/opt/x/bin/prog", {"run"}, "", R"(/opt/x/bin/prog "run")"},
  };
  for (const auto& c : cases) {
    Unit unit = Sample();
    unit.executable = c.executable;
    unit.arguments = c.arguments;
    unit.user = c.user;
    auto text = Render(unit);
    ASSERT_TRUE(text) << c.name << ": " << text.error().message();
    std::string users = c.user.empty() ? "" : "User=" + c.user + "\nGroup=" + c.user + "\n";
    EXPECT_EQ(*text, "[Unit]\nDescription=A sample\n\n[Service]\nExecStart=" + c.want_exec + "\n" + users +
                         "\n[Install]\nWantedBy=multi-user.target\n")
        << c.name;
  }
}

TEST(SystemdRender, RefusesWhatCannotBeWritten) {
  struct Case {
    const char* name;
    Unit unit;
  } cases[] = {
      {"newline in description", {"s", "two\nlines", "/bin/true", {}, "", kTemplate}},
      {"newline in argument", {"s", "d", "/bin/true", {"a\nExecStartPre=/bin/evil"}, "", kTemplate}},
      {"newline in user", {"s", "d", "/bin/true", {}, "u\nUser=root", kTemplate}},
      {"relative executable", {"s", "d", "bin/true", {}, "", kTemplate}},
      {"unknown placeholder", {"s", "d", "/bin/true", {}, "", "Name={{Name}}\n"}},
  };
  for (const auto& c : cases) EXPECT_FALSE(Render(c.unit)) << c.name;
}

// systemd reads the rendered command line back as the same program: verify
// finds the stub only at the unescaped path.
TEST(SystemdRender, PassesSystemdVerify) {
  for (std::string exe : {"/opt/x/bin/prog", "/opt/my app/bin/prog", "/opt/100%/prog"}) {
    Unit unit = Sample();
    unit.executable = exe;
    unit.arguments = {"run", R"(with "quote")", "$HOME"};
    auto text = Render(unit);
    ASSERT_TRUE(text);
    auto verify = testing::VerifyUnitOffline(unit.name, *text, exe);
    EXPECT_TRUE(verify.ok) << exe << "\n" << *text << verify.output;
  }
  // And a wrongly escaped path is caught: the stub is not where the unit points.
  auto wrong = testing::VerifyUnitOffline("sample", "[Service]\nExecStart=/opt/my app/prog\n", "/opt/my app/prog");
  EXPECT_FALSE(wrong.ok) << wrong.output;
}

struct Recorder {
  std::vector<std::string> calls;
  bool fail = false;
  CommandRunner runner() {
    return [this](const std::vector<std::string>& argv) {
      std::string line;
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      calls.push_back(line);
      return CommandResult{!fail, fail ? "Failed to enable unit: Access denied\n" : ""};
    };
  }
};

TEST(SystemdManager, InstallAndUninstall) {
  TempDir dir;
  Recorder rec;
  Manager manager(rec.runner(), dir.path().string());
  const std::string path = (dir / "sample.service").string();
  EXPECT_EQ(manager.UnitPath("sample"), path);

  ::umask(077);  // the unit file's mode must not depend on it
  ASSERT_TRUE(manager.Install(Sample()));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"systemctl enable sample.service", "systemctl daemon-reload"}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadFile(path), *Render(Sample()));
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // An existing unit file is never overwritten.
  rec.calls.clear();
  auto again = manager.Install(Sample());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kExistsKind));
  EXPECT_TRUE(rec.calls.empty());

  ASSERT_TRUE(manager.Start("sample"));
  ASSERT_TRUE(manager.Stop("sample"));
  ASSERT_TRUE(manager.Restart("sample"));
  ASSERT_TRUE(manager.Uninstall("sample"));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"systemctl start sample.service", "systemctl stop sample.service",
                                                 "systemctl restart sample.service",
                                                 "systemctl disable sample.service", "systemctl daemon-reload"}));
  EXPECT_FALSE(fs::exists(path));

  rec.calls.clear();
  auto missing = manager.Uninstall("sample");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kNotInstalledKind));
  EXPECT_EQ(missing.error().message(), "the service is not installed");
  EXPECT_TRUE(rec.calls.empty());
}

TEST(SystemdManager, FailingSystemctlIsReported) {
  TempDir dir;
  Recorder rec;
  rec.fail = true;
  Manager manager(rec.runner(), dir.path().string());
  auto r = manager.Install(Sample());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "systemctl enable sample.service failed: Failed to enable unit: Access denied");
  EXPECT_EQ(rec.calls.size(), 1u);  // no daemon-reload after a failed enable

  // A failing disable keeps the unit file: nothing is half removed.
  auto u = manager.Uninstall("sample");
  ASSERT_FALSE(u);
  EXPECT_TRUE(fs::exists(dir / "sample.service"));
  EXPECT_FALSE(manager.Start("sample"));
}

}  // namespace
}  // namespace ostrel::systemd
