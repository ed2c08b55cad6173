#include "messaging/receipts.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/os/umask.h"

namespace kesh::messaging {
namespace {

constexpr size_t kFirstLineBuffer = 4 << 10;
constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kQueueRoom = 8;

struct ReceiptLine {
  std::string type;
  std::string action;
  std::string orig_msg_id;
  std::string status;
  std::string status_detail;
  std::string reason;
  std::string drop_reason;
  std::string state;
  std::string detail;
};
KESH_JSON_RECORD(ReceiptLine, KESH_F(type, "type"), KESH_F(action, "action"),
                 KESH_F(orig_msg_id, "orig_msg_id"), KESH_F(status, "status"),
                 KESH_F(status_detail, "status_detail"), KESH_F(reason, "reason"),
                 KESH_F(drop_reason, "drop_reason"), KESH_F(state, "state"),
                 KESH_F(detail, "detail"));

}  // namespace

bool Receipt::Understood() const {
  return State == "delivered" || State == "held" || State == "denied" || State == "dropped" ||
         State == "expired" || State == "refused";
}

Receipt ParseReceipt(std::string_view line, Time now) {
  Receipt r;
  r.Raw = std::string(line);
  r.At = now;
  Result<ReceiptLine> l = json::Decode<ReceiptLine>(line);
  if (!l) return r;
  r.Action = l->action;
  r.MessageID = l->orig_msg_id;
  r.DropReason = l->drop_reason;
  r.Sentence = !l->reason.empty() ? l->reason : l->detail;
  r.State = !l->status.empty() ? l->status : l->state;
  if (l->status == "expired" && l->status_detail == "refused") r.State = "refused";
  return r;
}

Result<std::string> ReplyPath(std::string_view session_socket, Time now, int pid) {
  const std::string dir = path::Dir(session_socket);
  if (dir.empty() || dir == "." || dir == "/") {
    return Fail(Code::kInvalidArgument,
                "cannot place a reply socket beside " + Quote(session_socket));
  }
  const std::string p =
      path::Join(dir, fmt::format("kesh-reply-{}-{}.sock", pid, UnixNano(now) % 1000000));
  if (p.size() > kMaxReplyPath) {
    return Fail(Code::kInvalidArgument,
                fmt::format("no reply socket path short enough beside {} ({} bytes, max {}) — "
                            "receipts cannot be collected from this session",
                            session_socket, p.size(), kMaxReplyPath));
  }
  return p;
}

// A waiter's queue: room for kQueueRoom receipts, offered without waiting.
struct Replies::Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Receipt> items;  // guarded by mu
  bool closed = false;        // guarded by mu

  void Shut() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_one();
  }

  void Offer(const Receipt& r) {
    {
      std::lock_guard lock(mu);
      if (items.size() >= kQueueRoom) return;
      items.push_back(r);
    }
    cv.notify_one();
  }
};

Result<std::unique_ptr<Replies>> Replies::Listen(const std::string& session_socket,
                                                 ListenOptions options) {
  const Time now = options.clock != nullptr ? options.clock->Now() : SystemClock().Now();
  KESH_ASSIGN_OR_RETURN(std::string p, ReplyPath(session_socket, now, ::getpid()));
  auto fail = [&p](const std::string& why) {
    return Fail(Code::kIoError, "could not open a reply socket at " + p + ": " + why);
  };
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + ErrnoText(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.data(), p.size());
  int rc = -1;
  int err = 0;
  // Born 0600: never open to others, not even before the chmod.
  WithUmask(0177, [&] {
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    err = errno;
  });
  if (rc != 0) {
    ::close(fd);
    return fail("bind: " + ErrnoText(err));
  }
  if (::chmod(p.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    err = errno;
    ::close(fd);
    ::unlink(p.c_str());
    return fail(ErrnoText(err));
  }
  std::unique_ptr<Replies> r(new Replies(p, fd, std::move(options)));
  Result<std::thread> t = StartThread("the receipt socket", [raw = r.get()] { raw->AcceptLoop(); });
  // The socket closes with r; the send goes on without a reply address.
  if (!t) return fail(t.error().text());
  r->acceptor_ = std::move(*t);
  return r;
}

Replies::Replies(std::string path, int fd, ListenOptions options)
    : path_(std::move(path)), listen_fd_(fd), options_(std::move(options)) {}

Replies::~Replies() { Close(); }

Time Replies::Now() const {
  return options_.clock != nullptr ? options_.clock->Now() : SystemClock().Now();
}

void Replies::Close() {
  std::vector<std::thread> readers;
  std::vector<std::shared_ptr<Queue>> waiting;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    waiting = subs_;
  }
  // A closed socket brings no more receipts: its waiters stop now.
  for (const auto& q : waiting) q->Shut();
  // Wakes the blocked accept (Linux answers it with EINVAL).
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    readers.swap(readers_);
  }
  for (std::thread& t : readers) t.join();
  ::close(listen_fd_);
  ::unlink(path_.c_str());
  std::lock_guard lock(mu_);
  closed_ = true;
}

void Replies::AcceptLoop() {
  for (;;) {
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        std::lock_guard lock(mu_);
        if (!closing_) continue;
      }
      return;
    }
    Result<uid_t> peer = options_.owners.PeerOf(c);
    if (!peer || *peer != options_.owners.Self()) {
      // Receipts come from the session's runtime, which runs as us.
      ::close(c);
      continue;
    }
    std::lock_guard lock(mu_);
    if (closing_) {
      ::close(c);
      return;
    }
    Result<std::thread> t = StartThread("a receipt", [this, c] { ReadConn(c); });
    if (!t) {
      // Only this connection is lost: the sender sees it close unread.
      ::close(c);
      Log("messaging: a receipt was not read: " + t.error().text());
      continue;
    }
    conns_.push_back(c);
    readers_.push_back(std::move(*t));
  }
}

void Replies::ReadConn(int fd) {
  try {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              options_.read_timeout);
    std::string buf;
    buf.reserve(kFirstLineBuffer);
    char chunk[kFirstLineBuffer];
    auto take_line = [&](std::string_view line) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::string_view t = TrimSpace(line);
      if (!t.empty()) Deliver(ParseReceipt(t, Now()));
    };
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      ssize_t got = ::read(fd, chunk, sizeof(chunk));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        take_line(buf);  // a last line without its line feed
        break;
      }
      buf.append(chunk, static_cast<size_t>(got));
      size_t start = 0;
      for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
        take_line(std::string_view(buf).substr(start, nl - start));
      buf.erase(0, start);
      if (buf.size() > kMaxLine) break;
    }
  } catch (const std::exception& e) {
    Log(std::string("messaging: reading a receipt: ") + e.what());
  }
  std::lock_guard lock(mu_);
  conns_.erase(std::remove(conns_.begin(), conns_.end(), fd), conns_.end());
  ::close(fd);
}

void Replies::Deliver(Receipt r) {
  std::vector<std::shared_ptr<Queue>> subs;
  {
    std::lock_guard lock(mu_);
    got_.push_back(r);
    subs = subs_;
  }
  for (const auto& q : subs) q->Offer(r);
}

std::pair<Receipt, bool> Replies::Wait(std::string_view message_id, Duration budget) {
  auto mine = [&](const Receipt& r) { return r.MessageID == message_id || r.MessageID.empty(); };
  auto q = std::make_shared<Queue>();
  {
    std::lock_guard lock(mu_);
    for (const Receipt& r : got_)
      if (mine(r)) return {r, true};
    if (closing_) return {Receipt{}, false};
    subs_.push_back(q);
  }
  struct Unsubscribe {
    Replies* self;
    Queue* q;
    ~Unsubscribe() {
      std::lock_guard lock(self->mu_);
      std::erase_if(self->subs_, [this](const auto& s) { return s.get() == q; });
    }
  } unsubscribe{this, q.get()};
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(budget);
  std::unique_lock lock(q->mu);
  for (;;) {
    while (!q->items.empty()) {
      Receipt r = std::move(q->items.front());
      q->items.pop_front();
      if (mine(r)) return {std::move(r), true};
    }
    if (q->closed) return {Receipt{}, false};
    if (q->cv.wait_until(lock, deadline) == std::cv_status::timeout && q->items.empty())
      return {Receipt{}, false};
  }
}

}  // namespace kesh::messaging
