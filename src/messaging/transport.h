#pragma once
// Delivery into a live session over its own channel. A Claude Code session
// takes a message on its messaging socket the moment it is written (an auth
// line with the session's token, then one user frame); a Codex session gets
// it through `codex queue`, which puts it on the thread to be read at its
// next turn boundary. A Transport hides the difference: it says whether it
// can reach an Addressee and why not, names its channel, and sends one
// Message. Nothing is sent while the messaging switch is off.
//
// The token goes only to a socket file of this user whose listening peer
// runs as this user, so a socket left behind by an ended session cannot be
// taken over by someone else to harvest it. A Codex thread id goes into
// codex's argv only when it has the shape of a thread id.
//
// Every failure is an error whose text is one sentence fit to show the
// owner; transports never retry. A transport value serves one send at a
// time and keeps no shared state; the socket connection belongs to its send.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "messaging/directory.h"
#include "messaging/ownership.h"
#include "platform/env.h"

namespace kesh::messaging {

inline constexpr Sentinel kErrNoAddressee{"no addressee", Code::kInvalidArgument};

struct Message {
  std::string ID;  // empty for automated notices
  std::optional<messaging::Addressee> To;
  std::string Text;
  bool Interrupt = false;  // the message may interrupt the session's current work
  std::string ReplyTo;     // the reply socket receipts come back on, or empty
};

// What a successful send reports.
struct Delivery {
  std::string MessageID;
  std::string Channel;  // "socket" or "queue"
  Time WroteAt;         // UTC
  std::string FromMode;  // "prompting" for the socket
  std::string ReplyTo;   // the message's, for the socket
};
// Written under its field names.
KESH_JSON_RECORD(Delivery, KESH_F(MessageID, "MessageID"), KESH_F(Channel, "Channel"),
                 KESH_F(WroteAt, "WroteAt", json::kTimeNano), KESH_F(FromMode, "FromMode"),
                 KESH_F(ReplyTo, "ReplyTo"));

struct Reach {
  bool ok = false;
  std::string why;  // when not ok
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Reach CanReach(const Addressee* a) const = 0;
  virtual std::string Channel() const = 0;
  [[nodiscard]] virtual Result<Delivery> Send(const Message& m) = 0;
};

// A connected socket, closed when it dies.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A Unix-domain stream connection within the time-out. Errors: "dial unix
// <path>: <why>".
[[nodiscard]] Result<Conn> DialUnix(const std::string& path, Duration timeout);

class ClaudeCode : public Transport {
 public:
  const Clock* Now = nullptr;  // the system clock when absent
  // Socket path -> connection; a 2-second Unix dial when absent.
  std::function<Result<Conn>(const std::string&)> Dial;
  platform::EnvLookup Env;  // for the switch; the process environment when absent
  Ownership Owners;
  Duration WriteTimeout = 5 * kSecond;

  Reach CanReach(const Addressee* a) const override;
  std::string Channel() const override { return "socket"; }
  Result<Delivery> Send(const Message& m) override;
};

// One run of codex: its standard output, its standard error when it exited
// non-zero, and the run's error.
struct CodexRun {
  std::string out;
  std::string err;
  Status status;
};

class Codex : public Transport {
 public:
  const Clock* Now = nullptr;
  // Command name -> executable; KESH_CODEX, else PATH, when absent.
  std::function<Result<std::string>(std::string_view)> Look;
  // Process id -> alive; the hook intake's liveness test when absent.
  std::function<bool(int64_t)> Alive;
  // Executable, arguments -> the run; ExecCodex when absent.
  std::function<CodexRun(const std::string&, const std::vector<std::string>&)> Run;
  std::string StateDir;  // for told notes; empty: none are written
  platform::EnvLookup Env;

  Reach CanReach(const Addressee* a) const override;
  std::string Channel() const override { return "queue"; }
  Result<Delivery> Send(const Message& m) override;

 private:
  Result<std::string> LookCodex() const;
};

// The transport for the addressee: Codex for runtime "codex", else Claude
// Code; none for no addressee.
std::unique_ptr<Transport> Pick(const Addressee* a);
// The replaceable choice callers go through (tests put fakes here).
using PickFunc = std::function<std::unique_ptr<Transport>(const Addressee*)>;
PickFunc& Picker();

// Runs codex through the supervised runner (kind "codex queue", with the
// runner's ceiling for it).
CodexRun ExecCodex(const std::string& exe, const std::vector<std::string>& args);

// Whether a thread id may go into codex's argv: letters, digits, "-" and
// "_", starting with a letter or digit, at most 128 bytes.
bool ValidThreadID(std::string_view id);

// The wire forms.
// <cross-session-message from="…" from-name="Kesh" from-mode="…">\n body \n</cross-session-message>
std::string Envelope(std::string_view from, std::string_view mode, std::string_view body);
// A body can neither open nor close an envelope of its own.
std::string Defang(std::string_view body);
// "uds:" and the path, bytes outside [A-Za-z0-9-./:_] as %XX.
std::string UdsAddress(std::string_view path);
// Every occurrence of the token replaced by "[withheld]".
std::string RedactToken(std::string_view text, std::string_view token);

}  // namespace kesh::messaging
