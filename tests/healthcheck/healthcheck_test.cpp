/*
 * Checks the single connection probe and the loop that repeats it. Reachable is tried against real
 * sockets on the loopback interface, while Loop gets its targets, probe and change callback as
 * lambdas, so its results follow a script and need no database. A stop token is what ends Loop:
 * one test requests the stop from inside the probe and runs Loop on its own thread, the other runs
 * Loop on a second thread and stops it from outside.
 */
#include "healthcheck/healthcheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using ostrel::healthcheck::Target;

namespace {

// A listening socket on 127.0.0.1 with a kernel-chosen port.
struct Listener {
  int fd = -1;
  int port = 0;
  // Binds to port 0, which lets the kernel pick a free port, then asks for the number. Nothing
  // ever calls accept: the kernel completes connections into the listen queue by itself, which is
  // enough for a probe to succeed.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 4);
    // The length is read as well as written by getsockname, so it must hold the size of the buffer
    // before the call.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
};

}  // namespace

TEST(Reachable, OpenAndClosedPorts) {
  int closed_port = 0;
  {
    Listener gone;
    // Saved before the scope ends and the destructor closes the socket, which leaves a port number
    // with no listener of ours behind it.
    closed_port = gone.port;
  }
  Listener open;
  EXPECT_TRUE(ostrel::healthcheck::Reachable("127.0.0.1", open.port));
  // The listener is IPv4 only, so this must succeed even where localhost also resolves to ::1.
  EXPECT_TRUE(ostrel::healthcheck::Reachable("localhost", open.port));
  EXPECT_FALSE(ostrel::healthcheck::Reachable("127.0.0.1", closed_port));
  EXPECT_FALSE(ostrel::healthcheck::Reachable("127.0.0.1", 0));
  // Cut to 16 bits, 70000 would become 4464 and the probe would try an unrelated port;
  // out-of-range numbers must fail instead.
  EXPECT_FALSE(ostrel::healthcheck::Reachable("127.0.0.1", 70000));
  // The top-level name .invalid is reserved and never resolves. The port is the open one, so the
  // name alone causes the failure.
  EXPECT_FALSE(ostrel::healthcheck::Reachable("no-such-host.invalid", open.port));
}

TEST(Loop, ReportsOnlyChanges) {
  // Reachability of database 1 per pass; database 2 stays up throughout.
  const std::vector<bool> script{true, true, false, false, true};
  std::atomic<int> pass{0};
  std::mutex mu;
  std::vector<std::pair<std::int64_t, bool>> changes;
  std::stop_source stop;

  auto targets = [&] {
    return std::vector<Target>{{1, "db1", 5432}, {2, "db2", 3306}};
  };
  // Answers for db2 before touching the counter, so pass counts probes of db1, one for each pass
  // of the loop.
  auto probe = [&](const std::string& host, std::int64_t) {
    if (host == "db2") return true;
    int p = pass++;
    // On the fifth probe p is 4 and the stop is requested, yet the scripted value is still
    // returned: the pass under way has to finish and report its change.
    if (p + 1 >= static_cast<int>(script.size())) stop.request_stop();
    // The index is clamped so that a probe too many repeats the last value instead of reading past
    // the script; the count below would then show it.
    return script[std::min<std::size_t>(p, script.size() - 1)];
  };
  auto on_change = [&](std::int64_t id, bool up) {
    std::lock_guard lock(mu);
    changes.emplace_back(id, up);
  };
  // Runs on this thread and returns once the probe has requested the stop, so the results can be
  // read right after it.
  ostrel::healthcheck::Loop(stop.get_token(), 1ms, targets, on_change, probe);

  EXPECT_EQ(pass.load(), static_cast<int>(script.size()));
  // The first pass reports both databases, as no earlier state is known. The second is silent, the
  // third reports database 1 down, the fourth is silent again, and the fifth reports it up.
  std::vector<std::pair<std::int64_t, bool>> want{{1, true}, {2, true}, {1, false}, {1, true}};
  EXPECT_EQ(changes, want);
}

TEST(Loop, StopsBeforeTheFirstTick) {
  std::stop_source stop;
  std::atomic<int> calls{0};
  std::promise<void> entered, returned;
  std::thread t([&] {
    entered.set_value();
    // Interval 0 means 15 s: no pass can run before the stop below.
    ostrel::healthcheck::Loop(stop.get_token(), 0ns, [&] {
      ++calls;
      return std::vector<Target>{};
    }, [](std::int64_t, bool) {});
    returned.set_value();
  });
  // Waits until the thread is about to enter Loop. The stop may then land just before or during
  // the wait for the first tick, and the result must be the same.
  entered.get_future().wait();
  stop.request_stop();
  // Well within the 15 s: the stop ended the wait, not the tick.
  EXPECT_EQ(returned.get_future().wait_for(5s), std::future_status::ready);
  // Must be reached even when the check above fails, hence EXPECT there: returning early would
  // destroy a joinable thread, which ends the process. The join also keeps the captured locals
  // alive until the thread is done with them.
  t.join();
  EXPECT_EQ(calls.load(), 0);
}
