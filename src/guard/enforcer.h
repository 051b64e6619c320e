// The kernel side of the companion as it sees it: an Enforcer applies a
// policy, reports each kernel decision and tells its enforcement state.
//
// newEnforcer never fails: when the kernel program cannot be loaded (not
// built, refused by the kernel, provenance refused) it returns the
// fail-open noopEnforcer, whose status carries the reason.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "guard/protocol.h"
#include "platform/log/log.h"

namespace ostrel::guard {

// Apply may be called from any thread while Events runs in another; the
// companion serialises Apply calls itself. Close is called once, last.
class Enforcer {
 public:
  virtual ~Enforcer() = default;
  virtual Result<void> Apply(const guard::SetPolicy& policy) = 0;
  virtual Result<void> Close() = 0;
  // Blocks, calling `callback` for each kernel decision, until `stop`.
  virtual void Events(std::stop_token stop, const std::function<void(const Event&)>& callback) = 0;
  virtual guard::Status Status() const = 0;
};

// The fail-open implementation: reports its reason, protects nothing.
class noopEnforcer final : public Enforcer {
 public:
  noopEnforcer(log::Logger logger, std::string reason, std::string detail)
      : logger_(std::move(logger)), reason_(std::move(reason)), detail_(std::move(detail)) {}
  Result<void> Apply(const SetPolicy& policy) override;
  Result<void> Close() override { return {}; }
  void Events(std::stop_token stop, const std::function<void(const Event&)>& callback) override;
  guard::Status Status() const override { return {false, "none", reason_, detail_}; }

 private:
  log::Logger logger_;
  std::string reason_;
  std::string detail_;
};

std::unique_ptr<Enforcer> newEnforcer(const log::Logger& logger);

// Loads the kernel program and frees it at once, attaching nothing: whether
// this kernel accepts it, and the kernel's reason when it does not.
Result<void> ProbeKernelProgram();

// What the running companion enforces, read back from its maps in the kernel
// (CAP_SYS_ADMIN needed): the protected paths, those that exist and have no
// identity entry ("PATH: why", protected by their text only), and the files
// of the trees with another name that the kernel refuses to truncate.
// nullopt when no companion has its program loaded.
struct EnforcedState {
  std::vector<std::string> Paths;
  std::vector<std::string> Unresolved;
  std::vector<std::string> Linked;
};
Result<std::optional<EnforcedState>> ReadEnforcedState();

// The `safety status` lines of that state (each ending with "\n").
std::string FormatEnforcedState(const EnforcedState& state);

}  // namespace ostrel::guard
