#include "cli/common/daemon_reads.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/time.h"
#include "daemon/oneshot.h"
#include "engine/engine.h"
#include "base/json_read.h"
#include "server/unix_socket.h"

namespace kesh::cli {

namespace {

using Steady = std::chrono::steady_clock;

// The subscription to one topic: `topics` first, then `type`. A verb
// prints what this machine holds now: `current` asks the daemon to catch
// up with every write committed before the line, building at once if it
// must, rather than answer from a publication that trails the stores.
struct SubscribeLine {
  std::vector<std::string> topics;
  std::string type = "subscribe";
  bool current = true;
};
KESH_JSON_RECORD(SubscribeLine, KESH_F(topics, "topics"), KESH_F(type, "type"),
                 KESH_F(current, "current"));

// One connection to the daemon under one absolute deadline. Reply lines are
// read whole through a growing buffer: a snapshot line can be several MiB,
// and the socket is the owner's own, inside the private state folder.
class Exchange {
 public:
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Errors: "dial unix <path>: connect: <errno text>".
  static Result<std::unique_ptr<Exchange>> Dial(const std::string& path, Duration dial,
                                                size_t chunk, size_t cap = 0) {
    const server::Dialed d = server::DialUnix(path, dial);
    if (!d.ok()) {
      return Fail(Code::kUnavailable, "dial unix " + path + ": connect: " + ErrnoText(d.err));
    }
    const int flags = ::fcntl(d.fd, F_GETFL);
    if (flags >= 0) ::fcntl(d.fd, F_SETFL, flags | O_NONBLOCK);
    return std::unique_ptr<Exchange>(new Exchange(d.fd, path, cap > 0 ? std::min(chunk, cap) : chunk, cap));
  }

  void SetDeadline(Duration d) {
    deadline_ = Steady::now() + std::chrono::duration_cast<Steady::duration>(d);
  }

  // The whole line in one write, as far as the deadline allows.
  Status Write(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        KESH_TRY(Wait(POLLOUT, "write"));
        continue;
      }
      return Fail(OpError("write", errno));
    }
    return Ok();
  }

  // The next whole line, its line feed included. A last fragment without
  // one is never given: the end of the stream fails with "EOF".
  Result<std::string> ReadLine() {
    for (;;) {
      const size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos && cap_ > 0 && nl + 1 > cap_) return Fail(TooLong());
      if (nl != std::string::npos && nl + 1 == buf_.size()) {
        // The usual reply: the line is all that was read. Handed over whole
        // rather than copied out.
        std::string line = std::move(buf_);
        buf_ = std::string();
        scanned_ = 0;
        return line;
      }
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buf_.size();
      if (cap_ > 0 && buf_.size() >= cap_) return Fail(TooLong());
      // Read into the buffer's spare room, grown by doubling only once less
      // than half a chunk is left (so a topic line that fits its first room
      // is never copied to a bigger one); never filled with zeros first (a
      // topic line reads several MiB of room at once).
      const size_t old = buf_.size();
      if (buf_.capacity() - old < chunk_ / 2) buf_.reserve(std::max(old + chunk_, 2 * buf_.capacity()));
      const size_t want = std::min(chunk_, buf_.capacity() - old);
      ssize_t n = 0;
      int err = 0;
      buf_.resize_and_overwrite(old + want, [&](char* p, size_t) {
        n = ::read(fd_, p + old, want);
        err = errno;
        return old + (n > 0 ? static_cast<size_t>(n) : 0);
      });
      if (n > 0) continue;
      if (n == 0) return Fail(Code::kUnavailable, "EOF");
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        if (PrefaultUntilReadable()) continue;
        KESH_TRY(Wait(POLLIN, "read"));
        continue;
      }
      return Fail(OpError("read", err));
    }
  }

 private:
  Exchange(int fd, std::string path, size_t chunk, size_t cap)
      : fd_(fd), path_(std::move(path)), chunk_(chunk), cap_(cap), deadline_(Steady::now()) {}

  Error TooLong() const { return Error(Code::kUnavailable, "read unix @->" + path_ + ": line too long"); }

  // While the daemon has not answered yet, the buffer's spare room is faulted
  // in a slice at a time, the socket looked at between slices: a page first
  // touched costs a fault, the reply (and after it the verb's own buffers,
  // which reuse this room once the line is done with) lands in these pages,
  // and the wait would otherwise be idle. True once the socket is readable.
  bool PrefaultUntilReadable() {
    constexpr uintptr_t kPage = 4096;
    constexpr uintptr_t kSlice = 64 * 1024;
    if (!prefault_) return false;
    const uintptr_t start = reinterpret_cast<uintptr_t>(buf_.data());
    // The first 1 MiB of room at most: a 2,000-task board's line is about
    // 0.5 MiB, and the verb's later buffers fit in the line's pages. Every
    // page faulted in is one more for the exit to free (about 0.3 us each
    // here), and a wait long enough faults in all there is room for.
    constexpr size_t kMost = 1 << 20;
    const uintptr_t end = (start + std::min(buf_.capacity(), buf_.size() + kMost)) & ~(kPage - 1);
    if (prefault_base_ != start) {
      prefault_base_ = start;
      prefaulted_ = (start + buf_.size() + kPage - 1) & ~(kPage - 1);
    }
    while (prefaulted_ < end) {
      const uintptr_t n = std::min(kSlice, end - prefaulted_);
      if (::madvise(reinterpret_cast<void*>(prefaulted_), n, kPopulateWrite) != 0) {
        prefault_ = false;  // a kernel without it: wait as before
        return false;
      }
      prefaulted_ += n;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) return true;
    }
    return false;
  }

  // MADV_POPULATE_WRITE, where the C library's headers predate it.
  static constexpr int kPopulateWrite = 23;

  Error OpError(std::string_view op, int err) const {
    return Error(Code::kUnavailable,
                 std::string(op) + " unix @->" + path_ + ": " + ErrnoText(err));
  }

  // Waits for the socket to be ready until the deadline.
  Status Wait(short events, std::string_view op) {
    for (;;) {
      const auto left = deadline_ - Steady::now();
      if (left <= Steady::duration::zero()) {
        return Fail(Code::kDeadlineExceeded,
                    std::string(op) + " unix @->" + path_ + ": i/o timeout");
      }
      // Rounded up, so a wait never ends just before the deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 1 << 30)));
      if (r > 0) return Ok();
      if (r < 0 && errno != EINTR) return Fail(OpError("poll", errno));
    }
  }

  int fd_;
  std::string path_;
  size_t chunk_;
  size_t cap_;  // 0: lines of any length
  Steady::time_point deadline_;
  std::string buf_;
  size_t scanned_ = 0;  // bytes of buf_ known to hold no line feed
  // The room of buf_ faulted in so far: from prefault_base_ (buf_'s storage
  // when it was done) up to the address prefaulted_.
  bool prefault_ = true;
  uintptr_t prefault_base_ = 0;
  uintptr_t prefaulted_ = 0;
};

Error Joined(const Sentinel& s, Error cause) { return Join({Error(s), std::move(cause)}); }

constexpr size_t kRequestChunk = 64 * 1024;
constexpr size_t kTopicChunk = 4 * 1024 * 1024;


// One topic's value, as found in the reply line that carries it: the line
// parsed once, its document kept so that the value is decoded from it
// without a second parse. No value: one of the two reasons.
struct TopicFound {
  std::optional<json::Document> line;
  json::Value value;
  std::string reason;
  bool behind = false;  // the snapshot says it may trail the stores
};

// What a reply line says of one topic: nothing (read on), that the daemon
// has no value for it, or its value.
enum class LineSays { kNothing, kNoValue, kValue };

LineSays TopicInLine(const json::Document& doc, std::string_view topic, json::Value& value) {
  const json::Value root = doc.root();
  // A member that is not a string reads as none, as a record would refuse
  // the line.
  const json::Value type = root.Get("type"), name = root.Get("topic");
  if ((type.valid() && !type.IsNull() && !type.IsString()) ||
      (name.valid() && !name.IsNull() && !name.IsString()))
    return LineSays::kNothing;
  const json::Value data = root.Get("data");
  if (type.String() == "snapshot") {
    // A snapshot's topics are a map: its exact key only.
    if (!data.IsObject()) return LineSays::kNoValue;
    value = data.GetExact(topic);
    return value.IsNull() ? LineSays::kNoValue : LineSays::kValue;
  }
  if (name.String() != topic) return LineSays::kNothing;
  value = data;
  return LineSays::kValue;
}

TopicFound FindTopic(const std::string& socket, std::string_view topic, Duration deadline,
                     const ReadBounds& bounds) {
  auto no_answer = [] { return TopicFound{std::nullopt, {}, std::string(kDaemonNoAnswer)}; };
  Result<std::unique_ptr<Exchange>> x = Exchange::Dial(socket, bounds.dial, kTopicChunk);
  if (!x) return TopicFound{std::nullopt, {}, std::string(kDaemonNotRunning)};
  Exchange& c = **x;
  c.SetDeadline(deadline);
  Result<std::string> sub = json::Encode(SubscribeLine{{std::string(topic)}});
  if (!sub || !c.Write(*sub + "\n")) return no_answer();
  for (;;) {
    Result<std::string> got = c.ReadLine();
    if (!got) return no_answer();
    // The line is handed over whole rather than copied: it is done with.
    Result<json::Document> doc = json::Document::ParseOwned(std::move(*got));
    if (!doc) continue;
    json::Value value;
    switch (TopicInLine(*doc, topic, value)) {
      case LineSays::kNothing:
        continue;
      case LineSays::kNoValue:
        return no_answer();
      case LineSays::kValue: {
        // Only a snapshot answers the request for the current state.
        const bool behind = doc->root().Get("behind").Bool().value_or(false) &&
                            doc->root().Get("type").String() == "snapshot";
        return TopicFound{std::move(*doc), value, {}, behind};
      }
    }
  }
}

}  // namespace

Status SocketRequestLine(const std::string& socket, std::string_view line, Duration deadline,
                         const MatchFn& match, const ReadBounds& bounds) {
  Result<std::unique_ptr<Exchange>> x =
      Exchange::Dial(socket, bounds.dial, kRequestChunk, bounds.line_cap);
  if (!x) return Fail(Joined(kErrSocketUnavailable, x.error()));
  Exchange& c = **x;
  c.SetDeadline(deadline);
  std::string out(line);
  out.push_back('\n');
  if (Status st = c.Write(out); !st) return Fail(Joined(kErrSocketWrite, st.error()));
  for (;;) {
    Result<std::string> got = c.ReadLine();
    if (!got) return Fail(Joined(kErrSocketUnanswered, got.error()));
    Result<bool> done = match(*got);
    if (!done) return Fail(done.error());
    if (*done) return Ok();
  }
}

TopicRead TopicFromDaemon(const std::string& socket, std::string_view topic, Duration deadline,
                          const ReadBounds& bounds) {
  TopicFound f = FindTopic(socket, topic, deadline, bounds);
  if (!f.reason.empty()) return TopicRead{{}, std::move(f.reason)};
  return TopicRead{std::string(f.value.RawText()), {}, f.behind};
}

WorkRead WorkTopicSnapshotWhy(const std::string& socket, const ReadBounds& bounds) {
  TopicFound f = FindTopic(socket, wire::Work::kTopic, bounds.work, bounds);
  if (!f.reason.empty()) return WorkRead{std::nullopt, std::move(f.reason)};
  wire::Work work;
  if (!f.value.valid() || !json::DecodeValue(f.value, work))
    return WorkRead{std::nullopt, std::string(kDaemonNoAnswer)};
  return WorkRead{std::move(work), {}, f.behind};
}

BoardRead WorkBoardFromDaemon(const std::string& socket, const ReadBounds& bounds, const BoardAside* aside) {
  // Most of a big board's line is what the board never shows: the shown
  // members are read straight from the line's text, no document built.
  auto no_answer = [] { return BoardRead{std::nullopt, std::string(kDaemonNoAnswer)}; };
  Result<std::unique_ptr<Exchange>> x = Exchange::Dial(socket, bounds.dial, kTopicChunk);
  if (!x) return BoardRead{std::nullopt, std::string(kDaemonNotRunning)};
  Exchange& c = **x;
  c.SetDeadline(bounds.work);
  Result<std::string> sub = json::Encode(SubscribeLine{{std::string(wire::Work::kTopic)}});
  if (!sub) return no_answer();
  // Both requests in one write: the daemon answers them side by side.
  std::string out = std::move(*sub);
  out += "\n";
  if (aside != nullptr) {
    out += aside->line;
    out += "\n";
  }
  if (!c.Write(out)) return no_answer();
  bool aside_done = aside == nullptr;
  std::optional<BoardRead> found;
  for (;;) {
    Result<std::string> got = c.ReadLine();
    // The board in hand, the aside unanswered: the board still stands.
    if (!got) return found ? std::move(*found) : no_answer();
    if (!aside_done && aside->take(*got)) {
      aside_done = true;
      if (found) return std::move(*found);
      continue;
    }
    if (found) continue;
    boardread::LineBoard line = boardread::BoardOfLine(std::move(*got));
    switch (line.says) {
      case boardread::LineSays::kNothing:
        continue;
      case boardread::LineSays::kNoValue:
      case boardread::LineSays::kUnreadable:
        return no_answer();
      case boardread::LineSays::kBoard:
        found = BoardRead{std::move(line.board), {}, line.behind};
        if (aside_done) return std::move(*found);
        continue;
    }
  }
}

std::optional<wire::Runs> RunsFromDaemon(const std::string& socket, const ReadBounds& bounds) {
  TopicRead r = TopicFromDaemon(socket, wire::Runs::kTopic, bounds.runs, bounds);
  if (!r.reason.empty()) return std::nullopt;
  Result<wire::Runs> runs = json::Decode<wire::Runs>(r.value);
  if (!runs) return std::nullopt;
  return std::move(*runs);
}

namespace {

// Only these members of a line are read.
struct CatchUpLine {
  std::string topic;
  json::Raw data;
};
KESH_JSON_RECORD(CatchUpLine, KESH_F(topic, "topic"), KESH_F(data, "data"));

struct CatchUpWhole {
  json::Raw sessions;
  json::Raw runs;
};
KESH_JSON_RECORD(CatchUpWhole, KESH_F(sessions, "sessions"), KESH_F(runs, "runs"));

bool CatchUpPresent(const json::Raw& r) {
  const std::string_view b = TrimSpace(r.bytes);
  return !b.empty() && b != "null";
}

}  // namespace

std::optional<SessionsAndRuns> SessionsAndRunsFromDaemon(const std::string& socket, Duration bound,
                                                         Duration dial) {
  std::optional<wire::Sessions> sessions;
  std::optional<wire::Runs> runs;
  auto take_sessions = [&](const std::string& raw) {
    if (sessions || !CatchUpPresent(json::Raw{raw})) return;
    if (Result<wire::Sessions> s = json::Decode<wire::Sessions>(raw)) sessions = std::move(*s);
  };
  auto take_runs = [&](const std::string& raw) {
    if (runs || !CatchUpPresent(json::Raw{raw})) return;
    if (Result<wire::Runs> r = json::Decode<wire::Runs>(raw)) runs = std::move(*r);
  };
  ReadBounds bounds;
  bounds.dial = dial;
  // The read ends in an error once the stream or the deadline ends; what
  // came before it is the answer.
  (void)SocketRequestLine(
      socket, R"({"type":"subscribe","topics":["sessions","runs"]})", bound,
      [&](std::string_view line) -> Result<bool> {
        Result<CatchUpLine> l = json::Decode<CatchUpLine>(line);
        if (!l) return false;
        if (l->topic == "sessions") {
          take_sessions(l->data.bytes);
        } else if (l->topic == "runs") {
          take_runs(l->data.bytes);
        } else if (l->topic.empty()) {
          if (Result<CatchUpWhole> w = json::Decode<CatchUpWhole>(l->data.bytes)) {
            take_sessions(w->sessions.bytes);
            take_runs(w->runs.bytes);
            // A subscription's snapshot holds every topic the daemon has:
            // one it lacks will not come, so the wait for it would only
            // run out the bound.
            if (sessions) return true;
          }
        }
        return sessions.has_value() && runs.has_value();
      },
      bounds);
  if (!sessions) return std::nullopt;
  return SessionsAndRuns{std::move(*sessions), std::move(runs)};
}

std::optional<wire::Snapshot> LocalSnapshot() {
  std::unique_ptr<daemon::OneShot> one = daemon::Prepare(false);
  if (!one) return std::nullopt;
  wire::Snapshot snap = one->engine().Snapshot(Now());
  one->Close();
  return snap;
}

}  // namespace kesh::cli
