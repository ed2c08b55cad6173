#include "teamsvc/testing/board_replies.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/time.h"
#include "teamsvc/stamp.h"
#include "teamsvc/testing/plant.h"

namespace kesh::teamsvc::testing {
namespace {

int dial(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  int port = 0;
  if (colon == std::string::npos ||
      std::from_chars(addr.data() + colon + 1, addr.data() + addr.size(), port).ec != std::errc())
    return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // A safety net for a service that never answers, not a timing: every
  // wait below ends when the bytes come.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Result<PlantedBoard> PlantBoard(sqldb::Db& db, int people, size_t summary_bytes,
                                const std::function<std::string(int)>& summary_of) {
  const Context ctx;
  const std::string now = Stamp(Now());
  PlantedBoard b;
  b.team = "t_00000000000000aa";
  KESH_TRY(db.Exec(ctx, "INSERT INTO teams (id, name, created_by, created_at) VALUES (?, 'Big', 'x', ?)",
                   {b.team, now}));
  KESH_TRY(db.Exec(ctx, "INSERT INTO team_repos (team_id, remote, added_at) VALUES (?, ?, ?)",
                   {b.team, "github.com/acme/app", now}));
  const std::string pad =
      summary_of ? "" : "{\"pad\":\"" + std::string(summary_bytes - 10, 'x') + "\"}";
  for (int p = 0; p < people; ++p) {
    PlantSpec spec;
    spec.login = fmt::format("dev{}", p);
    spec.machine_name = "box";
    KESH_ASSIGN_OR_RETURN(PlantedKey k, PlantKey(db, spec));
    b.keys.push_back(k.key);
    KESH_TRY(db.Exec(ctx,
                     "INSERT INTO memberships (person_id, team_id, role, access, access_checked_at, joined_at) "
                     "VALUES (?, ?, ?, 'write', ?, ?)",
                     {k.person_id, b.team, p == 0 ? "owner" : "member", now, now}));
    const std::string body = summary_of ? summary_of(p) : pad;
    if (body.empty()) continue;  // a teammate who never checked in
    KESH_TRY(db.Exec(ctx, "INSERT INTO summaries (machine_id, team_id, received_at, body_json) VALUES (?, ?, ?, ?)",
                     {k.machine_id, b.team, now, body}));
  }
  return b;
}

Result<HeldReplies> HeldReplies::Start(const std::string& addr, const std::string& team,
                                       const std::vector<std::string>& keys, std::string_view body) {
  HeldReplies h;
  auto send = [&](const std::string& key) -> Result<int> {
    const int fd = dial(addr);
    if (fd < 0) return Fail(Error(fmt::format("held replies: cannot connect to {}", addr)));
    const std::string req = fmt::format(
        "POST /v1/teams/{}:checkin HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        team, addr, key, body.size(), body);
    if (!sendAll(fd, req)) {
      ::close(fd);
      return Fail(Error("held replies: a request could not be sent"));
    }
    return fd;
  };
  for (const std::string& key : keys) {
    KESH_ASSIGN_OR_RETURN(int fd, send(key));
    h.fds_.push_back(fd);
  }
  // A service too busy to take a call sheds it with 503 and Retry-After, as
  // designed; the call is sent again after that wait, as a daemon sends it,
  // so every reply held is one the service made. The calls shed in one
  // round wait out one Retry-After together and are sent again together:
  // waited one after another, the first replies would meet the service's
  // bound on writing a reply before the last began.
  constexpr int kMostSheds = 30;
  h.starts_.resize(h.fds_.size());
  std::vector<size_t> pending(h.fds_.size());
  for (size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  for (int round = 0; !pending.empty(); ++round) {
    std::vector<size_t> shed;
    int wait_s = 1;
    for (size_t i : pending) {
      char buf[512];
      const ssize_t n = ::recv(h.fds_[i], buf, sizeof buf, 0);
      if (n <= 0) return Fail(Error("held replies: a reply did not start"));
      std::string start(buf, static_cast<size_t>(n));
      if (!start.starts_with("HTTP/1.1 503") || round == kMostSheds) {
        h.starts_[i] = std::move(start);
        continue;
      }
      if (size_t at = start.find("Retry-After: "); at != std::string::npos) {
        const char* from = start.data() + at + 13;
        int asked = 1;
        std::from_chars(from, start.data() + start.size(), asked);
        wait_s = std::max(wait_s, asked);
      }
      ::close(h.fds_[i]);
      h.fds_[i] = -1;
      shed.push_back(i);
    }
    if (shed.empty()) break;
    std::this_thread::sleep_for(std::chrono::seconds(std::clamp(wait_s, 1, 5)));
    for (size_t i : shed) {
      KESH_ASSIGN_OR_RETURN(h.fds_[i], send(keys[i]));
    }
    pending = std::move(shed);
  }
  return h;
}

HeldReplies::HeldReplies(HeldReplies&& other) noexcept
    : fds_(std::exchange(other.fds_, {})), starts_(std::move(other.starts_)) {}

HeldReplies::~HeldReplies() { HangUp(); }

void HeldReplies::HangUp() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  starts_.clear();
}

namespace {

constexpr int kEstablished = 1;  // as the kernel numbers TCP states

// The ports (local, remote) of a connected socket's two ends; 0s when the
// kernel does not say.
std::pair<int, int> portsOf(int fd) {
  sockaddr_in here{}, there{};
  socklen_t a = sizeof here, b = sizeof there;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&here), &a) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&there), &b) != 0)
    return {0, 0};
  return {ntohs(here.sin_port), ntohs(there.sin_port)};
}

// The TCP state of the service's end of each connection, keyed by its
// remote port (ours), as the kernel lists the sockets of this network
// (the service runs in it too). A connection the service closed is listed
// past established, or not at all once the kernel let it go.
std::map<int, int> serviceEnds(int service_port) {
  std::map<int, int> states;
  std::ifstream in("/proc/self/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    unsigned local = 0, remote = 0, state = 0;
    if (std::sscanf(line.c_str(), " %*d: %*8X:%X %*8X:%X %X", &local, &remote, &state) != 3) continue;
    if (static_cast<int>(local) != service_port) continue;
    // An old connection's end waiting out its close may share the port
    // pair with a live one; the live one is the reply's.
    auto [it, fresh] = states.try_emplace(static_cast<int>(remote), static_cast<int>(state));
    if (static_cast<int>(state) == kEstablished) it->second = kEstablished;
  }
  return states;
}

}  // namespace

Result<std::vector<size_t>> HeldReplies::InFlight() {
  std::vector<size_t> declared;
  for (size_t i = 0; i < fds_.size(); ++i) {
    std::string& head = starts_[i];
    // The header is short; what of it the first read left is read now.
    while (head.find("\r\n\r\n") == std::string::npos) {
      char buf[512];
      const ssize_t n = ::recv(fds_[i], buf, sizeof buf, 0);
      if (n <= 0) return Fail(Error(fmt::format("held replies: a header was cut: {}", head.substr(0, 300))));
      head.append(buf, static_cast<size_t>(n));
    }
    if (!head.starts_with("HTTP/1.1 200"))
      return Fail(Error(fmt::format("held replies: {}", head.substr(0, 300))));
    std::string lower = head.substr(0, head.find("\r\n\r\n") + 2);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    constexpr std::string_view kLength = "\r\ncontent-length:";
    const size_t at = lower.find(kLength);
    size_t n = 0;
    if (at == std::string::npos) return Fail(Error("held replies: a reply declares no length"));
    size_t from = at + kLength.size();
    while (from < lower.size() && lower[from] == ' ') ++from;
    if (std::from_chars(lower.data() + from, lower.data() + lower.size(), n).ec != std::errc())
      return Fail(Error("held replies: a reply's length is no number"));
    declared.push_back(n);
  }
  // Read after the caller's measure, so a connection still established here
  // was in flight all the while before.
  int service_port = 0;
  if (!fds_.empty()) service_port = portsOf(fds_.front()).second;
  const std::map<int, int> ends = serviceEnds(service_port);
  for (int fd : fds_) {
    const auto [ours, theirs] = portsOf(fd);
    const auto end = ends.find(ours);
    if (theirs != service_port || end == ends.end() || end->second != kEstablished)
      return Fail(Error(fmt::format("held replies: the service already left the reply on port {} ({})", ours,
                                    end == ends.end() ? "gone" : fmt::format("state {}", end->second))));
  }
  return declared;
}

Result<std::vector<size_t>> HeldReplies::Drain() {
  std::vector<size_t> sizes;
  for (size_t i = 0; i < fds_.size(); ++i) {
    std::string& head = starts_[i];
    size_t total = head.size();
    char buf[1 << 16];
    // The header is kept whole; of the body only its size.
    for (;;) {
      const ssize_t n = ::recv(fds_[i], buf, sizeof buf, 0);
      if (n < 0) return Fail(Error("held replies: a reply was cut"));
      if (n == 0) break;
      if (head.find("\r\n\r\n") == std::string::npos) head.append(buf, static_cast<size_t>(n));
      total += static_cast<size_t>(n);
    }
    const size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos || !head.starts_with("HTTP/1.1 200"))
      return Fail(Error(fmt::format("held replies: {}", head.substr(0, 300))));
    sizes.push_back(total - end - 4);
  }
  return sizes;
}

}  // namespace kesh::teamsvc::testing
