// A fresh temporary directory for one test, removed with everything in it
// when the object goes away. The only place tests make one.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace ostrel::testing {

class TempDir {
 public:
  // Under the system's temporary directory, named `<prefix>-XXXXXX`; empty
  // path when it cannot be made (the test's first file operation then fails).
  explicit TempDir(const std::string& prefix = "ostrel-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace ostrel::testing
