// Helpers of the catalog shared with its tests and fuzz targets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/catalog.h"

namespace ostrel::catalog::internal {

struct KeyInfo {
  std::int64_t agent_id = 0;
  Entry entry;
};

// An object key of either layout (database first, then folder); nullopt
// when it follows neither, a number does not fit 64 bits or the date is not
// a real calendar date.
std::optional<KeyInfo> parseObjectKey(std::string_view key);
std::optional<KeyInfo> parseDatabaseKey(std::string_view key);
std::optional<KeyInfo> parseFolderKey(std::string_view key);

// One backup object of a "list_backups" reply; fails when it is not an object.
Result<Entry> parseEntry(const nlohmann::json& value);

// RFC 3339 date and time with "Z" or a numeric offset, fraction allowed;
// `offset`, when given, receives the offset written ("Z": zero).
std::optional<Time> parseRFC3339(std::string_view text, std::chrono::minutes* offset = nullptr);

}  // namespace ostrel::catalog::internal
