#include "topics/team/page/inputs_key.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "base/json_record.h"
#include "team/board.h"
#include "team/login.h"
#include "team/pulled/merge.h"
#include "team/pulled/plan_reader.h"
#include "team/puller.h"
#include "team/sender.h"
#include "team/words.h"
#include "topics/team/page/person.h"
#include "topics/team/page/plans.h"
#include "topics/team/page/rows.h"

namespace kesh::team {
namespace {

// Every part goes in with its length or width, so no two inputs run into
// the same bytes.
class keyHash {
 public:
  void str(std::string_view s) {
    num(static_cast<int64_t>(s.size()));
    h_.Update(s);
  }
  void num(int64_t n) { h_.Update(std::string_view(reinterpret_cast<const char*>(&n), sizeof n)); }
  void flag(bool b) { h_.Update(b ? "1" : "0"); }
  void time(Time t) { num(UnixNano(t)); }
  // A record by its JSON; one that does not encode keys with the clock of
  // the call, so the page is built rather than left stale.
  template <class T>
  void record(const T& v, Time now) {
    Result<std::string> s = json::Encode(v);
    if (s) {
      str(*s);
    } else {
      str("!");
      time(now);
    }
  }
  std::string hex() { return h_.FinalHex(); }

 private:
  Sha256Hasher h_;
};

void teamState(keyHash& h, const State& st, Time now) {
  h.record(st, now);
  // What the state's JSON withholds or the page reads beside it.
  h.str(st.TopicMode());
  h.str(st.Host());
}

// The inputs' plain values by their field table, and the sign-in under way.
void serviceFacts(keyHash& h, const TopicInputs& in) {
  h.record(in, in.now);
  if (in.login != nullptr) {
    h.record(in.login->Read(), in.now);
  } else {
    h.str("no sign-in");
  }
}

// The summary last sent to the team and the panel of it.
void sentFacts(keyHash& h, const TopicInputs& in, const Membership& m) {
  if (in.sent == nullptr) {
    h.str("no sender");
    return;
  }
  const Sender::lastSend last = in.sent->LastSent(m.id);
  h.flag(last.found);
  if (last.found) {
    h.time(last.at);
    h.record(last.summary, in.now);
  }
  h.record(in.sent->LastPanel(m.id), in.now);
}

// The board by identity: a board is held whole and never changed once
// admitted, so its address with its arrival time names it; the rest of the
// entry is small and goes in whole.
void boardFacts(keyHash& h, const Cached& c, bool has, Time now) {
  h.flag(has);
  if (!has) return;
  h.num(static_cast<int64_t>(reinterpret_cast<uintptr_t>(c.board.get())));
  h.num(static_cast<int64_t>(reinterpret_cast<uintptr_t>(c.merged.get())));
  if (c.board) {
    h.time(c.board->at);
    h.str(c.board->cursor);
  }
  h.time(c.at);
  h.flag(c.frozen);
  h.str(c.sentence);
  h.str(c.local);
  h.num(static_cast<int64_t>(c.gone.size()));
  for (const gonePlan& g : c.gone) h.record(g, now);
}

// Of the clock, only which side of each threshold the page's rows are on
// (the page's words of ages are blanked in its change key), for the rows
// of one team's board:
//   - a teammate's plan: ended over kPlanShownWindow ago, or its machine's
//     report over kAsOfAfter old (the row says "as of");
//   - a plan no longer sent: gone, or ended, over kPlanShownWindow ago;
//   - a completed row: over kLandedWindowS old (out of the landed lane);
//   - an untaken row: the words of its filing, which carry its date and
//     short age as the page writes them.
// Rows outside the team's repositories count too: more than the page
// reads only builds it more often, never less.
void clockSides(keyHash& h, const TopicInputs& in, const Membership& m, const Cached& c) {
  const Time now = in.now;
  if (c.board) {
    for (const BoardPerson& p : c.board->people) {
      for (const BoardMachine& mach : p.machines) {
        h.flag(!IsZero(mach.received_at) && now - mach.received_at > kAsOfAfter);
        const Summary* sent = machineSummary(p, mach);
        const Summary* off = mach.off_plans ? &*mach.off_plans : nullptr;
        for (const Summary* s : {sent, off}) {
          if (s == nullptr) continue;
          for (const SummaryPlan& plan : s->plans) h.flag(endedLongAgo(plan, now));
        }
      }
    }
  }
  for (const gonePlan& g : c.gone) {
    h.flag(now - g.gone_at > kPlanShownWindow);
    h.flag(endedLongAgo(g.row, now));
  }
  const Board* merged = c.merged.get();
  if (c.board && merged == nullptr) {
    // The page merges the board itself: rather than merge it here, the
    // clock goes in whole.
    h.time(now);
    return;
  }
  if (merged == nullptr) return;
  for (const BoardPerson& p : merged->people) {
    const SharedBox<Summary>& sum = p.summary.decoded;
    if (!sum) continue;
    for (const SummaryCompleted& d : sum->completed) h.flag(ageSeconds(now, d.completed_at) > kLandedWindowS);
  }
  const std::map<std::string, MirroredIssue> issues = issuesByKey(m.id, in.issues);
  for (const SummaryTask& r : merged->not_taken) {
    if (!m.Has(r.repo)) continue;
    Time created = r.since;
    if (auto it = issues.find(r.issue_key); it != issues.end() && !IsZero(it->second.created_at)) {
      created = it->second.created_at;
    }
    // As the page words it: from the row's whole seconds of age.
    const Time shown = now - std::chrono::seconds(ageSeconds(now, created));
    for (const wire::TeamWordPart& part : NotTakenFiled("", "", "", "", shown, now, LocalOffset(shown))) {
      h.str(part.text);
    }
  }
}

}  // namespace

std::string TopicInputsKey(const TopicInputs& in) {
  // A field added to the inputs must be keyed, by the inputs' field table
  // (team/topic_inputs.h) or here, or a page it moves is left stale: this
  // binding stops the build until the two are read again.
  [[maybe_unused]] const auto& [now_, state_, me_, sent_, boards_, login_, reachable_, since_, invites_,
                                candidates_, mo_, prs_, here_, workspaces_, issues_, this_mac_, machine_id_,
                                copies_old_, copies_refused_] = in;
  static const State kEmpty;
  const State& st = in.state != nullptr ? *in.state : kEmpty;
  keyHash h;
  teamState(h, st, in.now);
  serviceFacts(h, in);
  for (const Membership& m : st.Teams()) {
    h.str(m.id);
    sentFacts(h, in, m);
    Cached c;
    bool has = false;
    if (in.boards != nullptr) std::tie(c, has) = in.boards->Board(m.id);
    boardFacts(h, c, has, in.now);
    clockSides(h, in, m, c);
  }
  return h.hex();
}

}  // namespace kesh::team
