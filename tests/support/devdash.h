// The development dashboard (node tools/devdash) as a child process on a
// free loopback port with a throwaway data directory, for the tests that
// talk to a real dashboard. Needs `npm ci` in tools/devdash once.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/link/child.h"
#include "platform/http/http.h"

namespace ostrel::testing {

class Devdash {
 public:
  Devdash() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-devdash-XXXXXX").string();
    data_ = ::mkdtemp(tmpl.data());
    const char* src = std::getenv("OSTREL_SOURCE_DIR");
    const std::string script = std::string(src ? src : ".") + "/tools/devdash/devdash.js";
    child_.emplace(std::vector<std::string>{"node", script, "--port", "0", "--data", data_, "--print-port", "--quiet"});
    info_ = nlohmann::json::parse(child_->first_line(), nullptr, false);
  }
  ~Devdash() {
    child_.reset();  // stopped before its data goes
    std::error_code ec;
    std::filesystem::remove_all(data_, ec);
  }
  bool ok() const { return info_.is_object() && info_.contains("api_base_url"); }
  std::string api() const { return info_["api_base_url"]; }
  std::string public_key() const { return info_["public_key"]; }
  std::string control_url() const { return info_["control_url"]; }
  std::string token() const {
    std::ifstream in(info_["bootstrap_token_file"].get<std::string>());
    std::string t;
    std::getline(in, t);
    return t;
  }
  // A request to the control interface; its JSON answer (null on failure).
  nlohmann::json Control(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
                         long* status = nullptr) {
    auto r = http::Do(method, info_["control_url"].get<std::string>() + path, {{"Content-Type", "application/json"}},
                      body.is_null() ? std::string() : body.dump(), RequestOptions());
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return nullptr;
    }
    if (status) *status = r->status;
    return nlohmann::json::parse(r->body, nullptr, false);
  }

 private:
  static http::Options RequestOptions() {
    http::Options o;
    o.timeout = std::chrono::seconds(30);
    return o;
  }

  std::string data_;
  std::optional<Child> child_;
  nlohmann::json info_;
};

}  // namespace ostrel::testing
