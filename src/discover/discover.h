// Finds which database engines run on this host from the names of the running
// processes. Needs no configuration and no privileges beyond reading /proc.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace ostrel::discover {

struct Entry {
  std::string Name;
  std::string Engine;
  bool operator==(const Entry&) const = default;
};

// The engines running on this host (scan of "/proc").
std::vector<Entry> Scan();

// The engines whose processes appear under `dir`, at most one entry per engine.
std::vector<Entry> scanProcDir(const std::string& dir);

// The "comm" names of every numeric entry of `dir`; unreadable ones are skipped.
std::set<std::string> runningProcessNames(const std::string& dir);

}  // namespace ostrel::discover
