// The development dashboard (node tools/devdash) as a child process on a
// free loopback port with a throwaway data directory, for the tests that
// talk to a real dashboard. Needs `npm ci` in tools/devdash once.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http/http.h"

namespace ostrel::testing {

class Devdash {
 public:
  Devdash() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-devdash-XXXXXX").string();
    data_ = ::mkdtemp(tmpl.data());
    const char* src = std::getenv("OSTREL_SOURCE_DIR");
    const std::string script = std::string(src ? src : ".") + "/tools/devdash/devdash.js";
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("node", "node", script.c_str(), "--port", "0", "--data", data_.c_str(), "--print-port", "--quiet",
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
  pid_t pid_ = -1;
  nlohmann::json info_;
};

}  // namespace ostrel::testing
