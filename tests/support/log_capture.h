// A log sink that keeps every line, parsed, for tests that check what the
// agent logged.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/log/log.h"

namespace ostrel::testing {

class MemorySink : public log::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines.push_back(nlohmann::json::parse(line));
  }
  std::vector<nlohmann::json> Snapshot() {
    std::lock_guard lock(mu_);
    return lines;
  }
  std::vector<nlohmann::json> lines;

 private:
  std::mutex mu_;
};

}  // namespace ostrel::testing
