#pragma once
// The daemon's own notices into a live session it already knows (a pull
// request merged, an issue changed, a plan step ended, a record to correct).
// Unlike the owner's ask it resolves nothing, waits for no receipt and
// records nothing in a thread: it sends one notice over the session's
// transport and says whether it went, leaving the caller to hold, retry or
// log one that did not. Every notice opens with a preamble that tells the
// model no human typed it.
//
// Each call builds its own addressee and transport, so calls may run at once.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace kesh::messaging {

struct AutomatedQuery {
  std::string Native;   // the runtime's own session id (Codex: the thread id)
  std::string Session;  // the registry session id
  std::string Runtime;  // "claude_code", "codex", or empty when unknown
  int64_t PID = 0;      // 0 when unknown
  bool Ended = false;   // the registry has the session as ended
  std::string Ask;      // the notice's words
};

struct AutomatedResult {
  bool Sent = false;
  std::string Why;         // when not sent, the sentence that says why
  bool Transient = false;  // the send itself failed; a later try may succeed
  std::string Channel;     // when sent: "socket" or "queue"
  friend bool operator==(const AutomatedResult&, const AutomatedResult&) = default;
};

// The opening that tells the model the daemon, not a person, wrote this.
extern const std::string_view kAutomatedPreamble;

// The preamble, the words trimmed of white space, and one "\n".
std::string AutomatedBody(std::string_view words);

// Never fails: every outcome is in the result. Refusals made before the
// send (switched off, no session id, a runtime without a channel, no
// credential, a Codex session of unknown process, unreachable) are final
// for the session as it is; only a failed send is Transient. The transport
// comes from Picker(); one without a clock gets one that reads now, and a
// Codex one gets the state folder so the notice leaves a told note.
AutomatedResult DeliverAutomated(std::string_view state_dir, const AutomatedQuery& q, Time now);

// The replaceable way every caller reaches DeliverAutomated (tests put fakes
// here).
using SendAutomatedFunc =
    std::function<AutomatedResult(std::string_view state_dir, const AutomatedQuery&, Time now)>;
SendAutomatedFunc& SendAutomated();

}  // namespace kesh::messaging
