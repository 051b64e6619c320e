// The install and uninstall screens as values: confirmation, the typed purge
// phrase, the outcome, in English and French.
#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "tui/internal.h"
#include "tui/screen_test_util.h"

namespace ostrel::tui::internal {
namespace {

using test::Key;
using test::Lang;

serviceModel Fake(int action, bool purge, serviceDoneMsg outcome, int* runs = nullptr) {
  serviceModel m = action == 0 ? newInstallModel("/tmp/agent.yml") : newUninstallModel(purge);
  m.run = [outcome, runs] {
    if (runs) ++*runs;
    return outcome;
  };
  return m;
}

TEST(ServiceScreen, InstallConfirmsRunsAndEndsOnItsOutcome) {
  EXPECT_EQ(newInstallModel("/tmp/agent.yml").sourceConfigPath, "/tmp/agent.yml");
  EXPECT_EQ(newInstallModel("").state, 0);
  EXPECT_TRUE(newInstallModel("").Init().IsNone());

  int runs = 0;
  serviceDoneMsg ok;
  ok.install.UserCreated = true;
  serviceModel m = Fake(0, false, ok, &runs);
  EXPECT_TRUE(m.Update(Key("x")).second.IsNone());
  auto [started, cmd] = m.Update(Key("enter"));
  EXPECT_EQ(started.state, 2);
  ASSERT_EQ(cmd.kind, Cmd::Kind::kBackground);
  EXPECT_TRUE(started.Update(Key("enter")).second.IsNone());  // nothing while it runs
  EXPECT_TRUE(started.Update(Key("q")).second.IsQuit());     // but leaving is possible
  auto done = started.Update(cmd.run()).first;
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(done.state, 3);
  EXPECT_TRUE(done.install.UserCreated);
  EXPECT_TRUE(done.Update(Key("enter")).second.IsQuit());
  EXPECT_TRUE(done.Update(Key("q")).second.IsQuit());

  serviceDoneMsg failed;
  failed.err = Error("administrator privileges required");
  auto f = Fake(0, false, failed);
  f = f.Update(f.Update(Key("enter")).second.run()).first;
  EXPECT_EQ(f.state, 4);
  EXPECT_TRUE(f.Update(Key("enter")).second.IsQuit());

  for (const char* k : {"q", "esc", "ctrl+c"}) EXPECT_TRUE(Fake(0, false, ok).Update(Key(k)).second.IsQuit()) << k;
}

TEST(ServiceScreen, PurgeStartsOnlyOnTheExactPhrase) {
  EXPECT_EQ(newUninstallModel(true).state, 1);
  EXPECT_EQ(newUninstallModel(false).state, 0);
  int runs = 0;
  serviceDoneMsg purged;
  purged.uninst.Purged = true;
  serviceModel m = Fake(1, true, purged, &runs);

  // Near misses: a capital letter, a trailing space, a leading space.
  for (const std::string& near : {std::string("Rayqxb vj cory"), std::string("rayqxb vj cory "),
                                  std::string(" rayqxb vj cory"), std::string("rayqxb vj cor")}) {
    serviceModel t = test::Type(m, near);
    EXPECT_EQ(t.typed, near);
    auto [same, cmd] = t.Update(Key("enter"));
    EXPECT_TRUE(cmd.IsNone()) << near;
    EXPECT_EQ(same.state, 1);
    EXPECT_EQ(same.typed, near);  // the text stays
  }

  // "q" is typed, not a quit; backspace corrects.
  serviceModel t = test::Type(m, "rayqxb vj coryq");
  EXPECT_EQ(t.state, 1);
  t = t.Update(Key("backspace")).first;
  EXPECT_EQ(t.typed, kPurgePhrase);
  auto [started, cmd] = t.Update(Key("enter"));
  EXPECT_EQ(started.state, 2);
  ASSERT_EQ(cmd.kind, Cmd::Kind::kBackground);
  auto done = started.Update(cmd.run()).first;
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(done.state, 3);
  EXPECT_TRUE(done.uninst.Purged);

  // Backspace on nothing, keys without characters, and leaving.
  EXPECT_EQ(m.Update(Key("backspace")).first.typed, "");
  EXPECT_EQ(m.Update(KeyMsg{"up", ""}).first.typed, "");
  EXPECT_EQ(m.Update(KeyMsg{"space", " "}).first.typed, " ");
  EXPECT_EQ(m.Update(KeyMsg{"paste", "rayqxb vj cory"}).first.typed, kPurgePhrase);
  EXPECT_TRUE(m.Update(Key("esc")).second.IsQuit());
  EXPECT_TRUE(m.Update(Key("ctrl+c")).second.IsQuit());
  EXPECT_EQ(runs, 1);

  // Without purge, enter confirms at once.
  auto plain = Fake(1, false, serviceDoneMsg{});
  EXPECT_EQ(plain.Update(Key("enter")).first.state, 2);
}

std::vector<serviceModel> AllStates() {
  std::vector<serviceModel> out;
  for (int action : {0, 1}) {
    for (int state : {0, 1, 2, 3, 4}) {
      if (action == 0 && state == 1) continue;
      serviceModel m = action == 0 ? newInstallModel("") : newUninstallModel(state == 1);
      m.state = state;
      m.typed = std::string(100, 'r');
      m.err = Error(std::string(150, 'e'));
      out.push_back(m);
    }
  }
  return out;
}

TEST(ServiceView, InstallInEnglishAndFrench) {
  Lang en("en");
  serviceModel m = newInstallModel("/tmp/agent.yml");
  EXPECT_EQ(m.View().PlainText(),
            "ostrel-agent — install as a system service\n"
            "\n"
            "System user       : ostrel (created if missing, no login shell)\n"
            "Configuration     : /etc/ostrel/agent.yml\n"
            "Data (identities) : /var/lib/ostrel\n"
            "Logs              : /var/log/ostrel\n"
            "Binary            : /opt/ostrel/bin/ostrel-agent\n"
            "Service           : ostrel-agent (enabled and started)\n"
            "\n"
            "Install the service with this layout?\n"
            "\n"
            "[enter] confirm   [q] cancel\n");
  EXPECT_EQ(m.View().lines[2][1].text, "ostrel");
  EXPECT_EQ(m.View().lines[2][1].style, Style::kValue);
  m.state = 2;
  EXPECT_EQ(m.View().PlainText(), "ostrel-agent — install as a system service\n\nInstalling...\n");
  m.state = 3;
  m.install = {.UserCreated = true, .UnitReinstalled = true, .GuardInstalled = true, .GuardSkipped = false};
  EXPECT_EQ(m.View().PlainText(),
            "ostrel-agent — install as a system service\n"
            "\n"
            "Service installed\n"
            "\n"
            "Created system user ostrel.\n"
            "An existing unit was replaced (reinstall).\n"
            "ostrel-agent is enabled and running.\n"
            "Dararu Dovad service started: ostrel-guard\n"
            "\n"
            "[enter/q] quit\n");
  m.install = {.UserCreated = false, .UnitReinstalled = false, .GuardInstalled = false, .GuardSkipped = true};
  EXPECT_EQ(m.View().PlainText(),
            "ostrel-agent — install as a system service\n"
            "\n"
            "Service installed\n"
            "\n"
            "ostrel-agent is enabled and running.\n"
            "Dararu Dovad: not available on this host (run `ostrel-agent safety status`)\n"
            "\n"
            "[enter/q] quit\n");
  m.state = 4;
  m.err = Error("administrator privileges required");
  EXPECT_EQ(m.View().PlainText(),
            "ostrel-agent — install as a system service\n\nError: administrator privileges required\n\n"
            "[enter/q] quit\n");

  Lang fr("fr");
  serviceModel f = newInstallModel("");
  EXPECT_EQ(f.View().PlainText(),
            "ostrel-agent — installation en tant que service système\n"
            "\n"
            "Utilisateur système : ostrel (créé s'il n'existe pas, sans shell de connexion)\n"
            "Configuration       : /etc/ostrel/agent.yml\n"
            "Données (identités) : /var/lib/ostrel\n"
            "Journaux            : /var/log/ostrel\n"
            "Binaire             : /opt/ostrel/bin/ostrel-agent\n"
            "Service             : ostrel-agent (activé et démarré)\n"
            "\n"
            "Installer le service avec cette organisation ?\n"
            "\n"
            "[entrée] confirmer   [q] annuler\n");
  f.state = 3;
  f.install.GuardSkipped = true;
  EXPECT_EQ(f.View().PlainText(),
            "ostrel-agent — installation en tant que service système\n"
            "\n"
            "Service installé\n"
            "\n"
            "ostrel-agent est activé et en cours d'exécution.\n"
            "Dararu Dovad : non disponible sur cet hôte (lancez `ostrel-agent safety status`)\n"
            "\n"
            "[entrée/q] quitter\n");
}

TEST(ServiceView, UninstallInEnglishAndFrench) {
  Lang en("en");
  serviceModel m = newUninstallModel(false);
  EXPECT_EQ(m.View().PlainText(),
            "ostrel-agent — uninstall the system service\n"
            "\n"
            "This stops and disables the service, then removes the unit and the installed\n"
            "binary.\n"
            "\n"
            "Configuration, logs and identities in /var/lib/ostrel are kept.\n"
            "\n"
            "Uninstall the service?\n"
            "\n"
            "[enter] confirm   [q] cancel\n");
  serviceModel p = test::Type(newUninstallModel(true), "rayqxb");
  EXPECT_EQ(p.View().PlainText(),
            "ostrel-agent — uninstall the system service\n"
            "\n"
            "--purge also deletes the agent's cryptographic identities (authentication,\n"
            "backup recovery, credential encryption) — this cannot be undone.\n"
            "\n"
            "Data directory to be deleted: /var/lib/ostrel\n"
            "\n"
            "Type \"rayqxb vj cory\" and press enter to confirm:\n"
            "> rayqxb\n"
            "\n"
            "[esc] cancel\n");
  EXPECT_EQ(p.View().lines[2][0].style, Style::kError);
  EXPECT_EQ(p.View().lines[7][1].text, "rayqxb vj cory");
  EXPECT_EQ(p.View().lines[7][1].style, Style::kValue);
  p.state = 3;
  p.uninst.Purged = true;
  EXPECT_EQ(p.View().PlainText(),
            "ostrel-agent — uninstall the system service\n"
            "\n"
            "Service uninstalled\n"
            "\n"
            "Configuration, data directory and the system user were also removed.\n"
            "\n"
            "[enter/q] quit\n");
  m.state = 3;
  EXPECT_EQ(m.View().PlainText(),
            "ostrel-agent — uninstall the system service\n"
            "\n"
            "Service uninstalled\n"
            "\n"
            "Configuration, logs and identities in /var/lib/ostrel are kept.\n"
            "\n"
            "[enter/q] quit\n");

  Lang fr("fr");
  serviceModel f = newUninstallModel(true);
  EXPECT_EQ(f.View().PlainText(),
            "ostrel-agent — désinstallation du service système\n"
            "\n"
            "--purge supprime aussi les identités cryptographiques de l'agent\n"
            "(authentification, récupération des sauvegardes, chiffrement des identifiants) —\n"
            "c'est irréversible.\n"
            "\n"
            "Répertoire de données qui sera supprimé : /var/lib/ostrel\n"
            "\n"
            "Saisissez \"rayqxb vj cory\" puis appuyez sur entrée pour confirmer :\n"
            "> \n"
            "\n"
            "[échap] annuler\n");
  f.state = 2;
  EXPECT_EQ(f.View().PlainText(), "ostrel-agent — désinstallation du service système\n\nDésinstallation...\n");
}

TEST(ServiceView, EveryLineFitsEightyColumnsInBothLanguages) {
  for (const char* lang : {"en", "fr"}) {
    Lang l(lang);
    for (const auto& m : AllStates()) test::ExpectFits(m.View(), lang);
  }
}

}  // namespace
}  // namespace ostrel::tui::internal
