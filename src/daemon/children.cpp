#include "daemon/children.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "base/json_record.h"
#include "config/config.h"
#include "wire/commands/side.h"

namespace kesh::daemon {

namespace {

bool SetSendTimeout(int fd, Duration limit) {
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  timeval tv{};
  tv.tv_sec = us / 1'000'000;
  tv.tv_usec = us % 1'000'000;
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

Error Errno(std::string_view what, const std::string& path, int err) {
  return Error(Code::kUnavailable, fmt::format("{} unix {}: {}", what, path, std::strerror(err)));
}

}  // namespace

Status SendLine(const std::string& socket, std::string_view line, Duration limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.empty() || socket.size() >= sizeof addr.sun_path)
    return Fail(Code::kInvalidArgument, fmt::format("dial unix {}: invalid socket path", socket));
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Errno("dial", socket, errno));
  // A blocking Unix connect waits for backlog room only as long as the send
  // time-out, which so bounds the dial.
  if (!SetSendTimeout(fd, limit) ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(Errno("dial", socket, err));
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(Errno("write", socket, err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

std::unique_ptr<runtimes::Children> InstallChildren(LineSink warn, const config::Config& cfg) {
  if (cfg.StateDir.empty()) return nullptr;
  auto c = std::make_unique<runtimes::Children>();
  c->Dir = cfg.StateDir + "/children";
  c->Spent = [warn = std::move(warn), socket = cfg.Socket](const std::string& session,
                                                           const auto& used) {
    std::map<std::string, wire::UpkeepUsage> by_model;
    for (const auto& [model, u] : used)
      by_model[model] = {u.InputTokens, u.CacheCreationInputTokens, u.CacheReadInputTokens,
                         u.OutputTokens};
    Result<std::string> line =
        json::Encode(wire::UpkeepSpent{"upkeep_spent", session, by_model});
    if (!line) return;
    line->push_back('\n');
    if (Status st = SendLine(socket, *line); !st)
      LogTo(warn, fmt::format("kesh: a model child's spend could not reach the daemon ({}), so it "
                              "is not in the upkeep tally: session {}",
                              st.error().text(), session));
  };
  return c;
}

}  // namespace kesh::daemon
