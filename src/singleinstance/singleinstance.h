// One agent per host: an exclusive advisory lock (flock) on a lock file that
// also records the holder's process number. The lock belongs to the open file,
// so it ends by itself when the holder dies, however it dies.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace ostrel::singleinstance {

// Error::kind() of the distinguished "another agent is already running on
// this server" error.
inline constexpr std::string_view kErrLocked = "singleinstance.locked";
inline constexpr std::string_view kLockedMessage =
    "another agent is already running on this server";

class Lock {
 public:
  Lock() = default;
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  // Releases the lock if it is still held.
  ~Lock();

  // Unlocks and closes the file (which stays in place with the last holder's
  // number). Safe to call again; the second call does nothing.
  Result<void> Release();
  bool held() const { return fd_ >= 0; }

 private:
  friend Result<Lock> Acquire(const std::string& path);
  explicit Lock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates the directory (0755), opens or creates the file (0644), takes the
// lock without waiting and writes "<pid>\n" into the file. When another
// process holds the lock the error has kind kErrLocked.
Result<Lock> Acquire(const std::string& path);

}  // namespace ostrel::singleinstance
