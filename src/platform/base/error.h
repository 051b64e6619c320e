// Errors as small values.
//
// Every call that can fail returns ostrel::Result<T> (std::expected). An Error
// carries the final user-facing text — usually a catalog text already filled —
// so wrapping is composing texts: the outer message embeds the inner one.
// `kind` lets a caller recognise a distinguished error (for example the
// single-instance lock being held) without comparing texts; `sys_errno` keeps
// the operating-system cause when there was one. Errors are plain values and
// may be copied between threads.
//
// Two kinds are shared by every package: work ended by a stop request
// (kErrCancelled) and work ended by a time limit (kErrDeadlineExceeded: a
// DeadlineStop, a process's time limit). StopError (deadline.h) gives the
// right one for a stop token; nothing recognises them by their text.
//
// A Result must be looked at: dropping one is a compile error under
// OSTREL_WERROR. A failure that may be ignored on purpose is discarded with
// an explicit `(void)` and a comment saying why.
#pragma once

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel {

inline constexpr const char* kErrCancelled = "cancelled";
inline constexpr const char* kErrDeadlineExceeded = "deadline_exceeded";

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string kind = {}, int sys_errno = 0)
      : message_(std::move(message)), kind_(std::move(kind)), errno_(sys_errno) {}

  // An error from errno with the system's description ("No such file or directory").
  static Error FromErrno(int err, std::string_view context = {}) {
    std::string text(context);
    if (!text.empty()) text += ": ";
    text += std::strerror(err);
    return Error(std::move(text), {}, err);
  }

  const std::string& message() const { return message_; }
  const std::string& kind() const { return kind_; }
  int sys_errno() const { return errno_; }
  bool is(std::string_view kind) const { return !kind_.empty() && kind_ == kind; }
  // Ended by a stop request, or by a time limit.
  bool cancelled() const { return is(kErrCancelled); }
  bool deadline_exceeded() const { return is(kErrDeadlineExceeded); }

  // A new error whose text is prefix + ": " + this text, keeping kind and errno.
  Error Wrap(std::string_view prefix) const {
    std::string text(prefix);
    text += ": ";
    text += message_;
    return Error(std::move(text), kind_, errno_);
  }

 private:
  std::string message_;
  std::string kind_;
  int errno_ = 0;
};

// std::expected with Error, marked so that no caller can drop it unseen.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

inline std::unexpected<Error> Fail(std::string message, std::string kind = {}) {
  return std::unexpected<Error>(Error(std::move(message), std::move(kind)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> FailErrno(int err, std::string_view context = {}) {
  return std::unexpected<Error>(Error::FromErrno(err, context));
}

}  // namespace ostrel
