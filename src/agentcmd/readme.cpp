/*
 * Holds the agent's README as one fixed text, English first and French second, and offers it in
 * two ways: as a view for callers that want the text itself, and as a file written into a chosen
 * directory. Both use the same constant, so the two can't differ. Writing goes in a fixed order,
 * each step depending on the one before: refuse an empty directory name, create the directory,
 * then replace the file. The first step that fails ends the call with its error, and success gives
 * back the path of the file.
 */
#include "agentcmd/readme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "i18n/i18n.h"
#include "platform/base/fs.h"

namespace ostrel::agentcmd {

namespace {

// A raw string: quotes, backticks and line breaks are taken literally, and only a closing
// parenthesis followed by md and a quote ends it. The text starts right after the opening
// parenthesis so that the file has no blank first line, and its lines stay at column 0 because any
// indentation would land in the Markdown. The example commands are indented by six spaces: two for
// the list item they belong to and four to make a code block. Both languages are part of the text
// whatever language i18n uses, so a changed command or path has to be edited in both halves.
constexpr std::string_view kReadme = R"md(# OSTREL backup agent

This server runs the OSTREL backup agent (`ostrel-agent`). It backs up the
PostgreSQL and MySQL/MariaDB databases and the folders chosen on the OSTREL
dashboard, and it can list and restore those backups, even when the platform
cannot be reached, as long as they are kept in your own bucket.

The agent is driven by the dashboard: backups, restores and settings are
ordered there. Its configuration is `/etc/ostrel/agent.yml`; its keys live in
the data directory (`/var/lib/ostrel` by default). Keep both safe.

## What the agent does on its own

- Keeps one connection to the dashboard and reconnects with back-off when it drops.
- Checks the databases it watches with a TCP "up" test.
- Discovers the database engines running on this machine (PostgreSQL, MySQL, MariaDB, MongoDB).
- Cleans up, at start, the temporary files left by an interrupted backup or restore.
- Updates itself when asked: download, verification, atomic replacement, restart, and roll-back on failure.
- Keeps working offline for restores when backups are stored in your own bucket (BYOS).

## Commands

| Command | What it does |
| --- | --- |
| `ostrel-agent` | interactive menu |
| `ostrel-agent init` | create or check the agent's keys and enroll it |
| `ostrel-agent run` | start the agent (normally done by the system service) |
| `ostrel-agent status` | local state: identity, service, connectivity, backups, recent errors |
| `ostrel-agent list-backups [--database NAME] [--last 7d]` | list the backups |
| `ostrel-agent sync` | check the dashboard is reachable and send recent logs |
| `ostrel-agent restore <backup_id> [--target NAME]` | restore a backup to a dump file |
| `ostrel-agent verify <backup_id> [--json]` | prove a backup restores, without restoring it (exit 0 sound, 1 not; for cron) |
| `ostrel-agent verify --file FILE` | the same for a backup file on disk |
| `ostrel-agent verify --latest [--source NAME]` | the same for the newest backup this agent made (of one database or folder path) |
| `ostrel-agent readme [--dir DIR]` | write this README again |
| `ostrel-agent install --config FILE` | install the system service with this agent.yml (administrator) |
| `ostrel-agent trust-key` | have root keep the dashboard key of this agent's enrollment, after comparing its fingerprint with the dashboard's (administrator; updates need it when `init` did not run as root) |
| `ostrel-agent uninstall [--purge]` | remove the service; `--purge` also removes keys and data |
| `ostrel-agent version` | print the version |

## Emergency: the platform is unreachable

Symptoms: the agent's log shows repeated handshake failures or time-outs
against `api_base_url`, and the dashboard shows the agent as offline.

- Scheduled backups are driven by the platform: while it is down, no new
  backup starts. Nothing is lost, and they resume when it comes back.
- With your own bucket (BYOS), listing and restoring still work, straight from
  the bucket:

      ostrel-agent list-backups --database mydb --last 7d
      ostrel-agent restore 1234 --target mydb_restore

- With Managed storage, listing and restoring go through the platform: wait
  until it is reachable again.

Two habits that pay off on a bad day:

1. Keep this README and `agent.yml` somewhere safe, away from this server.
2. Test a restore into a scratch database before you need one, and let the
   verify command (`ostrel-agent verify --latest`) prove every night that the
   newest backup restores.

---

# Agent de sauvegarde OSTREL

Ce serveur fait tourner l'agent de sauvegarde OSTREL (`ostrel-agent`). Il
sauvegarde les bases PostgreSQL et MySQL/MariaDB et les dossiers choisis sur le
tableau de bord OSTREL, et il sait lister et restaurer ces sauvegardes, même
quand la plateforme est injoignable, dès lors qu'elles sont dans votre propre
bucket.

L'agent est piloté par le tableau de bord : sauvegardes, restaurations et
réglages s'y commandent. Sa configuration est `/etc/ostrel/agent.yml` ; ses
clés sont dans le répertoire de données (`/var/lib/ostrel` par défaut).
Protégez les deux.

## Ce que l'agent fait seul

- Garde une connexion au tableau de bord et se reconnecte, avec un délai croissant, quand elle tombe.
- Vérifie les bases qu'il surveille par un test TCP de disponibilité.
- Découvre les moteurs de bases de données présents sur la machine (PostgreSQL, MySQL, MariaDB, MongoDB).
- Nettoie au démarrage les fichiers temporaires laissés par une sauvegarde ou une restauration interrompue.
- Se met à jour à la demande : téléchargement, vérification, remplacement atomique, redémarrage, et retour arrière en cas d'échec.
- Reste utilisable hors ligne pour les restaurations quand les sauvegardes sont dans votre propre bucket (BYOS).

## Commandes

| Commande | Rôle |
| --- | --- |
| `ostrel-agent` | menu interactif |
| `ostrel-agent init` | créer ou vérifier les clés de l'agent et l'enrôler |
| `ostrel-agent run` | démarrer l'agent (normalement fait par le service système) |
| `ostrel-agent status` | état local : identité, service, connectivité, sauvegardes, erreurs récentes |
| `ostrel-agent list-backups [--database NOM] [--last 7d]` | lister les sauvegardes |
| `ostrel-agent sync` | vérifier que le tableau de bord répond et envoyer les journaux récents |
| `ostrel-agent restore <backup_id> [--target NOM]` | restaurer une sauvegarde dans un fichier de dump |
| `ostrel-agent verify <backup_id> [--json]` | prouver qu'une sauvegarde se restaure, sans la restaurer (sortie 0 saine, 1 non ; pour cron) |
| `ostrel-agent verify --file FICHIER` | la même chose pour un fichier de sauvegarde sur le disque |
| `ostrel-agent verify --latest [--source NOM]` | la même chose pour la dernière sauvegarde faite par cet agent (d'une base ou d'un chemin de dossier) |
| `ostrel-agent readme [--dir RÉPERTOIRE]` | réécrire ce README |
| `ostrel-agent install --config FICHIER` | installer le service système avec cet agent.yml (administrateur) |
| `ostrel-agent trust-key` | faire conserver par root la clé du tableau de bord de l'inscription de cet agent, après comparaison de son empreinte avec celle du tableau de bord (administrateur ; nécessaire aux mises à jour quand `init` n'a pas été lancé en root) |
| `ostrel-agent uninstall [--purge]` | retirer le service ; `--purge` supprime aussi les clés et les données |
| `ostrel-agent version` | afficher la version |

## Urgence : la plateforme est injoignable

Symptômes : le journal de l'agent montre des échecs de poignée de main ou des
délais dépassés répétés vers `api_base_url`, et le tableau de bord affiche
l'agent hors ligne.

- Les sauvegardes planifiées sont pilotées par la plateforme : tant qu'elle
  est indisponible, aucune nouvelle sauvegarde ne démarre. Rien n'est perdu,
  elles reprennent à son retour.
- Avec votre propre bucket (BYOS), lister et restaurer fonctionnent toujours,
  directement depuis le bucket :

      ostrel-agent list-backups --database mabase --last 7d
      ostrel-agent restore 1234 --target mabase_restauree

- Avec le stockage géré (Managed), lister et restaurer passent par la
  plateforme : attendez qu'elle soit de nouveau joignable.

Deux habitudes qui sauvent les mauvais jours :

1. Gardez ce README et `agent.yml` en lieu sûr, hors de ce serveur.
2. Testez une restauration dans une base de test avant d'en avoir besoin, et
   laissez la commande verify (`ostrel-agent verify --latest`) prouver chaque
   nuit que la dernière sauvegarde se restaure.
)md";

}  // namespace

// Nothing is copied: the view points at a string literal, which lives as long as the program, so a
// caller may keep it. It carries its own length; use that rather than counting on a terminating
// zero.
std::string_view ReadmeText() { return kReadme; }

Result<std::string> WriteReadme(const std::string& dir) {
  if (dir.empty()) return Fail(i18n::T("agentcmd.err_readme_dir_required"));
  // Directories made here are 0755 whatever the umask; one that exists
  // already (the 0700 data directory, say) keeps its mode.
  if (auto r = fs::MkdirAll(dir, 0755); !r) return Fail(r.error());
  // The join adds a separator only where one is missing: "/srv/docs" and "/srv/docs/" both give
  // "/srv/docs/README.md". The path is not made absolute, so a relative `dir` gives a relative
  // result.
  const std::string path = (std::filesystem::path(dir) / "README.md").string();
  // Replaced whole, never written through a link planted at its name.
  if (auto w = fs::WriteFileAtomic(path, kReadme, 0644); !w) return Fail(w.error());
  // Reached only when the directory step and the write both succeeded. The returned path includes
  // the file name, not just the directory that was passed in.
  return path;
}

}  // namespace ostrel::agentcmd
