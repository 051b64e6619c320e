// The catalog's key list, kept apart from the catalog files so a key dropped
// from (or added to) both files at once is still caught.
#pragma once

#include <string>
#include <vector>

namespace ostrel::i18n::testing {

struct PrefixKeys {
  const char* prefix;
  int count;          // the number of keys the prefix declares
  const char* names;  // comma-separated names after "prefix."
};

const std::vector<PrefixKeys>& KeyList();

}  // namespace ostrel::i18n::testing
