#include "app/run.h"

namespace ostrel::app {

Connector MakeDashboardConnector(const config::AgentConfig&, const identity::Identity&, const std::string&,
                                 const std::string&, const log::Logger&) {
  return []() -> Result<std::shared_ptr<DashboardConnection>> {
    return Fail("dashboard connection: not available in this build yet");
  };
}

}  // namespace ostrel::app
