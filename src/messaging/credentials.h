#pragma once
// Session credentials: the messaging socket and token of each live Claude
// Code session, which only the session's own hook calls can see (Claude
// Code hands them over in CLAUDE_CODE_MESSAGING_SOCKET and
// CLAUDE_CODE_MESSAGING_TOKEN). The hook verb offers them to Capture at
// every event and removes them with Drop at SessionEnd; the daemon and the
// verbs find them by the runtime's own session id.
//
// One file per session, <state>/messaging-creds/<stem>.json, mode 0600 in a
// 0700 folder, replaced atomically. A file is read only when it is ours and
// private (no group or other bits), and a messaging-creds folder that is a
// symbolic link or another user's is neither read nor written: a token is
// never taken from, or left in, a place someone else controls.
//
// Nothing here reports an error: whatever fails behaves as "no credential",
// and a hook call never fails on its credential. A Store is a plain value;
// its operations take no lock and are safe to run from many processes (each
// write is one atomic replace).

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/json_time.h"
#include "base/text/secret.h"
#include "base/time.h"
#include "messaging/ownership.h"
#include "platform/env.h"

namespace kesh::messaging {

inline constexpr std::string_view kCredsDirName = "messaging-creds";
inline constexpr std::string_view kSocketEnv = "CLAUDE_CODE_MESSAGING_SOCKET";
inline constexpr std::string_view kTokenEnv = "CLAUDE_CODE_MESSAGING_TOKEN";

// One session's credential. The token is a Secret: printing or encoding a
// Credential shows "[withheld]"; only the socket transport reveals it.
struct Credential {
  std::string SessionID;  // the runtime's own session id
  std::string Runtime;    // "claude_code" unless the hook said otherwise
  std::string Socket;     // the session's messaging socket
  int64_t PID = 0;        // from the socket's file name; 0 when unknown
  std::string Cwd;
  Time At;  // when it was captured
  Secret Token;

  // The JSON form, token withheld.
  std::string String() const;
  friend bool operator==(const Credential&, const Credential&) = default;
};
KESH_JSON_RECORD(Credential, KESH_F(SessionID, "session_id"), KESH_F(Runtime, "runtime"),
                 KESH_F(Socket, "socket"), KESH_F(PID, "pid", json::kOmitEmpty),
                 KESH_F(Cwd, "cwd", json::kOmitEmpty), KESH_F(At, "at", json::kTimeNano),
                 KESH_F(Token, "token"));
std::ostream& operator<<(std::ostream& os, const Credential& c);

struct Store {
  // The credential folder; empty: a store that holds, finds and writes
  // nothing.
  std::string Dir;
  // Where Capture reads the two variables; the process environment when
  // unset.
  platform::EnvLookup Env;
  Ownership Owners;

  // Keeps the session's credential when the environment carries both
  // variables: always at "SessionStart", at any other event only when the
  // session has no file yet.
  void Capture(std::string_view event, std::string_view session_id, std::string_view runtime,
               std::string_view cwd, Time now) const;
  // Removes the session's file (and a leftover "<file>.tmp").
  void Drop(std::string_view session_id) const;
  // The session's credential; none when it has no readable, private file
  // with both a socket and a token.
  std::optional<Credential> Get(std::string_view session_id) const;
  // The credentials whose socket still exists; drops the files of those
  // whose socket is gone.
  std::vector<Credential> Held() const;
  // Held without its result (the engine's periodic sweep).
  void Sweep() const;
  // The credentials whose socket still exists, dropping nothing.
  std::vector<Credential> Live() const;
  // The session's file; empty when the store or the id leaves none.
  std::string Path(std::string_view session_id) const;

 private:
  struct Listing {
    std::vector<Credential> out;
    std::vector<std::string> dead;
  };
  Listing Read() const;
  // The folder exists as a real folder of ours.
  bool DirIsOurs() const;
};

// The store in <state_dir>/messaging-creds (empty Dir without a state dir).
Store NewStore(std::string_view state_dir);

// The file stem of a session id: of its first 128 bytes, the ASCII letters,
// digits, "-" and "_", in order.
std::string CredentialStem(std::string_view session_id);

// The socket's base name less ".sock" as a decimal number above 0; else 0.
int64_t PidFromSocket(std::string_view socket);

}  // namespace kesh::messaging
