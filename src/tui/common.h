// What every screen of the package shares: the width the screens are laid
// out for, the deadline of a background step, a logger that drops
// everything, and the dashboard calls of a connection.
//
// Thread-safety: everything here may be used from the framework's
// background threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/base/deadline.h"
#include "platform/base/error.h"
#include "platform/log/log.h"
#include "service/state.h"
#include "transfer/transfer.h"

namespace ostrel::wsclient {
class Client;
}

namespace ostrel::tui::internal {

// The terminal columns every screen is laid out for: lines are wrapped or
// cut to fit it.
inline constexpr std::size_t kScreenWidth = 80;

// A logger that accepts every record and writes nothing.
log::Logger discardLogger();

// Whether `identity_dir` holds the keys of the agent this host's services
// run: the identity directory of the installed configuration, or the data
// directory while none is installed. Only that agent's dashboard key is
// root's to keep, and only for it do the screens speak of root's copy.
bool ServicesAgent(const std::string& identity_dir);

// Root's view of the host agent's dashboard key (service::DashboardKeyState)
// when `identity_dir` is that agent's; unknown for another agent.
service::TrustedKey KeyStateFor(const std::string& identity_dir);

// A stop token requested when `parent` is or when `limit` has passed,
// whichever comes first (a DeadlineStop). Work it cuts short reads "context
// deadline exceeded" (StopError). Owned by the one background step that
// waits on it.
class Deadline {
 public:
  Deadline(std::stop_token parent, std::chrono::milliseconds limit)
      : stop_(std::move(parent), DeadlineStop::Clock::now() + limit) {}

  std::stop_token token() const { return stop_.token(); }
  bool expired() const { return stop_.Expired(); }

 private:
  DeadlineStop stop_;
};

// The connection's push-and-wait as the catalog and the restore take it;
// `stop` ends a wait early. The result holds `client` alive. (Defined beside
// the restore screen.)
transfer::PushAndWait DashboardCalls(const std::shared_ptr<wsclient::Client>& client, std::stop_token stop);

}  // namespace ostrel::tui::internal
