/*
 * Maps running processes to database engines by reading the names the kernel exposes in a
 * proc-style directory. Scan hands "/proc" to scanProcDir, which has runningProcessNames collect
 * the distinct names and then looks up each process in the table. A directory that cannot be
 * opened therefore gives an empty list, not an error.
 */
#include "discover/discover.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/base/strings.h"

namespace ostrel::discover {

namespace {

// Process name as the kernel reports it -> engine name.
constexpr std::array<std::pair<const char*, const char*>, 4> kProcessTable{{
    {"postgres", "postgresql"},
    {"mysqld", "mysql"},
    {"mariadbd", "mariadb"},
    {"mongod", "mongodb"},
}};

bool IsDecimal(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::set<std::string> runningProcessNames(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return names;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // A process may exit between being listed and being read, so a failure on one entry skips only
    // that entry.
    const auto& entry = *it;
    std::error_code type_ec;
    if (!entry.is_directory(type_ec) || !IsDecimal(entry.path().filename().string())) continue;
    std::ifstream comm(entry.path() / "comm");
    if (!comm) continue;
    std::stringstream text;
    text << comm.rdbuf();
    if (comm.bad()) continue;
    // The kernel ends "comm" with a newline; untrimmed, no table name would match.
    names.insert(std::string(Trim(text.str())));
  }
  return names;
}

std::vector<Entry> scanProcDir(const std::string& dir) {
  const auto names = runningProcessNames(dir);
  std::vector<Entry> entries;
  // Walking the table fixes the order of the result, however the directory is listed.
  for (const auto& [process, engine] : kProcessTable) {
    if (names.contains(process)) entries.push_back(Entry{engine, engine});
  }
  return entries;
}

std::vector<Entry> Scan() { return scanProcDir("/proc"); }

}  // namespace ostrel::discover
