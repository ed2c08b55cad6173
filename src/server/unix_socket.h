#pragma once
// Small Unix-domain socket helpers the server, the lock's socket wait and the
// listener share. Safe for concurrent use.

#include <sys/un.h>

#include <cstddef>
#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace kesh::server {

// The most bytes a socket path may have (sun_path holds a terminating NUL).
inline constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// Ok, or kInvalidArgument with a sentence naming the path, its length and
// the bound, and what to change.
[[nodiscard]] Status CheckSocketPath(const std::string& path);

// The outcome of one connection attempt: a connected descriptor (the
// caller closes it), or the errno of the failure (ETIMEDOUT when the
// listener did not take the connection within the time-out).
struct Dialed {
  int fd = -1;
  int err = 0;
  bool ok() const { return fd >= 0; }
};
Dialed DialUnix(const std::string& path, Duration timeout);

}  // namespace kesh::server
