#include "hooks/liveness.h"

#include <signal.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "platform/procfs.h"

namespace kesh::hooks {
namespace {

int RealSignal0(int64_t pid) {
  // A pid that does not fit pid_t names no process; truncating it would ask
  // about another one.
  if (pid > INT_MAX) return ESRCH;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 ? 0 : errno;
}

bool RealAlive(int64_t pid) {
  if (pid <= 0) return false;
  int err = Liveness().signal0(pid);
  if (err == 0 || err == EPERM) return true;
  StartTimes().Forget(pid);
  return false;
}

bool RealAliveAt(int64_t pid, Time anchor) {
  if (!Alive(pid)) return false;
  if (anchor == Time{}) return true;
  return StartedBy(ProcStartedAt(pid), anchor);
}

AliveAtFunc RealAliveAtOnce() {
  struct Answer {
    bool alive = false;
    std::optional<Time> started;
  };
  auto answers = std::make_shared<std::map<int64_t, Answer>>();
  return [answers](int64_t pid, Time anchor) {
    auto it = answers->find(pid);
    if (it == answers->end()) {
      Answer a;
      a.alive = Alive(pid);
      if (a.alive) a.started = ProcStartedAt(pid);
      it = answers->emplace(pid, a).first;
    }
    if (!it->second.alive) return false;
    if (anchor == Time{}) return true;
    return StartedBy(it->second.started, anchor);
  };
}

}  // namespace

LivenessQueries DefaultLiveness() {
  LivenessQueries q;
  q.alive = RealAlive;
  q.alive_at = RealAliveAt;
  q.alive_at_once = RealAliveAtOnce;
  q.proc_started_at = [](int64_t pid) { return StartTimes().Get(pid); };
  q.read_started_at = [](int64_t pid) -> std::optional<Time> {
    auto t = platform::ProcStartTime(pid);
    if (!t) return std::nullopt;
    return std::chrono::time_point_cast<Time::duration>(*t);
  };
  q.signal0 = RealSignal0;
  return q;
}

LivenessQueries& Liveness() {
  static LivenessQueries q = DefaultLiveness();
  return q;
}

bool Alive(int64_t pid) { return Liveness().alive(pid); }
bool AliveAt(int64_t pid, Time anchor) { return Liveness().alive_at(pid, anchor); }
AliveAtFunc AliveAtOnce() { return Liveness().alive_at_once(); }
std::optional<Time> ProcStartedAt(int64_t pid) { return Liveness().proc_started_at(pid); }

bool StartedBy(std::optional<Time> started, Time anchor) {
  if (!started) return true;
  return *started <= anchor + kStartMargin;
}

StartMemo::StartMemo(NowFunc now, Reader read) : now_(std::move(now)), read_(std::move(read)) {}

std::optional<Time> StartMemo::Get(int64_t pid) {
  Time now = now_();
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(pid);
    if (it != entries_.end() && now - it->second.checked < kStartMemoTTL) return it->second.at;
    asking_[pid] = true;
  }
  std::optional<Time> at = read_(pid);
  std::lock_guard lock(mu_);
  bool still_asking = false;
  if (auto it = asking_.find(pid); it != asking_.end()) {
    still_asking = it->second;
    asking_.erase(it);
  }
  if (!at) {
    entries_.erase(pid);
    return std::nullopt;
  }
  if (still_asking) entries_[pid] = Entry{*at, now};
  return at;
}

void StartMemo::Forget(int64_t pid) {
  std::lock_guard lock(mu_);
  entries_.erase(pid);
  if (auto it = asking_.find(pid); it != asking_.end()) it->second = false;
}

StartMemo& StartTimes() {
  static StartMemo memo([] { return Now(); },
                        [](int64_t pid) { return Liveness().read_started_at(pid); });
  return memo;
}

}  // namespace kesh::hooks
