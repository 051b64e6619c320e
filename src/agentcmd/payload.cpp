/*
 * Reads order payloads without trusting their shape. The small readers check that the value is an
 * object, that the key exists and that the type fits, and otherwise return an empty value or null.
 * The two source parsers are built on them and add the few conditions that make a source unusable,
 * returning nullopt then.
 */
#include "agentcmd/payload.h"

#include <unistd.h>

#include "signing/signing.h"

namespace ostrel::agentcmd {

namespace payload {

std::string Text(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// 0 stands for absent, wrong type and a real 0 alike, so a caller that needs an id has to treat 0
// as missing.
std::int64_t Integer(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return signing::TruncatedInteger(*it).value_or(0);
}

bool Boolean(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// The pointer leads into `obj` itself: it is valid only while that JSON value lives and is not
// changed.
const nlohmann::json* Object(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

const nlohmann::json* List(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? &*it : nullptr;
}

std::vector<std::string> Texts(const nlohmann::json& obj, const char* key) {
  std::vector<std::string> out;
  if (const nlohmann::json* list = List(obj, key)) {
    for (const auto& item : *list)
      if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace payload

void RemoveOnExit::Now() {
  if (!path.empty()) ::unlink(path.c_str());
  // Clearing the path makes a second call do nothing, which matters because the destructor calls
  // this again.
  path.clear();
}

std::optional<DatabaseSource> parseDatabaseSource(const nlohmann::json& body) {
  const nlohmann::json* src = payload::Object(body, "database_source");
  if (src == nullptr) return std::nullopt;
  DatabaseSource out;
  out.Engine = payload::Text(*src, "engine");
  out.Conf.Host = payload::Text(*src, "host");
  out.Conf.Port = payload::Integer(*src, "port");
  out.Conf.DB = payload::Text(*src, "database_name");
  out.Conf.SSLMode = payload::Text(*src, "ssl_mode");
  out.ExcludedTables = payload::Texts(*src, "excluded_tables");
  if (const nlohmann::json* list = payload::List(body, "credential_envelopes")) {
    for (const auto& item : *list)
      if (item.is_object()) out.Envelopes.push_back(item);
  }
  // Decided by what was kept, not by the key being present: a list such as [1, "x"] holds no
  // object, so the single envelope is still tried.
  if (out.Envelopes.empty()) {
    if (const nlohmann::json* one = payload::Object(body, "credential_envelope")) out.Envelopes.push_back(*one);
  }
  if (out.Envelopes.empty()) return std::nullopt;
  return out;
}

std::optional<backup::FolderOptions> parseFolderSource(const nlohmann::json& body) {
  const nlohmann::json* src = payload::Object(body, "folder_source");
  if (src == nullptr) return std::nullopt;
  backup::FolderOptions out;
  out.Path = payload::Text(*src, "path");
  if (out.Path.empty()) return std::nullopt;
  out.FollowSymlinks = payload::Boolean(*src, "follow_symlinks");
  out.Exclusions = payload::Texts(*src, "exclusions");
  return out;
}

}  // namespace ostrel::agentcmd
