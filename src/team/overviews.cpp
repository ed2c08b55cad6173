/*
 * Decides which overview of a team's board a summary carries, and starts the calls that write new
 * ones. Attach reduces the summary to sorted facts and hashes them; while a written text stands
 * and the team's stored hash matches, no call is owed. Once that has not held for kOverviewWait,
 * callOne runs on a detached thread with its own copies and stores the outcome in the team's
 * state, where a later pass picks it up. Passes and calls share only what mu_ guards. Written or
 * composed, the text must still pass the sentence check before it goes on the summary.
 */
#include "team/overviews.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "team/guard.h"
#include "team/overview_accept.h"
#include "team/words.h"

namespace kesh::team {
namespace {

struct overviewDayDoc {
  std::string day;
  int64_t calls = 0;
};
KESH_JSON_RECORD(overviewDayDoc, KESH_F(day, "day"), KESH_F(calls, "calls"));

constexpr size_t kMaxDayFileBytes = 4096;

std::string lineOf(const std::string& summary, const std::string& title) {
  return summary.empty() ? title : summary;
}

SummaryOverview composed(const overviewFacts& facts, Time now) {
  return SummaryOverview{ComposeOverview(facts), std::string(kTierComposed), facts.summaries, now};
}

// The not-sent counts with one more for reason, in the fixed order.
void countNotSent(Summary& s, const NotSentReason& reason) {
  // Summing into a map merges entries that repeat a reason. The rebuild follows NotSentOrder, so a
  // reason outside that order, or one whose sum is not positive, drops out.
  std::map<NotSentReason, int64_t> table;
  for (const NotSentCount& c : s.local.not_sent) table[c.reason] += c.n;
  table[reason] += 1;
  s.local.not_sent.clear();
  for (const NotSentReason& r : NotSentOrder()) {
    if (auto it = table.find(r); it != table.end() && it->second > 0) {
      s.local.not_sent.push_back(NotSentCount{r, it->second});
    }
  }
}

}  // namespace

std::string callsUsedToday(int64_t calls) {
  return fmt::format("{} of {} calls used today", calls, kOverviewCallsPerDay);
}

overviewFacts overviewFactsOf(const Summary& s) {
  overviewFacts f;
  f.agents.reserve(s.agents.size());
  for (const SummaryAgent& a : s.agents) f.agents.push_back({a.name, a.goal});
  f.tasks.reserve(s.root_tasks.size());
  for (const SummaryTask& t : s.root_tasks) f.tasks.push_back({t.id, t.state, lineOf(t.summary, t.title)});
  f.done.reserve(s.completed.size());
  for (const SummaryCompleted& c : s.completed) f.done.push_back({c.id, lineOf(c.summary, c.title)});
  // Equal keys keep the summary's order. hash() reads the lists as sorted here, so the same tasks
  // with distinct ids listed in another order give the same hash and no new call.
  std::stable_sort(f.agents.begin(), f.agents.end(),
                   [](const overviewAgent& a, const overviewAgent& b) { return a.name < b.name; });
  std::stable_sort(f.tasks.begin(), f.tasks.end(),
                   [](const overviewTask& a, const overviewTask& b) { return a.id < b.id; });
  std::stable_sort(f.done.begin(), f.done.end(),
                   [](const overviewDone& a, const overviewDone& b) { return a.id < b.id; });
  f.counts = s.counts;
  f.summaries = s.local.summaries;
  return f;
}

// Byte 1 opens each list and byte 2 ends each field. Without the 2, id "T-1" with state "0ready"
// would feed the same bytes as id "T-10" with state "ready".
std::string hash(const overviewFacts& facts) {
  static constexpr char kOne = 1, kTwo = 2;
  Sha256Hasher h;
  h.Update(std::string_view(&kOne, 1));
  for (const overviewTask& t : facts.tasks) {
    h.Update(t.id).Update(std::string_view(&kTwo, 1));
    h.Update(t.state).Update(std::string_view(&kTwo, 1));
    h.Update(t.text).Update(std::string_view(&kTwo, 1));
  }
  h.Update(std::string_view(&kOne, 1));
  for (const overviewDone& d : facts.done) {
    h.Update(d.id).Update(std::string_view(&kTwo, 1));
    h.Update(d.text).Update(std::string_view(&kTwo, 1));
  }
  const Sha256Digest digest = h.Final();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string OverviewPrompt(const SummaryPerson& person, const overviewFacts& facts) {
  std::string p =
      "You are writing a short overview of one person's work board for a TEAMMATE of theirs.\n\n";
  if (!person.name.empty() || !person.login.empty()) {
    p += "The board belongs to: ";
    // With an empty name the joined text starts with a space, which the trim removes: login ana
    // alone gives "(ana)".
    p += TrimSpace(person.name + " (" + person.login + ")");
    p += "\n\n";
  }
  p += "AGENTS WORKING ON THIS BOARD\n";
  if (facts.agents.empty()) p += "  (none)\n";
  for (const overviewAgent& a : facts.agents) {
    p += "  " + a.name + " — " + (a.goal.empty() ? std::string("(no goal line)") : a.goal) + "\n";
  }
  p += "\nOPEN TASKS\n";
  if (facts.tasks.empty()) p += "  (none)\n";
  for (const overviewTask& t : facts.tasks) p += "  [" + t.state + "] " + t.text + "\n";
  p += "\nCOMPLETED IN THE LAST 24 HOURS\n";
  if (facts.done.empty()) p += "  (none)\n";
  for (const overviewDone& d : facts.done) p += "  " + d.text + "\n";
  const SummaryCounts& c = facts.counts;
  p += fmt::format(
      "\nCOUNTS\n  {} active · {} ready · {} blocked · {} agents live · {} draining · {} waiting "
      "on a person\n",
      c.active, c.ready, c.blocked, c.agents_live, c.agents_draining, c.waiting_on_owner);
  p +=
      "\nWrite three sentences about this board for a teammate. Say nothing the lines above do "
      "not say: do not guess, do not infer a plan nobody wrote, and do not name files, costs, "
      "token counts or anything from a transcript. Write about what is in motion, what landed "
      "and what is waiting.\n"
      "Answer with the three sentences as ONE PARAGRAPH ON ONE LINE, at most 600 characters, "
      "and nothing else: no preamble, no heading, no bullet list, no quotation marks.\n";
  return p;
}

Overviews::Overviews(std::string state_dir, const Clock* clock)
    : state_dir_(std::move(state_dir)), clock_(clock) {}

// Nothing joins the detached threads, so this wait keeps mu_ and teams_ alive until each callOne
// is done with them.
Overviews::~Overviews() { wait_.Wait(); }

void Overviews::Attach(const Context& ctx, std::string_view team, Summary& s, Time now) {
  overviewFacts facts = overviewFactsOf(s);
  // An empty board returns before the day rolls or a team entry is made, so it starts no wait for
  // CallOwed to find.
  if (facts.agents.empty() && facts.tasks.empty() && facts.done.empty()) return;
  const std::string h = hash(facts);
  SummaryOverview standing;
  {
    kesh::MutexLock lock(mu_);
    rollDayLocked(now);
    auto it = teams_.find(team);
    if (it == teams_.end()) it = teams_.emplace(std::string(team), teamState{}).first;
    teamState& st = it->second;
    bool owed = false;
    // A composed text takes the other branch even when the hash matches, so another attempt falls
    // due after a new wait. pending_since is set only when zero, so facts that keep changing
    // cannot push the call back.
    if (h == st.cur_hash && st.cur && st.cur->tier == kTierWritten) {
      st.pending_since = Time{};
    } else {
      if (IsZero(st.pending_since)) st.pending_since = now;
      owed = now - st.pending_since >= kOverviewWait;
    }
    if (owed) {
      // A spent budget replaces even a written text, while a missing runner goes through
      // failLocked, which lets it stand.
      if (calls_ >= kOverviewCallsPerDay) {
        st.cur = composed(facts, now);
        st.why = callsUsedToday(calls_);
        st.cur_hash = h;
        st.pending_since = Time{};
      } else if (!run_) {
        failLocked(st, h, now, "runtime unavailable", facts);
      } else if (!inflight_.contains(team)) {
        // pending_since stays set while the call runs, so later passes still find it owed and only
        // this entry stops a second call. The count goes up before the thread starts, so a failed
        // call uses up one as well.
        inflight_.emplace(team);
        ++calls_;
        saveDayLocked();
        std::string prompt = OverviewPrompt(s.person, facts);
        ++children_;
        // Added before the thread starts, so a wait that begins right away cannot find zero and
        // miss this call.
        wait_.Add();
        // The call runs on its own thread; the pass goes on with what stands.
        std::thread(&Overviews::callOne, this, ctx, std::string(team), h, facts.summaries, run_,
                    facts, std::move(prompt))
            .detach();
      }
    }
    // failing_since marks the first failure since the last success. Failing since minute 15, the
    // text stands at minute 74 and gives way at 75.
    if (st.cur && st.cur->tier == kTierWritten && !IsZero(st.failing_since) &&
        now - st.failing_since >= kOverviewFailingLimit) {
      st.cur = composed(facts, now);
    }
    if (!st.cur) {
      st.cur = composed(facts, now);
      st.why = whyComposedLocked();
    }
    // Copied under the lock, so the sentence check can run without it and a call that ends
    // meanwhile cannot change the text being checked.
    standing = *st.cur;
    s.local.overview_calls = calls_;
    s.local.overview_why = st.why;
  }
  if (const NotSentReason* r = sentenceReason(standing.text, kOverviewLimit, overviewSentence())) {
    countNotSent(s, *r);
    return;
  }
  s.overview = std::move(standing);
}

void Overviews::callOne(Context ctx, std::string team, std::string h, int64_t summaries,
                        OverviewRunner run, overviewFacts facts, std::string prompt) {
  try {
    auto [call_ctx, cancel] = WithTimeout(ctx, kOverviewCallBound, *clock_);
    Result<std::string> answer = run(call_ctx, prompt);
    // A refused answer becomes an error here and takes the same path as a runner that failed.
    if (answer) answer = AcceptOverview(*answer);
    cancel();
    const Time now = clock_->Now();
    kesh::MutexLock lock(mu_);
    inflight_.erase(team);
    if (auto it = teams_.find(team); it != teams_.end()) {
      teamState& st = it->second;
      if (!answer) {
        st.why = answer.error().text();
        if (IsZero(st.failing_since)) st.failing_since = now;
        // Storing the hash on failure too means a written text is not retried for the same facts.
        // It is the hash of the facts the call was given, so if the board moved meanwhile, the
        // next pass sees a mismatch and starts a wait.
        st.cur_hash = h;
        st.pending_since = Time{};
        if (!st.cur || st.cur->tier == kTierComposed) st.cur = composed(facts, now);
      } else {
        st.cur = SummaryOverview{std::move(*answer), std::string(kTierWritten), summaries, now};
        st.cur_hash = h;
        st.pending_since = Time{};
        st.failing_since = Time{};
        st.why.clear();
      }
    }
    --children_;
  } catch (const std::exception& e) {
    Log(fmt::format("team: overview call: {}", e.what()));
    kesh::MutexLock lock(mu_);
    // Without this the team could never start another call. A throwing runner leaves pending_since
    // set, so the overview is still owed on the next pass.
    inflight_.erase(team);
    --children_;
  }
  wait_.Done();  // the last touch of this object
}

void Overviews::failLocked(teamState& st, const std::string& h, Time now, std::string why,
                           const overviewFacts& facts) {
  st.why = std::move(why);
  if (IsZero(st.failing_since)) st.failing_since = now;
  // Leaves cur_hash and pending_since alone, so the overview stays owed and the first pass after a
  // runner is set can start a call at once.
  if (st.cur && st.cur->tier == kTierWritten) return;
  st.cur = composed(facts, now);
  st.cur_hash = h;
  st.pending_since = Time{};
}

std::string Overviews::whyComposedLocked() const {
  if (calls_ >= kOverviewCallsPerDay) return callsUsedToday(calls_);
  if (!run_) return "runtime unavailable";
  return std::string(OverviewFirstDue());
}

void Overviews::rollDayLocked(Time now) const {
  const std::string today = FormatDate(now, LocalOffset(now));
  if (loaded_) {
    if (today != day_) {
      day_ = today;
      calls_ = 0;
    }
    return;
  }
  // The file is read once, on first use; from then on the count in memory decides. A file that
  // cannot be read or decoded, or that names another day, leaves zero.
  loaded_ = true;
  day_ = today;
  calls_ = 0;
  if (state_dir_.empty()) return;
  Result<std::string> text =
      ReadFileBoundedNoFollow(path::Join(state_dir_, kOverviewDayFile), kMaxDayFileBytes);
  if (!text) return;
  Result<overviewDayDoc> doc = json::Decode<overviewDayDoc>(*text);
  if (doc && doc->day == today && doc->calls > 0) calls_ = doc->calls;
}

void Overviews::saveDayLocked() const {
  if (state_dir_.empty()) return;
  Result<std::string> text = json::Encode(overviewDayDoc{day_, calls_});
  if (!text) return;
  if (!MkdirAll(state_dir_, 0755)) return;
  (void)atomicfile::Write(path::Join(state_dir_, kOverviewDayFile), *text, 0600);
}

bool Overviews::CallOwed(Time now) const {
  kesh::MutexLock lock(mu_);
  for (const auto& [_, st] : teams_) {
    // Looks only at the wait, not at the runner, the budget or calls in flight, so it can be true
    // while a call is running.
    if (!IsZero(st.pending_since) && now - st.pending_since >= kOverviewWait) return true;
  }
  return false;
}

void Overviews::SetRunner(OverviewRunner run, std::string runtime) {
  kesh::MutexLock lock(mu_);
  run_ = std::move(run);
  runtime_ = std::move(runtime);
}

health::OverviewStatus Overviews::Status(Time now) const {
  kesh::MutexLock lock(mu_);
  rollDayLocked(now);
  health::OverviewStatus out;
  out.Runtime = runtime_;
  out.Calls = calls_;
  out.Ceiling = kOverviewCallsPerDay;
  // Only a default: the first team with a why of its own replaces it below.
  if (!run_) out.Why = "runtime unavailable";
  for (const auto& [_, st] : teams_) {  // byte order of team ids
    if (!st.why.empty()) {
      out.Why = st.why;
      break;
    }
  }
  return out;
}

int64_t Overviews::Children() const {
  kesh::MutexLock lock(mu_);
  return children_;
}

bool Overviews::WaitChildren(Duration d) const { return wait_.WaitFor(d); }

}  // namespace kesh::team
