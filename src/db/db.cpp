/*
 * Secret wipes its buffer before giving it up, and MySQLEnv turns a stored password into an
 * environment entry.
 */
#include "db/db.h"

#include <openssl/crypto.h>

#include "platform/process/process.h"

namespace ostrel::db {

Secret::Secret(std::string_view text) : bytes_(text.begin(), text.end()) {}
Secret::Secret(const Secret& other) : bytes_(other.bytes_) {}
Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    // Wiping first matters because vector assignment could free or partly reuse the old buffer
    // with password bytes still in it.
    Zero();
    bytes_ = other.bytes_;
  }
  return *this;
}
Secret::Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Zero();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}
Secret::~Secret() { Zero(); }

void Secret::Zero() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  // Swapping with an empty vector releases the capacity, which clear would keep.
  std::vector<char>().swap(bytes_);
}

std::vector<std::string> MySQLEnv(const Config& conf) {
  auto env = process::CurrentEnvironment();
  if (!conf.Pass.Empty()) {
    std::string pass = conf.Pass.String();
    env = process::SetEnv(std::move(env), "MYSQL_PWD", pass);
    OPENSSL_cleanse(pass.data(), pass.size());
  }
  return env;
}

}  // namespace ostrel::db
