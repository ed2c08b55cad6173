/*
 * Turns exploration views into the rows, scope headers and detail pages sent over the wire, along
 * with the sentences shown on them. explorationsTopic orders the views, builds a row from each and
 * tallies the finished rows by scope; explorationDetailOf takes such a row, or builds one, and
 * adds rounds and events. Rows are filled in a fixed order, because later fields read earlier ones
 * and the hash comes last. Nothing is kept between calls: liveness, question and place lookups
 * arrive as callbacks.
 */
#include "planview/explorations.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/json_record.h"
#include "base/strings.h"
#include "planview/row_hash.h"

namespace kesh::planview {

namespace {

// A zero time stands for "not set", so it becomes nullopt and no sentence prints it as a date.
std::optional<Time> explSetTime(Time t) {
  if (IsZero(t)) return std::nullopt;
  return t;
}
// An optional that is present but holds the zero time counts as unset too.
std::optional<Time> explSetTime(const std::optional<Time>& t) {
  if (!t || IsZero(*t)) return std::nullopt;
  return t;
}

std::string explTrimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// A planned exploration was handed over as well, so both words carry the handed fields and neither
// can wait on a round question.
bool explHandedWord(std::string_view state) { return state == "handed" || state == "planned"; }

// "in_motion" reads "in motion" in a sentence.
std::string explStateWords(std::string_view state) {
  if (state == "in_motion") return "in motion";
  return std::string(state);
}

// A text member of an event's data; "" when absent or not a string.
std::string explDataText(const std::map<std::string, json::Raw>& data, const std::string& key) {
  auto it = data.find(key);
  if (it == data.end() || it->second.empty()) return "";
  Result<std::string> s = json::Decode<std::string>(it->second.bytes);
  // The text is returned untrimmed; explorationEvents trims it before comparing or showing it.
  return s ? *s : std::string();
}

// A whole-number member of an event's data (a float is truncated); 0
// otherwise.
int64_t explDataRound(const std::map<std::string, json::Raw>& data) {
  auto it = data.find("round");
  if (it == data.end() || it->second.empty()) return 0;
  // Whole numbers are tried first because a double cannot hold every large int64 exactly.
  if (Result<int64_t> n = json::Decode<int64_t>(it->second.bytes)) return *n;
  if (Result<double> f = json::Decode<double>(it->second.bytes)) {
    // Converting a double outside the int64 range is undefined behaviour, so such values fall
    // through to 0. For example 2.7 gives 2 and 1e19 gives 0; NaN fails both comparisons and gives
    // 0 as well.
    if (*f >= -9.2e18 && *f <= 9.2e18) return static_cast<int64_t>(*f);
  }
  return 0;
}

// The sort key within a group. An exploration with no round yet is placed by its creation time.
Time explTouched(const work::ExplorationView& v) {
  if (v.LastRoundAt && !IsZero(*v.LastRoundAt)) return *v.LastRoundAt;
  return v.Exploration.CreatedAt;
}

std::optional<wire::ExplorationLive> explorationLiveOf(const work::ExplorationView& v, const SessionLiveFn& live) {
  // A session named in the view is not enough: the callback must confirm it. With no callback,
  // nothing counts as live.
  if (v.Live.empty() || !live || !live(v.Live)) return std::nullopt;
  // Searched from the back, since one session may have worked several rounds. If it ended round 1
  // and is still in round 2, round 2 is returned; if all its rounds have ended, there is no live
  // round.
  for (auto it = v.Rounds.rbegin(); it != v.Rounds.rend(); ++it) {
    if (!it->EndedAt && it->Session == v.Live)
      return wire::ExplorationLive{.session = it->Session, .round = it->N, .since = it->StartedAt};
  }
  return std::nullopt;
}

std::string explHandedSentence(const work::ExplorationView& v, const TimeZone& loc) {
  if (std::optional<Time> at = explSetTime(v.Exploration.HandedAt))
    return "Handed to mirel on " + planDay(*at, loc) + ".";
  return "Handed to mirel.";
}

}  // namespace

std::string countWord(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// The number is both the sort rank and the header tally key. An unknown state word falls into
// group 0 and is treated as open in both places.
int explorationGroup(std::string_view state) {
  if (state == "handed") return 1;
  if (state == "planned") return 2;
  if (state == "shelved") return 3;
  return 0;
}

std::vector<const work::ExplorationView*> explorationOrder(const std::vector<work::ExplorationView>& views) {
  std::vector<const work::ExplorationView*> out;
  out.reserve(views.size());
  // The result points into the given vector, which must outlive it and must not be resized
  // meanwhile.
  for (const work::ExplorationView& v : views) out.push_back(&v);
  // Groups run open, handed, planned, shelved, with the latest touched first inside each. The sort
  // is stable, so equal times keep the input order.
  std::stable_sort(out.begin(), out.end(), [](const work::ExplorationView* a, const work::ExplorationView* b) {
    const int ga = explorationGroup(a->StateWord), gb = explorationGroup(b->StateWord);
    if (ga != gb) return ga < gb;
    return explTouched(*a) > explTouched(*b);
  });
  return out;
}

std::string roundPR(const work::ExplorationView& v, int64_t n) {
  // Round 0 means nothing was drawn yet, and callers pass it through without checking.
  if (n <= 0) return "";
  for (const work::ExplorationRound& r : v.Rounds) {
    // The first round with this number settles the answer, even when it has no pull request.
    if (r.N == n) return explTrimmed(r.PRURL);
  }
  return "";
}

wire::ExplorationDocument drawnPointer(const work::ExplorationDocument& d, std::string_view verb,
                                       std::string_view pr) {
  wire::ExplorationDocument out{.ref = d.Ref, .round = d.Round, .version = d.Version, .merged = d.Merged};
  // Merged is checked first, so the pull request only matters while the document is unmerged.
  // Round 3 with an open one reads "Refreshed in round 3; that round's pull request is not merged
  // yet."
  if (d.Merged) {
    out.merged_at = explSetTime(d.MergedAt);
    out.line = fmt::format("{} in round {} (merged).", verb, d.Round);
  } else if (!pr.empty()) {
    out.line = fmt::format("{} in round {}; that round's pull request is not merged yet.", verb, d.Round);
  } else {
    out.line = fmt::format("{} in round {}.", verb, d.Round);
  }
  return out;
}

std::optional<wire::ExplorationDocument> explorationDocument(const work::ExplorationView& v,
                                                             const std::optional<wire::ExplorationLive>& live) {
  // A document that exists is shown even while a newer round runs; the progress line is only for
  // one never written. With neither a document nor a live round there is no pointer at all.
  if (v.Document.Round > 0) return drawnPointer(v.Document, "Refreshed", roundPR(v, v.Document.Round));
  if (live) {
    wire::ExplorationDocument d;
    d.ref = v.Document.Ref;
    d.line = fmt::format("Not written yet. Round {} is in progress.", live->round);
    return d;
  }
  return std::nullopt;
}

wire::ExplorationDocument explorationPoster(const work::ExplorationView& v,
                                            const std::optional<wire::ExplorationLive>& live) {
  // Unlike the document, the poster always yields a value, so its line can say why there is none.
  if (v.Poster.Round > 0) return drawnPointer(v.Poster, "Drawn", roundPR(v, v.Poster.Round));
  wire::ExplorationDocument p;
  // Outside the open state the line promises no later drawing.
  if (v.StateWord != "open") p.line = "No poster yet.";
  else if (live) p.line = fmt::format("No poster yet. Drawn when round {} is done.", live->round);
  else p.line = "No poster yet. Drawn at the next round.";
  return p;
}

std::optional<wire::ExplorationWaiting> explorationWaiting(const work::ExplorationView& v,
                                                           const RoundQuestionFn& question) {
  if (explHandedWord(v.StateWord) || v.StateWord == "shelved") return std::nullopt;
  if (!v.Waiting || !v.RoundQuestion) return std::nullopt;
  const work::HumanRequest& q = *v.RoundQuestion;
  // The question has to be unanswered and be the very request the waiting entry names. Otherwise
  // an old question would show as a wait on the user.
  if (q.Answered() || q.ID != v.Waiting->Request) return std::nullopt;
  wire::ExplorationWaiting w;
  // An exploration X-4 waiting after round 2 gets the step "X-4/round-2", which is also handed to
  // the question callback below.
  w.step = fmt::format("{}/round-{}", v.Exploration.ID, v.Waiting->Round);
  w.round = v.Waiting->Round;
  w.since = q.AskedAt;
  w.asked_by = explorationAsker(q.AskedBySession);
  if (question) w.question = question(q, w.step);
  return w;
}

std::string explorationRunPhrase(std::string_view repository, const MirelNameFn& mirelIn) {
  if (!mirelIn) return "run mirel";
  return "run " + mirelIn(repository);
}

std::optional<wire::ExplorationHanded> explorationHanded(const work::ExplorationView& v,
                                                         const wire::PlanRow* plan, const TimeZone& loc,
                                                         const MirelNameFn& mirelIn) {
  if (!explHandedWord(v.StateWord)) return std::nullopt;
  wire::ExplorationHanded h;
  h.ref = explTrimmed(v.Exploration.HandoffRef);
  // Only the first plan is shown; explorationRowOf looks up the plan row by the same entry, so the
  // title and state match this id.
  if (!v.Plans.empty()) h.plan = v.Plans.front();
  if (plan != nullptr && !h.plan.empty()) {
    h.plan_title = plan->title;
    h.plan_state = plan->state;
  }
  if (v.StateWord == "planned") {
    // The plan state is empty when no plan row was found. The sentence then names the plan alone.
    if (h.plan_state.empty()) h.line = "Planned: " + h.plan + ".";
    else h.line = "Planned: " + h.plan + ", " + explStateWords(h.plan_state) + ".";
  } else if (!h.plan.empty()) {
    // A state of "handed" together with a named plan is told as a stopped plan; without a plan,
    // the sentence below gives the next step instead.
    h.line = explHandedSentence(v, loc) + " " + h.plan + " stopped — a new plan can be made from it.";
  } else {
    h.line = explHandedSentence(v, loc) + " Next: " + explorationRunPhrase(v.Exploration.Repository, mirelIn) +
             " and give it the plan document.";
  }
  return h;
}

shelvedLines explorationShelved(const std::optional<Time>& shelved_at, std::string_view words,
                                const TimeZone& loc) {
  // Both forms grow side by side. With day D and the words "too big" they become "shelved D · 'too
  // big'" and "Shelved on D: 'too big'."; with neither, "shelved" and "Shelved."
  shelvedLines out{"shelved", "Shelved"};
  if (std::optional<Time> at = explSetTime(shelved_at)) {
    const std::string day = planDay(*at, loc);
    out.short_line += " " + day;
    out.long_line += " on " + day;
  }
  // The words are tested as given, so the caller must trim them first, as explorationRowOf does.
  if (!words.empty()) {
    out.short_line += fmt::format(" · '{}'", words);
    out.long_line += fmt::format(": '{}'.", words);
  } else {
    out.long_line += ".";
  }
  return out;
}

std::string explorationStateLine(const wire::ExplorationRow& row, const work::ExplorationView& v,
                                 const TimeZone& loc, const MirelNameFn& mirelIn) {
  const std::string& state = row.state;
  if (state == "open") {
    if (row.rounds <= 0) return "open · no round yet";
    std::string s = "open · " + countWord(row.rounds, "round", "rounds");
    if (row.last_round_at) s += " · last round " + planDay(*row.last_round_at, loc);
    return s;
  }
  if (state == "handed") {
    // Reads the handed part of the row, which must be filled before this is called.
    if (row.handed && !row.handed->plan.empty())
      return "handed · " + row.handed->plan + " stopped — a new plan can be made from it";
    std::string s = "handed";
    if (std::optional<Time> at = explSetTime(v.Exploration.HandedAt)) s += " " + planDay(*at, loc);
    return s + " · next: " + explorationRunPhrase(row.repository, mirelIn);
  }
  if (state == "planned") {
    std::string s = "planned";
    if (row.handed && !row.handed->plan.empty()) {
      s += " · " + row.handed->plan;
      if (!row.handed->plan_state.empty()) s += " " + explStateWords(row.handed->plan_state);
    }
    return s;
  }
  if (state == "shelved") return explorationShelved(row.shelved_at, row.shelve_words, loc).short_line;
  // A state word not known here is shown as it stands.
  return state;
}

void explorationTrail(wire::ExplorationRow& row, const TimeZone& loc) {
  const std::string clause = row.rounds <= 0 ? "no round yet" : countWord(row.rounds, "round", "rounds");
  // The day is that of the last round, or of the opening when there has been none. Three rounds,
  // the last on day D, give "open · 3 rounds · D" and the short form "open · D".
  const std::optional<Time> at = row.last_round_at ? row.last_round_at : row.opened_at;
  const std::string day = planDay(at ? *at : Time{}, loc);
  row.trail = row.state + " · " + clause + " · " + day;
  row.trail_short = row.state + " · " + day;
}

void explorationLeadAndIdle(wire::ExplorationRow& row, const TimeZone& loc) {
  // Exactly one of lead and idle ends up with text: the lead when a question waits, the idle
  // sentence otherwise. Both are assigned on each path, so text from an earlier call cannot
  // linger.
  if (row.waiting_on) {
    row.lead = fmt::format("Round {} ended. Go on, shelve it, or hand it to mirel?", row.waiting_on->round);
    row.idle.clear();
    return;
  }
  row.lead.clear();
  // The handed sentence is reused, so this line and the handed part of the row cannot disagree.
  if (explHandedWord(row.state) && row.handed) row.idle = row.handed->line;
  else if (row.state == "shelved") row.idle = explorationShelved(row.shelved_at, row.shelve_words, loc).long_line;
  else if (row.live) row.idle = "A round is in progress.";
  else row.idle = "Nothing waits on you.";
}

std::string explorationAsker(std::string_view actor) {
  const std::string_view t = TrimSpace(actor);
  // Matched against the whole trimmed text, so these phrases must stay equal to what the actor
  // field holds. An unbound session becomes empty, and any other name passes through.
  if (t == "the daemon's scan" || t == "the daemon's forge poll") return "kesh";
  if (t == "an unbound session") return "";
  return std::string(t);
}

std::string explorationActor(std::string_view actor) {
  const std::string_view t = TrimSpace(actor);
  // Only event actors go through this mapping. The asker of a question uses explorationAsker
  // directly, where "app" stays "app".
  if (t == "app" || t == "cli") return "owner";
  return explorationAsker(t);
}

wire::ExplorationRow explorationRowOf(const work::ExplorationView& v, const explorationRowContext& ctx) {
  const work::Exploration& e = v.Exploration;
  wire::ExplorationRow row;
  row.id = e.ID;
  row.title = e.Title;
  row.question = explTrimmed(e.Question);
  row.repository = e.Repository;
  row.state = v.StateWord;
  // Taken from the view's own total, not from the number of rounds it carries, which the session
  // list below uses.
  row.rounds = v.RoundsTotal;
  row.research = static_cast<int64_t>(v.Research.size());
  row.opened_at = explSetTime(e.CreatedAt);
  row.last_round_at = explSetTime(v.LastRoundAt);
  // Times and words are copied only when they fit the current state, so a shelving still on record
  // does not show on an open row.
  if (row.state == "shelved") {
    row.shelved_at = explSetTime(e.ShelvedAt);
    row.shelve_words = explTrimmed(e.ShelveWords);
  }
  if (explHandedWord(row.state)) {
    row.handed_at = explSetTime(e.HandedAt);
    row.hand_words = explTrimmed(e.HandWords);
  }
  row.sessions.reserve(v.Rounds.size());
  for (const work::ExplorationRound& r : v.Rounds) row.sessions.push_back({.session = r.Session, .round = r.N});

  // Comes before the document and the poster, whose lines name the live round.
  row.live = explorationLiveOf(v, ctx.live);
  row.document = explorationDocument(v, row.live);
  row.poster = explorationPoster(v, row.live);
  if (std::string pr = roundPR(v, v.Document.Round); !pr.empty()) row.pull_request = wire::ExplorationPR{pr};
  row.waiting_on = explorationWaiting(v, ctx.question);
  const wire::PlanRow* plan = nullptr;
  // Without a plan table, or without a match in it, the pointer stays null and the handed part
  // names the plan without title or state.
  if (ctx.plans != nullptr && !v.Plans.empty()) {
    if (auto it = ctx.plans->find(v.Plans.front()); it != ctx.plans->end()) plan = it->second;
  }
  row.handed = explorationHanded(v, plan, ctx.loc, ctx.mirelIn);
  // The state line and the idle sentence read the handed, waiting and live fields, so these three
  // calls must follow them.
  row.state_line = explorationStateLine(row, v, ctx.loc, ctx.mirelIn);
  explorationTrail(row, ctx.loc);
  explorationLeadAndIdle(row, ctx.loc);
  // Must stay last: a field changed after this point would not be reflected in the hash.
  row.hash = rowHash(row, &wire::ExplorationRow::hash);
  return row;
}

std::string explorationsLead(int64_t waiting) {
  if (waiting == 0) return "Nothing waits on you.";
  if (waiting == 1) return "1 waits on you.";
  return fmt::format("{} wait on you.", waiting);
}

std::string explorationCountsLine(const wire::ExplorationHeaderCounts& c) {
  std::string out;
  auto add = [&out](int64_t n, std::string_view word) {
    // Zero counts are skipped. Two open, none handed and one planned read "2 open · 1 planned";
    // all zero gives an empty line.
    if (n == 0) return;
    if (!out.empty()) out += " · ";
    out += fmt::format("{} {}", n, word);
  };
  add(c.open, "open");
  add(c.handed, "handed");
  add(c.planned, "planned");
  add(c.shelved, "shelved");
  return out;
}

std::vector<wire::ExplorationHeader> explorationHeaders(const std::vector<wire::ExplorationRow>& rows,
                                                        const explorationPlaces& places) {
  std::vector<wire::ExplorationHeader> out;
  if (rows.empty() || places.scopes.empty() || !places.of) return out;
  struct tally {
    wire::ExplorationHeaderCounts counts;
    int64_t waiting = 0;
    bool any = false;
  };
  std::map<std::string, tally, std::less<>> by_scope;
  for (const wire::ExplorationRow& row : rows) {
    const std::vector<std::string> in = places.of(row.repository);
    // A row counts once in a scope even when its repository lands twice.
    const std::set<std::string, std::less<>> keys(in.begin(), in.end());
    // A repository that lies in two scopes adds its row to both, so the header counts may sum to
    // more than the number of rows.
    for (const std::string& key : keys) {
      tally& t = by_scope[key];
      t.any = true;
      switch (explorationGroup(row.state)) {
        case 1: ++t.counts.handed; break;
        case 2: ++t.counts.planned; break;
        case 3: ++t.counts.shelved; break;
        default: ++t.counts.open; break;
      }
      if (row.waiting_on) ++t.waiting;
    }
  }
  // The headers follow the order of the given scopes, not the map's. A scope without rows gets no
  // header, and a key that is not among the scopes is tallied but never shown.
  for (const std::string& key : places.scopes) {
    auto it = by_scope.find(key);
    if (it == by_scope.end() || !it->second.any) continue;
    out.push_back({.scope = key,
                   .lead = explorationsLead(it->second.waiting),
                   .counts = it->second.counts,
                   .line = explorationCountsLine(it->second.counts)});
  }
  return out;
}

wire::Explorations explorationsTopic(const explorationsInputs& in) {
  wire::Explorations out;
  // Not read yet and read with a note both return early with the note alone, which keeps them
  // apart from an empty list of explorations.
  if (in.read == nullptr) {
    out.note = "the explorations have not been read yet.";
    return out;
  }
  if (!in.read->note.empty()) {
    out.note = in.read->note;
    return out;
  }
  std::map<std::string, const wire::PlanRow*, std::less<>> plans;
  if (in.plans != nullptr) {
    // If an id repeats, emplace keeps the first row. The map points into the caller's rows, which
    // outlive this call.
    for (const wire::PlanRow& p : *in.plans) plans.emplace(p.id, &p);
  }
  const explorationRowContext ctx{
      .plans = &plans, .live = in.live, .loc = in.loc, .mirelIn = in.mirelIn, .question = in.question};
  std::vector<wire::ExplorationRow> rows;
  rows.reserve(in.read->views.size());
  for (const work::ExplorationView* v : explorationOrder(in.read->views)) rows.push_back(explorationRowOf(*v, ctx));
  // The headers must be built before the rows are moved out on the next line.
  out.headers = explorationHeaders(rows, in.places);
  out.explorations = std::move(rows);
  return out;
}

// ---- One exploration in full ----

std::vector<wire::ExplorationRound> explorationRounds(const work::ExplorationView& v,
                                                      const RoundQuestionFn& question) {
  std::vector<wire::ExplorationRound> out;
  out.reserve(v.Rounds.size());
  std::optional<work::RoundSubject> asked;
  if (v.RoundQuestion) {
    // The exploration id is joined to the step key so the subject parser can read the round
    // number. A question about a pull request is not tied to any round here.
    work::RoundSubject s = work::SplitRoundSubject(v.Exploration.ID + "/" + v.RoundQuestion->StepKey);
    if (s.ok && !s.PR) asked = s;
  }
  // Walked backwards, so the last round in the view comes first on the page.
  for (auto it = v.Rounds.rbegin(); it != v.Rounds.rend(); ++it) {
    const work::ExplorationRound& r = *it;
    wire::ExplorationRound w;
    w.n = r.N;
    w.session = r.Session;
    w.started_at = r.StartedAt;
    w.ended_at = explSetTime(r.EndedAt);
    w.stated = explTrimmed(r.Stated);
    w.document_version = r.DocumentVersion;
    w.poster_version = r.PosterVersion;
    if (std::string url = explTrimmed(r.PRURL); !url.empty()) {
      wire::ExplorationRoundPR pr{.url = std::move(url)};
      // Only the address exactly as stored finds its merge.
      for (const work::ExplorationPullRequest& p : v.PullRequests) {
        if (p.Round == r.N && p.URL == r.PRURL && p.Merged) {
          pr.merged = true;
          pr.merged_at = explSetTime(p.MergedAt);
        }
      }
      w.pull_request = std::move(pr);
    }
    // The question is attached to its own round whether or not it was answered, unlike the waiting
    // entry on the row, which needs it open.
    if (asked && asked->Round == r.N && question) {
      w.question = question(*v.RoundQuestion,
                            v.Exploration.ID + "/" + explTrimmed(v.RoundQuestion->StepKey));
    }
    for (const work::ExplorationResearch& res : v.Research) {
      if (res.Round == r.N) w.research.push_back({.topic = res.Topic, .ref = res.Ref, .at = res.At});
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<wire::ExplorationEvent> explorationEvents(const std::vector<work::ExplorationEvent>& events) {
  std::vector<wire::ExplorationEvent> out;
  out.reserve(events.size());
  // Events are reversed too, with the last one in the view shown first.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const work::ExplorationEvent& ev = *it;
    wire::ExplorationEvent w;
    w.actor = explorationActor(ev.Actor);
    w.kind = ev.Kind;
    w.at = ev.At;
    w.round = explDataRound(ev.Data);
    const std::string via = explTrimmed(explDataText(ev.Data, "via"));
    const work::roundKey key = work::roundOfKey(TrimSpace(explDataText(ev.Data, "key")));
    // An answer that came from an event about a pull request is shown as a merge and credited to
    // the daemon. Such an entry carries no words.
    if (via == "event" && key.ok && key.PR && ev.Kind == "answered") {
      w.kind = "merged";
      w.actor = "kesh";
    } else {
      // The first text that is not blank wins, "words" before "answer". For other entries that
      // came from an event the loop stops after "words", so their answer is not shown as something
      // a person said.
      for (const char* name : {"words", "answer"}) {
        std::string t = explTrimmed(explDataText(ev.Data, name));
        if (!t.empty()) {
          w.words = std::move(t);
          break;
        }
        if (via == "event") break;
      }
    }
    out.push_back(std::move(w));
  }
  return out;
}

wire::ExplorationDetail explorationDetailOf(const work::ExplorationView& v, const wire::ExplorationRow* row,
                                            const TimeZone& loc, const MirelNameFn& mirelIn,
                                            const RoundQuestionFn& question) {
  wire::ExplorationDetail d;
  // A given row is reused so that the detail matches the list. A row built here has neither the
  // plan table nor the live callback, so it shows no live round and no plan title or state.
  if (row != nullptr) {
    d.row = *row;
  } else {
    const explorationRowContext ctx{.loc = loc, .mirelIn = mirelIn, .question = question};
    d.row = explorationRowOf(v, ctx);
  }
  d.rounds = explorationRounds(v, question);
  d.events = explorationEvents(v.Events);
  return d;
}

}  // namespace kesh::planview
