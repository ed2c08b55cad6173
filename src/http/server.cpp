#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/sync/mutex.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "http/wire.h"

namespace kesh::http {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using beast::error_code;

// After a reply, what is left of an unread body is read and dropped up to
// this much, so the client's connection is not reset under its reply; a
// longer rest closes the connection.
constexpr uint64_t kDrainLimit = 256 * 1024;
// Threads that read and write connections; the handlers run on the pool.
constexpr int kIoThreads = 2;
// How long a connection closed with bytes still coming keeps reading them,
// so that its peer reads the reply instead of a reset, and how much of them
// it reads at most.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 1024 * 1024;
// How much of a new connection's first bytes the accepting thread looks at
// to refuse it there: a request longer than this takes the usual path.
constexpr size_t kPeekBytes = 16 * 1024;
// The longest body a request refused on the accepting thread may declare.
constexpr uint64_t kPeekBodyMost = kPeekBytes;
// How long a new connection waits on the accepting thread for its first
// bytes before an I/O thread takes it as it is.
constexpr auto kFirstBytesWait = std::chrono::milliseconds(20);
// The share of the queue wait that the queue of calls waiting for a thread
// is kept to, by its pace.
constexpr int kQueueAimShare = 3;
// How long a lag seen by the I/O threads stands for theirs now.
constexpr auto kLagFresh = std::chrono::milliseconds(20);

// A request that came whole in one look at a new connection, as far as its
// refusal there needs: its method and target, and its length.
struct WholeRequest {
  std::string_view method, target;
  size_t length = 0;
};

// bytes as one whole HTTP/1.x request that asks for its connection to be
// closed after it and declares its body's length (or has none), with
// nothing after it; nothing for anything else (a chunked body, Expect, an
// upgrade, a folded or odd line, a part still to come, a second request),
// which is left to the usual path and its full parse.
std::optional<WholeRequest> wholeClosingRequest(std::string_view bytes) {
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view head = bytes.substr(0, end + 2);
  const size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  head.remove_prefix(line_end + 2);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1) return std::nullopt;
  WholeRequest r;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  for (const char c : r.method)
    if (c < 'A' || c > 'Z') return std::nullopt;
  for (const char c : r.target)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  if (r.target.front() != '/') return std::nullopt;
  std::optional<uint64_t> length;
  bool closes = false;
  while (!head.empty()) {
    const size_t e = head.find("\r\n");
    const std::string_view h = head.substr(0, e);
    head.remove_prefix(e + 2);
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0 || h.front() == ' ' || h.front() == '\t') return std::nullopt;
    const std::string_view name = h.substr(0, colon);
    const std::string_view value = TrimSpace(h.substr(colon + 1));
    for (const char c : h)
      if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7f) return std::nullopt;
    if (EqualFold(name, "Content-Length")) {
      uint64_t n = 0;
      const auto [at, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (length || value.empty() || ec != std::errc() || at != value.data() + value.size() || n > kPeekBodyMost)
        return std::nullopt;
      length = n;
    } else if (EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Expect") || EqualFold(name, "Upgrade")) {
      return std::nullopt;
    } else if (EqualFold(name, "Connection")) {
      for (const std::string& token : Split(std::string(value), ","))
        if (EqualFold(TrimSpace(token), "close")) closes = true;
    }
  }
  if (!closes) return std::nullopt;
  r.length = end + 4 + length.value_or(0);
  if (r.length != bytes.size()) return std::nullopt;
  return r;
}

std::chrono::steady_clock::duration steady(Duration d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

struct HostPort {
  std::string host;
  int port = 0;
};

std::optional<HostPort> splitAddr(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  HostPort hp;
  hp.host = host.empty() ? "0.0.0.0" : std::string(host);
  if (port.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), hp.port);
  if (ec != std::errc() || end != port.data() + port.size() || hp.port < 0 || hp.port > 65535)
    return std::nullopt;
  return hp;
}

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// A reply body made of pieces, some of them shared with other replies:
// Beast writes each piece from where it lies, so a large shared text is
// never copied into the reply.
struct PiecesBody {
  using value_type = std::vector<Response::Piece>;

  static std::uint64_t size(const value_type& pieces) {
    std::uint64_t n = 0;
    for (const Response::Piece& p : pieces) n += p.bytes().size();
    return n;
  }

  // Every piece in one buffer sequence, so that the reply goes out in one
  // gathered write rather than a write (and a wake-up of the peer) per
  // piece: a board of many shared texts is otherwise dozens of writes.
  class writer {
   public:
    using const_buffers_type = std::vector<asio::const_buffer>;
    template <bool kRequest, class Fields>
    writer(const bhttp::header<kRequest, Fields>&, const value_type& pieces) : pieces_(pieces) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (given_) return boost::none;
      given_ = true;
      const_buffers_type out;
      out.reserve(pieces_.size());
      for (const Response::Piece& p : pieces_) {
        const std::string_view b = p.bytes();
        if (!b.empty()) out.emplace_back(b.data(), b.size());
      }
      if (out.empty()) return boost::none;
      return std::make_pair(std::move(out), false);
    }

   private:
    const value_type& pieces_;
    bool given_ = false;
  };
};

using Reply = bhttp::response<PiecesBody>;

}  // namespace

namespace internal {

// A fixed most of threads that grows as calls arrive: a connection holds
// none while it is idle or sends its header, only while its handler runs.
// With a positive bound, a job that waited that long for a thread, or that
// would join a queue the threads could plainly not start within it (judged
// by how fast they took queued jobs lately), is shed instead of run.
class Pool {
 public:
  using Clock = std::chrono::steady_clock;

  // nicer: how much lower than the server's own threads the pool's threads
  // run (their niceness raised by it; 0 leaves them level).
  Pool(int most, Duration bound, int nicer = 0)
      : most_(most < 1 ? 1 : most), bound_(std::chrono::duration_cast<Clock::duration>(bound)), nicer_(nicer) {
    if (bound_.count() > 0) shedder_ = std::thread([this] { Shed(); });
  }
  ~Pool() { Join(); }

  // arrived: when the job's request came, from which its wait counts.
  void Submit(std::function<void()> run, std::function<void()> shed, Clock::time_point arrived) {
    {
      kesh::MutexLock lock(mu_);
      if (!RefusesLocked(arrived)) {
        const Clock::time_point now = Clock::now();
        jobs_.push_back(Job{std::move(run), std::move(shed), std::min(arrived, now)});
        if (jobs_.size() > static_cast<size_t>(idle_) && static_cast<int>(threads_.size()) < most_) {
          threads_.emplace_back([this] { Work(); });
        } else {
          cv_.NotifyOne();
        }
        if (jobs_.size() == 1) shed_cv_.NotifyOne();
        return;
      }
    }
    shed();
  }

  // Whether a job whose request came at arrived would be refused if it
  // were submitted now, as Submit judges it.
  bool Refuses(Clock::time_point arrived) {
    kesh::MutexLock lock(mu_);
    return RefusesLocked(arrived);
  }

  // Waits for every job, queued ones included, to end.
  void Join() {
    std::vector<std::thread> threads;
    std::thread shedder;
    {
      kesh::MutexLock lock(mu_);
      quit_ = true;
      threads.swap(threads_);
      shedder.swap(shedder_);
    }
    cv_.NotifyAll();
    shed_cv_.NotifyAll();
    for (std::thread& t : threads) t.join();
    if (shedder.joinable()) shedder.join();
  }

 private:
  struct Job {
    std::function<void()> run, shed;
    Clock::time_point at;
  };

  bool RefusesLocked(Clock::time_point arrived) KESH_REQUIRES(mu_) {
    if (bound_.count() <= 0) return false;
    // A request whose wait was spent before its header was read is
    // refused here, on the caller's thread, with no hand-off to a thread
    // that would only refuse it.
    if (Clock::now() - arrived > bound_) return true;
    // An idle thread counts as idle until it wakes, so it may already be
    // promised to a queued job: only idle threads past those are free.
    const bool full = jobs_.size() >= static_cast<size_t>(idle_) && static_cast<int>(threads_.size()) >= most_;
    // A call that finds no queue always waits its turn: the pace is only
    // measured on handovers, so refusing it would keep a slow spell's pace
    // for good. The shedder still bounds its wait.
    // The queue is kept to what its pace starts within a share of the
    // bound: past capacity a longer one only adds to every served call's
    // wait what it saves in refusals, and its calls are refused late, after
    // their cost was spent.
    return full && gap_.count() != 0 && !jobs_.empty() &&
           gap_ * static_cast<int64_t>(jobs_.size() + 1) > bound_ / kQueueAimShare;
  }

  static void guarded(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      Log(fmt::format("http: a call failed outside its handler: {}", e.what()));
    } catch (...) {
      Log("http: a call failed outside its handler");
    }
  }

  void Work() {
    lowerPriority();
    kesh::MutexLock lock(mu_);
    for (;;) {
      ++idle_;
      while (!quit_ && jobs_.empty()) cv_.Wait(mu_);
      --idle_;
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      const bool late = bound_.count() > 0 && Clock::now() - job.at > bound_;
      lock.Unlock();
      guarded(late ? job.shed : job.run);
      lock.Lock();
      if (late) continue;
      // Only a thread going straight from one job to a queued one measures
      // the pace; an idle spell is no gap.
      if (jobs_.empty()) {
        handed_ = false;
        continue;
      }
      const Clock::time_point now = Clock::now();
      if (handed_) {
        const Clock::duration gap = now - last_handover_;
        gap_ = gap_.count() == 0 ? gap : (gap_ * 7 + gap) / 8;
      }
      handed_ = true;
      last_handover_ = now;
    }
  }

  // Linux gives each thread a niceness of its own: this one's is raised, so
  // that when the cores are short the I/O threads (accepting, reading
  // headers, refusing, writing replies) run before the handlers. A raise
  // the system refuses leaves the thread as it was.
  void lowerPriority() const {
    if (nicer_ <= 0) return;
    const id_t self = static_cast<id_t>(::gettid());
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, self);
    if (errno != 0) return;
    (void)::setpriority(PRIO_PROCESS, self, std::min(19, now + nicer_));
  }

  // Sheds the jobs at the front of the queue that waited past the bound,
  // so their clients hear at once even while every thread stays busy.
  void Shed() {
    kesh::MutexLock lock(mu_);
    while (!quit_) {
      if (jobs_.empty()) {
        shed_cv_.Wait(mu_);
        continue;
      }
      const Clock::time_point due = jobs_.front().at + bound_;
      if (Clock::now() < due) {
        shed_cv_.WaitUntil(mu_, due);
        continue;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.Unlock();
      guarded(job.shed);
      lock.Lock();
    }
  }

  const int most_;
  const Clock::duration bound_;
  const int nicer_;
  kesh::Mutex mu_;
  kesh::CondVar cv_, shed_cv_;
  std::deque<Job> jobs_ KESH_GUARDED_BY(mu_);               // guarded by mu_
  std::vector<std::thread> threads_ KESH_GUARDED_BY(mu_);   // guarded by mu_
  std::thread shedder_ KESH_GUARDED_BY(mu_);                // guarded by mu_
  int idle_ KESH_GUARDED_BY(mu_) = 0;                       // guarded by mu_
  bool quit_ KESH_GUARDED_BY(mu_) = false;
  bool handed_ KESH_GUARDED_BY(mu_) = false;
  Clock::time_point last_handover_ KESH_GUARDED_BY(mu_);
  Clock::duration gap_ KESH_GUARDED_BY(mu_){0};
};

}  // namespace internal

void Response::WriteShared(std::shared_ptr<const std::string> bytes) {
  if (!body_.empty()) pieces_.push_back(Piece{std::exchange(body_, {}), nullptr});
  if (bytes && !bytes->empty()) pieces_.push_back(Piece{{}, std::move(bytes)});
}

const std::string& Response::body() const {
  if (pieces_.empty()) return body_;
  joined_.clear();
  for (const Piece& p : pieces_) joined_.append(p.bytes());
  joined_.append(body_);
  return joined_;
}

size_t Response::body_size() const {
  size_t n = body_.size();
  for (const Piece& p : pieces_) n += p.bytes().size();
  return n;
}

std::vector<Response::Piece> Response::TakePieces() {
  std::vector<Piece> out = std::exchange(pieces_, {});
  if (!body_.empty()) out.push_back(Piece{std::exchange(body_, {}), nullptr});
  return out;
}

std::string_view Request::raw_path() const {
  const size_t q = target_.find('?');
  return std::string_view(target_).substr(0, q);
}

std::string_view Request::raw_query() const {
  const size_t q = target_.find('?');
  if (q == std::string::npos) return {};
  return std::string_view(target_).substr(q + 1);
}

namespace internal {

// A connection, as the server's shutdown sees it.
struct SessionBase {
  virtual ~SessionBase() = default;
  // Closes the connection unless a call is in flight on it (that one
  // closes once its reply is written).
  virtual void StopIfIdle() = 0;
  // Closes the connection, calls in flight included; then counts down.
  virtual void Abort(std::shared_ptr<std::atomic<int>> left) = 0;
};

// What the connections share: the server's state.
struct ServerCore {
  Handler handler;
  ServerOptions options;
  std::string addr;
  int port = 0;
  // Done once the shutdown deadline passed with calls still running.
  ContextAndCancel calls = WithCancel(Context::Background());
  std::atomic<bool> stopping{false};
  std::atomic<bool> serving{false};
  Signal served;
  Mutex mu;
  std::optional<Status> shutdown KESH_GUARDED_BY(mu);

  // Calls from a header read to their reply written.
  kesh::Mutex calls_mu;
  kesh::CondVar calls_cv;
  int in_calls KESH_GUARDED_BY(calls_mu) = 0;  // guarded by calls_mu

  Mutex sessions_mu;
  std::unordered_map<uint64_t, std::weak_ptr<SessionBase>> sessions KESH_GUARDED_BY(sessions_mu);
  uint64_t next_session KESH_GUARDED_BY(sessions_mu) = 0;

  std::unique_ptr<internal::Pool> pool;
  // Runs the requests to options.lane_paths.
  std::unique_ptr<internal::Pool> lane;
  // Declared last among what sessions use: destroyed first (~Impl), so a
  // session's last owner, a pending operation, goes while the rest lives.
  // One loop per I/O thread, each run by its thread alone, a connection
  // staying on the one it was given: a reply posted from a handler's
  // thread wakes that loop's thread directly, with no second thread of a
  // shared loop to wake and hand work to.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  size_t next_io = 0;  // the loop the next connection goes to; the accepting thread's
  asio::io_context& io() { return *ios.front(); }
  bool IoStopped() const {
    for (const std::unique_ptr<asio::io_context>& c : ios)
      if (c->stopped()) return true;
    return false;
  }
  // The listening socket, accepted from by a thread of its own (never on
  // the I/O threads: there each accept would wait its turn behind every
  // read and write in the queue, and past capacity connections would pile
  // up in the kernel's backlog, unanswered, before any shedding could see
  // them). Touched by that thread alone until StopAccepting has joined it.
  std::optional<asio::strand<asio::io_context::executor_type>> accepting;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<ssl::context> tls;
  kesh::Mutex accept_mu;
  std::thread accept_thread KESH_GUARDED_BY(accept_mu);     // guarded by accept_mu
  bool accept_stopped KESH_GUARDED_BY(accept_mu) = false;   // guarded by accept_mu
  int wake_fd = -1;              // an eventfd, written once to stop the thread
  // The shed reply as written to a request that asked to close its
  // connection after it, made once; empty when no request is refused on
  // the accepting thread (no refuse_at_once, or TLS).
  std::string refusal_bytes;
  std::atomic<int64_t> refused_at_accept{0};
  // An epoll set of the connections waiting for their first bytes on the
  // accepting thread; -1 when none wait there (no refusal_bytes).
  int first_bytes_fd = -1;
  // The I/O threads' lag (IoLag), and when it was last seen, in steady
  // nanoseconds.
  std::atomic<int64_t> lag_ns{0}, lag_at_ns{0};

  ~ServerCore() {
    StopAccepting();
    if (wake_fd >= 0) ::close(wake_fd);
    if (first_bytes_fd >= 0) ::close(first_bytes_fd);
    if (pool) pool->Join();
    if (lane) lane->Join();
    acceptor.reset();
    accepting.reset();
    ios.clear();
  }

  void StartAccepting() {
    kesh::MutexLock lock(accept_mu);
    if (accept_stopped || accept_thread.joinable()) return;
    accept_thread = std::thread([this] { AcceptLoop(); });
  }
  // Stops the accepting thread and closes the listening socket; safe to
  // call more than once.
  void StopAccepting() {
    kesh::MutexLock lock(accept_mu);
    accept_stopped = true;
    if (wake_fd >= 0) {
      const uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
    }
    if (accept_thread.joinable()) accept_thread.join();
    if (acceptor) {
      error_code ignored;
      acceptor->close(ignored);
    }
  }
  void AcceptLoop();
  enum class Look { kRefused, kNothingYet, kUsual };
  Look FirstLook(int fd);
  // How long the I/O threads' header reads lately lagged the requests'
  // arrival; zero when no header was read lately (the lag is then not
  // known, and a moment without reads means the I/O threads keep up).
  Duration IoLag() const {
    const int64_t at = lag_at_ns.load(std::memory_order_relaxed);
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    if (now - at > std::chrono::duration_cast<std::chrono::nanoseconds>(kLagFresh).count()) return Duration::zero();
    return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(lag_ns.load(std::memory_order_relaxed)));
  }
  // On an I/O thread, as a header is read waited after its arrival.
  void SawLag(Duration waited) {
    const int64_t w = std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count();
    const int64_t was = lag_ns.load(std::memory_order_relaxed);
    lag_ns.store(was + (w - was) / 8, std::memory_order_relaxed);
    lag_at_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count(),
                    std::memory_order_relaxed);
  }
  template <class Stream>
  void Start(tcp::socket socket);

  void CallStarted() {
    kesh::MutexLock lock(calls_mu);
    ++in_calls;
  }
  void CallEnded() {
    kesh::MutexLock lock(calls_mu);
    if (--in_calls == 0) calls_cv.NotifyAll();
  }

  uint64_t Register(std::weak_ptr<SessionBase> s) {
    MutexLock lock(sessions_mu);
    const uint64_t id = next_session++;
    sessions.emplace(id, std::move(s));
    return id;
  }
  void Unregister(uint64_t id) {
    MutexLock lock(sessions_mu);
    sessions.erase(id);
  }
  // The connections still open. Taken under the lock and used outside it:
  // the last owner of a session may be this list, and a session's
  // destructor takes the lock.
  std::vector<std::shared_ptr<SessionBase>> Live() {
    std::vector<std::shared_ptr<SessionBase>> out;
    MutexLock lock(sessions_mu);
    out.reserve(sessions.size());
    for (auto& [id, weak] : sessions)
      if (std::shared_ptr<SessionBase> s = weak.lock()) out.push_back(std::move(s));
    return out;
  }
};

}  // namespace internal

struct Server::Impl : internal::ServerCore {};

namespace {

using Impl = internal::ServerCore;
using internal::SessionBase;

tcp::socket& lowestSocket(beast::tcp_stream& s) { return s.socket(); }
tcp::socket& lowestSocket(beast::ssl_stream<beast::tcp_stream>& s) { return beast::get_lowest_layer(s).socket(); }

template <class Stream>
class Session;

// The reply to a request refused for want of time: the owner's shed reply,
// else a 503 of the server's own.
Response shedResponse(const ServerOptions& options) {
  Response out;
  if (options.shed_reply) {
    try {
      options.shed_reply(out);
    } catch (...) {
      out = Response();
    }
  }
  if (!options.shed_reply || out.body_size() == 0) {
    out = Response();
    out.SetStatus(503);
    out.SetHeader("Retry-After", "1");
    out.SetHeader("Content-Type", "text/plain; charset=utf-8");
    out.Write("the server is at capacity and could not start this request in time; try again in a moment.\n");
  }
  return out;
}

// Takes out's body (a HEAD reply only reads its size).
// Takes out's body (a HEAD reply only reads its size).
Reply replyOf(Response&& out, const std::string& method) {
  Reply r;
  r.result(static_cast<unsigned>(out.status()));
  r.version(11);
  for (const Header& h : out.headers()) {
    // A line break in a header the handler took from elsewhere would
    // split the reply; such a header is left out.
    if (!HeaderIsSafe(h)) {
      Log(fmt::format("http: the reply header {:?} holds a line break or is no header name: left out", h.name));
      continue;
    }
    r.insert(h.name, h.value);
  }
  const int s = out.status();
  if (s / 100 == 1 || s == 204 || s == 304) {
    r.erase(bhttp::field::content_length);
    return r;  // no body is allowed
  }
  if (method == "HEAD") {
    r.content_length(out.body_size());
    return r;
  }
  r.body() = out.TakePieces();
  r.prepare_payload();
  return r;
}

// The shed reply's bytes as they go to a request whose connection closes
// after it: what the accepting thread sends.
// Empty when it cannot be written (a status past 999, say): such requests
// then go the usual way.
std::string closingRefusalBytes(const ServerOptions& options) {
  try {
    Reply reply = replyOf(shedResponse(options), "POST");
    reply.keep_alive(false);
    reply.set(bhttp::field::connection, "close");
    std::ostringstream out;
    out << reply;
    return out.str();
  } catch (const std::exception&) {
    return "";
  }
}

// The request a handler sees: its header as read, its body read on demand
// through the session's connection.
template <class Stream>
class ServedRequest final : public Request {
 public:
  ServedRequest(std::shared_ptr<Session<Stream>> session, const wire::RequestParser& p, Context ctx)
      : session_(std::move(session)) {
    method_ = p.method();
    target_ = p.target();
    const std::string_view raw = raw_path();
    path_ = PathUnescape(raw).value_or(std::string(raw));
    remote_addr_ = session_->remote_addr();
    headers_ = p.headers();
    context_ = std::move(ctx);
    has_body_ = p.chunked_body() || p.declared_length().has_value();
    if (!p.chunked_body()) content_length_ = p.declared_length();
  }

  Result<std::string> ReadBody(uint64_t limit) override {
    if (outcome_) return *outcome_;
    outcome_ = session_->ReadBody(limit, false, body_read_);
    return *outcome_;
  }

  // Reads what the handler left of the body, up to kDrainLimit; true when
  // the connection is then at the end of this request.
  bool Drain() {
    if (session_->BodyDone()) return true;
    if (outcome_) return false;  // stopped mid-body
    // A client waiting to be asked for its body is not asked only to have
    // it dropped: the connection closes after the reply instead.
    if (session_->AwaitsContinue()) return false;
    uint64_t dropped = 0;
    outcome_ = session_->ReadBody(kDrainLimit, true, dropped);
    return outcome_->has_value();
  }

 private:
  std::shared_ptr<Session<Stream>> session_;
  std::optional<Result<std::string>> outcome_;
};

template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Impl& impl, Stream stream) : impl_(impl), stream_(std::move(stream)), buffer_(wire::kReadBufferMost) {
    error_code ec;
    const tcp::endpoint peer = lowestSocket(stream_).remote_endpoint(ec);
    if (!ec) remote_addr_ = joinHostPort(peer.address().to_string(), peer.port());
  }
  ~Session() override {
    impl_.Unregister(id_);
    if (call_) call_->cancel();
  }

  const std::string& remote_addr() const { return remote_addr_; }

  // Called on the accepting thread; the stream is touched only on its
  // own strand. A Shutdown that finds the session registered before it began sets
  // stopping first, so the session then closes without reading.
  void Start() {
    id_ = impl_.Register(this->weak_from_this());
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->Begin(); });
  }

  void StopIfIdle() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (!self->in_call_) self->Close(false);
    });
  }

  void Abort(std::shared_ptr<std::atomic<int>> left) override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), left] {
      error_code ignored;
      lowestSocket(self->stream_).shutdown(tcp::socket::shutdown_both, ignored);
      lowestSocket(self->stream_).close(ignored);
      --*left;
    });
  }

  // Called from the handler's thread while the connection is its own.
  bool BodyDone() const { return !parser_ || parser_->is_done(); }
  bool AwaitsContinue() const {
    return !continued_ && EqualFold(HeaderValue(parser_->headers(), "Expect"), "100-continue");
  }

  Result<std::string> ReadBody(uint64_t limit, bool drop, uint64_t& counted) {
    std::string body;
    if (BodyDone()) {
      Watch();
      return body;
    }
    wire::BodySink& sink = parser_->sink();
    sink = wire::BodySink{drop ? nullptr : &body_, limit, 0, false};
    // The parser reserves a declared length's room (within limit) as the
    // body begins.
    body_.clear();
    const bool answer_continue = AwaitsContinue();
    continued_ = true;
    const auto deadline = std::chrono::steady_clock::now() + steady(impl_.options.read_timeout);
    error_code ec;
    // A body that came with its header, as a small one mostly does, is
    // parsed here from what the header's read left buffered: no hop to the
    // connection's strand and back (two thread wake-ups) for bytes in hand.
    if (answer_continue || !ParseBuffered(ec))
      ec = OnConnection([this, answer_continue, deadline](auto done) {
        beast::get_lowest_layer(stream_).expires_at(deadline);
        buffer_.reserve(wire::kBodyReadRoom);
        auto read = [this, done](error_code ec = {}, size_t = 0) {
          if (ec) return done(ec);
          bhttp::async_read(stream_, buffer_, *parser_, [done](error_code ec, size_t) { done(ec); });
        };
        if (!answer_continue) return read();
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), read);
      });
    counted = sink.taken;
    sink.out = nullptr;
    if (sink.over) return Fail(Error(kErrBodyTooLarge));
    if (ec == beast::error::timeout) return Fail(Code::kIoError, "http: reading the request body took too long");
    if (ec) return Fail(Code::kIoError, "http: the request body ended early");
    Watch();
    body.swap(body_);
    return body;
  }

  // Feeds the parser the body bytes already buffered, on the calling
  // thread, which owns the connection while its call runs (nothing else
  // reads it before the body is read). True when that ended the body, ec
  // then holding the outcome; false when more is to come from the socket.
  bool ParseBuffered(error_code& ec) {
    while (!parser_->is_done() && buffer_.size() > 0) {
      const size_t n = parser_->put(buffer_.data(), ec);
      buffer_.consume(n);
      if (ec == bhttp::error::need_more) {
        ec = {};
        return false;
      }
      if (ec) return true;
      if (n == 0) return false;
    }
    return parser_->is_done();
  }

  // Runs the handler (on a pool thread) and then sends its reply.
  void Call() {
    ServedRequest<Stream> req(this->shared_from_this(), *parser_, call_->ctx);
    if (!req.has_body()) Watch();
    Response out;
    try {
      impl_.handler(req, out);
    } catch (const std::exception& e) {
      Log(fmt::format("http: {} {}: the handler failed: {}", req.method(), req.path(), e.what()));
      out = internalError();
    } catch (...) {
      Log(fmt::format("http: {} {}: the handler failed", req.method(), req.path()));
      out = internalError();
    }
    Send(std::move(out), !req.Drain(), req.path());
  }

  // Answers a request that waited too long for a thread, without running
  // the handler; its unread body, if any, closes the connection after.
  void Shed() {
    Response out = shedResponse(impl_.options);
    // A body that came whole with its header is dropped from the buffer,
    // so the refusal neither closes the connection nor lingers for it.
    bool unread = !BodyDone();
    if (unread && !AwaitsContinue()) {
      parser_->sink() = wire::BodySink{nullptr, kDrainLimit, 0, false};
      error_code ec;
      unread = !ParseBuffered(ec) || ec;
    }
    Send(std::move(out), unread, parser_->target());
  }

 private:
  // Writes out as the reply to the request in hand; what names the request
  // in the log.
  void Send(Response&& out, bool unread, const std::string& what) {
    const std::string& method = parser_->method();
    const bool keep = parser_->keep_alive() && !out.close_after() && !unread && !impl_.stopping.load();
    std::shared_ptr<Reply> reply;
    try {
      reply = std::make_shared<Reply>(makeReply(std::move(out), method));
    } catch (const std::exception& e) {
      // A status past 999, say: the library throws rather than write it.
      Log(fmt::format("http: {} {}: the reply could not be written: {}", method, what, e.what()));
      reply = std::make_shared<Reply>(makeReply(internalError(), method));
    }
    reply->keep_alive(keep);
    if (!keep) reply->set(bhttp::field::connection, "close");
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), reply, keep, unread] {
      self->Write(reply, keep, unread);
    });
  }

  static Response internalError() {
    Response out;
    out.SetStatus(500);
    out.SetHeader("Content-Type", "text/plain; charset=utf-8");
    out.Write("internal error\n");
    return out;
  }

  static Reply makeReply(Response&& out, const std::string& method) { return replyOf(std::move(out), method); }

  // Runs start on the connection's strand with a completion function and
  // waits for that to be called; gives up when the server's I/O stopped.
  template <class F>
  error_code OnConnection(F start) {
    auto done = std::make_shared<std::promise<error_code>>();
    std::future<error_code> result = done->get_future();
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), start, done]() mutable {
      start([done](error_code ec) { done->set_value(ec); });
    });
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
      if (impl_.IoStopped()) return asio::error::operation_aborted;
    return result.get();
  }

  // Once the request is read, a peer that closes its connection cancels
  // the call's context. Bytes that come instead (a next request sent
  // early) end the watch. One watch at a time: a call may ask twice (before
  // and after reading an empty body), and a cancelled watch's completion,
  // which may run after a newer watch began, leaves that one alone.
  void Watch() {
    if (watch_settled_) return;
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->watching_ || self->buffer_.size() > 0 || !self->in_call_) return;
      self->StartWatch();
    });
  }

  // On the strand, as the call is dispatched: when nothing of the request
  // is left in the socket (no body, or all of it came with the header),
  // the watch begins here, so the handler's asks cost no hand-off to an
  // I/O thread and back. Bytes past the body are a next request sent
  // early, which the watch would end at once: none is started then.
  void ArmWatch() {
    watch_settled_ = false;
    if (parser_->chunked_body() || AwaitsContinue()) return;
    const uint64_t left = parser_->declared_length().value_or(0);
    if (buffer_.size() < left) return;
    watch_settled_ = true;
    if (buffer_.size() == left && !watching_) StartWatch();
  }

  // On the strand.
  void StartWatch() {
    watching_ = true;
    const uint64_t generation = ++watch_generation_;
    lowestSocket(stream_).async_wait(tcp::socket::wait_read, [self = this->shared_from_this(), generation](error_code ec) {
      if (generation != self->watch_generation_) return;
      self->watching_ = false;
      if (ec || !self->in_call_) return;
      char c;
      const ssize_t n = ::recv(lowestSocket(self->stream_).native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        self->call_->cancel();
      } else if (n < 0) {
        self->StartWatch();  // woken for nothing
      }
    });
  }

  // The connection's first step, on its strand.
  void Begin() {
    if (impl_.stopping.load()) return Close(false);
    beast::get_lowest_layer(stream_).expires_after(steady(impl_.options.read_header_timeout));
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      ReadHeader();
    } else {
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (ec) return self->Close(false);
        self->ReadHeader();
      });
    }
  }

  void WaitNext() {
    if (impl_.stopping.load()) return Close(false);
    if (buffer_.size() > 0) {
      beast::get_lowest_layer(stream_).expires_after(steady(impl_.options.read_header_timeout));
      return ReadHeader();
    }
    beast::get_lowest_layer(stream_).expires_after(steady(impl_.options.idle_timeout));
    stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->Close(false);
      self->buffer_.commit(n);
      beast::get_lowest_layer(self->stream_).expires_after(steady(self->impl_.options.read_header_timeout));
      self->ReadHeader();
    });
  }

  // The header's deadline was set by the caller: it bounds the whole
  // header, however slowly it comes.
  void ReadHeader() {
    parser_.emplace();
    bhttp::async_read_header(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, size_t) {
      if (!ec) return self->Dispatch();
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
        return self->Refuse(431, "Request Header Fields Too Large");
      if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
          ec == asio::error::eof || ec == asio::error::connection_reset || ec.category() == asio::error::get_ssl_category() ||
          ec.category() == asio::error::get_system_category())
        return self->Close(false);
      self->Refuse(400, "Bad Request");
    });
  }

  void Refuse(int status, std::string_view reason) {
    auto reply = std::make_shared<bhttp::response<bhttp::string_body>>();
    reply->result(static_cast<unsigned>(status));
    reply->version(11);
    reply->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    reply->set(bhttp::field::connection, "close");
    reply->body() = fmt::format("{} {}", status, reason);
    reply->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(steady(impl_.options.write_timeout));
    bhttp::async_write(stream_, *reply, [self = this->shared_from_this(), reply](error_code ec, size_t) {
      self->Close(!ec);
    });
  }

  void Dispatch() {
    in_call_ = true;
    beast::get_lowest_layer(stream_).expires_never();
    impl_.CallStarted();
    // The call's time counts from its arrival, not its header: past
    // capacity a request waits in the listen backlog and for the I/O
    // threads before its header is read, and that wait is the caller's too.
    const Duration waited = SinceBytes();
    impl_.SawLag(waited);
    const auto arrived =
        std::chrono::steady_clock::now() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(waited);
    ContextAndCancel call = impl_.options.request_timeout > Duration{}
                                ? WithTimeout(impl_.calls.ctx,
                                              std::max(Duration::zero(), impl_.options.request_timeout - waited))
                                : WithCancel(impl_.calls.ctx);
    if (call_) call_->cancel();
    call_ = std::move(call);
    if (impl_.options.refuse_at_once && impl_.options.refuse_at_once(parser_->method(), parser_->target(), waited))
      return Shed();
    internal::Pool* pool = impl_.pool.get();
    if (impl_.lane) {
      const std::string_view raw = std::string_view(parser_->target()).substr(0, parser_->target().find('?'));
      const std::string path = PathUnescape(raw).value_or(std::string(raw));
      const std::vector<std::string>& lane = impl_.options.lane_paths;
      if (std::find(lane.begin(), lane.end(), path) != lane.end()) pool = impl_.lane.get();
    }
    ArmWatch();
    pool->Submit([self = this->shared_from_this()] { self->Call(); },
                 [self = this->shared_from_this()] { self->Shed(); }, arrived);
  }

  // How long ago the kernel took the connection's last bytes (the
  // request's, as its header was just read), by its own clock: it counts
  // the time they waited in the listen backlog or for an I/O thread. Zero
  // when the kernel does not say.
  Duration SinceBytes() {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(lowestSocket(stream_).native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv)
      return Duration::zero();
    return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(info.tcpi_last_data_recv));
  }

  void Write(std::shared_ptr<Reply> reply, bool keep, bool unread) {
    if (watching_) {
      error_code ignored;
      lowestSocket(stream_).cancel(ignored);
      watching_ = false;
      ++watch_generation_;
    }
    beast::get_lowest_layer(stream_).expires_after(steady(impl_.options.write_timeout));
    bhttp::async_write(stream_, *reply, [self = this->shared_from_this(), reply, keep, unread](error_code ec, size_t) {
      self->in_call_ = false;
      self->call_->cancel();
      self->impl_.CallEnded();
      if (ec) return self->Close(false);
      if (!keep) return self->Close(unread);
      self->WaitNext();
    });
  }

  // Closes the connection; with linger, after sending our end and reading
  // what the peer still sends for a moment.
  void Close(bool linger) {
    if (closed_) return;
    closed_ = true;
    tcp::socket& s = lowestSocket(stream_);
    error_code ignored;
    if (!linger || impl_.stopping.load() || !std::is_same_v<Stream, beast::tcp_stream>) {
      s.shutdown(tcp::socket::shutdown_both, ignored);
      s.close(ignored);
      return;
    }
    s.shutdown(tcp::socket::shutdown_send, ignored);
    beast::get_lowest_layer(stream_).expires_after(kLinger);
    Drop();
  }

  void Drop() {
    buffer_.clear();
    beast::get_lowest_layer(stream_).async_read_some(
        buffer_.prepare(16 * 1024), [self = this->shared_from_this()](error_code ec, size_t n) {
          self->lingered_ += n;
          if (ec || self->lingered_ > kLingerBytes) {
            error_code ignored;
            lowestSocket(self->stream_).close(ignored);
            return;
          }
          self->Drop();
        });
  }

  Impl& impl_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<wire::RequestParser> parser_;
  std::string body_;
  std::optional<ContextAndCancel> call_;
  std::string remote_addr_;
  uint64_t id_ = 0;
  // On the connection's strand, save in_call_'s handover: the pool thread
  // owns the connection from Dispatch to the posted Write.
  std::atomic<bool> in_call_{false};
  bool watching_ = false;
  // Set on the strand before the call is handed to its thread (which then
  // only reads it): the call's watch was settled as it was dispatched.
  bool watch_settled_ = false;
  uint64_t watch_generation_ = 0;  // the watch in progress, if watching_
  bool continued_ = false;
  bool closed_ = false;
  size_t lingered_ = 0;
};

}  // namespace

// On the accepting thread: takes every connection the kernel holds as soon
// as the socket is readable; each connection gets a strand of its own.
void internal::ServerCore::AcceptLoop() {
  const int lfd = acceptor->native_handle();
  const tcp::endpoint local = acceptor->local_endpoint();
  // Connections whose first bytes had not come when taken wait for them
  // here, a moment at most, so that a refusal of theirs costs no I/O
  // thread either: by deadline, with a number each so that a descriptor
  // number used again is not taken for the one before.
  struct Held {
    int fd;
    uint64_t number;
    std::chrono::steady_clock::time_point until;
  };
  std::deque<Held> held;
  std::unordered_map<int, uint64_t> holding;
  uint64_t numbered = 0;
  const auto hand = [&](int fd) {
    asio::io_context& loop = *ios[next_io++ % ios.size()];
    tcp::socket socket(asio::make_strand(loop));
    error_code ec;
    socket.assign(local.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    if (tls) {
      Start<beast::ssl_stream<beast::tcp_stream>>(std::move(socket));
    } else {
      Start<beast::tcp_stream>(std::move(socket));
    }
  };
  const auto release = [&](int fd) {
    holding.erase(fd);
    (void)::epoll_ctl(first_bytes_fd, EPOLL_CTL_DEL, fd, nullptr);
  };
  pollfd fds[3] = {{lfd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {first_bytes_fd, POLLIN, 0}};
  const nfds_t watched = first_bytes_fd >= 0 ? 3 : 2;
  while (!stopping.load()) {
    while (!held.empty() && holding.find(held.front().fd) == holding.end()) held.pop_front();
    int timeout = -1;
    if (!held.empty()) {
      const auto left = held.front().until - std::chrono::steady_clock::now();
      timeout = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(left + std::chrono::microseconds(999)).count()));
    }
    for (pollfd& p : fds) p.revents = 0;
    if (::poll(fds, watched, timeout) < 0) {
      if (errno == EINTR) continue;
      Log(fmt::format("http: waiting for connections failed: {}", std::strerror(errno)));
      break;
    }
    if (fds[1].revents != 0) break;
    if (watched == 3 && fds[2].revents != 0) {
      epoll_event ready[64];
      const int n = ::epoll_wait(first_bytes_fd, ready, 64, 0);
      for (int k = 0; k < n; ++k) {
        const int fd = ready[k].data.fd;
        if (holding.find(fd) == holding.end()) continue;
        release(fd);
        if (FirstLook(fd) != Look::kRefused) hand(fd);
      }
    }
    const auto now = std::chrono::steady_clock::now();
    while (!held.empty() && held.front().until <= now) {
      const Held h = held.front();
      held.pop_front();
      const auto at = holding.find(h.fd);
      if (at == holding.end() || at->second != h.number) continue;
      release(h.fd);
      hand(h.fd);
    }
    if (fds[0].revents == 0) continue;
    for (;;) {
      const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // Out of descriptors or the like: wait a moment (or the stop)
        // rather than spinning.
        pollfd wake = {wake_fd, POLLIN, 0};
        (void)::poll(&wake, 1, 100);
        break;
      }
      if (refusal_bytes.empty()) {
        hand(fd);
        continue;
      }
      const Look look = FirstLook(fd);
      if (look == Look::kRefused) continue;
      if (look == Look::kNothingYet && first_bytes_fd >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        if (::epoll_ctl(first_bytes_fd, EPOLL_CTL_ADD, fd, &ev) == 0) {
          holding[fd] = ++numbered;
          held.push_back(Held{fd, numbered, std::chrono::steady_clock::now() + kFirstBytesWait});
          continue;
        }
      }
      hand(fd);
    }
  }
  // Connections still waiting for their first bytes have sent nothing to
  // lose: closing them sends no reset.
  for (const auto& [fd, number] : holding) ::close(fd);
}

// On the accepting thread: past capacity about half the arrivals are
// refused, and a refusal that took a connection's whole path (a hand-off
// to an I/O thread, its timers, the header's parse, the reply's making)
// cost the cores about what serving would. A request already whole in the
// kernel when it is looked at, that asks to be closed after it and that
// the owner refuses at once, is refused here instead: its bytes read and
// dropped, the shed reply sent in one write, and the connection closed
// with nothing left unread, so the close sends no reset that would lose
// the reply. The owner is asked with the wait its header's read would see:
// what the request waited so far and what the I/O threads' reads lately
// lagged. Anything else goes the usual way.
internal::ServerCore::Look internal::ServerCore::FirstLook(int fd) {
  char bytes[kPeekBytes];
  const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Look::kNothingYet;
  if (n <= 0) return Look::kUsual;
  const std::optional<WholeRequest> r = wholeClosingRequest(std::string_view(bytes, static_cast<size_t>(n)));
  // A HEAD's refusal carries no body; it goes the usual way.
  if (!r || r->method == "HEAD") return Look::kUsual;
  Duration waited = Duration::zero();
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
      len >= offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv)
    waited = std::chrono::duration_cast<Duration>(std::chrono::milliseconds(info.tcpi_last_data_recv));
  waited += IoLag();
  bool lane = false;
  if (!options.lane_paths.empty()) {
    const std::string_view raw = r->target.substr(0, r->target.find('?'));
    const std::string path = PathUnescape(raw).value_or(std::string(raw));
    lane = std::find(options.lane_paths.begin(), options.lane_paths.end(), path) != options.lane_paths.end();
  }
  // The pool would refuse it (its wait spent, or a queue its threads could
  // plainly not start within the wait), the health lane's calls aside;
  // otherwise the owner says.
  const bool spent =
      !lane && pool->Refuses(std::chrono::steady_clock::now() -
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(waited));
  try {
    if (!spent && !options.refuse_at_once(r->method, r->target, waited)) return Look::kUsual;
  } catch (...) {
    return Look::kUsual;
  }
  // The request's bytes are taken first: a close with bytes unread would
  // reset the connection, and the peer might then lose the reply.
  if (::recv(fd, bytes, r->length, MSG_DONTWAIT) != static_cast<ssize_t>(r->length)) {
    // Nothing was sent yet; the usual path cannot take a request half
    // read, so the connection is closed.
    ::close(fd);
    return Look::kRefused;
  }
  (void)!::send(fd, refusal_bytes.data(), refusal_bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  refused_at_accept.fetch_add(1, std::memory_order_relaxed);
  return Look::kRefused;
}

template <class Stream>
void internal::ServerCore::Start(tcp::socket socket) {
  try {
    std::shared_ptr<Session<Stream>> s;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      s = std::make_shared<Session<Stream>>(*this, Stream(std::move(socket)));
    } else {
      s = std::make_shared<Session<Stream>>(*this, Stream(beast::tcp_stream(std::move(socket)), *tls));
    }
    s->Start();
  } catch (const std::exception& e) {
    Log(fmt::format("http: a connection could not start: {}", e.what()));
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr, Handler handler, ServerOptions options) {
  const std::optional<HostPort> hp = splitAddr(addr);
  if (!hp) return Fail(Code::kInvalidArgument, fmt::format("listen tcp {}: missing or bad port", addr));
  if (options.tls_cert_file.empty() != options.tls_key_file.empty())
    return Fail(Code::kInvalidArgument, fmt::format("listen tcp {}: TLS needs both a certificate and a key", addr));
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->options = options;
  impl->pool = std::make_unique<internal::Pool>(options.threads, options.queue_wait, options.handler_niceness);
  if (!options.lane_paths.empty()) impl->lane = std::make_unique<internal::Pool>(2, options.queue_wait);
  for (int i = 0; i < kIoThreads; ++i) impl->ios.push_back(std::make_unique<asio::io_context>(1));
  impl->accepting.emplace(asio::make_strand(impl->io()));
  // The accepting thread writes plain TCP only.
  if (options.refuse_at_once && options.tls_cert_file.empty()) {
    impl->refusal_bytes = closingRefusalBytes(options);
    if (!impl->refusal_bytes.empty()) impl->first_bytes_fd = ::epoll_create1(EPOLL_CLOEXEC);
  }
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->wake_fd < 0) return Fail(Code::kUnavailable, fmt::format("listen tcp {}: cannot make an eventfd", addr));
  if (!options.tls_cert_file.empty()) {
    impl->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    error_code ec;
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                               ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                           ec);
    if (!ec) impl->tls->use_certificate_chain_file(options.tls_cert_file, ec);
    if (!ec) impl->tls->use_private_key_file(options.tls_key_file, ssl::context::pem, ec);
    if (ec)
      return Fail(Code::kInvalidArgument,
                  fmt::format("listen tcp {}: the certificate {} or its key could not be loaded", addr,
                              options.tls_cert_file));
  }
  error_code ec;
  tcp::resolver resolver(impl->io());
  const auto found = resolver.resolve(hp->host, std::to_string(hp->port), tcp::resolver::passive, ec);
  if (ec || found.empty())
    return Fail(Code::kUnavailable, fmt::format("listen tcp {}: no such host: {}", addr, ec.message()));
  const tcp::endpoint at = found.begin()->endpoint();
  // Only SO_REUSEADDR: no SO_REUSEPORT, which would let a second service
  // share a port already in use.
  impl->acceptor = std::make_unique<tcp::acceptor>(*impl->accepting);
  tcp::acceptor& acc = *impl->acceptor;
  acc.open(at.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(at, ec);
  if (ec) {
    if (hp->port == 0) return Fail(Code::kUnavailable, fmt::format("listen tcp {}: cannot bind", addr));
    return Fail(Code::kUnavailable, fmt::format("listen tcp {}: cannot bind (the port may be in use)", addr));
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Code::kUnavailable, fmt::format("listen tcp {}: cannot listen: {}", addr, ec.message()));
  // The accepting thread drains the backlog until accept would block.
  acc.non_blocking(true, ec);
  if (ec) return Fail(Code::kUnavailable, fmt::format("listen tcp {}: cannot listen: {}", addr, ec.message()));
  impl->port = acc.local_endpoint(ec).port();
  impl->addr = joinHostPort(hp->host, impl->port);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

const std::string& Server::addr() const { return impl_->addr; }
int64_t Server::refused_at_accept() const { return impl_->refused_at_accept.load(std::memory_order_relaxed); }
int Server::port() const { return impl_->port; }

Status Server::Serve() {
  impl_->serving.store(true);
  if (!impl_->stopping.load()) {
    // The guard keeps the loop running until Shutdown stops it.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    for (const std::unique_ptr<asio::io_context>& c : impl_->ios) work.push_back(asio::make_work_guard(*c));
    impl_->StartAccepting();
    std::vector<std::thread> more;
    for (size_t i = 1; i < impl_->ios.size(); ++i) more.emplace_back([this, i] { impl_->ios[i]->run(); });
    impl_->io().run();
    for (std::thread& t : more) t.join();
  }
  impl_->served.Close();
  return Ok();
}

Status Server::Shutdown(Duration deadline) {
  MutexLock lock(impl_->mu);
  if (impl_->shutdown) return *impl_->shutdown;
  impl_->stopping.store(true);
  const auto until = std::chrono::steady_clock::now() + steady(deadline);
  impl_->StopAccepting();
  for (const std::shared_ptr<SessionBase>& s : impl_->Live()) s->StopIfIdle();
  Status out;
  {
    kesh::MutexLock calls(impl_->calls_mu);
    while (impl_->in_calls != 0 && impl_->calls_cv.WaitUntil(impl_->calls_mu, until)) {
    }
    if (impl_->in_calls != 0) {
      impl_->calls.cancel();
      out = Fail(Error(kErrDeadlineExceeded));
    }
  }
  if (!out && impl_->serving.load()) {
    // The calls still running are not waited for; their clients see their
    // connections close rather than waiting on their own deadlines.
    const std::vector<std::shared_ptr<SessionBase>> live = impl_->Live();
    auto left = std::make_shared<std::atomic<int>>(static_cast<int>(live.size()));
    for (const std::shared_ptr<SessionBase>& s : live) s->Abort(left);
    const auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (left->load() > 0 && std::chrono::steady_clock::now() < grace)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Connections that finished their calls close themselves as the server
  // stops; the idle ones were asked to above. Wait for them to go (within
  // the deadline) so that their peers see the close rather than silence.
  for (bool again = true; out && impl_->serving.load(); again = false) {
    const std::vector<std::shared_ptr<SessionBase>> live = impl_->Live();
    if (live.empty()) break;
    if (again)
      for (const std::shared_ptr<SessionBase>& s : live) s->StopIfIdle();
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (const std::unique_ptr<asio::io_context>& c : impl_->ios) c->stop();
  if (impl_->serving.load()) impl_->served.Wait();
  impl_->shutdown = out;
  return out;
}

}  // namespace kesh::http
