// An agent's order side for tests: a dispatcher with a fresh communication
// key, on a channel that records every push and acknowledges each
// push-and-wait, fed with orders signed by a throwaway dashboard key.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentcmd/dispatcher.h"
#include "identity/identity.h"
#include "support/bytes.h"
#include "support/log_capture.h"
#include "support/order_signer.h"
#include "support/temp_dir.h"

namespace ostrel::testing {

// Keeps every push; replies "ok" to each push-and-wait, except to the events
// named in `refuse`, whose push-and-wait fails (unacknowledged).
class RecordingChannel : public agentcmd::Channel {
 public:
  void On(const std::string& event, EventHandler handler) override {
    std::lock_guard lock(mu_);
    handlers_[event] = std::move(handler);
  }
  Result<void> Push(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    pushed_.emplace_back(event, payload);
    return {};
  }
  Result<nlohmann::json> PushAndWait(const std::string& event, const nlohmann::json& payload,
                                     std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    pushed_.emplace_back(event, payload);
    if (refuse.contains(event)) return Fail("not acknowledged");
    return nlohmann::json::object();
  }
  void Deliver(const std::string& event, const nlohmann::json& raw) {
    EventHandler h;
    {
      std::lock_guard lock(mu_);
      h = handlers_.at(event);
    }
    h(raw);
  }
  // The pushes since the last call, without the host's engine report.
  std::vector<std::pair<std::string, nlohmann::json>> Take() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (auto& p : pushed_) {
      all_ += p.second.dump();
      if (p.first != "databases") out.push_back(std::move(p));
    }
    pushed_.clear();
    return out;
  }
  const std::string& AllText() const { return all_; }
  std::set<std::string> refuse;  // set before the first order

 private:
  std::mutex mu_;
  std::map<std::string, EventHandler> handlers_;
  std::vector<std::pair<std::string, nlohmann::json>> pushed_;
  std::string all_;
};

struct Agent {
  Agent() {
    cfg.IdentityDir = dir.path().string();
    EXPECT_TRUE(identity::GenerateCommKey(cfg.IdentityDir));
    d = agentcmd::NewDispatcher(std::make_shared<const config::AgentConfig>(cfg), channel, signer.PublicKey(),
                                log::Logger(sink, log::Level::Debug), nullptr, nullptr, stop.get_token());
    // Order() returns once the order's handler has.
    d->orders().RunOrdersInline(true);
  }
  ~Agent() { stop.request_stop(); }
  void Order(const std::string& event, const nlohmann::json& payload) {
    channel->Deliver(event, signer.Envelope(event, payload, "n-" + std::to_string(++nonce)));
  }
  // Every log line and every event, as text.
  std::string Everything() {
    std::string out = channel->AllText();
    for (const auto& l : sink->Snapshot()) out += l.dump();
    return out;
  }
  TempDir dir;
  config::AgentConfig cfg;
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Signer signer;
  std::stop_source stop;
  std::shared_ptr<agentcmd::Dispatcher> d;
  int nonce = 0;
};

}  // namespace ostrel::testing
