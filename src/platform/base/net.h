// TCP connections bounded by a deadline: dialling, and whole reads and
// writes on the connection, for the small exchanges the agent makes itself
// (reachability checks, a server's opening before a client program runs).
//
// Thread-safety: stateless; each call works on its own descriptor.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/base/error.h"
#include "platform/base/fs.h"
#include "platform/base/stream.h"

namespace ostrel::net {

using Deadline = std::chrono::steady_clock::time_point;

// Opens a TCP connection to host:port, each address of the name in turn,
// until one opens or `deadline` passes. The descriptor is non-blocking and
// close-on-exec. Running out of time fails with kind kErrDeadlineExceeded;
// otherwise the last address's failure is returned (refused, no route), or
// the name's (unknown host), or an invalid port. Name resolution itself is
// not bounded by the deadline.
Result<fs::UniqueFd> DialTCP(const std::string& host, std::int64_t port, Deadline deadline);

// Reads exactly buf.size() bytes from the non-blocking `fd`, waiting up to
// `deadline`; the peer closing first, a read error or the deadline
// (kErrDeadlineExceeded) fails.
Result<void> ReadFull(int fd, MutableBytes buf, Deadline deadline);
// Writes all of `data` to the non-blocking `fd` by `deadline`.
Result<void> WriteFull(int fd, Bytes data, Deadline deadline);

}  // namespace ostrel::net
