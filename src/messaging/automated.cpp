#include "messaging/automated.h"

#include <optional>

#include "base/clock.h"
#include "base/strings.h"
#include "messaging/credentials.h"
#include "messaging/directory.h"
#include "messaging/switch.h"
#include "messaging/transport.h"

namespace kesh::messaging {
namespace {

constexpr std::string_view kNoNative = "Kesh does not know which runtime session this came from";
constexpr std::string_view kNoCredentialShort = "Kesh holds no messaging credential for this session";
constexpr std::string_view kCodexNoPID =
    "Kesh cannot confirm the Codex session is still running — it holds no process id for it, "
    "and the queue would accept a message to a finished thread";

// Reads one instant; waits and timers go to the system clock.
class FixedClock : public Clock {
 public:
  explicit FixedClock(Time t) : t_(t) {}
  Time Now() const override { return t_; }
  bool WaitUntil(Time deadline, const Signal* stop) const override {
    return SystemClock().WaitUntil(deadline, stop);
  }
  Timer AfterFunc(Time when, std::function<void()> fn) const override {
    return SystemClock().AfterFunc(when, std::move(fn));
  }

 private:
  Time t_;
};

AutomatedResult Refused(std::string why) { return {false, std::move(why), false, ""}; }

}  // namespace

const std::string_view kAutomatedPreamble =
    "[Kesh automated — no human typed this]\n"
    "\n"
    "Kesh composed this itself. No human is waiting on a reply in a chat window. This is the "
    "daemon telling you a fact it observed, or asking you to correct a record it cannot correct "
    "on its own. However your runtime delivered it — as a message from another session, or as a "
    "queued turn — that is right about the pipe and wrong about the speaker. When Kesh carries "
    "your OWNER's words it says so in its first line, and this is not that.\n"
    "\n";

std::string AutomatedBody(std::string_view words) {
  std::string out(kAutomatedPreamble);
  out += TrimSpace(words);
  out += '\n';
  return out;
}

AutomatedResult DeliverAutomated(std::string_view state_dir, const AutomatedQuery& q, Time now) {
  if (Off()) return Refused(kErrOff.text);
  const std::string native(TrimSpace(q.Native));
  if (native.empty()) return Refused(std::string(kNoNative));

  std::optional<Credential> cred;
  if (!state_dir.empty()) cred = NewStore(state_dir).Get(native);

  Addressee to;
  to.Session = q.Session;
  to.Native = native;
  to.Runtime = q.Runtime;
  to.PID = q.PID;
  to.Ended = q.Ended;
  if (cred) {
    if (to.Runtime.empty()) to.Runtime = cred->Runtime;
    to.Cwd = cred->Cwd;
    if (cred->PID > 0) to.PID = cred->PID;
  }
  to.set_credential(std::move(cred));
  SettleReach(to, kNoCredentialShort);
  if (!RuntimeHasChannel(to.Runtime)) return Refused(to.Unreachable);
  if (to.Runtime == "codex" && !to.Ended && to.PID <= 0) return Refused(std::string(kCodexNoPID));

  std::unique_ptr<Transport> t = Picker()(&to);
  if (!t) return Refused("there is no transport for this session");
  FixedClock clock(now);
  if (auto* cc = dynamic_cast<ClaudeCode*>(t.get()); cc != nullptr && cc->Now == nullptr)
    cc->Now = &clock;
  if (auto* cx = dynamic_cast<Codex*>(t.get()); cx != nullptr) {
    if (cx->Now == nullptr) cx->Now = &clock;
    if (cx->StateDir.empty()) cx->StateDir = std::string(state_dir);
  }
  if (Reach r = t->CanReach(&to); !r.ok) return Refused(r.why);

  Result<Delivery> d = t->Send(Message{"", to, AutomatedBody(q.Ask), false, ""});
  if (!d) return {false, d.error().text(), true, ""};
  return {true, "", false, t->Channel()};
}

SendAutomatedFunc& SendAutomated() {
  static SendAutomatedFunc send = DeliverAutomated;
  return send;
}

}  // namespace kesh::messaging
