// SIGINT and SIGTERM as a stop request, for the long-lived commands.
//
// Construct one SignalStop first thing, before any thread starts: it blocks
// both signals in the calling thread (so every thread started afterwards
// inherits the mask) and takes them in one waiting thread, which requests
// the stop. The signals stay blocked afterwards: the process is about to
// end, and a second signal must not kill it on its way out.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <ctime>
#include <stop_token>
#include <thread>

namespace ostrel {

class SignalStop {
 public:
  SignalStop() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    waiter_ = std::jthread([this, set](std::stop_token own) {
      const timespec tick{0, 200 * 1000 * 1000};
      while (!own.stop_requested()) {
        if (sigtimedwait(&set, nullptr, &tick) > 0) {
          source_.request_stop();
          return;
        }
      }
    });
  }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::jthread waiter_;
};

}  // namespace ostrel
