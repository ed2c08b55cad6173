// The hook fast path: the spool's drain into the registry.
#include <algorithm>

#include "engine/catalog.h"
#include "engine/assembly/fast_path.h"
#include "engine/feature.h"
#include "hooks/spool.h"
#include "registry/apply_hooks.h"
#include "registry/ids.h"
#include "registry/store.h"

namespace kesh::engine {
namespace {

constexpr size_t kHookPathsCap = 4096;
// The slices one ApplyHooks takes at most.
constexpr int kMostSlices = 1000;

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
    if (!s->Rare->Question.empty()) lines.push_back(id + '\0' + "question" + '\0' + s->Rare->Question);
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

void EngineFastPath::Open(Needs needs) { needs_ = std::move(needs); }

int64_t EngineFastPath::ApplyHooks(Time now) {
  int64_t total = 0;
  // A slice that cannot be committed is read again: the rounds are bounded
  // so that such a slice ends the call instead of spinning, and what is left
  // waits for the next one.
  for (int round = 0; round < kMostSlices; ++round) {
    std::vector<hooks::Event> applied;
    const Slice s = DrainAndApply(now, applied);
    if (s.n > 0) {
      for (const Feature& f : needs_.catalog->Features()) {
        if (f.hooks_applied) f.hooks_applied(*needs_.engine, applied);
      }
      if (on_applied_) on_applied_(s.n, s.questions);
      needs_.tail_registry();
    }
    total += s.n;
    if (!s.more) break;
  }
  return total;
}

EngineFastPath::Slice EngineFastPath::DrainAndApply(Time now, std::vector<hooks::Event>& applied) {
  (void)now;
  MutexLock hook_lock(hook_mu_);
  // Without a state folder there is no spool (its path would name a file in
  // the working folder).
  if (needs_.spool == nullptr) return {};
  // A failed drain reads as no events. The batches it read stay locked
  // against other drainers until the commit below, or until `drained` goes.
  hooks::Drained drained;
  if (auto d = needs_.spool->Drain({.events = batch_events_, .bytes = batch_bytes_})) drained = std::move(*d);
  if (drained.events.empty()) {
    // Lines that all failed to decode are done with too.
    if (drained.commit) drained.commit();
    return Slice{.n = 0, .questions = false, .more = drained.more};
  }
  registry::Registry* reg = needs_.registry;
  if (reg == nullptr) return {};

  std::vector<const hooks::Event*> ptrs;
  ptrs.reserve(drained.events.size());
  for (const auto& ev : drained.events) ptrs.push_back(&ev);
  std::optional<std::map<std::string, std::string>> scopes = reg->Folders().ScopesForHooks(ptrs);
  if (scopes && needs_.keep_out) {
    for (const auto& [folder, scope] : *scopes) {
      // Left claimed for the daemon, which does not keep out.
      if (needs_.keep_out(folder)) return {};
    }
  }

  bool questions = false;
  Status written = reg->Model().Update([&](registry::State& st) {
    std::string before = QuestionState(st, drained.events);
    if (scopes) st.SetScopes(*scopes);
    registry::ApplyHooks(st, drained.events);
    questions = QuestionState(st, drained.events) != before;
  });
  needs_.note_write(written ? "" : written.error().text());
  if (!written) return {};
  drained.commit();

  {
    MutexLock lock(paths_mu_);
    for (const auto& ev : drained.events) {
      for (const std::string* p : {&ev.transcript_path, &ev.thread_transcript_ref}) {
        if (p->empty()) continue;
        if (hook_paths_.size() >= kHookPathsCap) break;
        hook_paths_.push_back(*p);
      }
    }
  }
  const auto n = static_cast<int64_t>(drained.events.size());
  applied = std::move(drained.events);
  return Slice{.n = n, .questions = questions, .more = drained.more};
}

void EngineFastPath::SetOnHooksApplied(std::function<void(int64_t, bool)> fn) {
  on_applied_ = std::move(fn);
}

void EngineFastPath::SetAwaitFirstBuild(std::function<bool()> fn) {
  auto p = fn ? std::make_shared<const std::function<bool()>>(std::move(fn)) : nullptr;
  MutexLock lock(published_mu_);
  await_first_build_ = std::move(p);
}

std::function<bool()> EngineFastPath::AwaitFirstBuild() const {
  std::shared_ptr<const std::function<bool()>> wait = AwaitFirstBuildShared();
  if (!wait) return {};
  return *wait;
}

std::shared_ptr<const std::function<bool()>> EngineFastPath::AwaitFirstBuildShared() const {
  MutexLock lock(published_mu_);
  return await_first_build_;
}

std::vector<std::string> EngineFastPath::TakeHookPaths() {
  MutexLock lock(paths_mu_);
  return std::exchange(hook_paths_, {});
}

}  // namespace kesh::engine
