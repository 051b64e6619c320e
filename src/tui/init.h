// The init screen: identity, age key, communication key, then enrollment,
// one confirmation at a time.
//
// The model is a plain value; Update and View run on the framework's
// thread and never block on the network (the chaining after a key is ready
// reads key files from the data directory, which is local). Key generation
// and enrollment run as background commands on copies (see program.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "identity/identity.h"
#include "service/state.h"
#include "platform/age/age.h"
#include "platform/base/error.h"
#include "tui/program.h"

namespace ostrel::tui::internal {

enum class initState {
  checking,
  confirmIdentity,
  generatingIdentity,
  confirmAgeKey,
  generatingAgeKey,
  confirmCommKey,
  generatingCommKey,
  readyNoConfig,
  confirmEnroll,
  enrolling,
  alreadyEnrolled,
  enrolled,
  failed,
};

struct checkedMsg {
  bool exists = false;
  std::optional<identity::Identity> id;
  std::optional<Error> err;
};
struct generatedMsg {
  std::optional<identity::Identity> id;
  std::optional<Error> err;
};
struct ageGeneratedMsg {
  std::optional<age::X25519Identity> id;
  std::optional<Error> err;
};
struct commGeneratedMsg {
  std::optional<age::X25519Identity> id;
  std::optional<Error> err;
};
struct enrolledMsg {
  std::vector<std::uint8_t> serverPubKey;
  std::optional<Error> err;
};

struct initModel {
  std::string dir;
  std::optional<config::AgentConfig> cfg;  // none: no enrollment is offered
  initState state = initState::checking;
  std::optional<identity::Identity> id;
  std::optional<age::X25519Identity> ageID;
  std::optional<age::X25519Identity> commID;
  std::string err;
  // Whether root holds the dashboard key (looked at once enrolled): the
  // update step installs nothing without it.
  service::TrustedKey trustedKey = service::TrustedKey::kUnknown;

  Cmd Init() const;
  std::pair<initModel, Cmd> Update(const Msg& msg) const;
  Screen View() const;
  void identitySummary(Screen& screen) const;

 private:
  initModel afterEd25519Ready() const;
  initModel afterAgeKeyReady() const;
  initModel afterCommKeyReady() const;
  initModel fail(const Error& e) const;
};

}  // namespace ostrel::tui::internal
