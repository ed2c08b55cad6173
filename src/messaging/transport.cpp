/*
 * Delivers a message to an agent session either as two JSON lines on the session's Unix socket or
 * by running `codex queue` with the text as an argument. Pick chooses the transport from the
 * addressee's runtime. Both Send methods refuse in the same order: messaging switched off, no
 * addressee, then whatever CanReach reports. The socket route checks who owns the file before
 * connecting and who answers after, and only then writes the token. The queue route writes a note
 * for a hook before the command runs and settles it by how the command ended.
 */
#include "messaging/transport.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/os/lookpath.h"
#include "base/text/outside_text.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "hooks/liveness.h"
#include "hooks/told.h"
#include "integrate/runtime_cli.h"
#include "messaging/switch.h"
#include "supervise/live_guard.h"
#include "supervise/runner.h"

namespace kesh::messaging {
namespace {

// Defang spells this tag out in its own literals, so a change here has to be made there too.
constexpr std::string_view kTag = "cross-session-message";
// Limits only how long DialUnix retries a full backlog. Writing has its own limit, WriteTimeout.
constexpr Duration kDialTimeout = 2 * kSecond;

struct AuthLine {
  std::string type;
  std::string token;
};
KESH_JSON_RECORD(AuthLine, KESH_F(type, "type"), KESH_F(token, "token"));

struct FrameMessage {
  std::string role;
  std::string content;
};
KESH_JSON_RECORD(FrameMessage, KESH_F(role, "role"), KESH_F(content, "content"));

struct UserFrame {
  int msgV = 1;
  std::string msg_id;
  std::string type;
  FrameMessage message;
  std::string priority;
  std::string from;
};
KESH_JSON_RECORD(UserFrame, KESH_F(msgV, "msgV"), KESH_F(msg_id, "msg_id", json::kOmitEmpty),
                 KESH_F(type, "type"), KESH_F(message, "message"), KESH_F(priority, "priority"),
                 KESH_F(from, "from", json::kOmitEmpty));

Time ClockNow(const Clock* c) { return c != nullptr ? c->Now() : SystemClock().Now(); }

// A lookup that is set has the last word: a name it lacks is not sought in the process
// environment.
std::optional<std::string> EnvOf(const platform::EnvLookup& env, const std::string& name) {
  return env ? env(name) : platform::ProcessEnv()(name);
}

platform::EnvLookup EnvOrProcess(const platform::EnvLookup& env) {
  return env ? env : platform::ProcessEnv();
}

Error Sentence(Code code, std::string text) { return Error(code, std::move(text)); }

// Before the token leaves: the socket file is this user's, and so is the
// process listening on it.
Status SocketIsOurs(const Ownership& owners, const std::string& path) {
  Result<FileOwner> o = owners.OwnerOf(path);
  if (!o) {
    return Fail(Sentence(Code::kUnavailable,
                         "the session is gone — its socket " + path + " no longer exists"));
  }
  if (!S_ISSOCK(o->mode)) {
    return Fail(Sentence(Code::kPermissionDenied,
                         path + " is not a socket, so Kesh will not hand it the session's token"));
  }
  if (o->uid != owners.Self()) {
    return Fail(Sentence(Code::kPermissionDenied,
                         fmt::format("the socket {} belongs to uid {}, not to you, so Kesh will "
                                     "not hand it the session's token",
                                     path, o->uid)));
  }
  return Ok();
}

// Asks about the process at the other end of the open connection, since the socket file's owner
// does not say who is listening. A peer that cannot be identified is refused just like a foreign
// one.
Status PeerIsOurs(const Ownership& owners, const std::string& path, int fd) {
  Result<uid_t> peer = owners.PeerOf(fd);
  if (!peer) {
    return Fail(Sentence(Code::kPermissionDenied,
                         "Kesh could not tell who answers on " + path +
                             ", so it will not hand it the session's token: " +
                             peer.error().text()));
  }
  if (*peer != owners.Self()) {
    return Fail(Sentence(Code::kPermissionDenied,
                         fmt::format("the process answering on {} runs as uid {}, not as you, so "
                                     "Kesh will not hand it the session's token",
                                     path, *peer)));
  }
  return Ok();
}

// Loops because one send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE, which by default ends the process. The socket is blocking by now, so
// EAGAIN means SO_SNDTIMEO ran out. That limit applies to each send call, not to the whole write.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return Fail(Code::kDeadlineExceeded, "write: i/o timeout");
      return Fail(Code::kIoError, "write: " + ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

// The source is left at -1, so a descriptor has one owner and is closed once. Without the self
// check, a self-move would close the descriptor it is meant to keep.
Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Conn> DialUnix(const std::string& path, Duration timeout) {
  auto fail = [&](int err) {
    return Fail(Code::kUnavailable, "dial unix " + path + ": connect: " + ErrnoText(err));
  };
  sockaddr_un addr{};
  // The path must leave room for the ending zero byte that the zeroed addr supplies. With Linux's
  // 108-byte sun_path, 107 bytes is the longest accepted.
  if (path.size() >= sizeof(addr.sun_path)) return fail(ENAMETOOLONG);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The Conn owns the descriptor from here on, so the failure returns below close it.
  Conn c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (c.fd() < 0) return fail(errno);
  // A Unix stream connect never goes "in progress": it succeeds, is refused,
  // or says EAGAIN while the listener's backlog is full; retry that one.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The deadline is looked at only after an EAGAIN, so at least one attempt is made even with a
  // zero timeout. Running out of time is reported as ETIMEDOUT, not as the EAGAIN that was seen.
  for (;;) {
    if (::connect(c.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN || std::chrono::steady_clock::now() >= deadline)
      return fail(err == EAGAIN ? ETIMEDOUT : err);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // WriteAll depends on a blocking socket: with O_NONBLOCK left on, a full buffer would at once be
  // reported as a timeout.
  const int flags = ::fcntl(c.fd(), F_GETFL);
  if (flags >= 0) ::fcntl(c.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return c;
}

// Escapes only the angle bracket that starts this tag, in its opening and closing forms, so that a
// body quoting the tag does not read as the envelope's own. Other markup passes unchanged.
std::string Defang(std::string_view body) {
  std::string out = ReplaceAll(body, "<cross-session-message", "&lt;cross-session-message");
  return ReplaceAll(out, "</cross-session-message", "&lt;/cross-session-message");
}

// from and mode must not contain a double quote, because they are put into the attributes as they
// stand. Send passes the output of UdsAddress, which escapes quotes, and a fixed word. The body
// alone goes through Defang.
std::string Envelope(std::string_view from, std::string_view mode, std::string_view body) {
  std::string attrs;
  if (!from.empty()) attrs += fmt::format(" from=\"{}\"", from);
  attrs += " from-name=\"Kesh\"";
  if (!mode.empty()) attrs += fmt::format(" from-mode=\"{}\"", mode);
  return fmt::format("<{}{}>\n{}\n</{}>", kTag, attrs, Defang(body), kTag);
}

// Escapes byte by byte: "/tmp/a b" becomes "uds:/tmp/a%20b", and a two-byte UTF-8 letter becomes
// two escapes. "%" is itself escaped, so the result can be decoded without ambiguity. The unsigned
// char keeps bytes above 127 from being formatted as negative numbers.
std::string UdsAddress(std::string_view path) {
  std::string out = "uds:";
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '/' || c == ':' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string RedactToken(std::string_view text, std::string_view token) {
  if (token.empty()) return std::string(text);
  return ReplaceAll(text, token, kWithheld);
}

// One leading letter or digit and up to 127 more characters, 128 in all. Since "-" cannot come
// first, the id is not taken for an option when it becomes an argument of `codex queue`.
bool ValidThreadID(std::string_view id) {
  static const re2::RE2 kThreadID("^[0-9A-Za-z][0-9A-Za-z_-]{0,127}$");
  return re2::RE2::FullMatch(re2::StringPiece(id.data(), id.size()), kThreadID);
}

// ---------------------------------------------------------------------------
// Claude Code: the session's messaging socket.

Reach ClaudeCode::CanReach(const Addressee* a) const {
  if (a == nullptr) return {false, "there is no addressee"};
  // Looks only at whether the socket file is there. Whether anything still listens on it comes out
  // when Send connects.
  if (a->Reachable && a->credential()) {
    const std::string& sock = a->credential()->Socket;
    if (Owners.OwnerOf(sock)) return {true, ""};
    return {false, "the session is gone — its socket " + sock + " no longer exists"};
  }
  return {false, a->Unreachable};
}

Result<Delivery> ClaudeCode::Send(const Message& m) {
  if (Off(EnvOrProcess(Env))) return Fail(kErrOff);
  if (!m.To) return Fail(kErrNoAddressee);
  if (Reach r = CanReach(&*m.To); !r.ok) return Fail(Sentence(Code::kFailedPrecondition, r.why));
  // CanReach has just answered yes, which it does only when a credential is present, so this
  // dereference holds.
  const Credential& cred = *m.To->credential();
  const std::string& sock = cred.Socket;
  KESH_TRY(SocketIsOurs(Owners, sock));

  Result<Conn> conn = Dial ? Dial(sock) : DialUnix(sock, kDialTimeout);
  if (!conn) {
    return Fail(WrapAll(Code::kUnavailable,
                        fmt::format("the session did not answer on its socket — it has probably "
                                    "ended (the socket file {} is still there, which happens "
                                    "after an unclean exit): {}",
                                    sock, conn.error().text()),
                        {conn.error()}));
  }
  // Must stay ahead of the write: the token is in the first line sent.
  KESH_TRY(PeerIsOurs(Owners, sock, conn->fd()));
  // Splits the limit into whole seconds and the rest in microseconds, so 1.5 seconds gives 1 and
  // 500000.
  const timeval tv{static_cast<time_t>(WriteTimeout / kSecond),
                   static_cast<suseconds_t>((WriteTimeout % kSecond) / kMicrosecond)};
  ::setsockopt(conn->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

  // With no ReplyTo, the sender is left out of both the envelope and the frame.
  const std::string from = m.ReplyTo.empty() ? "" : UdsAddress(m.ReplyTo);
  KESH_ASSIGN_OR_RETURN(std::string auth, json::Encode(AuthLine{"auth", cred.Token.Reveal()}));
  UserFrame frame{1,
                  m.ID,
                  "user",
                  {"user", Envelope(from, "prompting", m.Text)},
                  m.Interrupt ? "now" : "next",
                  from};
  KESH_ASSIGN_OR_RETURN(std::string user, json::Encode(frame));
  // The auth line has to come first. JSON escapes newlines inside strings, so a multi-line message
  // still takes up one line and each "\n" added here ends a frame.
  std::string bytes = std::move(auth);
  bytes += '\n';
  bytes += user;
  bytes += '\n';
  if (Status st = WriteAll(conn->fd(), bytes); !st) {
    return Fail(Sentence(Code::kIoError,
                         "could not write to " + sock + ": " +
                             RedactToken(st.error().text(), cred.Token.Reveal())));
  }
  // Success means that the socket took all the bytes. No answer is read back from the session.
  return Delivery{m.ID, "socket", ClockNow(Now), "prompting", m.ReplyTo};
}

// ---------------------------------------------------------------------------
// Codex: `codex queue`.

namespace {
constexpr std::string_view kNoCodex =
    "Kesh cannot find the codex command, so there is nothing here to queue a message with";
}  // namespace

// An injected Look wins, then KESH_CODEX, then the search on PATH. The live-call guard covers only
// that last step, so a command named explicitly can be used in a test program too.
Result<std::string> Codex::LookCodex() const {
  if (Look) return Look("codex");
  const std::string path = EnvOf(Env, "PATH").value_or("");
  const std::string chosen(TrimSpace(EnvOf(Env, "KESH_CODEX").value_or("")));
  if (!chosen.empty()) return LookPath(chosen, path);
  // A test program never finds the real codex on PATH.
  if (!supervise::LiveCallAllowed(supervise::kLiveRuntimesEnv, EnvOrProcess(Env)))
    return Fail(Code::kNotFound, "a test program never finds a real runtime; set "
                                 "KESH_LIVE_RUNTIMES=1 to allow it");
  return LookPath("codex", path);
}

Reach Codex::CanReach(const Addressee* a) const {
  if (a == nullptr) return {false, "there is no addressee"};
  if (TrimSpace(a->Native).empty()) return {false, std::string(kNoThreadSentence)};
  // The id is tested untrimmed, so one with a space at either end passes the blank check above but
  // is refused here.
  if (!ValidThreadID(a->Native)) {
    return {false, fmt::format("the Codex thread id {} is not one Kesh can pass to `codex queue`, "
                               "so there is nothing to queue a message to",
                               Quote(a->Native))};
  }
  if (a->Ended) {
    return {false,
            "Kesh's registry has that session down as ended, and a message queued to a finished "
            "thread is read by nobody"};
  }
  if (!LookCodex()) {
    std::string path = EnvOf(Env, "PATH").value_or("");
    return {false, fmt::format("{} — it looked on PATH: {}", kNoCodex,
                               path.empty() ? "(empty)" : path)};
  }
  // A PID of 0 or less skips this check, and the message can still be queued.
  if (a->PID > 0 && !(Alive ? Alive(a->PID) : hooks::Alive(a->PID))) {
    return {false, fmt::format("that session's process is gone, so a message queued to it now "
                               "would sit in a thread nothing is reading — pid {}",
                               a->PID)};
  }
  return {true, ""};
}

Result<Delivery> Codex::Send(const Message& m) {
  if (Off(EnvOrProcess(Env))) return Fail(kErrOff);
  if (!m.To) return Fail(kErrNoAddressee);
  if (Reach r = CanReach(&*m.To); !r.ok) return Fail(Sentence(Code::kFailedPrecondition, r.why));
  // Looked up again because CanReach says only yes or no. The command can also disappear between
  // the two lookups, so failure is handled here as well.
  Result<std::string> exe = LookCodex();
  if (!exe) return Fail(Sentence(Code::kNotFound, std::string(kNoCodex)));
  const std::string& thread = m.To->Native;

  std::string text = m.Text;
  std::string note;
  if (!StateDir.empty()) {
    const std::string id = hooks::NewToldNoteID(ClockNow(Now));
    // Trailing newlines are dropped first so that the marker follows directly on its own line:
    // "hi" with two newlines after it becomes "hi", one newline, then the marker and id. The note
    // and the queue get this same text.
    text = std::string(TrimRight(text, "\n")) + "\n" + std::string(hooks::kToldMarker) + id + "\n";
    // Without the note the message still goes; the hook just cannot show
    // it early.
    if (hooks::WriteToldNote(StateDir, thread, id, text)) note = id;
  }
  const std::vector<std::string> args = integrate::codex::Queue(thread, text);
  CodexRun run = Run ? Run(*exe, args) : ExecCodex(*exe, args);
  // The note was written before the command ran, so both outcomes must settle it: released when
  // the message was queued, removed when it was refused, so that no note stays behind for a
  // message that never went.
  if (!note.empty()) {
    if (run.status) {
      hooks::ReleaseToldNote(StateDir, thread, note);
    } else {
      hooks::RemoveToldNote(StateDir, thread, note);
    }
  }
  if (!run.status) {
    // The command's own stderr is preferred. When that is blank, the runner's error is used
    // instead.
    std::string said = OutsideText(TrimSpace(run.err), 512);
    if (said.empty()) said = OutsideText(run.status.error().text(), 512);
    return Fail(Sentence(Code::kUnavailable,
                         "codex refused the message, and this is what it said: " + said));
  }
  // The mode and reply address stay empty, because neither is passed to the queue command.
  return Delivery{m.ID, "queue", ClockNow(Now), "", ""};
}

// Runs the command under a deadline and an output limit. err is filled only when the failure is an
// ExitError; after any other failure it stays empty and Send falls back on the status text.
CodexRun ExecCodex(const std::string& exe, const std::vector<std::string>& args) {
  supervise::Limits limits;
  limits.kind = "codex queue";
  limits.deadline = supervise::kCodexQueueDeadline;
  // It answers with a line or two.
  limits.max_stdout = 1 << 20;
  limits.end_past_max = true;
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  supervise::RunResult r = supervise::Run(Context::Background(), limits, [argv](const Context&) {
    supervise::Command c;
    c.argv = argv;
    return c;
  });
  CodexRun out{std::move(r.output), "", Ok()};
  if (!r.status) {
    // Has to come before the status is moved on the next line, because exit points into it.
    if (const auto* exit = As<supervise::ExitError>(r.status.error())) out.err = exit->stderr_text;
    out.status = std::move(r.status);
  }
  return out;
}

// ---------------------------------------------------------------------------

std::unique_ptr<Transport> Pick(const Addressee* a) {
  if (a == nullptr) return nullptr;
  // The match is exact: any other runtime, an empty one included, gets the socket transport.
  if (a->Runtime == "codex") return std::make_unique<Codex>();
  return std::make_unique<ClaudeCode>();
}

// Returns a reference, so assigning through it changes the function that later callers get. No
// lock guards it, so a replacement belongs before other threads start reading it.
PickFunc& Picker() {
  static PickFunc pick = Pick;
  return pick;
}

}  // namespace kesh::messaging
