// The hook fast path and the live topic reads.
#include <algorithm>

#include "engine/catalog.h"
#include "engine/constants.h"
#include "engine/engine.h"
#include "hooks/spool.h"
#include "registry/apply_hooks.h"
#include "registry/ids.h"
#include "registry/store.h"

namespace kesh::engine {
namespace {

constexpr size_t kHookPathsCap = 4096;

// The open questions of the sessions the events name, as one canonical text:
// the sessions' own AskUserQuestion calls and their Question, sorted.
std::string QuestionState(const registry::State& st, const std::vector<hooks::Event>& events) {
  std::vector<std::string> ids;
  ids.reserve(events.size());
  for (const auto& ev : events) {
    if (ev.session_id.empty() || ev.runtime.empty()) continue;
    ids.push_back(registry::SessionID(st.MachineID, ev.runtime, ev.session_id));
  }
  // Sorted, not searched per event: a drain of a big spool names thousands
  // of sessions. The order is free, since the lines are sorted below.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::string> lines;
  for (const auto& id : ids) {
    const registry::Session* s = st.FindSession(id);
    if (s == nullptr) continue;
    for (const auto& [key, call] : s->InFlight) {
      if (call.Tool != "AskUserQuestion" || !call.ThreadID.empty()) continue;
      lines.push_back(id + '\0' + "ask" + '\0' + key);
    }
    if (!s->Question.empty()) lines.push_back(id + '\0' + "question" + '\0' + s->Question);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

int64_t EngineFastPath::ApplyHooks(Time now) {
  std::vector<hooks::Event> applied;
  auto [n, questions] = DrainAndApply(now, applied);
  if (n > 0) {
    for (const Feature& f : e_.Features().Features()) {
      if (f.hooks_applied) f.hooks_applied(e_, applied);
    }
  }
  if (n > 0 && e_.on_applied_) e_.on_applied_(n, questions);
  if (n > 0) e_.Tail().Pass({std::string(kStoreRegistry)}, true);
  return n;
}

std::pair<int64_t, bool> EngineFastPath::DrainAndApply(Time now, std::vector<hooks::Event>& applied) {
  (void)now;
  std::lock_guard hook_lock(e_.hook_mu_);
  // Without a state folder there is no spool (its path would name a file in
  // the working folder).
  if (e_.cfg_.StateDir.empty()) return {0, false};
  // A failed drain reads as no events. The batches it read stay locked
  // against other drainers until the commit below, or until `drained` goes.
  hooks::Drained drained;
  if (auto d = e_.spool_->Drain()) drained = std::move(*d);
  if (drained.events.empty()) {
    if (drained.commit) drained.commit();
    return {0, false};
  }
  registry::Registry* reg = e_.Reg();
  if (reg == nullptr) return {0, false};

  std::vector<const hooks::Event*> ptrs;
  ptrs.reserve(drained.events.size());
  for (const auto& ev : drained.events) ptrs.push_back(&ev);
  std::optional<std::map<std::string, std::string>> scopes = reg->Folders().ScopesForHooks(ptrs);
  if (scopes && e_.opts_.keep_out) {
    for (const auto& [folder, scope] : *scopes) {
      // Left claimed for the daemon, which does not keep out.
      if (e_.opts_.keep_out(folder)) return {0, false};
    }
  }

  bool questions = false;
  Status written = reg->Model().Update([&](registry::State& st) {
    std::string before = QuestionState(st, drained.events);
    if (scopes) st.SetScopes(*scopes);
    registry::ApplyHooks(st, drained.events);
    questions = QuestionState(st, drained.events) != before;
  });
  {
    std::lock_guard lock(e_.mu_);
    e_.Reported().SetRegWriteErrLocked(written ? "" : written.error().text());
  }
  if (!written) return {0, false};
  drained.commit();

  {
    std::lock_guard lock(e_.hook_paths_mu_);
    for (const auto& ev : drained.events) {
      for (const std::string* p : {&ev.transcript_path, &ev.thread_transcript_ref}) {
        if (p->empty()) continue;
        if (e_.hook_paths_.size() >= kHookPathsCap) break;
        e_.hook_paths_.push_back(*p);
      }
    }
  }
  const auto n = static_cast<int64_t>(drained.events.size());
  applied = std::move(drained.events);
  return {n, questions};
}

void EngineFastPath::SetOnHooksApplied(std::function<void(int64_t, bool)> fn) {
  e_.on_applied_ = std::move(fn);
}

void EngineFastPath::SetAwaitFirstBuild(std::function<bool()> fn) {
  auto p = fn ? std::make_shared<const std::function<bool()>>(std::move(fn)) : nullptr;
  std::lock_guard lock(e_.published_mu_);
  e_.await_first_build_ = std::move(p);
}

std::function<bool()> EngineFastPath::AwaitFirstBuild() const {
  std::lock_guard lock(e_.published_mu_);
  if (!e_.await_first_build_) return {};
  return *e_.await_first_build_;
}

Result<wire::Snapshot> EngineTopics::ReadTopics(Time now) {
  if (auto live = LiveTopics(now)) return std::move(*live);
  std::shared_ptr<const std::function<bool()>> wait;
  {
    std::lock_guard lock(e_.published_mu_);
    wait = e_.await_first_build_;
  }
  if (!wait) return e_.Snapshot(now);
  if (!(*wait)()) return Fail(Code::kUnavailable, std::string(kErrNoFirstBuild));
  if (auto live = LiveTopics(e_.clock_.Now())) return std::move(*live);
  return Fail(Code::kUnavailable, std::string(kErrNoFirstBuild));
}

std::optional<wire::Snapshot> EngineTopics::LiveTopics(Time now) {
  std::lock_guard lock(e_.mu_);
  if (!e_.fast_) return std::nullopt;
  wire::Snapshot snap;
  for (size_t i = 0; i < e_.catalog_->Units().size(); ++i) {
    const UnitDecl& u = e_.catalog_->DeclOf(i);
    if (u.live) u.live(e_, now, *e_.fast_, snap);
  }
  return snap;
}

std::optional<wire::Snapshot> EngineTopics::HeldTopics(const std::vector<std::string_view>& needed,
                                                       const std::vector<std::string_view>& also) {
  std::lock_guard lock(e_.mu_);
  if (!e_.fast_) return std::nullopt;
  wire::Snapshot snap;
  for (std::string_view t : needed) {
    const wire::TopicValue& v = e_.fast_->HeldValue(t);
    if (!v) return std::nullopt;
    snap.SetTopic(t, v);
  }
  for (std::string_view t : also) snap.SetTopic(t, e_.fast_->HeldValue(t));
  return snap;
}

std::vector<std::string> EngineFastPath::TakeHookPaths() {
  std::lock_guard lock(e_.hook_paths_mu_);
  return std::exchange(e_.hook_paths_, {});
}

}  // namespace kesh::engine
