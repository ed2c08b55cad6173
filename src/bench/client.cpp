/*
 * Exchanges lines of JSON with the daemon over a Unix socket and picks out what the measurements
 * need. Dial gives a Client that owns the descriptor; ReadLine gathers bytes through Fill until a
 * line feed turns up, then hands the line to ParseLine. Bytes past that line feed, and a line cut
 * by a deadline, stay in the Client for the next call. The Line helpers decode further only when
 * asked.
 */
#include "bench/client.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/json_read.h"
#include "server/subscribe.h"
#include "server/unix_socket.h"
#include "wire/snapshot.h"

namespace kesh::bench {
namespace {

constexpr size_t kReadChunk = 1 << 20;

// The members as they stand on the wire, apart from Line, which adds measured values. Data stays
// raw, so a large snapshot is not decoded into typed rows here.
struct LineHead {
  std::string Type;
  std::string Topic;
  json::Raw Data;
  std::string Error;
};
KESH_JSON_RECORD(LineHead, KESH_F(Type, "type"), KESH_F(Topic, "topic", json::kOmitEmpty),
                 KESH_F(Data, "data", json::kOmitEmpty), KESH_F(Error, "error", json::kOmitEmpty));

}  // namespace

// Built once on first use and kept for the life of the program, so callers may hold the reference.
const std::vector<std::string>& Topics() {
  static const std::vector<std::string> topics = [] {
    std::vector<std::string> out;
    for (const wire::TopicField& f : wire::TopicTable()) out.emplace_back(f.key);
    return out;
  }();
  return topics;
}

// Fill fails with the sentinel; the code catches a deadline reported in another form.
bool IsTimeout(const Error& err) { return Is(err, kErrTimeout) || HasCode(err, Code::kDeadlineExceeded); }

kesh::Result<Line> ParseLine(std::string_view bytes) {
  kesh::Result<LineHead> head = json::Decode<LineHead>(bytes);
  if (!head) return Fail(Wrap(head.error(), "bench: a line from the daemon does not parse"));
  if (head->Type.empty())
    return Fail(Error(Code::kInvalidArgument, "bench: a line from the daemon has no type"));
  Line l;
  l.Type = std::move(head->Type);
  l.Topic = std::move(head->Topic);
  l.Data = std::move(head->Data);
  l.Error = std::move(head->Error);
  l.Bytes = static_cast<int64_t>(bytes.size());
  l.raw = std::string(bytes);
  // Data that is not an object leaves parts empty and the line valid. A null topic is kept as the
  // text "null", which Outputs and SnapshotTopics test for.
  if (l.Type == "snapshot" && !l.Data.bytes.empty()) {
    if (kesh::Result<json::Document> doc = json::Document::Parse(l.Data.bytes);
        doc && doc->root().IsObject()) {
      doc->root().ForEachMember([&](std::string_view k, json::Value v) {
        l.parts[std::string(k)] = std::string(v.RawText());
        return true;
      });
    }
  }
  return l;
}

// Decodes the whole line, because this result's members sit beside the type and not under data.
// out is untouched on false.
bool Line::ReviewResult(wire::ReviewOutputResult& out) const {
  if (Type != "review_output_result") return false;
  kesh::Result<wire::ReviewOutputResult> r = json::Decode<wire::ReviewOutputResult>(raw);
  if (!r) return false;
  out = *std::move(r);
  return true;
}

bool Line::Outputs(OutputRows& out) const {
  std::string_view data;
  // A patch is not accepted, since its rows may lack members that an update carries.
  if (Type == "update" && Topic == "outputs") {
    data = Data.bytes;
  } else if (Type == "snapshot") {
    auto it = parts.find("outputs");
    if (it == parts.end()) return false;
    data = it->second;
  } else {
    return false;
  }
  if (data.empty() || data == "null") return false;
  kesh::Result<OutputRows> rows = json::Decode<OutputRows>(data);
  if (!rows) return false;
  out = *std::move(rows);
  return true;
}

int64_t Line::SnapshotTopics() const {
  int64_t n = 0;
  for (const auto& [k, v] : parts)
    if (!v.empty() && v != "null") ++n;
  return n;
}

std::vector<std::string> Unreviewed(const OutputRows& rows) {
  std::vector<std::string> ids;
  for (const OutputRow& r : rows.Outputs)
    if (!r.Reviewed) ids.push_back(r.ID);
  return ids;
}

bool Applied(const OutputRows& rows, const std::string& id) {
  for (const OutputRow& r : rows.Outputs)
    if (r.ID == id) return r.Reviewed;
  return true;
}

// The length is checked before dialling, so a path too long for a socket address gets its own
// error. On success the Client owns the descriptor.
kesh::Result<Client> Client::Dial(const std::string& path, Duration limit) {
  if (path.size() > server::kMaxSocketPath)
    return Fail(Error(Code::kInvalidArgument, "dial unix " + path + ": path too long"));
  server::Dialed d = server::DialUnix(path, limit);
  if (!d.ok()) return Fail(PathError("dial unix", path, d.err));
  return Client(d.fd);
}

Client::Client(Client&& o) noexcept
    : FirstByte(o.FirstByte), fd_(o.fd_), buf_(std::move(o.buf_)), scanned_(o.scanned_),
      in_line_(o.in_line_) {
  // Without this the moved-from Client's destructor would close the descriptor now in use here.
  o.fd_ = -1;
}

Client& Client::operator=(Client&& o) noexcept {
  // On self-assignment Close would shut the very descriptor being kept.
  if (this != &o) {
    (void)Close();
    FirstByte = o.FirstByte;
    fd_ = o.fd_;
    buf_ = std::move(o.buf_);
    scanned_ = o.scanned_;
    in_line_ = o.in_line_;
    o.fd_ = -1;
  }
  return *this;
}

Client::~Client() { (void)Close(); }

Status Client::Close() {
  if (fd_ < 0) return Ok();
  const int fd = fd_;
  // Cleared before the close, so a second call or the destructor can't close a number the system
  // has since given to another file.
  fd_ = -1;
  if (::close(fd) != 0) return Fail(Error(Code::kIoError, "close: " + ErrnoText(errno)));
  return Ok();
}

Status Client::SendText(std::string text) {
  text += '\n';
  // A daemon killed meanwhile (a second interrupt) must not end the bench
  // by SIGPIPE before it cleans up and exits 130.
  if (int e = SendAll(fd_, text); e != 0)
    return Fail(Error(Code::kIoError, "write: " + ErrnoText(e)));
  return Ok();
}

Status Client::Subscribe() {
  server::Subscribe s;
  s.type = "subscribe";
  s.topics = Topics();
  return Send(s);
}

// Reads what is there (at most one chunk), waiting until the deadline.
Status Client::Fill(Steady deadline) {
  for (;;) {
    // Worked out anew on each pass, so interrupted waits don't extend the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // A passed deadline becomes 0, which still picks up bytes already there; a negative value
    // would make poll wait forever.
    const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(Code::kIoError, "poll: " + ErrnoText(errno)));
    }
    if (n == 0) return Fail(Error(kErrTimeout));
    const size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    const ssize_t got = ::read(fd_, buf_.data() + old, kReadChunk);
    if (got < 0) {
      buf_.resize(old);
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Error(Code::kIoError, "read: " + ErrnoText(errno)));
    }
    // Cuts the buffer back to what arrived: 10 old bytes and 5 read leave 15.
    buf_.resize(old + static_cast<size_t>(got));
    // A closed peer is not a timeout, so IsTimeout stays false for it.
    if (got == 0) return Fail(Error(Code::kUnavailable, "EOF"));
    return Ok();
  }
}

kesh::Result<Line> Client::ReadLine(Steady deadline) {
  if (!in_line_) {
    // With bytes left from an earlier read there is no wait, and FirstByte is the moment this call
    // takes them up.
    if (buf_.empty()) KESH_TRY(Fill(deadline));
    FirstByte = std::chrono::steady_clock::now();
    in_line_ = true;
  }
  for (;;) {
    const size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      // Taken before parsing, so the time to decode a large line is not counted as arrival.
      const Steady at = std::chrono::steady_clock::now();
      std::string line = buf_.substr(0, nl);
      // Removed before ParseLine can fail, so a bad line is used up and the next call starts on
      // the following one.
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      in_line_ = false;
      KESH_ASSIGN_OR_RETURN(Line l, ParseLine(line));
      l.At = at;
      return l;
    }
    // The searched part holds no line feed, so the next search starts at the new bytes; a long
    // line is not scanned again from its start after each read.
    scanned_ = buf_.size();
    KESH_TRY(Fill(deadline));
  }
}

}  // namespace kesh::bench
