/*
 * Runs the limits refresh and the Codex sign-in check and keeps their outcome in the engine's one
 * LimitsState. A pass may run the usage child, then reads the Claude cache and the newest Codex
 * rollouts, and Record stores everything under one lock. Child failures counted there produce a
 * hold, which both the due check and the planning of the next tick consult. Children, file reads
 * and callbacks run outside s.mu on copies taken under it, so builders are not kept waiting.
 */
#include "topics/runtimes/limits.h"

#include "base/hash.h"
#include "codextx/limits.h"
#include "engine/engine.h"
#include "engine/family_needs.h"
#include "registry/runtimes_seen.h"
#include "registry/store.h"

namespace kesh::topics::runtimes {
namespace limits_internal {

// The registry's sessions for a runtime choice; null without a registry.
// Made once per published state: a build asks for them with every choice.
std::shared_ptr<const kesh::runtimes::SeenSessions> SeenOf(Engine& e) {
  registry::Registry* reg = e.Reg();
  if (reg == nullptr) return nullptr;
  std::shared_ptr<const registry::State> snap = reg->Model().Snapshot();
  if (!snap) return nullptr;
  LimitsState& s = LimitsOf(e);
  std::lock_guard lock(s.mu);
  // The lambda runs with s.mu held, so it must not call anything that takes that mutex again.
  return s.seen.Of(snap, [](const registry::State* st) {
    return std::make_shared<const kesh::runtimes::SeenSessions>(registry::SeenRuntimes(*st));
  });
}

// The lent pointer is looked up on each call, so a set lent after the own one was made wins from
// then on. The own set is made on first need and then kept, so pointers to it handed out earlier
// stay valid.
kesh::runtimes::Children* ChildrenOf(Engine& e, LimitsState& s) {
  std::lock_guard lock(s.mu);
  if (s.children != nullptr) return s.children;
  if (kesh::runtimes::Children* lent = e.Needs().StateOf<kesh::runtimes::LentChildren>().children.load())
    return lent;
  if (!s.own_children) {
    s.own_children = std::make_unique<kesh::runtimes::Children>();
    const std::string state = e.Config().StateDir;
    // With no state folder configured, Dir keeps its default.
    if (!state.empty()) s.own_children->Dir = state + "/children";
  }
  return s.own_children.get();
}

// A pass without the child still replaces s.refresh with its default result, but leaves the
// failure count and last_refresh_at alone, so it neither ends nor extends a hold.
void Record(Engine& e, LimitsState& s, const limits::RefreshResult& r, bool ran_child,
            Result<limits::Claude> claude, limits::Codex codex, std::optional<Error> codex_err) {
  bool failed = false;
  int fails = 0;
  {
    std::lock_guard lock(s.mu);
    s.refresh = r;
    if (claude) {
      s.claude = std::move(*claude);
      s.claude_err.reset();
    } else {
      // A failed read drops the earlier reading, so exactly one of claude and claude_err is set
      // after a pass.
      s.claude.reset();
      s.claude_err = std::move(claude).error();
    }
    s.codex = std::move(codex);
    s.codex_err = std::move(codex_err);
    if (ran_child) {
      failed = !r.OK;
      // One success clears the run: two failures, a success and a failure count as 1, not 3, and
      // no hold starts.
      s.refresh_fails = failed ? s.refresh_fails + 1 : 0;
      s.last_refresh_at = e.clock().Now();
    }
    fails = s.refresh_fails;
    // Moved under the same lock as the readings, so whoever sees the new key also finds the new
    // readings.
    ++s.passes;
  }
  if (failed) {
    RefreshFailedFn cb;
    {
      // The callback is copied here and called unlocked, so it may read LimitsState itself; fails
      // was taken with this pass's record and still matches r.
      std::lock_guard lock(s.mu);
      cb = s.on_refresh_failed;
    }
    if (cb) cb(r, fails);
  }
}

// Two failures in a row cost nothing; the third starts a hold that doubles with the fourth and
// fifth and then stays at 16 minutes.
Duration HoldLength(int fails) {
  if (fails < 3) return Duration{0};
  if (fails == 3) return 4 * kMinute;
  if (fails == 4) return 8 * kMinute;
  return 16 * kMinute;
}

}  // namespace limits_internal

LimitsState& LimitsOf(Engine& e) { return e.Needs().StateOf<LimitsState>(); }

// Only passes with the child go through the marker; a read-only pass may overlap one in flight.
void RefreshLimits(Engine& e, const Context& ctx, bool run_child) {
  LimitsState& s = LimitsOf(e);
  std::shared_ptr<Signal> mine;
  if (run_child) {
    std::shared_ptr<Signal> other;
    {
      std::lock_guard lock(s.refreshing_mu);
      // Looking and claiming share one lock hold, so of two callers arriving together one installs
      // its signal and the other receives it.
      if (s.refreshing) {
        other = s.refreshing;
      } else {
        mine = std::make_shared<Signal>();
        s.refreshing = mine;
      }
    }
    if (other) {
      // Closes on whichever comes first, the other pass's end or this caller's context. It is
      // declared before the subscriptions, whose callbacks refer to it, so it is destroyed after
      // them.
      Signal wake;
      Signal::Subscription a = other->OnClose([&wake] { wake.Close(); });
      Signal::Subscription b = ctx.Done().OnClose([&wake] { wake.Close(); });
      if (s.waiting_for_test) s.waiting_for_test();
      wake.Wait();
      return;
    }
  }
  // Ends the marker on every way out: removed under the lock, then closed.
  struct EndMarker {
    LimitsState& s;
    std::shared_ptr<Signal>& mine;
    ~EndMarker() {
      if (!mine) return;
      {
        // Clearing before closing matters: a woken caller that refreshes again must find no
        // marker, or it would wait on a pass already over.
        std::lock_guard lock(s.refreshing_mu);
        if (s.refreshing == mine) s.refreshing.reset();
      }
      mine->Close();
    }
  } end{s, mine};

  // One copy serves the whole pass, so the child and the reads after it use the same paths.
  const config::Config cfg = e.Config();
  limits::RefreshResult r;
  if (run_child) {
    RefreshChildFn child;
    {
      std::lock_guard lock(s.mu);
      child = s.refresh_child;
    }
    std::shared_ptr<const kesh::runtimes::SeenSessions> seen = limits_internal::SeenOf(e);
    kesh::runtimes::Children* children = limits_internal::ChildrenOf(e, s);
    const limits::Cache cache{cfg.ClaudeJSON};
    if (child) {
      r = child(ctx, kRefreshTimeout, seen.get(), cache, children);
    } else {
      limits::Calls calls;
      {
        std::lock_guard lock(s.mu);
        if (s.resolver) {
          calls.resolve_claude = [fn = s.resolver](const kesh::runtimes::SeenSessions* ss, Time now) {
            return fn("claude", ss, now);
          };
        }
      }
      r = limits::Refresh(ctx, kRefreshTimeout, seen.get(), cache, children, calls);
    }
  }

  // Read after the child returns, even a failed one, so whatever it wrote to the cache is picked
  // up in this same pass.
  Result<limits::Claude> claude = limits::ReadClaude(cfg.ClaudeJSON);
  codextx::LimitsResult newest = codextx::NewestLimits(cfg.CodexSessions, cfg.CodexRolloutScan);
  // The file count is kept even when nothing was found: the Codex row uses it to tell missing logs
  // from logs without a reading.
  limits::Codex codex{std::move(newest.Found), newest.Files};

  if (!r.SessionID.empty()) {
    if (registry::Registry* reg = e.Reg()) {
      // A failed mark only means the child may show as a session.
      (void)reg->Model().Update([&](registry::State& st) { st.MarkOurs(r.SessionID); });
    }
  }
  limits_internal::Record(e, s, r, run_child, std::move(claude), std::move(codex),
                          std::move(newest.Err));
}

// A third failure in a row at 10:00 holds until 10:04. No lock is taken here, so the caller holds
// s.mu.
Time RefreshHoldUntil(const LimitsState& s) {
  const Duration hold = limits_internal::HoldLength(s.refresh_fails);
  if (hold <= Duration{0} || IsZero(s.last_refresh_at)) return Time{};
  return s.last_refresh_at + hold;
}

bool RefreshHeld(const LimitsState& s, Time at) {
  const Time until = RefreshHoldUntil(s);
  return !IsZero(until) && at + s.refresh_every / 2 < until;
}

Time NextRefreshAtLocked(const LimitsState& s, Time now) {
  // The cadence check also guards the division below and the loop, which ends only because each
  // turn adds a positive step.
  if (s.refresh_every <= Duration{0} || IsZero(s.last_refresh_at)) return Time{};
  // Rounding down and adding one step lands strictly after now. With a 5-minute cadence, a last
  // run at 10:05 and four failures, the hold ends at 10:13: at 10:06 the tick 10:10 is held, since
  // 10:12:30 is before 10:13, and 10:15 is returned.
  const int64_t steps = now < s.last_refresh_at ? 0 : (now - s.last_refresh_at) / s.refresh_every;
  Time next = s.last_refresh_at + s.refresh_every * (steps + 1);
  while (RefreshHeld(s, next)) next += s.refresh_every;
  return next;
}

std::pair<Time, bool> RefreshLimitsIfDue(Engine& e, const Context& ctx, Time now) {
  LimitsState& s = LimitsOf(e);
  Time until{};
  bool held = false;
  {
    std::lock_guard lock(s.mu);
    held = RefreshHeld(s, now);
    if (held) until = RefreshHoldUntil(s);
  }
  // The lock is already released here, as RefreshLimits takes s.mu itself.
  if (held) return {until, false};
  RefreshLimits(e, ctx, true);
  // True also covers a call that merely waited for another caller's pass.
  return {Time{}, true};
}

namespace limits_internal {
// T is deduced from the member and the value alike, so a setter must pass the field's exact type.
template <class T>
void SetField(Engine& e, T LimitsState::*member, T value) {
  LimitsState& s = LimitsOf(e);
  std::lock_guard lock(s.mu);
  s.*member = std::move(value);
}
}  // namespace limits_internal

void SetOnRefreshFailed(Engine& e, RefreshFailedFn fn) {
  limits_internal::SetField(e, &LimitsState::on_refresh_failed, std::move(fn));
}
void SetRefreshEvery(Engine& e, Duration every) {
  limits_internal::SetField(e, &LimitsState::refresh_every, every);
}
void SetRefreshChild(Engine& e, RefreshChildFn fn) {
  limits_internal::SetField(e, &LimitsState::refresh_child, std::move(fn));
}
// The pointer is not owned, so the set must outlive its use here; null returns to the lent or own
// set.
void SetLimitsChildren(Engine& e, kesh::runtimes::Children* children) {
  limits_internal::SetField(e, &LimitsState::children, children);
}
void SetCodexRunner(Engine& e, codexrec::Runner runner) {
  limits_internal::SetField(e, &LimitsState::codex_runner, std::move(runner));
}
kesh::runtimes::Children* ModelChildren(Engine& e) { return limits_internal::ChildrenOf(e, LimitsOf(e)); }

void SetRuntimeResolver(Engine& e, RuntimeResolverFn fn) {
  limits_internal::SetField(e, &LimitsState::resolver, std::move(fn));
}

kesh::runtimes::Choice ResolveRuntime(Engine& e, std::string_view name, Time now) {
  LimitsState& s = LimitsOf(e);
  RuntimeResolverFn fn;
  {
    std::lock_guard lock(s.mu);
    fn = s.resolver;
  }
  std::shared_ptr<const kesh::runtimes::SeenSessions> seen = limits_internal::SeenOf(e);
  if (fn) return fn(name, seen.get(), now);
  kesh::runtimes::Options opts;
  // Pins the resolution's clock to the caller's instant.
  opts.Now = [now] { return now; };
  return kesh::runtimes::Resolve(name, seen.get(), opts);
}

void CheckCodex(Engine& e, const Context& ctx) {
  LimitsState& s = LimitsOf(e);
  // Held throughout, so checks run one after another and prev is what the last one left.
  std::lock_guard check(s.codex_check_mu);
  std::optional<codexrec::Record> prev;
  codexrec::Runner runner;
  {
    std::lock_guard lock(s.mu);
    prev = s.codex_rec;
    runner = s.codex_runner;
  }
  const Time now = e.clock().Now();
  const kesh::runtimes::Choice choice = ResolveRuntime(e, "codex", now);
  codexrec::Record rec = codexrec::Check(ctx, choice, prev ? &*prev : nullptr, runner, now);
  // Compared before rec is moved away below. Only printed text counts, so a record differing
  // elsewhere does not rebuild health.
  const bool changed = CodexPrinted(prev ? &*prev : nullptr) != CodexPrinted(&rec);
  {
    std::lock_guard lock(s.mu);
    s.codex_not_found.store(rec.State == codexrec::StateMissing);
    s.codex_rec = std::move(rec);
  }
  // Marked after the record is stored, so the rebuild reads the new one.
  if (changed) e.Needs().MarkInteractive({"health"});
}

std::string CodexPrinted(const codexrec::Record* r) {
  if (r == nullptr) return "";
  // The state number keeps a record's text from being empty, which stands for no record. The NULs
  // keep notes "ab", "c" apart from "a", "bc".
  std::string out = std::to_string(static_cast<int>(r->State));
  out.push_back('\0');
  out += r->Absent;
  for (const std::string& line : codexrec::Notes(r)) {
    out.push_back('\0');
    out += line;
  }
  return out;
}

void InstallLimitsMemoKeys(Engine& e) {
  e.Needs().SetMemoKey("limits", [&e] { return LimitsMemoKey(e); });
  e.Needs().SetMemoKey("codex", [&e] { return CodexMemoKey(e); });
}

uint64_t LimitsMemoKey(Engine& e) {
  LimitsState& s = LimitsOf(e);
  std::lock_guard lock(s.mu);
  return s.passes;
}

uint64_t CodexMemoKey(Engine& e) {
  LimitsState& s = LimitsOf(e);
  std::lock_guard lock(s.mu);
  return Fnv1a64(CodexPrinted(s.codex_rec ? &*s.codex_rec : nullptr));
}

std::pair<std::string, std::string> BillingBasis(std::string_view runtime,
                                                 const limits::Claude* claude,
                                                 const limits::Codex* codex) {
  bool readable = false, dollars = false;
  if (runtime == "claude") {
    readable = claude != nullptr;
    dollars = limits::PublishesDollarLimits(claude);
  } else if (runtime == "codex") {
    // A pass that found nothing still stores a Codex value, so the observation itself is required.
    // Runtimes other than these two stay unreadable and come out as unknown.
    readable = codex != nullptr && codex->Obs.has_value();
    dollars = limits::PublishesDollarLimits(codex);
  }
  if (!readable) return {"unknown", std::string(kBillingUnknownNote)};
  if (dollars) return {"plan_dollars", std::string(kBillingDollarsNote)};
  return {"list_price_valuation", std::string(kBillingValuationNote)};
}

std::pair<std::string, std::string> BillingBasisLocked(Engine& e, std::string_view runtime) {
  const LimitsState& s = LimitsOf(e);
  // "Locked" means the engine's main mutex; calling this with s.mu held would lock it twice.
  std::lock_guard lock(s.mu);
  return BillingBasis(runtime, s.claude ? &*s.claude : nullptr, s.codex ? &*s.codex : nullptr);
}

}  // namespace kesh::topics::runtimes
