// The install and uninstall screens as values: confirmation, the typed purge
// phrase, the outcome (what they show: views_test.cpp).
#include <gtest/gtest.h>

#include "tui/install.h"
#include "tui/screen_fixtures.h"
#include "tui/uninstall.h"

namespace ostrel::tui::internal {
namespace {

using test::FakeInstall;
using test::FakeUninstall;
using test::Key;
using test::Lang;

// The command returned by enter is run by hand, so the test can look at the model before, during
// and after the installation.
TEST(ServiceScreen, InstallConfirmsRunsAndEndsOnItsOutcome) {
  EXPECT_EQ(newInstallModel("/tmp/agent.yml").sourceConfigPath, "/tmp/agent.yml");
  EXPECT_EQ(newInstallModel("").state, installState::confirming);
  EXPECT_TRUE(newInstallModel("").Init().IsNone());

  int runs = 0;
  installDoneMsg ok;
  ok.result.UserCreated = true;
  installModel m = FakeInstall(ok, &runs);
  EXPECT_TRUE(m.Update(Key("x")).second.IsNone());
  auto [started, cmd] = m.Update(Key("enter"));
  EXPECT_EQ(started.state, installState::running);
  ASSERT_EQ(cmd.kind, Cmd::Kind::kBackground);
  EXPECT_TRUE(started.Update(Key("enter")).second.IsNone());  // nothing while it runs
  EXPECT_TRUE(started.Update(Key("q")).second.IsQuit());     // but leaving is possible
  // The screen leaves running through the result message alone. Running the command calls the fake
  // once, and the message it returns carries the flags that the done state keeps.
  auto done = started.Update(cmd.run()).first;
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(done.state, installState::done);
  EXPECT_TRUE(done.result.UserCreated);
  EXPECT_TRUE(done.Update(Key("enter")).second.IsQuit());
  EXPECT_TRUE(done.Update(Key("q")).second.IsQuit());

  installDoneMsg failed;
  failed.err = Error("administrator privileges required");
  auto f = FakeInstall(failed);
  // The outcome is given to f itself, not to the model returned by enter, so the message has to be
  // accepted even though f never moved to running.
  f = f.Update(f.Update(Key("enter")).second.run()).first;
  EXPECT_EQ(f.state, installState::failed);
  EXPECT_TRUE(f.Update(Key("enter")).second.IsQuit());

  for (const char* k : {"q", "esc", "ctrl+c"}) EXPECT_TRUE(FakeInstall(ok).Update(Key(k)).second.IsQuit()) << k;
}

TEST(ServiceScreen, PurgeStartsOnlyOnTheExactPhrase) {
  EXPECT_EQ(newUninstallModel(true).state, uninstallState::typingPhrase);
  EXPECT_EQ(newUninstallModel(false).state, uninstallState::confirming);
  int runs = 0;
  uninstallDoneMsg purged;
  purged.result.Purged = true;
  uninstallModel m = FakeUninstall(true, purged, &runs);

  // Near misses: a capital letter, a trailing space, a leading space.
  for (const std::string& near : {std::string("Rayqxb vj cory"), std::string("rayqxb vj cory "),
                                  std::string(" rayqxb vj cory"), std::string("rayqxb vj cor")}) {
    // m stays empty because Type works on a copy; each near miss is typed from scratch.
    uninstallModel t = test::Type(m, near);
    EXPECT_EQ(t.typed, near);
    auto [same, cmd] = t.Update(Key("enter"));
    EXPECT_TRUE(cmd.IsNone()) << near;
    EXPECT_EQ(same.state, uninstallState::typingPhrase);
    EXPECT_EQ(same.typed, near);  // the text stays
  }

  // "q" is typed, not a quit; backspace corrects.
  uninstallModel t = test::Type(m, "rayqxb vj coryq");
  EXPECT_EQ(t.state, uninstallState::typingPhrase);
  t = t.Update(Key("backspace")).first;
  // The extra "q" had been appended as text, and one backspace removes exactly that character,
  // which leaves the full phrase.
  EXPECT_EQ(t.typed, kPurgePhrase);
  auto [started, cmd] = t.Update(Key("enter"));
  EXPECT_EQ(started.state, uninstallState::running);
  ASSERT_EQ(cmd.kind, Cmd::Kind::kBackground);
  auto done = started.Update(cmd.run()).first;
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(done.state, uninstallState::done);
  EXPECT_TRUE(done.result.Purged);

  // Backspace on nothing, keys without characters, and leaving.
  EXPECT_EQ(m.Update(Key("backspace")).first.typed, "");
  // What gets appended is the text of the message, not its name: "up" has none and adds nothing,
  // "space" adds one blank, and a paste adds the whole phrase in one step.
  EXPECT_EQ(m.Update(KeyMsg{"up", ""}).first.typed, "");
  EXPECT_EQ(m.Update(KeyMsg{"space", " "}).first.typed, " ");
  EXPECT_EQ(m.Update(KeyMsg{"paste", "rayqxb vj cory"}).first.typed, kPurgePhrase);
  EXPECT_TRUE(m.Update(Key("esc")).second.IsQuit());
  EXPECT_TRUE(m.Update(Key("ctrl+c")).second.IsQuit());
  // Still the one purge from above: none of the keys since then ran a command.
  EXPECT_EQ(runs, 1);

  // Without purge, enter confirms at once.
  auto plain = FakeUninstall(false, uninstallDoneMsg{});
  EXPECT_EQ(plain.Update(Key("enter")).first.state, uninstallState::running);
}

TEST(ServiceView, ValuesStandOut) {
  // The spans are found by position in the English text, so the language is set explicitly and not
  // left to whichever test ran before.
  Lang en("en");
  const Screen install = newInstallModel("/tmp/agent.yml").View();
  ASSERT_GT(install.lines.size(), 2u);
  // The line is split into label, value and remark; the user name in the middle is the part that
  // stands out.
  ASSERT_EQ(install.lines[2].size(), 3u);
  EXPECT_EQ(install.lines[2][1].text, "ostrel");
  EXPECT_EQ(install.lines[2][1].style, Style::kValue);

  const Screen purge = test::Type(newUninstallModel(true), "rayqxb").View();
  ASSERT_GT(purge.lines.size(), 7u);
  // Index 7 follows from the layout: title, blank, two lines of warning, blank, data directory,
  // blank, then the request to type. The middle span is the phrase to copy, not the six letters
  // typed so far.
  ASSERT_EQ(purge.lines[7].size(), 3u);
  EXPECT_EQ(purge.lines[2][0].style, Style::kError);
  EXPECT_EQ(purge.lines[7][1].text, "rayqxb vj cory");
  EXPECT_EQ(purge.lines[7][1].style, Style::kValue);
}

}  // namespace
}  // namespace ostrel::tui::internal
