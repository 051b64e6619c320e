// The development dashboard (tools/devdash) as a child process of a test:
// started on free loopback ports with a throwaway data directory, driven
// through its control port, stopped with SIGTERM. Needs `npm ci` in
// tools/devdash.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http/http.h"
#include "support/bytes.h"
#include "support/child.h"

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

  // One control call; the answer's status and body.
  http::Response Control(const std::string& method, const std::string& path, const std::string& body = {}) {
    http::Options o;
    o.timeout = std::chrono::seconds(30);
    auto r = http::Do(method, control() + path, {}, body, o);
    return r ? *r : http::Response{};
  }
  // Publishes `content` as release `name` (query: "?redirect=..." and the
  // like) and returns its URL on the agent-facing port.
  std::string Publish(const std::string& name, const std::string& content, const std::string& query = {}) {
    Control("PUT", "/control/releases/" + name + query, content);
    return api() + "/releases/" + name;
  }

 private:
  TempDir dir_;  // first: the child writes into it until it is stopped
  Child child_;
  nlohmann::json info_;
};

}  // namespace ostrel::testing
