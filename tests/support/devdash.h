// The development dashboard (tools/devdash) as a child process of a test:
// started on free loopback ports with a throwaway data directory, driven
// through its control port, stopped with SIGTERM. Needs `npm ci` in
// tools/devdash.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http/http.h"
#include "support/bytes.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace ostrel::testing {

class Devdash {
 public:
  Devdash()
      : child_({"node",
                std::string(std::getenv("OSTREL_SOURCE_DIR") ? std::getenv("OSTREL_SOURCE_DIR") : ".") +
                    "/tools/devdash/devdash.js",
                "--port", "0", "--data", (dir_.path() / "data").string(), "--print-port", "--quiet"}),
        info_(nlohmann::json::parse(child_.first_line(), nullptr, false)) {}

  bool ok() const { return info_.is_object() && info_.contains("api_base_url"); }
  std::string api() const { return info_.value("api_base_url", ""); }
  std::string control() const { return info_.value("control_url", ""); }
  std::string control_url() const { return control(); }
  std::string public_key() const { return info_.value("public_key", ""); }
  // The bootstrap token devdash generated at start.
  std::string token() const {
    std::ifstream in(info_.value("bootstrap_token_file", ""));
    std::string t;
    std::getline(in, t);
    return t;
  }

  // One control call with a JSON body; its JSON answer (null on failure).
  nlohmann::json Control(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
                         long* status = nullptr) {
    auto r = http::Do(method, control() + path, {{"Content-Type", "application/json"}},
                      body.is_null() ? std::string() : body.dump(), RequestOptions());
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return nullptr;
    }
    if (status) *status = r->status;
    return nlohmann::json::parse(r->body, nullptr, false);
  }

  // Publishes `content` as release `name` (query: "?redirect=..." and the
  // like) and returns its URL on the agent-facing port.
  std::string Publish(const std::string& name, const std::string& content, const std::string& query = {}) {
    auto r = http::Do("PUT", control() + "/control/releases/" + name + query, {}, content, RequestOptions());
    if (!r) ADD_FAILURE() << r.error().message();
    return api() + "/releases/" + name;
  }

 private:
  static http::Options RequestOptions() {
    http::Options o;
    o.timeout = std::chrono::seconds(30);
    return o;
  }

  TempDir dir_;  // first: the child writes into it until it is stopped
  Child child_;
  nlohmann::json info_;
};

// One dashboard for a whole suite: started before its first test and reset
// before each one. `Base` is the suite's own fixture base.
template <class Base = ::testing::Test>
class DevdashSuite : public Base {
 protected:
  static void SetUpTestSuite() { dash_ = std::make_unique<Devdash>(); }
  static void TearDownTestSuite() { dash_.reset(); }
  void SetUp() override {
    Base::SetUp();
    ASSERT_TRUE(dash_->ok()) << "devdash did not start (npm ci in tools/devdash?)";
    dash_->Control("POST", "/control/reset", nlohmann::json::object());
  }
  static Devdash& dash() { return *dash_; }

 private:
  static inline std::unique_ptr<Devdash> dash_;
};

}  // namespace ostrel::testing
