// A scratch agent for the bootstrap tests: its agent.yml, its directories,
// and an installer that records its calls instead of touching the host.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrap/internal.h"
#include "guard/capability.h"
#include "identity/identity.h"
#include "support/temp_dir.h"

namespace ostrel::bootstrap {

namespace fs = std::filesystem;

struct InstallCall {
  std::string config_path;
  bool guard_available = false;
};

class ScratchAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::path(root_) / "data").string();
    config_ = (fs::path(root_) / "agent.yml").string();
  }

  // agent.yml with these settings (an empty value leaves the key out).
  void WriteConfig(const std::string& api, const std::string& token, const std::string& log_path = "") {
    std::ofstream out(config_);
    if (!api.empty()) out << "api_base_url: \"" << api << "\"\n";
    if (!token.empty()) out << "token: \"" << token << "\"\n";
    out << "identity_dir: \"" << dir_ << "\"\n";
    if (!log_path.empty()) out << "log:\n  path: \"" << log_path << "\"\n";
  }

  // Runs bootstrap with the recording installer; the output goes to out_.
  Result<void> RunBootstrap(std::chrono::milliseconds enroll_deadline = internal::kEnrollDeadline) {
    out_.str("");
    internal::Options o;
    o.install = [this](const std::string& path, bool guard, service::InstallResult&) -> Result<void> {
      calls_.push_back({path, guard});
      return install_result_;
    };
    // Root's trusted key copy is recorded, never written to this host's /etc.
    o.trust_key = [this](std::span<const std::uint8_t> key) -> Result<void> {
      trusted_.emplace_back(key.begin(), key.end());
      return {};
    };
    o.enroll_deadline = enroll_deadline;
    o.out = &out_;
    o.service_user = service_user_;
    return internal::Run(config_, o);
  }

  // Every key store file that exists, by path, with its content.
  std::map<std::string, std::string> StoreFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& p : identity::StoreFilePaths(dir_)) {
      std::ifstream in(p);
      if (!in) continue;
      std::stringstream s;
      s << in.rdbuf();
      files[p] = s.str();
    }
    return files;
  }

  static std::size_t OpenFds() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static bool HostBlockAvailable() { return guard::Detect().BlockAvailable(); }

  ostrel::testing::TempDir tmp_{"ostrel-bootstrap"};
  std::string root_ = tmp_.str(), dir_, config_;
  std::vector<InstallCall> calls_;
  std::vector<std::vector<std::uint8_t>> trusted_;  // keys given to trust_key, in order
  Result<void> install_result_;
  std::string service_user_ = "nobody";
  std::ostringstream out_;
};

inline constexpr const char* kInstalledLine = "OSTREL agent installed, enrolled and started.\n";

}  // namespace ostrel::bootstrap
