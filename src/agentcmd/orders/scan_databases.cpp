// "scan_databases": the engines running on this host, as the "databases"
// event.
#include "agentcmd/orders/orders.h"

namespace ostrel::agentcmd::orders {

void handleScanDatabases(Dispatcher& d, const Incoming& /*order*/) {
  d.PushDatabases();
  // The sibling database scan of "sources" needs the connection tester,
  // which this build does not have yet.
}

}  // namespace ostrel::agentcmd::orders
