// Order payloads, read the dashboard's way: a member of the wrong JSON type
// counts as absent; numbers arrive as doubles and are truncated. Payloads are
// untrusted; nothing here fails on any JSON value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/backup.h"
#include "db/db.h"

namespace ostrel::agentcmd {

namespace payload {
std::string Text(const nlohmann::json& obj, const char* key);
std::int64_t Integer(const nlohmann::json& obj, const char* key);
bool Boolean(const nlohmann::json& obj, const char* key);
const nlohmann::json* Object(const nlohmann::json& obj, const char* key);
const nlohmann::json* List(const nlohmann::json& obj, const char* key);
// The text elements of a list member; other elements are skipped.
std::vector<std::string> Texts(const nlohmann::json& obj, const char* key);
}  // namespace payload

// "database_source" of a backup or restore order with the envelopes to try:
// the objects of "credential_envelopes" or, when that gives none, the single
// "credential_envelope". Fails without a source object or without envelopes.
struct DatabaseSource {
  std::string Engine;
  db::Config Conf;  // without user name and password
  std::vector<std::string> ExcludedTables;
  std::vector<nlohmann::json> Envelopes;
};
std::optional<DatabaseSource> parseDatabaseSource(const nlohmann::json& payload);
// "folder_source" with a non-empty "path".
std::optional<backup::FolderOptions> parseFolderSource(const nlohmann::json& payload);

// Removes a file when an order ends, whatever the outcome, unless its path
// was cleared first.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() { Now(); }
  // Removes the file at once (before a final event is sent, so the dashboard
  // never sees an outcome while the file still exists).
  void Now();
};

}  // namespace ostrel::agentcmd
