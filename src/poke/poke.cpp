#include "poke/poke.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace kesh::poke {
namespace {

bool SetSendTimeout(int fd, Duration limit) {
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  struct timeval tv{};
  tv.tv_sec = us / 1'000'000;
  tv.tv_usec = us % 1'000'000;
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean "no limit"
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

}  // namespace

void Poke(const std::string& socket_path, Duration limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // On Linux a blocking Unix-socket connect waits for room in a full backlog
  // only as long as the send time-out, which so bounds the dial.
  if (SetSendTimeout(fd, limit) &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      SetSendTimeout(fd, limit)) {
    // MSG_NOSIGNAL: a daemon that closed at once must not kill the caller.
    (void)::send(fd, kPokeLine.data(), kPokeLine.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
}

}  // namespace kesh::poke
