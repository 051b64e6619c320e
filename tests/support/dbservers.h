// Throwaway PostgreSQL 15 and MariaDB servers (scripts/dbservers.sh) for the
// tests of one binary: started once before the first test, stopped after
// the last. Env() holds the lines the script printed (PGHOST, PGPORT, ...).
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/run.h"
#include "support/temp_dir.h"

namespace ostrel::testing {

class DBServers : public ::testing::Environment {
 public:
  static std::map<std::string, std::string>& Env() {
    static std::map<std::string, std::string> env;
    return env;
  }
  void SetUp() override {
    tmp_ = std::make_unique<TempDir>("ostrel-db");
    dir_ = tmp_->str();
    ::chmod(dir_.c_str(), 0711);  // the server users must reach it
    const char* src = std::getenv("OSTREL_SOURCE_DIR");
    script_ = std::string(src ? src : OSTREL_SOURCE_DIR_FALLBACK) + "/scripts/dbservers.sh";
    auto out = Shell("bash " + Q(script_) + " start " + Q(dir_ + "/s"));
    ASSERT_TRUE(out.ok) << out.output;
    std::ifstream env(dir_ + "/s/env");
    std::string line;
    while (std::getline(env, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos) Env()[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  void TearDown() override {
    Shell("bash " + Q(script_) + " stop " + Q(dir_ + "/s"));
    tmp_.reset();
  }

 private:
  std::unique_ptr<TempDir> tmp_;
  std::string dir_;
  std::string script_;
};

}  // namespace ostrel::testing
