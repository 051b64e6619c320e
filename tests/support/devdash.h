// The development dashboard (tools/devdash) as a child process of a test:
// started on free loopback ports with a throwaway data directory, driven
// through its control port, stopped with SIGTERM. Needs `npm ci` in
// tools/devdash.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http/http.h"
#include "support/bytes.h"

namespace ostrel::testing {

class Devdash {
 public:
  Devdash() {
    const char* src = std::getenv("OSTREL_SOURCE_DIR");
    const std::string script = std::string(src ? src : ".") + "/tools/devdash/devdash.js";
    const std::string data = (dir_.path() / "data").string();
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("node", "node", script.c_str(), "--port", "0", "--data", data.c_str(), "--print-port", "--quiet",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[8192] = {};
    if (std::fgets(line, sizeof line, f) != nullptr) info_ = nlohmann::json::parse(line, nullptr, false);
    std::fclose(f);
  }
  ~Devdash() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Devdash(const Devdash&) = delete;
  Devdash& operator=(const Devdash&) = delete;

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
  TempDir dir_;
  pid_t pid_ = -1;
  nlohmann::json info_;
};

}  // namespace ostrel::testing
