#include "messaging/ownership.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace kesh::messaging {

uid_t Ownership::Self() const { return self ? self() : ::geteuid(); }

Result<FileOwner> Ownership::OwnerOf(const std::string& path) const {
  if (owner_of) return owner_of(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  return FileOwner{st.st_uid, st.st_mode};
}

Result<uid_t> Ownership::PeerOf(int fd) const {
  if (peer_of) return peer_of(fd);
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return Fail(Code::kIoError, "getsockopt SO_PEERCRED: " + ErrnoText(errno));
  return cred.uid;
}

}  // namespace kesh::messaging
