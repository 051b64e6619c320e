// Connection parameters of one database and the password that goes with
// them. The password is handed to a client program only through that
// program's environment and is wiped as soon as an attempt is over.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::db {

// One password. Its bytes are overwritten with zeros by Zero() and when the
// holder is destroyed, so a password does not linger in freed memory.
// Copies are deliberate (each copy is wiped on its own).
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text);
  Secret(const Secret& other);
  Secret& operator=(const Secret& other);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  // The password as text: only for building a child's environment entry.
  std::string String() const { return std::string(bytes_.begin(), bytes_.end()); }
  bool Empty() const { return bytes_.empty(); }
  // Overwrites every byte with zero, then releases the storage.
  void Zero();

 private:
  std::vector<char> bytes_;
};

struct Config {
  std::string Host;
  std::int64_t Port = 0;  // 0: 5432 for PostgreSQL tools, 3306 for MySQL tools
  std::string User;
  Secret Pass;
  std::string DB;
  std::string Path;     // prefix put directly in front of each tool's name
  std::string SSLMode;  // "disable", "prefer", "require", "verify-ca", "verify-full" or ""
};

// The agent's own environment, in order, followed by "MYSQL_PWD=" and the
// password when the password is not empty. An inherited MYSQL_PWD is dropped
// when a password is added, so the child reads the one given here.
std::vector<std::string> MySQLEnv(const Config& conf);

}  // namespace ostrel::db
