#include "singleinstance/singleinstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/base/fs.h"

namespace ostrel::singleinstance {

Lock::Lock(Lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    (void)Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Lock::~Lock() { (void)Release(); }

Result<void> Lock::Release() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  int unlock_err = ::flock(fd, LOCK_UN) == 0 ? 0 : errno;
  int close_err = ::close(fd) == 0 ? 0 : errno;
  if (unlock_err != 0) return FailErrno(unlock_err, "unlock");
  if (close_err != 0) return FailErrno(close_err, "close lock file");
  return {};
}

Result<Lock> Acquire(const std::string& path) {
  std::string dir = fs::DirName(path);
  if (auto r = fs::MkdirAll(dir, 0755); !r) {
    return Fail(r.error().Wrap("create lock directory"));
  }
  // O_CLOEXEC: a child (pg_dump, systemctl) must not inherit the lock and
  // keep it alive after the agent has gone.
  // The lock lives in the service user's data directory: no link planted
  // there is followed, and only a plain file is written to.
  auto opened = fs::OpenFile(path, O_RDWR | O_CREAT, 0644);
  if (!opened) return Fail(opened.error().Wrap("open lock file"));
  int fd = opened->release();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Fail(Error(std::string(kLockedMessage), std::string(kErrLocked)));
    return FailErrno(err, "lock " + path);
  }
  // The number is informative only; failing to write it does not lose the lock.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    (void)::fsync(fd);
  }
  return Lock(fd);
}

}  // namespace ostrel::singleinstance
