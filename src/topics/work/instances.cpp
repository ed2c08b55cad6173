// An agent's instances and state sentence.
#include "topics/work/instances.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <span>

#include "base/strings.h"
#include "base/utf8.h"
#include "base/zone.h"
#include "claudetx/scanner.h"
#include "engine/engine.h"
#include "engine/scan/scan_left.h"
#include "engine/stores.h"
#include "engine/family_needs.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "team/words.h"
#include "topics/agents/agent_spend.h"
#include "topics/agents/memo.h"
#include "topics/work/codex_children.h"
#include "topics/work/internal/move_into_order.h"
#include "topics/work/work.h"

namespace kesh::topics::work {

using namespace std::string_view_literals;

namespace {

// The length of the all-zero series given to a session without burn figures.
constexpr size_t kBurnBuckets = 8;
constexpr size_t kTargetBytes = 48;

// Cache reads and writes count in full beside input and output, here and in each figure built on
// this sum.
int64_t tokenSum(const wire::Tokens& t) { return t.input + t.output + t.cache_read + t.cache_write; }

bool nearLimit(std::string_view capacity) { return capacity == "draining" || capacity == "exhausted"; }

std::optional<Time> unlessZero(Time t) {
  if (IsZero(t)) return std::nullopt;
  return t;
}

// The activity of a session row: its tool, with its target (cut back to a
// whole character within 47 bytes when longer than 48).
std::string activityOf(const wire::Session& s) {
  if (!s.activity) return "";
  const std::string& target = s.activity->target;
  if (target.empty()) return s.activity->tool;
  std::string out;
  // Room for one allocation: the separator takes four bytes in UTF-8, and a cut target at most 47
  // plus three for the ellipsis.
  out.reserve(s.activity->tool.size() + 5 + std::min(target.size(), kTargetBytes + 3));
  out += s.activity->tool;
  out += " · ";
  // A target of exactly 48 bytes is kept whole; one of 49 is cut to at most 47 and given the
  // ellipsis.
  if (target.size() > kTargetBytes) {
    out += CutAtBytes(target, kTargetBytes - 1);
    out += "…";
  } else {
    out += target;
  }
  return out;
}

// A running thread whose token sum is zero is taken as not read yet. The number of such threads
// only chooses between singular and plural wording; with none the result is empty.
std::string unknownSubagentTokens(const wire::Session& s) {
  int running = 0;
  for (const wire::Thread& t : s.rare->threads) {
    if (t.state == "running"sv && tokenSum(t.tokens) == 0) running++;
  }
  if (running == 0) return "";
  if (running == 1) {
    return "a sub-agent is running and nothing has been read from its transcript yet, so its tokens are "
           "not in this figure";
  }
  return "sub-agents are running and nothing has been read from their transcripts yet, so their tokens "
         "are not in this figure";
}

// Declared words per live session: the non-empty ones as declared.
std::map<std::string, std::string> declaredBySession(const wire::Sessions& ses,
                                                     const std::map<std::string, engine::Declaration>& raw) {
  std::map<std::string, std::string> out;
  std::string id;
  for (const wire::Session& s : ses.sessions) {
    // Ended sessions are left out, so a word declared before the end is not carried on.
    if (!IsZero(s.ended_at)) continue;
    auto it = raw.find(s.id.Into(id));
    if (it != raw.end() && !it->second.Capacity.empty()) out[id] = it->second.Capacity;
  }
  return out;
}

// Declared ahead of its definition further down because instanceOf and instanceCapacity call it
// first.
InstanceCapacity capacityOf(const wire::Session& s, std::string_view agent, const InstanceInputs& in, bool offline);

// grade: the session's with the inputs' clock.
std::string bandOf(const wire::Session& s, const wire::AgentInstance& inst, Time now, engine::Owner grade) {
  // The order decides. Needing the owner outranks an ended or offline session, and near_limit is
  // reached only by a working one: an idle session that is draining stays "idle". inst must
  // already have its ended_at, is_offline, demands_human and capacity.
  if (inst.demands_human) return "waiting";
  if (inst.ended_at) return endedToday(s, now) ? "ended_today" : "ended";
  if (inst.is_offline) return "offline";
  if (grade != engine::ownerWorking) return "idle";
  if (nearLimit(inst.capacity)) return "near_limit";
  return "working";
}

// A band missing from the order gets the position past its end and so sorts last.
size_t bandPosition(std::string_view band) {
  const auto& order = wire::InstanceBandOrder;
  return static_cast<size_t>(std::find(order.begin(), order.end(), band) - order.begin());
}

// A counted clause: its singular text for one, else the number word and
// the plural suffix.
std::string counted(int64_t n, std::string_view one, std::string_view more) {
  if (n == 1) return std::string(one);
  return numberWord(n) + std::string(more);
}

}  // namespace

// Returns the stored function by reference so that it can be replaced. The replacement then holds
// for the whole process.
SnapshotRegistryFn& snapshotRegistry() {
  static SnapshotRegistryFn fn = [](registry::Registry& r) { return r.Model().Snapshot(); };
  return fn;
}

// Turns the Repository lookup into a plain map covering just the listed sessions and the parents
// of the sub-agent runs. Without a lookup the map stays empty.
places::InstanceInputs placesInputsOf(const InstanceInputs& in, const std::vector<wire::Session>& sessions) {
  places::InstanceInputs out;
  out.SubagentRuns = in.subagents;
  if (!in.Repository) return out;
  auto take = [&](const std::string& id) {
    // An id already found is not asked for again, which matters when several runs share a parent.
    // A failed lookup is not remembered.
    if (out.Repository.contains(id)) return;
    if (std::shared_ptr<const outputs::WorkingRepository> r = in.Repository(id)) out.Repository.emplace(id, std::move(r));
  };
  std::string id;
  for (const wire::Session& s : sessions) take(s.id.Into(id));
  for (const wire::Run& run : in.subagents) take(run.lineage->parent);
  return out;
}

// Gathers what instanceOf needs into functions over snapshots. Each function holds its data by
// shared pointer, so it stays usable after the lock is released. The burn figures and the declared
// words are kept in shared, and later calls with the same shared reuse them.
InstanceInputs instanceInputsLocked(engine::Engine& e, Time now, const wire::Sessions* sessions,
                                    engine::FastInputs& shared, const engine::UnreadCounts* unread) {
  InstanceInputs in;
  in.Now = now;
  in.OfflineAfter = e.ConfigLocked().StallAfter;

  const engine::ScanLeft& left = e.Needs().ScanLeftLocked();
  std::shared_ptr<const std::map<std::string, engine::RecapFact>> recaps = left.session_recaps;
  // An empty map is treated as none, so it does not by itself cause the registry snapshot below.
  if (recaps && recaps->empty()) recaps = nullptr;

  const agents::RowsMemo* memo = &agents::MemoOf(shared);
  std::shared_ptr<const registry::State> reg;
  // The snapshot is taken only when burn has to be worked out or there are recaps to date;
  // otherwise reg stays null and the code below allows for that.
  if ((!memo->burn || recaps) && e.Reg() != nullptr) reg = snapshotRegistry()(*e.Reg());
  if (!memo->burn && reg) {
    // The memo is copied, changed and kept as a new one, so its other fields survive. The pointer
    // is then fetched again, because the old one refers to the memo that was replaced.
    agents::RowsMemo next = *memo;
    auto [burn, burn_next] = agents::BurnLocked(e, *reg, now);
    next.burn = std::make_shared<const agents::Burn>(std::move(burn));
    next.burn_next = burn_next;
    next.burn_hour_at = Truncate(now, kHour);
    agents::KeepMemo(shared, std::move(next));
    memo = &agents::MemoOf(shared);
  }
  if (std::shared_ptr<const agents::Burn> burn = memo->burn) {
    // An unknown session gives null, not zeros; instanceOf fills those in. The vector returned
    // lives as long as this function holds the map.
    in.Burn = [burn](const std::string& id) -> const std::vector<int64_t>* {
      auto it = burn->find(id);
      return it == burn->end() ? nullptr : &it->second;
    };
    in.BurnHourAt = memo->burn_hour_at;
  }

  // The unread maps are shared with the fast inputs that hold them.
  std::shared_ptr<const engine::UnreadCounts> counts;
  if (unread != nullptr) {
    // A map other than the one in shared is copied, since the functions below keep counts and the
    // caller's pointer may not last as long.
    counts = shared.unread.get() == unread ? shared.unread : std::make_shared<const engine::UnreadCounts>(*unread);
  }
  in.Unread = [counts](const std::string& id) -> int64_t {
    if (!counts) return 0;
    auto it = counts->by_session.find(id);
    return it == counts->by_session.end() ? 0 : it->second;
  };
  in.Speaker = [counts](const std::string& id) -> std::string {
    if (!counts) return "";
    auto it = counts->speaker.find(id);
    return it == counts->speaker.end() ? "" : it->second;
  };

  std::shared_ptr<const outputs::State> outs;
  // Without an outputs store, Repository and Step stay unset, so users of the inputs must test
  // them before calling.
  if (auto* o = engine::OutputsDb(e.Outputs())) outs = o->Snapshot();
  if (outs) {
    in.Repository = [outs](const std::string& id) -> std::shared_ptr<const outputs::WorkingRepository> {
      if (!outs->WorkingRepositories) return nullptr;
      auto it = outs->WorkingRepositories->find(id);
      return it == outs->WorkingRepositories->end() ? nullptr : it->second;
    };
    in.Step = [outs](const std::string& id) -> std::optional<StepStatement> {
      if (!outs->Steps) return std::nullopt;
      auto it = outs->Steps->find(id);
      // A step whose text is blank counts as no statement.
      if (it == outs->Steps->end() || !it->second || TrimSpace(it->second->Text).empty()) return std::nullopt;
      return StepStatement{it->second->Text, it->second->At};
    };
  }

  const WorkInputs* held = shared.slots.Get<WorkInputs>();
  // Worked out once for each shared: the first call that has sessions fills it, and later ones,
  // even with null sessions, use what is held. The held inputs are copied first to keep their
  // other fields.
  if (sessions != nullptr && !(held && held->declared)) {
    auto next = held ? std::make_shared<WorkInputs>(*held) : std::make_shared<WorkInputs>();
    auto raw = std::make_shared<const std::map<std::string, engine::Declaration>>(e.Inputs().DeclaredLocked(sessions));
    next->declared = std::make_shared<const std::map<std::string, std::string>>(declaredBySession(*sessions, *raw));
    // Moved only after declaredBySession has read it.
    next->declared_raw = std::move(raw);
    shared.slots.Set<WorkInputs>(std::move(next));
    // Fetched again because Set has replaced the object held pointed to.
    held = shared.slots.Get<WorkInputs>();
  }
  if (held && held->declared) {
    in.Declared = [declared = held->declared](const std::string& id) -> std::string {
      auto it = declared->find(id);
      return it == declared->end() ? "" : it->second;
    };
  }

  // Joins two sources: the registry's last conversation time and the recap fact filed under
  // "runtime|native id". Where either is missing its values stay zero or empty, and sessionRecap
  // decides what that means.
  in.Recap = [reg, recaps](const wire::Session& s) -> SessionRecap {
    Time conv{};
    if (reg) {
      if (const registry::Session* r = reg->FindSession(s.id)) conv = r->LastConvAt;
    }
    std::string_view text;
    Time at{};
    if (recaps) {
      auto it = recaps->find(s.key.runtime + "|" + s.key.native_session_id);
      if (it != recaps->end()) {
        // A view into the recaps map, which this function keeps alive; sessionRecap copies the
        // text.
        text = it->second.text;
        at = it->second.at;
      }
    }
    return sessionRecap(s, conv, text, at);
  };
  return in;
}

// ---- Instances ----

wire::AgentInstance instanceOf(const wire::Session& s, std::string_view agent, const identity::Identity& human,
                               const InstanceInputs& in) {
  // The order of the steps matters: offline is needed for capacity, and the band reads the owner
  // flag, the end time, offline and capacity, so it is set last.
  wire::AgentInstance inst;
  inst.session = s.id;
  inst.runtime = s.key.runtime;
  inst.brief = s.brief;
  inst.state = s.status.state;
  inst.human = human.Display;
  inst.owner = human.Display;
  inst.human_provenance = human.Provenance;
  if (s.model) inst.model = *s.model;
  inst.activity = activityOf(s);
  inst.started_at = unlessZero(s.started_at);
  inst.ended_at = unlessZero(s.ended_at);
  inst.observed_tokens = tokenSum(s.tokens);
  inst.subagent_tokens_unknown = unknownSubagentTokens(s);
  const std::vector<int64_t>* burn = in.Burn ? in.Burn(s.id.str()) : nullptr;
  if (burn != nullptr) {
    inst.burn_series = *burn;
  } else {
    inst.burn_series.assign(kBurnBuckets, 0);
  }
  // The hour is sent only with a series that has a count in it; an all-zero series goes without.
  if (!IsZero(in.BurnHourAt) &&
      std::any_of(inst.burn_series.begin(), inst.burn_series.end(), [](int64_t n) { return n != 0; })) {
    inst.burn_hour_at = in.BurnHourAt;
  }
  // The clock cannot move a session to or from needing its owner: that
  // grade is decided before the offline check.
  const engine::Owner grade = engine::ownerState(&s, engine::ownerClock{in.Now, in.OfflineAfter});
  inst.demands_human = grade == engine::ownerNeedsYou;
  if (in.Unread) inst.unread = in.Unread(s.id.str());
  // Worked out once and handed to capacityOf, so the offline flag and the capacity agree.
  auto [offline, since] = engine::sessionOffline(s, engine::ownerClock{in.Now, in.OfflineAfter});
  inst.is_offline = offline;
  inst.offline_since = since;
  InstanceCapacity cap = capacityOf(s, agent, in, offline);
  inst.capacity = std::move(cap.State);
  inst.capacity_because = std::move(cap.Because);
  inst.capacity_conflict = std::move(cap.Conflict);
  inst.goal = s.rare->goal;
  inst.goal_at = s.rare->goal_at;
  inst.goal_source = s.rare->goal_source;
  inst.goal_runtime = s.rare->goal_runtime;
  inst.goal_model = s.rare->goal_model;
  const std::optional<StepStatement> step = in.Step ? in.Step(s.id.str()) : std::nullopt;
  std::tie(inst.display_name, inst.display_name_rung) = instanceName(s, step);
  // When the step gives the name it replaces the goal too, so name and goal say the same thing.
  // The goal's runtime and model are cleared because they described the one replaced. instanceName
  // returns this rung only when step has a value, which makes the dereference valid.
  if (inst.display_name_rung == "step"sv) {
    inst.goal = step->Text;
    inst.goal_at = step->At;
    inst.goal_source = "step";
    inst.goal_runtime.clear();
    inst.goal_model.clear();
  }
  if (in.Recap) {
    SessionRecap r = in.Recap(s);
    inst.recap = std::move(r.Text);
    inst.recap_at = r.At;
    inst.recap_behind = r.Behind;
  }
  inst.sort_band = bandOf(s, inst, in.Now, grade);
  return inst;
}

// For callers without an instance at hand: does its own offline check, then follows the same path
// as instanceOf.
InstanceCapacity instanceCapacity(const wire::Session& s, std::string_view agent, const InstanceInputs& in) {
  return capacityOf(s, agent, in, engine::sessionOffline(s, engine::ownerClock{in.Now, in.OfflineAfter}).first);
}

namespace {

InstanceCapacity capacityOf(const wire::Session& s, std::string_view agent, const InstanceInputs& in, bool offline) {
  // Tested before offline, so an ended session is explained by its end and not by a silent
  // machine.
  if (!IsZero(s.ended_at)) {
    return {"offline", "its session has ended, so nothing is being offered to it", ""};
  }
  if (offline) {
    return {"offline", "its machine has not reported, so Kesh cannot say what room it has", ""};
  }
  const bool capped = s.status.state == "capped"sv;
  const std::string declared = in.Declared ? in.Declared(s.id.str()) : "";
  // The observed limit and the declared word are folded into one state, with any disagreement
  // carried in Conflict.
  engine::CapacityFold fold = engine::foldCapacityFor(agent, capped, declared);
  std::string because;
  if (fold.State == "draining"sv) {
    because = "it says it is near its limit";
  } else if (fold.State == "exhausted"sv) {
    // When the limit was observed, that is the reason given, even if the session declared it as
    // well.
    because = capped ? "Kesh observed the runtime's usage-limit signal" : "it says it has run out of room";
  } else {
    because = "no limit signal seen";
  }
  return {std::move(fold.State), std::move(because), std::move(fold.Conflict)};
}

}  // namespace

std::pair<std::string, std::string> instanceName(const wire::Session& s, const std::optional<StepStatement>& step) {
  const std::string_view goal = TrimSpace(s.rare->goal);
  if (step) {
    const std::string_view text = TrimSpace(step->Text);
    // The step wins over a goal of the same instant or older: with both at 14:00 the step is used,
    // with the step at 13:59 the goal is. A blank goal always gives way.
    if (!text.empty() && (goal.empty() || !(step->At < s.rare->goal_at))) return {std::string(text), "step"};
  }
  if (!goal.empty()) return {std::string(goal), "summary"};
  // An ended session without step or goal is named by its state, or failing that by its short id;
  // the "started" wording below is for sessions still open.
  if (!IsZero(s.ended_at)) {
    const std::string_view state = TrimSpace(s.status.state);
    if (!state.empty()) return {std::string(state), "state_and_age"};
    return {"session " + shortSessionID(s), "id"};
  }
  // A session that inherited from another reads "cleared 14:05 · no goal yet"; a fresh one reads
  // "started 14:05 · goal in a moment".
  const bool cleared = !s.rare->inherited_from.empty();
  const std::string_view lead = cleared ? "cleared "sv : "started "sv;
  const std::string_view tail = cleared ? " · no goal yet"sv : " · goal in a moment"sv;
  const std::string clock = clockOf(s.started_at);
  std::string name;
  name.reserve(lead.size() + clock.size() + tail.size());
  name.append(lead).append(clock).append(tail);
  return {std::move(name), cleared ? "cleared" : "started"};
}

std::string clockOf(Time t) {
  if (IsZero(t)) return "just now";
  // Only the time of day is read: the seconds into the local day, without
  // the calendar date.
  constexpr int64_t kDay = 86400;
  const int64_t local = UnixSeconds(t) + TimeZone::Local().OffsetAt(t);
  // The second remainder brings times before 1970 into the day: -3600 becomes 82800, which is
  // 23:00.
  const int64_t into = ((local % kDay) + kDay) % kDay;
  // For 50700 seconds the hour is 14, and 845 minutes leave 5 after the full hours, giving 14:05.
  const int hour = static_cast<int>(into / 3600), minute = static_cast<int>(into / 60 % 60);
  const auto digit = [](int n) { return static_cast<char>('0' + n % 10); };
  return {digit(hour / 10), digit(hour), ':', digit(minute / 10), digit(minute)};
}

std::string shortSessionID(const wire::Session& s) {
  std::string_view id = TrimSpace(s.key.native_session_id);
  // The native id is preferred and the session's own id is the fallback. The cut is at six bytes,
  // and a shorter id is returned whole.
  if (id.empty()) id = TrimSpace(s.id);
  return std::string(id.substr(0, 6));
}

SessionRecap sessionRecap(const wire::Session& s, Time last_conversation, std::string_view fact_text,
                          Time fact_at) {
  if (s.key.runtime != "claude_code"sv || fact_text.empty() || IsZero(fact_at)) return {};
  // A fact dated before the session started is dropped; with no known start this test is skipped.
  if (!IsZero(s.started_at) && fact_at < s.started_at) return {};
  // The recap is behind when conversation went on after it. An unknown last conversation is zero
  // and so never counts as later.
  return {std::string(fact_text), fact_at, last_conversation > fact_at};
}

// Works the grade out afresh from the same clock, but takes the other facts from inst, which must
// already be filled.
std::string instanceBand(const wire::Session& s, const wire::AgentInstance& inst, const InstanceInputs& in) {
  return bandOf(s, inst, in.Now, engine::ownerState(&s, engine::ownerClock{in.Now, in.OfflineAfter}));
}

bool endedToday(const wire::Session& s, Time now) {
  // The day is the local one, so a session that ended at 23:50 is no longer "today" at 00:10. A
  // zero now gives false.
  return !IsZero(s.ended_at) && !IsZero(now) && sameLocalDay(s.ended_at, now);
}

// Builds the row of a sub-agent run from the run alone, with no session behind it; helper_of ties
// it to the parent.
wire::AgentInstance instanceOfRun(const wire::Run& run, Time now) {
  wire::AgentInstance inst;
  inst.session = run.id;
  inst.brief = claudetx::ClipName(run.lineage->brief);
  inst.runtime = run.runtime;
  // live is tested before the end time, here and in instanceBandOfRun, so a live run shows as
  // working even if it has an end time.
  if (run.live) {
    inst.state = "working";
  } else if (!IsZero(run.ended_at)) {
    inst.state = "ended";
  } else {
    inst.state = "idle";
  }
  // Only a step the run stated itself is shown as its activity.
  if (run.step_by == "stated"sv) inst.activity = std::string(TrimSpace(run.step));
  inst.started_at = unlessZero(run.started_at);
  inst.ended_at = unlessZero(run.ended_at);
  if (run.tokens_known) {
    inst.observed_tokens = tokenSum(run.tokens);
  } else {
    // With unknown tokens the reason is sent and the figure is left unset, so nothing is presented
    // as a measured zero.
    inst.subagent_tokens_unknown = run.lineage->tokens_unknown_because;
  }
  inst.sort_band = instanceBandOfRun(run, now);
  inst.helper_of = wire::HelperOf{.parent_agent = run.lineage->parent_agent, .parent_session = run.lineage->parent, .run = run.id.str()};
  return inst;
}

// A run can be placed in four bands only; waiting, offline and near_limit are not worked out for
// it.
std::string instanceBandOfRun(const wire::Run& run, Time now) {
  if (run.live) return "working";
  if (IsZero(run.ended_at)) return "idle";
  if (!IsZero(now) && sameLocalDay(run.ended_at, now)) return "ended_today";
  return "ended";
}

void sortInstances(std::vector<wire::AgentInstance>& instances) {
  // Instances are large: their places are sorted, then the list is permuted
  // in place, one move per instance and one more per cycle. A page's few
  // dozen keys stay on the stack; the index breaks every tie, so an
  // unstable sort keeps the list's order among equals.
  struct key {
    size_t band;
    Time start;
    size_t at;
  };
  constexpr size_t kOnStack = 64;
  const size_t n = instances.size();
  std::array<key, kOnStack> stack;
  std::vector<key> heap;
  std::span<key> keys;
  if (n <= kOnStack) {
    keys = std::span<key>(stack.data(), n);
  } else {
    heap.resize(n);
    keys = heap;
  }
  for (size_t i = 0; i < n; i++) {
    // A missing start becomes the zero time, which puts the instance at the end of its band, since
    // newer starts come first.
    keys[i] = {bandPosition(instances[i].sort_band), instances[i].started_at.value_or(Time{}), i};
  }
  // Band first, then the newest start, then the session id, then the original place. Two working
  // sessions started at 14:00 and 15:00 come out with the 15:00 one first.
  std::sort(keys.begin(), keys.end(), [&instances](const key& a, const key& b) {
    if (a.band != b.band) return a.band < b.band;
    if (a.start != b.start) return a.start > b.start;
    if (const int c = instances[a.at].session.compare(instances[b.at].session); c != 0) return c < 0;
    return a.at < b.at;
  });
  // keys[j].at is the instance that goes to place j.
  moveIntoOrder(instances, [keys](size_t j) -> size_t& { return keys[j].at; });
}

// Tasks T-1 and T-2 held by builder for plan P-3 give "T-1, T-2 — builder worker for P-3". Without
// tasks the result is empty, even when a plan is set.
std::string workerName(const heldTasks& held, std::string_view agent) {
  if (held.tasks.empty()) return "";
  std::string out;
  for (const std::string& t : held.tasks) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  out += " — ";
  out += agent;
  out += " worker";
  if (!held.plan.empty()) out += " for " + held.plan;
  return out;
}

// Overrides the name instanceOf chose, so it has to run on an instance already built. An empty
// worker name leaves that choice alone.
void nameWorker(wire::AgentInstance& inst, const heldTasks& held, std::string_view agent) {
  std::string name = workerName(held, agent);
  if (name.empty()) return;
  inst.display_name = std::move(name);
  inst.display_name_rung = "tasks";
}

// ---- Sentences ----

std::string stateSentence(std::string_view agent, const std::vector<sentenceRow>& rows,
                          const sentenceExtras& extras, const wire::AgentSpend* spend) {
  int64_t unread = 0, listed = 0, offline = 0, permission = 0, stalled = 0, capped = 0, unreadable = 0,
          asking = 0, working = 0, near = 0;
  for (const sentenceRow& row : rows) {
    const wire::AgentInstance& inst = *row.inst;
    // Added before ended instances are skipped, so unread replies of an ended session still count.
    unread += inst.unread;
    if (inst.ended_at) continue;
    listed++;
    const wire::Session* s = row.s;
    switch (engine::ownerState(s, extras.clock)) {
      case engine::ownerNeedsLook:
        // Each session that needs a look lands in just one of these counts, and offline is tested
        // first whatever its state says.
        if (inst.is_offline) {
          offline++;
        } else if (s->status.state == "waiting"sv && s->status.evidence.rare->signal == "permission_prompt"sv) {
          permission++;
        } else if (s->status.state == "stalled"sv) {
          stalled++;
        } else if (s->status.state == "capped"sv) {
          capped++;
        } else {
          unreadable++;
        }
        break;
      case engine::ownerNeedsYou:
        asking++;
        break;
      case engine::ownerWorking:
        working++;
        if (nearLimit(inst.capacity)) near++;
        break;
      // Other grades add to listed alone, which is what leads to "is not running" when nothing
      // else was counted.
      default:
        break;
    }
  }
  const std::string name = sentenceName(agent);
  const int64_t subs = static_cast<int64_t>(extras.subParents.size());
  // Sub-agent sessions are not among rows' working count and are added here. With two working and
  // one sub-agent, the sentence says 3 sessions.
  const int64_t w2 = working + subs;
  std::string out = name;
  if (subs > 0) {
    out += " is working in " + std::to_string(w2) + " session";
    if (w2 != 1) out += "s";
  } else if (working == 1) {
    out += " is working in one session";
  } else if (working > 1) {
    out += " is working in " + numberWord(working) + " sessions";
  } else if (asking == 1) {
    out += " is in one session";
  } else if (asking > 1) {
    out += " is in " + numberWord(asking) + " sessions";
  } else if (listed > 0 && offline == listed) {
    // Replaces the whole opening, because with every listed session offline nothing can be said of
    // the agent itself.
    out = "Kesh cannot tell whether " + name + " is running";
  } else if (offline + permission + stalled + capped + unreadable > 0) {
    out += " is not producing anything";
  } else if (listed > 0) {
    out += " is not running";
  } else {
    out += " is not running on this machine";
  }
  if (std::string week = weekTokensClause(spend); !week.empty()) out += " " + week;
  out += subagentClause(working, extras.subParents);
  out += askingClause(w2, asking);
  // A question on the board is mentioned only when no session is asking, so the sentence does not
  // say it twice.
  if (asking == 0 && extras.boardAsks > 0) {
    out += w2 > 0 ? "; it is also asking you something" : "; it is asking you something";
  }
  if (std::string left = unfinishedClause(extras.unfinished); !left.empty()) out += "; " + left;
  out += ".";

  std::vector<std::string> clauses;
  if (stalled > 0) clauses.push_back(stalledClause(stalled, extras.clock.offlineAfter));
  // Clauses with a zero count are dropped here, since counted would word zero as a plural.
  auto add = [&clauses](int64_t n, std::string_view one, std::string_view more) {
    if (n > 0) clauses.push_back(counted(n, one, more));
  };
  add(permission, "one may be waiting for your permission", " may be waiting for your permission");
  add(capped, "one is stopped at its limit", " are stopped at their limit");
  add(unreadable, "one cannot be read", " cannot be read");
  add(near, "one is near its limit", " are near their limit");
  add(offline, "one has not reported", " have not reported");
  add(unread, "one reply has not been read", " replies have not been read");
  if (clauses.empty()) return out;
  // The clauses form a second sentence, so only the first of them gets its capital.
  return out + " " + team::sentenceCase(kesh::Join(std::span<const std::string>(clauses), "; ")) + ".";
}

std::string subagentBecause(std::string_view agent, int64_t n) {
  if (n == 1) return std::string(agent) + " is in a sub-agent session and it is producing";
  return std::string(agent) + " is in " + std::to_string(n) + " sub-agent sessions and they are producing";
}

std::string lineageSentence(std::string_view split_from, std::string_view formerly, std::string_view recorded) {
  std::vector<std::string> parts;
  if (std::string_view s = TrimSpace(split_from); !s.empty()) parts.push_back("split from " + std::string(s));
  if (std::string_view f = TrimSpace(formerly); !f.empty()) parts.push_back("formerly " + std::string(f));
  if (parts.empty()) return "";
  // The recorded text is added only to a split or a former name; alone it gives an empty sentence.
  if (std::string_view r = TrimSpace(recorded); !r.empty()) parts.emplace_back(r);
  return kesh::Join(std::span<const std::string>(parts), ", ");
}

std::string sentenceName(std::string_view agent) {
  const std::string_view name = TrimSpace(agent);
  // A blank name still leaves the sentence a subject.
  if (name.empty()) return "This agent";
  return team::sentenceCase(name);
}

std::string numberWord(int64_t n) { return team::count(n); }

std::string subagentClause(int64_t working, const std::vector<std::optional<std::string>>& parents) {
  if (parents.empty()) return "";
  bool unnamed = false;
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  for (const std::optional<std::string>& p : parents) {
    if (!p) {
      // A parent without a value is unknown, and one unknown parent drops the whole "of" list, as
      // it would be incomplete. An empty string is different: it is a known session without an
      // agent.
      unnamed = true;
      continue;
    }
    if (!seen.insert(*p).second) continue;
    names.push_back(p->empty() ? "an ad-hoc session" : sentenceName(*p));
  }
  const std::string joined = unnamed ? "" : JoinAnd(names);
  // Counts sub-agents, not distinct parents: with other work under way, two from the same parent
  // read "; 2 are sub-agents, of" and the name once.
  const size_t n = parents.size();
  std::string out;
  if (working == 0) {
    out = n == 1 ? ", as a sub-agent" : ", as sub-agents";
  } else {
    out = n == 1 ? "; one is a sub-agent" : "; " + std::to_string(n) + " are sub-agents";
  }
  // The comma follows only the counted plural; the other forms run on, as in "; one is a sub-agent
  // of".
  if (!joined.empty()) out += (HasSuffix(out, " are sub-agents") ? ", of " : " of ") + joined;
  return out;
}

std::string askingClause(int64_t working, int64_t asking) {
  if (asking <= 0) return "";
  // Here working includes the sub-agent sessions, so those asking are spoken of as others beside
  // them. With none working, the clause refers back to the sessions the opening has just counted.
  if (working > 0) {
    if (asking == 1) return "; another is asking you something";
    return "; " + numberWord(asking) + " others are asking you something";
  }
  if (asking == 1) return ", and it is asking you something";
  if (asking == 2) return ", and both are asking you something";
  return ", and all " + numberWord(asking) + " are asking you something";
}

std::string stalledClause(int64_t n, Duration interval) {
  // Whole minutes, rounded down: 90 seconds reads "for over a minute", five minutes "for over 5
  // minutes", and 30 seconds "for a while".
  const int64_t minutes = interval / kMinute;
  std::string span;
  if (minutes == 1) {
    span = " for over a minute";
  } else if (minutes > 1) {
    span = " for over " + std::to_string(minutes) + " minutes";
  } else {
    span = " for a while";
  }
  if (n == 1) return "one has had no output" + span;
  return numberWord(n) + " have had no output" + span;
}

std::string unfinishedClause(const std::vector<std::vector<std::string>>& lists) {
  if (lists.empty()) return "";
  std::vector<std::string> ids;
  // One inner list stands for one session, so the session count comes from the outer list while
  // the ids run together in order, with repeats kept.
  for (const auto& l : lists) ids.insert(ids.end(), l.begin(), l.end());
  const std::string subject =
      lists.size() == 1 ? "one session" : numberWord(static_cast<int64_t>(lists.size())) + " sessions";
  return subject + " stopped with " + JoinAnd(ids) + " unfinished";
}

std::string weekTokensClause(const wire::AgentSpend* spend) {
  if (spend == nullptr) return "";
  const int64_t sum = tokenSum(spend->tokens);
  // No spend and a zero sum both leave the clause out.
  if (sum <= 0) return "";
  return "(" + tokenFigure(sum) + " tokens used in the last seven days)";
}

std::string tokenFigure(int64_t n) {
  // Below a thousand the exact number is shown. 12,345 gives 12.345, then "12.3K"; 1,500 gives
  // 1.50, then "1.5K".
  if (n < 1000) return std::to_string(n);
  const double v = static_cast<double>(n);
  if (n >= 1000000000) return threeFigures(v / 1e9) + "B";
  if (n >= 1000000) return threeFigures(v / 1e6) + "M";
  return threeFigures(v / 1e3) + "K";
}

std::string threeFigures(double v) {
  // The decimals keep three figures: two below 10, one below 100, none from there on.
  const int decimals = v >= 100 ? 0 : (v >= 10 ? 1 : 2);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string out = buf;
  // Zeros are trimmed only behind a decimal point: "2.00" becomes "2", while "120" would lose a
  // digit that counts.
  if (out.find('.') != std::string::npos) {
    while (!out.empty() && out.back() == '0') out.pop_back();
    if (!out.empty() && out.back() == '.') out.pop_back();
  }
  return out;
}

}  // namespace kesh::topics::work
