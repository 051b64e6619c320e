// Every screen's view, in English and French: one gallery of sample models
// (each screen in each of its states, with ordinary and with overlong
// values), a table of the texts they must show, and the width every line
// must keep.
#include <gtest/gtest.h>


#include <algorithm>
#include <cctype>
#include <map>
#include <ostream>

#include "platform/base/version.h"
#include "support/bytes.h"
#include "tui/menu.h"
#include "tui/screen_fixtures.h"
#include "tui/sync.h"
#include "tui/tui.h"

namespace ostrel::tui::test {
namespace {

using testing::TempDir;

// The gallery: every view under a name "screen/state[/variant]", drawn in
// the catalog's current language.
std::map<std::string, Screen> Draw() {
  std::map<std::string, Screen> g;
  // emplace keeps the first screen when an id is used twice. Without this check a copied line with
  // an unchanged id would drop its view from both the text and the width tests without a sign.
  auto add = [&](const std::string& id, const Screen& s) { EXPECT_TRUE(g.emplace(id, s).second) << id; };

  // init: two snapshot states, then every state with real keys loaded.
  initModel init = InitAt("/var/lib/ostrel", false);
  // The views are drawn from the model alone, so a state can be assigned directly instead of being
  // reached through keys and commands. The whole gallery relies on this.
  init.state = initState::confirmIdentity;
  add("init/confirmIdentity", init.View());
  init.state = initState::failed;
  init.err = "boom";
  add("init/failed", init.View());
  TempDir tmp;
  const std::string dir = tmp.path().string();
  // Real keys are needed because the models hold loaded identities. The server key is left out:
  // the states are assigned below, so the result of the check plays no part.
  MakeKeys(dir, true, true, false);
  initModel keyed = InitAt(dir, true);
  // All three are loaded before the loop, since some init states print the fingerprint and the
  // recipients from them. value() throws if loading fails, so a problem with the fixtures ends the
  // test here instead of in a view.
  keyed.id = identity::Load(dir).value();
  keyed.ageID = identity::LoadAgeIdentity(dir).value();
  keyed.commID = identity::LoadCommIdentity(dir).value();
  // Set once for all states. The loop ends with failed, which shows the text, and this keeps it
  // from being drawn with an empty error.
  keyed.err = "enroll: connecting: context deadline exceeded";
  // Relies on the states being numbered from 0 without gaps and on failed being the last. A state
  // added before failed is drawn automatically; one added after it would be missed. The id carries
  // the number, so "init/keyed/0" is the first state of the enum.
  for (int s = 0; s <= static_cast<int>(initState::failed); ++s) {
    keyed.state = static_cast<initState>(s);
    add("init/keyed/" + std::to_string(s), keyed.View());
  }

  // status
  add("status/loading", statusModel{}.View());
  add("status/overview", LoadedStatus(SampleStatus()).View());
  statusResult lost = SampleStatus();
  // Three changes share one view: no identity, no backup summary and another service state. Their
  // exact wording is tested with the status screen; here the point is that the combination keeps
  // to the width.
  lost.identityFound = false;
  lost.backups = {};
  lost.service = {true, false, "linux-systemd"};
  add("status/noIdentity", LoadedStatus(lost).View());

  // sync
  syncModel sync;
  add("sync/loading", sync.View());
  // The same model goes on from loading to done to failed. Result is replaced as a whole each
  // time, so the 150 sent entries do not carry over into the failed view.
  sync.loading = false;
  sync.result = {150, std::nullopt};
  add("sync/done", sync.View());
  sync.result = {0, Error("dashboard unreachable: boom")};
  add("sync/failed", sync.View());

  // menu
  menuModel menu = newMenuModel(false);
  // The cursor is moved off the first item so that the expected text shows the marker next to an
  // entry in the middle of the list.
  menu.cursor = 1;
  add("menu/unmanaged", menu.View());
  add("menu/managed", newMenuModel(true).View());

  // backup list
  add("list/loading", listBackupsModel{}.View());
  add("list/empty", LoadedList({}).View());
  add("list/all", LoadedList(MixedBackups()).View());
  // The two flags turn the list into a picker filled from the bucket. The expected text then
  // leaves out backup 10, the failed one, and offers enter; the plain list shows all four backups
  // and has no enter.
  add("list/pickFromStorage", LoadedList(MixedBackups(), true, true).View());
  // Each "t" moves the filter one step on from all backups: one press gives databases, two give
  // folders. The lambda takes the model by value, so the caller's model is not changed.
  auto twice = [](listBackupsModel m) { return m.Update(Key("t")).first.Update(Key("t")).first; };
  add("list/folders", twice(LoadedList(MixedBackups())).View());
  add("list/pickFoldersFromStorage", twice(LoadedList(MixedBackups(), true, true)).View());
  // The list holds a single folder and one "t" selects databases, so nothing is left to show. This
  // is a different message from the one for a list that was empty to begin with.
  add("list/noneOfType", LoadedList({FolderBackup(1, 2, "")}).Update(Key("t")).first.View());
  add("list/failed", FailedList("connecting to dashboard: connection refused").View());
  // 300 characters without a space leave no place for a break between words, so the view has to
  // cut inside the word to keep the width.
  add("list/failed/long", FailedList(std::string(300, 'e')).View());

  // restore: every state, through the dashboard and through the bucket,
  // with ordinary and with overlong names.
  for (bool via : {false, true}) {
    // Both passes produce the same state names; the prefix keeps their ids apart, as in
    // "restore/connecting" and "restore/storage/connecting".
    const std::string prefix = via ? "restore/storage/" : "restore/";
    // The binding is by value, so m can be altered below after its ordinary view has been stored.
    for (auto [state, m] : RestoreStates(via)) {
      add(prefix + state, m.View());
      // Names of 63 characters, an output file of 67 with its suffix, and 120 typed characters.
      // The first two fit on a line alone but not together with the text around them; the typed
      // text is longer than a line by itself.
      m.entry = RestoreDbEntry(std::string(63, 'n'));
      m.outputPath = std::string(63, 'o') + ".sql";
      m.typedName = std::string(120, 't');
      add(prefix + state + "/long", m.View());
    }
  }
  // A backup from the bucket that the record vouched for: no unchecked line.
  for (auto [state, m] : RestoreStates(true)) {
    // The other states were drawn in the loop above. This one is repeated because its text depends
    // on whether the entry has a checksum.
    if (state != "confirmNew") continue;
    // With a checksum in the entry, the notice that the content could not be checked disappears.
    // The rows for confirmNew with and without "checked" differ in exactly that paragraph.
    m.entry.Checksum = "sha256:" + std::string(64, 'a');
    add("restore/storage/confirmNew/checked", m.View());
  }

  // install
  installModel install = newInstallModel("/tmp/agent.yml");
  add("install/confirming", install.View());
  install.state = installState::running;
  add("install/running", install.View());
  install.state = installState::done;
  // Each of the first two flags adds a line of its own, for the created user and for the replaced
  // unit. The guard flags choose between two texts: service started, or not available on this
  // host.
  install.result = {.UserCreated = true, .UnitReinstalled = true, .GuardInstalled = true, .GuardSkipped = false};
  add("install/done", install.View());
  // The result is replaced as a whole so that no flag of the previous view stays set. With the
  // first two false, their lines are gone and the text goes straight on to the running service.
  install.result = {.UserCreated = false, .UnitReinstalled = false, .GuardInstalled = false, .GuardSkipped = true};
  add("install/doneWithoutGuard", install.View());
  install.state = installState::failed;
  install.err = Error("administrator privileges required");
  add("install/failed", install.View());
  // The state is still failed, so a new error is enough for the second view. It has 150 characters
  // without a space and must be broken across lines.
  install.err = Error(std::string(150, 'e'));
  add("install/failed/long", install.View());

  // uninstall
  uninstallModel uninstall = newUninstallModel(false);
  add("uninstall/confirming", uninstall.View());
  // The result is left at its default, not purged, so the text says that configuration, logs and
  // identities are kept.
  uninstall.state = uninstallState::done;
  add("uninstall/done", uninstall.View());
  uninstall.state = uninstallState::failed;
  uninstall.err = Error(std::string(150, 'e'));
  add("uninstall/failed/long", uninstall.View());
  // A model of its own is needed: the purge variant starts by asking for the phrase, while the one
  // above starts with a plain confirmation.
  uninstallModel purge = newUninstallModel(true);
  add("uninstall/typingPhrase", purge.View());
  // Type returns a changed copy, so purge itself still has nothing typed when the next line sets
  // its text.
  add("uninstall/typingPhrase/typed", Type(purge, "rayqxb").View());
  // Assigned directly instead of key by key. 100 characters are more than a line holds, so the
  // input line itself has to be wrapped or cut.
  purge.typed = std::string(100, 'r');
  add("uninstall/typingPhrase/long", purge.View());
  purge.state = uninstallState::running;
  add("uninstall/running", purge.View());
  purge.state = uninstallState::done;
  // Purged selects the other closing text, which says that the data directory and the system user
  // were removed too.
  purge.result.Purged = true;
  add("uninstall/donePurged", purge.View());
  return g;
}

// The gallery in `lang`, with dates in UTC; drawn once per language.
const std::map<std::string, Screen>& Gallery(const std::string& lang) {
  // Shared by all tests of the process, so the row tests do not draw every view again. References
  // handed out earlier stay valid when the second language is added, because a std::map does not
  // move its elements.
  static std::map<std::string, std::map<std::string, Screen>> drawn;
  if (auto it = drawn.find(lang); it != drawn.end()) return it->second;
  // Both guards must be in place before Draw runs, since the views take their words from the
  // catalog and their dates from the local zone. They are undone on return, after the drawing. The
  // stored screens hold finished text, so a French gallery remains French once the catalog is
  // English again.
  Lang in(lang);
  UtcZone utc;
  // The right side is evaluated first, so the entry is created once drawing has finished; an
  // exception in Draw leaves no empty gallery behind for later callers.
  return drawn[lang] = Draw();
}

// ---- what each view shows ------------------------------------------------------

struct ViewText {
  // Has to equal an id given to add in Draw, character for character; the test looks it up in the
  // gallery.
  const char* view;
  const char* lang;
  // A std::string and not a pointer, because many rows are put together at start-up from a
  // heading, the agent's version or repeated characters.
  std::string want;
};

// These headings must stay above kTexts. Objects of this kind in one file are initialized in the
// order in which they are defined, so a heading moved below the table would still be unconstructed
// when the rows are built from it.
const std::string kRestoreHead = "ostrel-agent restore\n\n";
const std::string kInstallHead = "ostrel-agent — install as a system service\n\n";
const std::string kInstallHeadFr = "ostrel-agent — installation en tant que service système\n\n";
const std::string kUninstallHead = "ostrel-agent — uninstall the system service\n\n";
const std::string kUninstallHeadFr = "ostrel-agent — désinstallation du service système\n\n";

// Rows give the complete text, with blank lines, padding and the final line break. Label columns
// follow the longest label of each language: "Enrollment" sets 10 in the English overview,
// "Tableau de bord" 15 in the French one. Wrapping is fixed as well: in restore/failed the words
// before the x's take 25 columns, so 55 x's fill the first line to 80, a full line follows, and 65
// remain of 200. Views without a row here are still covered by the width test.
const ViewText kTexts[] = {
    // init
    {"init/confirmIdentity", "en",
     "ostrel-agent init\n\n"
     "No identity found in /var/lib/ostrel\n"
     "Generate a new Ed25519 key pair (authentication)?\n\n"
     "[enter] confirm   [q] cancel\n"},
    {"init/confirmIdentity", "fr",
     "ostrel-agent init\n\n"
     "Aucune identité trouvée dans /var/lib/ostrel\n"
     "Générer une nouvelle paire de clés Ed25519 (authentification) ?\n\n"
     "[entrée] confirmer   [q] annuler\n"},
    {"init/failed", "en", "ostrel-agent init\n\nError: boom\n\n[enter/q] quit\n"},
    {"init/failed", "fr", "ostrel-agent init\n\nErreur : boom\n\n[entrée/q] quitter\n"},

    // status
    {"status/loading", "en", "ostrel-agent — agent overview\n\nGathering metrics...\n"},
    {"status/loading", "fr", "ostrel-agent — vue d'ensemble de l'agent\n\nCollecte des indicateurs...\n"},
    {"status/overview", "en",
     "ostrel-agent — agent overview\n\n"
     "Agent\n"
     "Version    : " + AgentVersion() + "\n"
     "Host       : db1 (linux/amd64)\n"
     "Identity   : ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq=\n"
     "Enrollment : yes (key pair)\n\n"
     "Service\n"
     "Running as a service (linux-systemd)\n\n"
     "Connectivity\n"
     "Dashboard  : unreachable (wsclient: connecting: context deadline exceeded)\n"
     "Storage    : reachable (direct access)\n\n"
     "Backups\n"
     "2 backup(s), 1.0MiB total\n"
     "Last       : crm on 2025-12-07 09:33 (1.0MiB)\n\n"
     "Recent errors (/var/log/ostrel/agent.log):\n"
     "{\"level\":\"WARN\",\"msg\":\"x\"}\n\n"
     "[r] refresh   [enter/q] quit\n"},
    {"status/overview", "fr",
     "ostrel-agent — vue d'ensemble de l'agent\n\n"
     "Agent\n"
     "Version         : " + AgentVersion() + "\n"
     "Hôte            : db1 (linux/amd64)\n"
     "Identité        : ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq=\n"
     "Enrôlement      : oui (paire de clés)\n\n"
     "Service\n"
     "Fonctionne en tant que service (linux-systemd)\n\n"
     "Connectivité\n"
     "Tableau de bord : injoignable (wsclient: connecting: context deadline exceeded)\n"
     "Stockage        : joignable (accès direct)\n\n"
     "Sauvegardes\n"
     "2 sauvegarde(s), 1.0MiB au total\n"
     "Dernière        : crm le 2025-12-07 09:33 (1.0MiB)\n\n"
     "Erreurs récentes (/var/log/ostrel/agent.log) :\n"
     "{\"level\":\"WARN\",\"msg\":\"x\"}\n\n"
     "[r] actualiser   [entrée/q] quitter\n"},

    // sync
    {"sync/loading", "en", "ostrel-agent sync\n\nSyncing...\n"},
    {"sync/loading", "fr", "ostrel-agent sync\n\nSynchronisation...\n"},
    {"sync/done", "en", "ostrel-agent sync\n\nDashboard reachable\n\nLogs sent: 150\n\n[enter/q] quit\n"},
    {"sync/done", "fr",
     "ostrel-agent sync\n\nTableau de bord joignable\n\nJournaux envoyés : 150\n\n[entrée/q] quitter\n"},
    {"sync/failed", "en", "ostrel-agent sync\n\nError: dashboard unreachable: boom\n\n[enter/q] quit\n"},
    {"sync/failed", "fr", "ostrel-agent sync\n\nErreur : dashboard unreachable: boom\n\n[entrée/q] quitter\n"},

    // menu
    {"menu/unmanaged", "en",
     "ostrel-agent\n\n"
     "  Overview / metrics\n"
     "> List backups\n"
     "  Restore\n"
     "  Sync\n"
     "  Init (identity / enrollment)\n"
     "  Install as a service\n"
     "  Quit\n\n"
     "[up/down] navigate   [enter] select   [q] quit\n"},
    {"menu/unmanaged", "fr",
     "ostrel-agent\n\n"
     "  Vue d'ensemble / indicateurs\n"
     "> Lister les sauvegardes\n"
     "  Restaurer\n"
     "  Synchroniser\n"
     "  Initialisation (identité / enrôlement)\n"
     "  Installer en tant que service\n"
     "  Quitter\n\n"
     "[haut/bas] naviguer   [entrée] sélectionner   [q] quitter\n"},

    // backup list
    {"list/loading", "en", "ostrel-agent list-backups\n\nFetching backup list...\n"},
    {"list/loading", "fr", "ostrel-agent list-backups\n\nRécupération de la liste des sauvegardes...\n"},
    {"list/all", "en",
     "ostrel-agent list-backups\n"
     "\n"
     "Showing: all backups\n"
     "  ID    TYPE        TARGET           CREATED                    SIZE  STATUS\n"
     "> 12    postgresql  shop             2026-03-05 10:04         1.0MiB  success\n"
     "  11    folder      www              2026-03-04 23:59         1.5KiB  success\n"
     "  10    postgresql  crm              2026-03-05 10:04          1023B  failed\n"
     "  9     postgresql  crm              2026-03-05 10:04             0B  running\n"
     "\n"
     "checksum: sha256:ab12\n"
     "\n"
     "[t] databases / folders / all\n"
     "[up/down] navigate   [q] quit\n"},
    {"list/pickFromStorage", "en",
     "ostrel-agent list-backups\n"
     "\n"
     "Dashboard unreachable — list rebuilt directly from your storage bucket.\n"
     "Showing: all backups\n"
     "  ID    TYPE        TARGET           CREATED                    SIZE  STATUS\n"
     "> 12    postgresql  shop             2026-03-05 10:04         1.0MiB  success\n"
     "  11    folder      www              2026-03-04 23:59         1.5KiB  success\n"
     "  9     postgresql  crm              2026-03-05 10:04             0B  running\n"
     "\n"
     "checksum: sha256:ab12\n"
     "\n"
     "[t] databases / folders / all\n"
     "[up/down] navigate   [enter] select   [q] cancel\n"},
    {"list/pickFromStorage", "fr",
     "ostrel-agent list-backups\n"
     "\n"
     "Tableau de bord injoignable — liste reconstituée directement depuis votre bucket\n"
     "de stockage.\n"
     "Affichage : toutes les sauvegardes\n"
     "  ID    TYPE        CIBLE            CRÉÉE LE                 TAILLE  ÉTAT\n"
     "> 12    postgresql  shop             2026-03-05 10:04         1.0MiB  success\n"
     "  11    folder      www              2026-03-04 23:59         1.5KiB  success\n"
     "  9     postgresql  crm              2026-03-05 10:04             0B  running\n"
     "\n"
     "somme de contrôle : sha256:ab12\n"
     "\n"
     "[t] bases de données / dossiers / tout\n"
     "[haut/bas] naviguer   [entrée] sélectionner   [q] annuler\n"},
    {"list/pickFoldersFromStorage", "en",
     "ostrel-agent list-backups\n"
     "\n"
     "Dashboard unreachable — list rebuilt directly from your storage bucket.\n"
     "Showing: folders only\n"
     "  ID    TYPE        TARGET           CREATED                    SIZE  STATUS\n"
     "> 11    folder      www              2026-03-04 23:59         1.5KiB  success\n"
     "\n"
     "[t] databases / folders / all\n"
     "[up/down] navigate   [enter] select   [q] cancel\n"},
    {"list/noneOfType", "en",
     "ostrel-agent list-backups\n\nShowing: databases only\nNo backup of this type.\n\n"
     "[t] databases / folders / all\n"},
    {"list/empty", "en", "ostrel-agent list-backups\n\nNo backups found.\n\n[q] quit\n"},
    {"list/failed", "en",
     "ostrel-agent list-backups\n\nError: connecting to dashboard: connection refused\n\n[q] quit\n"},

    // restore
    {"restore/connecting", "en", kRestoreHead + "Connecting to dashboard...\n"},
    {"restore/connecting", "fr", kRestoreHead + "Connexion au tableau de bord...\n"},
    {"restore/storage/connecting", "en",
     kRestoreHead + "Dashboard unreachable — restoring directly from your storage bucket.\n\n"
                    "Connecting to dashboard...\n"},
    {"restore/storage/confirmNew", "en",
     kRestoreHead + "Dashboard unreachable — restoring directly from your storage bucket.\n\n"
                    "Backup #42 is not in this agent's record of completed backups: its content could\n"
                    "not be checked.\n\n"
                    "Backup #42 — shop (2026-03-05 10:04)\n"
                    "Output file: my_dump.sql (new file, nothing is overwritten)\n\n"
                    "Restore now?\n\n"
                    "[enter] confirm   [q] cancel\n"},
    {"restore/storage/confirmNew", "fr",
     kRestoreHead + "Tableau de bord injoignable — restauration directement depuis votre bucket de\n"
                    "stockage.\n\n"
                    "La sauvegarde n°42 est absente du registre des sauvegardes terminées de cet\n"
                    "agent : son contenu n'a pas pu être vérifié.\n\n"
                    "Sauvegarde n°42 — shop (2026-03-05 10:04)\n"
                    "Fichier de sortie : my_dump.sql (nouveau fichier, rien n'est écrasé)\n\n"
                    "Restaurer maintenant ?\n\n"
                    "[entrée] confirmer   [q] annuler\n"},
    {"restore/storage/confirmNew/checked", "en",
     kRestoreHead + "Dashboard unreachable — restoring directly from your storage bucket.\n\n"
                    "Backup #42 — shop (2026-03-05 10:04)\n"
                    "Output file: my_dump.sql (new file, nothing is overwritten)\n\n"
                    "Restore now?\n\n"
                    "[enter] confirm   [q] cancel\n"},
    {"restore/lookingUp", "en", kRestoreHead + "Looking up backup #42...\n"},
    {"restore/lookingUp", "fr", kRestoreHead + "Recherche de la sauvegarde n°42...\n"},
    {"restore/confirmNew", "en",
     kRestoreHead +
         "Backup #42 — shop (2026-03-05 10:04)\n"
         "Output file: my_dump.sql (new file, nothing is overwritten)\n"
         "\n"
         "Restore now?\n"
         "\n"
         "[enter] confirm   [q] cancel\n"},
    {"restore/confirmNew", "fr",
     kRestoreHead +
         "Sauvegarde n°42 — shop (2026-03-05 10:04)\n"
         "Fichier de sortie : my_dump.sql (nouveau fichier, rien n'est écrasé)\n"
         "\n"
         "Restaurer maintenant ?\n"
         "\n"
         "[entrée] confirmer   [q] annuler\n"},
    {"restore/overwriteWarning", "en",
     kRestoreHead +
         "⚠ WARNING — FILE ALREADY EXISTS ⚠\n"
         "\n"
         "File my_dump.sql already exists.\n"
         "Its current content will be permanently overwritten.\n"
         "This action is irreversible.\n"
         "\n"
         "[enter] I understand, continue   [q] cancel\n"},
    {"restore/overwriteWarning", "fr",
     kRestoreHead +
         "⚠ ATTENTION — LE FICHIER EXISTE DÉJÀ ⚠\n"
         "\n"
         "Le fichier my_dump.sql existe déjà.\n"
         "Son contenu actuel sera définitivement écrasé.\n"
         "Cette action est irréversible.\n"
         "\n"
         "[entrée] J'ai compris, continuer   [q] annuler\n"},
    {"restore/typeToConfirm", "en",
     kRestoreHead +
         "Final confirmation before overwrite\n"
         "\n"
         "Type the exact file name to confirm:\n"
         "my_dump.sql\n"
         "\n"
         "> my_dump█\n"
         "Does not match, try again.\n"
         "\n"
         "[enter] confirm   [ctrl+c] cancel\n"},
    {"restore/typeToConfirm", "fr",
     kRestoreHead +
         "Confirmation finale avant écrasement\n"
         "\n"
         "Saisissez le nom exact du fichier pour confirmer :\n"
         "my_dump.sql\n"
         "\n"
         "> my_dump█\n"
         "Ne correspond pas, réessayez.\n"
         "\n"
         "[entrée] confirmer   [ctrl+c] annuler\n"},
    {"restore/running", "en", kRestoreHead + "Restore in progress (this may take a while)...\n 40% decrypting\n"},
    {"restore/running", "fr",
     kRestoreHead + "Restauration en cours (cela peut prendre un moment)...\n 40% déchiffrement\n"},
    {"restore/restored", "en",
     kRestoreHead +
         "Restore complete — the plain dump is on disk, use your own tools to load it\n"
         "\n"
         "Output file : my_dump.sql\n"
         "Duration    : 1m2.345s\n"
         "\n"
         "[enter/q] quit\n"},
    {"restore/restored", "fr",
     kRestoreHead +
         "Restauration terminée — le dump en clair est sur le disque, chargez-le avec vos\n"
         "propres outils\n"
         "\n"
         "Fichier de sortie : my_dump.sql\n"
         "Durée             : 1m2.345s\n"
         "\n"
         "[entrée/q] quitter\n"},
    // The error is wrapped at the screen width.
    {"restore/failed", "en",
     kRestoreHead + "Error: fetching backups: " + std::string(55, 'x') + "\n" +
         std::string(internal::kScreenWidth, 'x') + "\n" + std::string(65, 'x') + "\n\n[enter/q] quit\n"},

    // install
    {"install/confirming", "en",
     kInstallHead +
         "System user       : ostrel (created if missing, no login shell)\n"
         "Configuration     : /etc/ostrel/agent.yml\n"
         "Data (identities) : /var/lib/ostrel\n"
         "Logs              : /var/log/ostrel\n"
         "Binary            : /opt/ostrel/bin/ostrel-agent\n"
         "Service           : ostrel-agent (enabled and started)\n"
         "\n"
         "Install the service with this layout?\n"
         "\n"
         "[enter] confirm   [q] cancel\n"},
    {"install/confirming", "fr",
     kInstallHeadFr +
         "Utilisateur système : ostrel (créé s'il n'existe pas, sans shell de connexion)\n"
         "Configuration       : /etc/ostrel/agent.yml\n"
         "Données (identités) : /var/lib/ostrel\n"
         "Journaux            : /var/log/ostrel\n"
         "Binaire             : /opt/ostrel/bin/ostrel-agent\n"
         "Service             : ostrel-agent (activé et démarré)\n"
         "\n"
         "Installer le service avec cette organisation ?\n"
         "\n"
         "[entrée] confirmer   [q] annuler\n"},
    {"install/running", "en", kInstallHead + "Installing...\n"},
    {"install/running", "fr", kInstallHeadFr + "Installation...\n"},
    {"install/done", "en",
     kInstallHead +
         "Service installed\n"
         "\n"
         "Created system user ostrel.\n"
         "An existing unit was replaced (reinstall).\n"
         "ostrel-agent is enabled and running.\n"
         "Dararu Dovad service started: ostrel-guard\n"
         "\n"
         "[enter/q] quit\n"},
    {"install/doneWithoutGuard", "en",
     kInstallHead +
         "Service installed\n"
         "\n"
         "ostrel-agent is enabled and running.\n"
         "Dararu Dovad: not available on this host (run `ostrel-agent safety status`)\n"
         "\n"
         "[enter/q] quit\n"},
    {"install/doneWithoutGuard", "fr",
     kInstallHeadFr +
         "Service installé\n"
         "\n"
         "ostrel-agent est activé et en cours d'exécution.\n"
         "Dararu Dovad : non disponible sur cet hôte (lancez `ostrel-agent safety status`)\n"
         "\n"
         "[entrée/q] quitter\n"},
    {"install/failed", "en", kInstallHead + "Error: administrator privileges required\n\n[enter/q] quit\n"},
    {"install/failed", "fr", kInstallHeadFr + "Erreur : administrator privileges required\n\n[entrée/q] quitter\n"},

    // uninstall
    {"uninstall/confirming", "en",
     kUninstallHead +
         "This stops and disables the service, then removes the unit and the installed\n"
         "binary.\n"
         "\n"
         "Configuration, logs and identities in /var/lib/ostrel are kept.\n"
         "\n"
         "Uninstall the service?\n"
         "\n"
         "[enter] confirm   [q] cancel\n"},
    {"uninstall/confirming", "fr",
     kUninstallHeadFr +
         "Le service sera arrêté et désactivé, puis l'unité et le binaire installé seront\n"
         "supprimés.\n"
         "\n"
         "La configuration, les journaux et les identités dans /var/lib/ostrel sont\n"
         "conservés.\n"
         "\n"
         "Désinstaller le service ?\n"
         "\n"
         "[entrée] confirmer   [q] annuler\n"},
    {"uninstall/typingPhrase/typed", "en",
     kUninstallHead +
         "--purge also deletes the agent's cryptographic identities (authentication,\n"
         "backup recovery, credential encryption) — this cannot be undone.\n"
         "\n"
         "Data directory to be deleted: /var/lib/ostrel\n"
         "\n"
         "Type \"rayqxb vj cory\" and press enter to confirm:\n"
         "> rayqxb\n"
         "\n"
         "[esc] cancel\n"},
    {"uninstall/typingPhrase", "fr",
     kUninstallHeadFr +
         "--purge supprime aussi les identités cryptographiques de l'agent\n"
         "(authentification, récupération des sauvegardes, chiffrement des identifiants) —\n"
         "c'est irréversible.\n"
         "\n"
         "Répertoire de données qui sera supprimé : /var/lib/ostrel\n"
         "\n"
         "Saisissez \"rayqxb vj cory\" puis appuyez sur entrée pour confirmer :\n"
         "> \n"
         "\n"
         "[échap] annuler\n"},
    {"uninstall/running", "en", kUninstallHead + "Uninstalling...\n"},
    {"uninstall/running", "fr", kUninstallHeadFr + "Désinstallation...\n"},
    {"uninstall/donePurged", "en",
     kUninstallHead +
         "Service uninstalled\n"
         "\n"
         "Configuration, data directory and the system user were also removed.\n"
         "\n"
         "[enter/q] quit\n"},
    {"uninstall/done", "en",
     kUninstallHead +
         "Service uninstalled\n"
         "\n"
         "Configuration, logs and identities in /var/lib/ostrel are kept.\n"
         "\n"
         "[enter/q] quit\n"},
};

// GoogleTest finds this function through the namespace of ViewText, so the two must stay together.
// It makes a failing row print as "init/failed (fr)" instead of as the raw bytes of the struct.
void PrintTo(const ViewText& c, std::ostream* os) { *os << c.view << " (" << c.lang << ")"; }

class ScreenText : public ::testing::TestWithParam<ViewText> {};

TEST_P(ScreenText, Shows) {
  const ViewText& c = GetParam();
  // The language is not set in the test itself: the gallery is either stored already or drawn
  // under its own guards, so the rows can run in any order or alone.
  const auto& gallery = Gallery(c.lang);
  const auto view = gallery.find(c.view);
  // An ASSERT, because the next line dereferences the iterator. It fails when a view was renamed
  // in Draw but not in the table.
  ASSERT_NE(view, gallery.end()) << c.view;
  EXPECT_EQ(view->second.PlainText(), c.want);
}

// GoogleTest accepts letters, digits and underscores in these names and requires each to be
// unique. "init/failed" in French becomes "init_failed_fr". Two rows for the same view and
// language would collide, as would two ids that differ only in punctuation.
std::string CaseName(const ::testing::TestParamInfo<ViewText>& info) {
  std::string name = std::string(info.param.view) + "_" + info.param.lang;
  for (char& ch : name) {
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // have outside ASCII.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

// Every row becomes a test of its own, so one can be run by name, for example
// EveryScreen/ScreenText.Shows/init_failed_fr, and a failure in one row does not hide the others.
INSTANTIATE_TEST_SUITE_P(EveryScreen, ScreenText, ::testing::ValuesIn(kTexts), CaseName);

// ---- the width of every view ------------------------------------------------------

TEST(ScreenWidth, EveryViewFitsInBothLanguages) {
  for (const char* lang : {"en", "fr"}) {
    const auto& gallery = Gallery(lang);
    // The width loop below passes for whatever the gallery holds, even nothing. This list makes
    // sure each screen contributed at least one view; a new screen needs its prefix added here to
    // get the same guard.
    for (const char* screen : {"init/", "status/", "sync/", "menu/", "list/", "restore/", "install/", "uninstall/"}) {
      EXPECT_TRUE(std::ranges::any_of(gallery, [&](const auto& view) { return view.first.starts_with(screen); }))
          << screen;
    }
    // Language and id go into the message, because the same view is often longer in French and may
    // fail in one language alone.
    for (const auto& [id, screen] : gallery) ExpectFits(screen, std::string(lang) + " " + id);
  }
}

}  // namespace
}  // namespace ostrel::tui::test
