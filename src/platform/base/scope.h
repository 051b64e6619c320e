// Runs a function when the scope ends, however it ends: the one RAII guard
// for clean-ups that have no owning type of their own.
#pragma once

#include <utility>

namespace ostrel {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (armed_) fn_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  // The clean-up will not run (the work it undoes succeeded).
  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace ostrel
