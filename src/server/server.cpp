#include "server/server.h"

#include "base/os/umask.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "config/config.h"
#include "server/client.h"
#include "server/publish.h"
#include "server/socket_verbs.h"
#include "server/workers.h"
#include "server/unix_socket.h"
#include "wire/envelope.h"

namespace kesh::server {

Settings SettingsFrom(const config::Config& cfg) {
  Settings s;
  if (cfg.HeartbeatInterval > Duration::zero()) s.heartbeat = cfg.HeartbeatInterval;
  if (cfg.TailInterval > Duration::zero()) s.tail_interval = cfg.TailInterval;
  if (cfg.MaxConnections > 0) s.max_connections = static_cast<int>(cfg.MaxConnections);
  return s;
}

Client::Client(Server& server, int fd, const OutboxLimits& limits)
    : srv(server), conn(fd), out(conn, proto, limits) {
  out.set_patch_level(&PatchLevel);
  auto [ctx, cancel] = WithCancel(Context::Background());
  detail_ctx = ctx;
  detail_cancel = cancel;
}

Server::Server(std::string path, Settings settings)
    : path_(std::move(path)),
      settings_(std::move(settings)),
      transcripts_(TranscriptServing::Needs{
          .page = &OnTranscript,
          .fetch = &OnFetch,
          .tail = &OnTail,
          .answer = [this](Client& c, std::string_view verb, std::string_view line,
                           const Result<verbs::Reply>& reply) { Answer(c, verb, line, reply); },
          .send_line = [this](Client& c, std::string line) { SendLine(c, std::move(line)); },
          .start_thread = [this](std::function<void()> fn) { return StartThread(std::move(fn)); },
          .tail_interval = settings_.tail_interval,
          .max_queued = settings_.outbox.max_queued,
      }),
      full_ch_(std::make_shared<Signal>()),
      verbs_(SocketVerbs()) {}

Server::~Server() {
  Close();
  serving_.Wait();
  std::vector<VerbWorkers*> workers;
  {
    MutexLock lock(workers_mu_);
    workers_stopped_ = true;
    for (auto& [verb, w] : workers_) workers.push_back(&w);
  }
  for (VerbWorkers* w : workers) {
    w->coalesced->Stop();
    w->latest->Stop();
  }
  jobs_.Wait();
  std::set<std::shared_ptr<Client>> clients;
  {
    kesh::MutexLock lock(mu_);
    ending_ = true;
    clients = clients_;
  }
  for (const auto& c : clients) c->conn.Shutdown();
  clients.clear();
  conns_.Wait();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

namespace {

Status Bind(int fd, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int rc;
  int err = 0;
  {
    // The socket file is born 0600: it is never open to others, not even
    // for the moment before the chmod below.
    WithUmask(0177, [&] {
      rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
      if (rc != 0) err = errno;
    });
  }
  if (rc != 0) return Fail(Code::kIoError, "server: listen unix " + path + ": bind: " + ErrnoText(err));
  return Ok();
}

}  // namespace

Status Server::Listen() {
  KESH_TRY(CheckSocketPath(path_));
  KESH_TRY_WRAP(MkdirAll(path::Dir(path_), 0700), "server");

  auto deadline = std::chrono::steady_clock::now() + settings_.listen_wait;
  for (;;) {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) {
      if (errno == ENOENT) break;
      return Fail(Wrap(PathError("lstat", path_, errno), "server"));
    }
    if (!S_ISSOCK(st.st_mode)) {
      return Fail(Code::kFailedPrecondition,
                  fmt::format("server: {} exists and is not a socket, so it was left in place; "
                              "move it away or point KESH_SOCKET at another path",
                              path_));
    }
    if (st.st_uid != settings_.uid) {
      return Fail(Code::kPermissionDenied,
                  fmt::format("server: {} is a socket owned by uid {}, not by this user, so it "
                              "was left in place; point KESH_SOCKET at another path",
                              path_, st.st_uid));
    }
    Dialed d = DialUnix(path_, settings_.dial_timeout);
    if (d.ok() || d.err == ETIMEDOUT) {
      // A live daemon (or one too busy to answer): an older daemon that is
      // shutting down gets listen_wait to let go.
      if (d.ok()) ::close(d.fd);
      if (std::chrono::steady_clock::now() >= deadline) {
        return Fail(Code::kAlreadyExists, "another Kesh daemon is already listening on " + path_);
      }
      std::this_thread::sleep_for(settings_.listen_retry);
      continue;
    }
    if (d.err == ENOENT) continue;  // removed meanwhile: look again
    if (d.err != ECONNREFUSED) {
      return Fail(Code::kIoError, fmt::format("server: could not check the socket {}: {}", path_,
                                              ErrnoText(d.err)));
    }
    // Ours, and nobody listens: stale.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return Fail(Wrap(PathError("remove", path_, errno), "server"));
    }
    break;
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Code::kIoError, "server: socket: " + ErrnoText(errno));
  if (Status b = Bind(fd, path_); !b) {
    ::close(fd);
    return b;
  }
  auto undo = [&](Error err) {
    ::close(fd);
    ::unlink(path_.c_str());
    return Fail(std::move(err));
  };
  if (::chmod(path_.c_str(), 0600) != 0) return undo(Wrap(PathError("chmod", path_, errno), "server"));
  if (::listen(fd, SOMAXCONN) != 0) {
    return undo(Error(Code::kIoError, "server: listen unix " + path_ + ": " + ErrnoText(errno)));
  }
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return undo(Wrap(PathError("stat", path_, errno), "server"));
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    return undo(Error(Code::kIoError, "server: pipe: " + ErrnoText(errno)));
  }
  bound_dev_ = st.st_dev;
  bound_ino_ = st.st_ino;
  listen_fd_ = fd;
  return Ok();
}

void Server::Close() {
  if (listen_fd_ < 0 || closed_.exchange(true)) return;
  // Remove the file only while it is still the socket this server bound: a
  // successor may already have taken the path.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == bound_dev_ && st.st_ino == bound_ino_) {
    ::unlink(path_.c_str());
  }
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
}

size_t Server::ClientCount() const {
  kesh::MutexLock lock(mu_);
  return clients_.size();
}

bool Server::Tracked(const std::function<void()>& job) {
  std::optional<supervise::Admission::Release> release = work_.Enter();
  if (!release) return false;
  try {
    job();
  } catch (const std::exception& e) {
    Log(fmt::format("kesh: a background job failed: {}", e.what()));
  } catch (...) {
    Log("kesh: a background job failed");
  }
  (*release)();
  return true;
}

void Server::Serve(std::function<wire::Snapshot()> build) {
  if (listen_fd_ < 0) return;
  serving_.Add();
  build_ = std::move(build);
  for (;;) {
    if (closed_.load()) break;
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (closed_.load()) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      Log(fmt::format("kesh: accept failed ({}); still serving", ErrnoText(errno)));
      std::this_thread::sleep_for(settings_.accept_pause);
      continue;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
      Log(fmt::format("kesh: accept failed ({}); still serving", ErrnoText(err)));
      std::this_thread::sleep_for(settings_.accept_pause);
      continue;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != settings_.uid) {
      Log(fmt::format("kesh: refused a connection from uid {}: only uid {} may use this socket",
                      len == sizeof(cred) ? static_cast<int64_t>(cred.uid) : -1,
                      settings_.uid));
      ::close(fd);
      continue;
    }
    // A newcomer is half-open until its first line: when half-open ones
    // hold their share, or every place, the oldest of them makes room.
    const bool full = held_conns_.load() >= settings_.MaxConnections();
    const bool made_room =
        (full || half_open_.load() >= settings_.MaxHalfOpen()) && EvictOldestHalfOpen();
    if (full && !made_room) {
      RefuseConnection(fd);
      continue;
    }
    auto c = std::make_shared<Client>(*this, fd, settings_.outbox);
    SetLineOpen(*c, true);
    held_conns_.fetch_add(1);
    conns_.Add();
    // Listed before its thread runs: a burst of newcomers must find every
    // half-open one to make room, or more than their share stay held.
    {
      kesh::MutexLock lock(mu_);
      if (!ending_) clients_.insert(c);
    }
    Result<std::thread> t = StartThread([this, c]() mutable {
      RunConnection(std::move(c));
      held_conns_.fetch_sub(1);
      conns_.Done();
    });
    if (!t) {
      {
        kesh::MutexLock lock(mu_);
        clients_.erase(c);
      }
      SetLineOpen(*c, false);
      held_conns_.fetch_sub(1);
      conns_.Done();
      Log(fmt::format("kesh: closed a connection: {}; still serving", t.error().text()));
      SayBusy(c->conn.fd());
      // The last reference: the socket closes after the line is logged.
      c.reset();
      continue;
    }
    c.reset();
    t->detach();
  }
  serving_.Done();
}

Result<std::thread> Server::StartThread(std::function<void()> fn) {
  try {
    return settings_.start_thread(std::move(fn));
  } catch (const std::exception& e) {
    // std::system_error at a thread limit; std::bad_alloc when memory is short.
    return Fail(Code::kUnavailable, std::string("server: starting a thread: ") + e.what());
  }
}

void Server::SayBusy(int fd) {
  const std::string line = wire::ErrorLine(
      Now(), "", "The daemon could not start a thread for this connection; try again in a moment.");
  // Never waits: a peer that does not read gets the close alone.
  [[maybe_unused]] ssize_t n = ::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void Server::RefuseConnection(int fd) {
  const int held = held_conns_.load();
  std::string line = wire::ErrorLine(
      Now(), "",
      fmt::format("The daemon holds {} connections, its most at once; try again in a moment.",
                  held));
  const int64_t total = refused_total_.fetch_add(1) + 1;
  if (refused_conns_.fetch_add(1) % 100 == 0) {
    Log(fmt::format("kesh: refused a connection: {} held, the most at once "
                    "(KESH_MAX_CONNECTIONS); {} refused so far",
                    held, total));
  }
  // Never waits: a peer that does not read gets the close alone.
  [[maybe_unused]] ssize_t n = ::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
}

void Server::RunConnection(std::shared_ptr<Client> c) {
  Result<std::thread> writer = StartThread([c = c.get()] { c->out.WriteLoop(); });
  if (!writer) {
    Log(fmt::format("kesh: closed a connection: {}; still serving", writer.error().text()));
    SayBusy(c->conn.fd());
    EndConnection(c);
    return;
  }
  c->writer = std::move(*writer);
  {
    kesh::MutexLock lock(mu_);
    if (ending_) c->conn.Shutdown();
  }
  wire::LineReader reader(ConnectionReader(*c));
  for (;;) {
    Result<std::optional<std::string_view>> line = reader.Next();
    if (!line) {
      // The peer hears why before the close; the writer hangs up once the
      // line is out, and is waited for so the queue is not dropped first.
      if (Is(line.error(), wire::kErrLineTooLong) || Is(line.error(), kErrLineStalled)) {
        const std::string sentence =
            Is(line.error(), wire::kErrLineTooLong)
                ? fmt::format("The request line is longer than {} bytes, the most the daemon "
                              "reads; the connection is closed.",
                              wire::kMaxLine)
                : line.error().text();
        AnswerAndHangUp(*c, verbs::LineError("", sentence));
        if (c->writer.joinable()) c->writer.join();
      }
      break;
    }
    if (!*line) break;
    try {
      HandleLine(*c, **line);
    } catch (const std::exception& e) {
      Log(fmt::format("kesh: a request failed: {}", e.what()));
      Answer(*c, "", "", Fail(verbs::LineError("", "internal error")));
    }
  }
  EndConnection(c);
}

void Server::SetLineOpen(Client& c, bool open) {
  if (!open) {
    if (c.line_open_since.exchange(0) != 0) half_open_.fetch_sub(1);
    return;
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (c.line_open_since.exchange(std::max<int64_t>(now, 1)) == 0) half_open_.fetch_add(1);
}

bool Server::EvictOldestHalfOpen() {
  std::shared_ptr<Client> oldest;
  int64_t since = 0;
  {
    kesh::MutexLock lock(mu_);
    for (const auto& c : clients_) {
      const int64_t s = c->line_open_since.load();
      if (s != 0 && !c->evicted.load() && (since == 0 || s < since)) {
        since = s;
        oldest = c;
      }
    }
  }
  if (!oldest) return false;
  oldest->evicted.store(true);
  // No longer holding a half-open place; its reader wakes to the shut read
  // side and answers with the error line.
  SetLineOpen(*oldest, false);
  ::shutdown(oldest->conn.fd(), SHUT_RD);
  return true;
}

wire::LineReader::ReadFn Server::ConnectionReader(Client& c) {
  // c outlives the reader: both belong to RunConnection.
  return [this, &c](char* buf, size_t n) -> Result<size_t> {
    const int fd = c.conn.fd();
    const Duration bound = settings_.LineDeadline();
    auto evicted = [&] {
      return Fail(Error(Code::kDeadlineExceeded, fmt::format("The daemon holds {} half-open connections, its most at "
                                    "once; this one had not finished its request line and is "
                                    "closed to make room.",
                                    settings_.MaxHalfOpen()))
                      .WithSentinel(kErrLineStalled));
    };
    for (;;) {
      if (c.evicted.load()) return evicted();
      int timeout = -1;
      if (const int64_t since = c.line_open_since.load(); since != 0) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        const int64_t left =
            since + std::chrono::duration_cast<std::chrono::nanoseconds>(bound).count() -
            std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
        if (left <= 0) {
          return Fail(Error(Code::kDeadlineExceeded, fmt::format("The request line stayed incomplete for {}; the "
                                        "connection is closed.",
                                        FormatDuration(bound)))
                          .WithSentinel(kErrLineStalled));
        }
        timeout = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 1 << 30));
      }
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, timeout);
      if (r < 0 && errno != EINTR) return Fail(Code::kIoError, "server: poll: " + ErrnoText(errno));
      if (r <= 0) continue;
      if (c.evicted.load()) return evicted();
      const ssize_t got = ::read(fd, buf, n);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fail(Code::kIoError, std::string("wire: read: ") + ErrnoText(errno));
      }
      if (got == 0) {
        if (c.evicted.load()) return evicted();
        return size_t{0};
      }
      const size_t size = static_cast<size_t>(got);
      if (const void* nl = ::memrchr(buf, '\n', size)) {
        // A complete line; bytes after it open the next one now.
        SetLineOpen(c, static_cast<const char*>(nl) != buf + size - 1);
      } else if (c.line_open_since.load() == 0) {
        SetLineOpen(c, true);
      }
      return size;
    }
  };
}

void Server::EndConnection(const std::shared_ptr<Client>& cp) {
  Client& c = *cp;
  SetLineOpen(c, false);
  // The order matters: output first (nothing more is written), then no new
  // work, then the socket, then the queues drain without a reader.
  c.out.Close();
  SetProtocol(c, 0);
  {
    kesh::MutexLock lock(c.mu);
    c.gone = true;
  }
  bool subscribed;
  {
    MutexLock lock(c.snap_mu);
    c.snap_closed = true;
    subscribed = std::exchange(c.subscribed, false);
    c.snap_cv.NotifyAll();
  }
  if (subscribed) subscribers_.fetch_sub(1);
  c.detail_cancel();
  c.queues.RefuseAll();
  c.conn.Shutdown();
  if (c.writer.joinable()) c.writer.join();
  {
    kesh::MutexLock lock(mu_);
    clients_.erase(cp);
    for (auto& [topic, st] : held_) st->owed.erase(&c);
  }
  c.queues.transcripts.Stop(false);
  c.queues.StopReads();
  transcripts_.StopAll(c);
  if (c.snap_thread.joinable()) c.snap_thread.join();
  c.queues.StopRequests();
}

void Server::Handle(std::string_view verb, verbs::Handler h) {
  // A handler there would answer past the gate: no receipt, no once-only.
  if (const verbs::Entry* e = verbs_.Find(verb);
      e && e->kind == verbs::Kind::kCommand && (e->run == verbs::Run::kOnce || !e->handler)) {
    Log(fmt::format("kesh: {} runs once per request id through the server's gate; its "
                    "handler was not taken",
                    verb));
    return;
  }
  if (Status st = verbs_.SetHandler(verb, std::move(h)); !st) Log("kesh: " + st.error().text());
}

void Server::SendLine(Client& c, std::string line) {
  Outbound e;
  e.line = MakeBytes(std::move(line));
  c.out.Enqueue(std::move(e));
}

}  // namespace kesh::server
