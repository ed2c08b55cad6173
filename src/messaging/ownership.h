#pragma once
// Who owns a file and who is on the other end of a Unix socket: the checks
// that keep a session's token from reaching anyone but this user. Every
// messaging part that hands out or takes in something private asks through
// an Ownership, whose default answers are the real ones (geteuid, lstat,
// SO_PEERCRED); tests, which run as root, replace single answers to play
// another user. A plain value; the default is safe for concurrent use.

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/error.h"

namespace kesh::messaging {

struct FileOwner {
  uid_t uid = 0;
  mode_t mode = 0;  // st_mode of the entry itself (links not followed)
};

struct Ownership {
  // This process's effective user.
  std::function<uid_t()> self;
  // The entry at a path, not following a last symbolic link (lstat).
  std::function<Result<FileOwner>(const std::string& path)> owner_of;
  // The user of the process at the other end of a connected Unix socket.
  std::function<Result<uid_t>(int fd)> peer_of;

  // Each unset answer takes the real one.
  uid_t Self() const;
  Result<FileOwner> OwnerOf(const std::string& path) const;
  Result<uid_t> PeerOf(int fd) const;
};

}  // namespace kesh::messaging
