// SIGINT and SIGTERM as a stop request, for the commands that stop cleanly.
//
// Construct one SignalStop first thing, before any thread starts: it blocks
// both signals (and SIGHUP when asked) in the calling thread, so every thread
// started afterwards inherits the mask, and takes them in one waiting thread,
// which requests the stop. The signals stay blocked afterwards: the process
// is about to end, and a second signal must not kill it on its way out.
//
// A one-shot command gives `end_after`: a stop request is a courtesy then,
// not a promise to wait for. Once that long has passed after the signal, or
// at a second one, the process ends by the signal's own default action,
// whatever its threads are doing, so SIGTERM always ends it promptly.
//
// With `hangup`, SIGHUP calls the function given to OnHangup (on the waiting
// thread) instead of ending the process: the long-lived commands reopen
// their log file there after a rotation. A SIGHUP before OnHangup is dropped.
//
// token() and OnHangup are safe from any thread; the object must outlive
// every use of its token.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace ostrel {

class SignalStop {
 public:
  struct Options {
    std::chrono::milliseconds end_after{0};  // zero: wait for the command, however long
    bool hangup = false;
  };

  SignalStop() : SignalStop(Options{}) {}
  explicit SignalStop(Options options) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (options.hangup) sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    waiter_ = std::jthread([this, set, options](std::stop_token own) {
      const timespec tick{0, 200 * 1000 * 1000};
      int stopped_by = 0;
      std::chrono::steady_clock::time_point end_at{};
      while (!own.stop_requested()) {
        const int sig = sigtimedwait(&set, nullptr, &tick);
        if (sig == SIGHUP) {
          std::function<void()> reopen;
          {
            std::lock_guard lock(mu_);
            reopen = on_hangup_;
          }
          if (reopen) reopen();
          continue;
        }
        if (sig > 0 && stopped_by == 0) {
          stopped_by = sig;
          source_.request_stop();
          if (options.end_after.count() == 0) return;
          end_at = std::chrono::steady_clock::now() + options.end_after;
          continue;
        }
        if (stopped_by != 0 && (sig > 0 || std::chrono::steady_clock::now() >= end_at)) {
          EndBy(stopped_by);
          return;
        }
      }
    });
  }

  std::stop_token token() const { return source_.get_token(); }

  void OnHangup(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    on_hangup_ = std::move(fn);
  }

 private:
  // The signal's default action, delivered to this thread alone.
  static void EndBy(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
  }

  std::stop_source source_;
  std::mutex mu_;
  std::function<void()> on_hangup_;
  std::jthread waiter_;
};

}  // namespace ostrel
