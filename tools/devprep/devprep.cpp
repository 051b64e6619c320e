// ostrel-devprep: prepares an agent's data directory for development, tests
// and the demo, as the interactive `init` screen would: generates the missing
// keys (identity, age key, communication key) and enrolls the agent with the
// bootstrap token of its configuration.
//
//   ostrel-devprep --config agent.yml [--no-enroll]
//
// Prints one JSON line: {"identity_dir", "public_key", "age_recipient", "enrolled"}.
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "enroll/enroll.h"
#include "identity/identity.h"
#include "platform/log/log.h"

using namespace ostrel;

int main(int argc, char** argv) {
  std::string config_path;
  bool do_enroll = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) config_path = argv[++i];
    else if (std::strcmp(argv[i], "--no-enroll") == 0) do_enroll = false;
    else {
      fmt::print(stderr, "usage: ostrel-devprep --config agent.yml [--no-enroll]\n");
      return 2;
    }
  }
  if (config_path.empty()) {
    fmt::print(stderr, "usage: ostrel-devprep --config agent.yml [--no-enroll]\n");
    return 2;
  }
  auto loaded = config::Load(config_path);
  if (!loaded) {
    fmt::print(stderr, "devprep: {}\n", loaded.error().message());
    return 1;
  }
  config::AgentConfig cfg = *loaded;
  const std::string& dir = cfg.IdentityDir;
  auto fail = [](const Error& e) {
    fmt::print(stderr, "devprep: {}\n", e.message());
    return 1;
  };
  auto id = identity::EnsureKeys(dir);
  if (!id) return fail(id.error());
  if (do_enroll && !identity::Enrolled(dir)) {
    log::Logger logger(log::FdSink(2), log::Level::Warn);
    if (auto e = enroll::Enroll(std::stop_token{}, cfg, *id, logger); !e) return fail(e.error());
  }
  auto recipient = identity::LoadAgePublicKey(dir);
  nlohmann::json out = {{"identity_dir", dir},
                        {"public_key", id->Fingerprint()},
                        {"age_recipient", recipient ? *recipient : ""},
                        {"enrolled", identity::Enrolled(dir)}};
  fmt::print("{}\n", out.dump());
  return 0;
}
