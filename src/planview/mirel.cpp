/*
 * Turns sessions and plan views into session rows and one summary fold per repository. mirelOf
 * drives it: mirelTiesOf finds the latest plan event of each session, mirelRowOf grades a session
 * and words its line, and mirelFoldOf sums up the rows and acts of one repository. The ties must
 * be ready before the rows, and the row vector must be complete before pointers into it are taken.
 * mirelWorkspaceLine works later, on the finished topic, and narrows it to a set of member
 * repositories.
 */
#include "planview/mirel.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "registry/bind.h"
#include "registry/rows.h"
#include "work/core/repository.h"

namespace kesh::planview {

namespace {

constexpr std::string_view kMirelName = "mirel";
// An actor with exactly this text counts as no session; both mirelOffer and mirelActor drop it.
constexpr std::string_view kMirelUnbound = "an unbound session";

const registry::State& mirelEmptyRegistry() {
  // Static, so the returned reference stays valid when no registry is given.
  static const registry::State empty;
  return empty;
}

// An untouched tie has an empty verb and mirelOf sets "none" for sessions without one; both mean
// that no plan is tied.
bool mirelNoTie(const std::string& verb) { return verb.empty() || verb == "none"; }

// The offer rule: a later event wins, at equal times the higher rank.
void mirelOffer(std::map<std::string, mirelTie, std::less<>>& by, std::string_view session, mirelTie tie) {
  const std::string id(TrimSpace(session));
  // A tie without a time is refused, since it could not be ordered against the others.
  if (id.empty() || id == kMirelUnbound || IsZero(tie.at)) return;
  auto it = by.find(id);
  if (it == by.end()) {
    by.emplace(id, std::move(tie));
    return;
  }
  const mirelTie& held = it->second;
  // At equal time and equal rank the tie already held stays. The ranks are 0 for drafting, 1 for
  // amending and 2 for asking, so a question asked at the moment of an amendment replaces it.
  if (tie.at > held.at || (tie.at == held.at && held.rank < tie.rank)) it->second = std::move(tie);
}

// The session id an actor names, trimmed; empty for none.
std::string mirelActor(std::string_view session) {
  std::string id(TrimSpace(askingSession(session)));
  return id == kMirelUnbound ? std::string() : id;
}

bool mirelLiveTier(const std::string& tier) { return tier == "live" || tier == "waits"; }

// Turns the zero time into an absent value, so that unset times are not sent as real ones.
std::optional<Time> mirelWhen(Time t) {
  if (IsZero(t)) return std::nullopt;
  return t;
}

// Later start first, a start before none, else by session id.
bool mirelRowBefore(const mirelRow* a, const mirelRow* b) {
  // A missing start and a zero start are treated alike, and both sort last.
  const Time sa = a->pub.started_at.value_or(Time{});
  const Time sb = b->pub.started_at.value_or(Time{});
  const bool ha = !IsZero(sa), hb = !IsZero(sb);
  if (ha && hb && sa != sb) return sa > sb;
  if (ha != hb) return ha;
  return a->pub.session < b->pub.session;
}

}  // namespace

// One session may touch several plans. bySession keeps its winning event, while acts keeps every
// event for the folds.
mirelTies mirelTiesOf(const std::vector<work::PlanView>& views) {
  mirelTies out;
  for (const work::PlanView& v : views) {
    mirelTie base;
    base.pub.plan = v.Plan.ID;
    base.pub.title = v.Plan.Title;
    base.repository = v.Plan.Repository;
    base.inMotion = v.Plan.State == "in_motion";
    // Done counts only for a plan in motion; mirelOf uses it to hold back the plan's waiting mark.
    base.done = base.inMotion && v.Done;
    // The words passed in are a prefix, and the plan id is appended: "drafted " becomes "drafted
    // P-7" for plan P-7.
    auto act = [&](const std::string& session, Time at, std::string words) {
      out.acts.push_back({session, v.Plan.Repository, at, std::move(words) + v.Plan.ID});
    };

    if (const std::string s = mirelActor(v.Plan.CreatedBySession); !s.empty()) {
      mirelTie t = base;
      t.pub.verb = v.Plan.State == "draft" ? "drafting" : "drafted";
      t.at = v.Plan.CreatedAt;
      t.rank = 0;
      mirelOffer(out.bySession, s, std::move(t));
      // Drafting and amending make a session a writer, asking does not. mirelOf admits a session
      // without an agent only if it is a writer.
      out.writers.insert(s);
      act(s, v.Plan.CreatedAt, "drafted ");
    }
    if (v.AmendedAt) {
      if (const std::string s = mirelActor(v.AmendedBySession); !s.empty()) {
        mirelTie t = base;
        t.pub.verb = "amending";
        t.at = *v.AmendedAt;
        t.rank = 1;
        mirelOffer(out.bySession, s, std::move(t));
        out.writers.insert(s);
        act(s, *v.AmendedAt, "amended ");
      }
    }
    planGateWalk(
        true,
        [&](const work::HumanRequest& q, const work::StepView&) {
          const std::string s = mirelActor(q.AskedBySession);
          if (s.empty()) return;
          mirelTie t = base;
          t.pub.verb = "asked";
          t.at = q.AskedAt;
          t.rank = 2;
          t.question = std::string(TrimSpace(q.Question));
          // Copies the question before the tie is moved into the offer on the next line.
          out.asks.bySession[s].push_back({t.question, false});
          mirelOffer(out.bySession, s, std::move(t));
          act(s, q.AskedAt, "asked on ");
        },
        nullptr, v);
  }
  return out;
}

// Words the tie as a finished act, so "drafting" also reads as "drafted".
std::string mirelDid(const mirelTie& tie) {
  const std::string& verb = tie.pub.verb;
  if (verb == "asked") return "asked on " + tie.pub.plan;
  if (verb == "drafted" || verb == "drafting") return "drafted " + tie.pub.plan;
  if (verb == "amending") return "amended " + tie.pub.plan;
  return "nothing filed";
}

std::string mirelTieWords(const mirelRow& row) {
  const wire::MirelSession& r = row.pub;
  const std::string& verb = row.tie.pub.verb;
  // Waiting comes before any plan tie, because the question is what the reader has to act on.
  if (r.tier == "waits") return r.waits.empty() ? "waits on you" : "waits on you: " + r.waits;
  if (verb == "asked") return "asked on " + row.tie.pub.plan;
  if (!mirelNoTie(verb)) return verb + " " + row.tie.pub.plan;
  // A missing tie is stated if the plans were read or the session is live. For an ended session
  // with unread plans the result is empty, as nothing is known.
  if (!row.unread || r.tier == "live") return "no plan yet";
  return "";
}

std::string mirelLine(const mirelRow& row) {
  const wire::MirelSession& r = row.pub;
  const std::string& verb = row.tie.pub.verb;
  if (r.tier == "live") {
    if (mirelNoTie(verb)) return "mirel · gathering — no plan yet";
    if (verb == "asked") {
      if (!row.tie.question.empty()) return "mirel · asked: " + row.tie.question;
      return "mirel · asked on " + row.tie.pub.plan;
    }
    return "mirel · " + verb + " " + row.tie.pub.plan;
  }
  if (r.tier == "waits") return r.waits.empty() ? "mirel · waits on you" : "mirel · waits on you: " + r.waits;
  if (r.tier == "stopped") return "mirel · stopped · nothing filed";
  // Without the plans the tie is unknown, so the line stops short of saying that nothing was
  // filed.
  if (row.unread) return "mirel · ended";
  return "mirel · ended · " + mirelDid(row.tie);
}

mirelRow mirelRowOf(const wire::Session& s, const mirelTie& tie, std::string_view gate,
                    const std::function<bool(const std::string&)>& live, bool plansRead,
                    const MirelGradeFn& grade) {
  mirelRow row;
  row.tie = tie;
  // The live callback, when given, decides alone; a missing end time counts as alive only without
  // it.
  const bool alive = live ? live(s.id.str()) : IsZero(s.ended_at);
  wire::MirelSession& r = row.pub;
  r.session = s.id;
  r.repository = tie.repository;
  // A session without a plan tie falls back to the first repository it lists.
  if (r.repository.empty() && !s.repositories.empty()) r.repository = s.repositories.front().id;
  r.state = s.status.state;
  r.name = std::string(TrimSpace(s.rare->goal));
  r.runtime = s.key.runtime;
  r.started_at = mirelWhen(s.started_at);
  r.ended_at = mirelWhen(s.ended_at);
  row.unread = !plansRead;
  r.tie = tie.pub;
  // Without a grade function the value is 1, which is neither waiting nor working, so a session
  // that is alive becomes plain "live".
  const int g = grade ? grade(s) : 1;
  row.working = g == 4 && alive;
  if (!alive) {
    // "stopped" claims that nothing was filed, so it needs the plans to have been read. With
    // unread plans the tier is "ended".
    r.tier = plansRead && tie.pub.verb == "none" ? "stopped" : "ended";
  } else if (g == 3) {
    r.tier = "waits";
    // Holds only the session's own question, not the gate text used as a fallback below; mirelOf
    // passes it to the check of asks already accounted for.
    row.blockedWords = std::string(TrimSpace(s.status.evidence.rare->question));
    r.waits = row.blockedWords.empty() ? std::string(gate) : row.blockedWords;
    r.waiting_since = mirelWhen(s.status.since);
  } else {
    r.tier = "live";
  }
  // The row's time is the start while alive, and the end afterwards. A dead session without an end
  // time uses its last event, or else its start, and only then is seen_at set.
  if (alive) {
    row.at = s.started_at;
  } else if (!IsZero(s.ended_at)) {
    row.at = s.ended_at;
  } else {
    const std::optional<Time>& ev = s.status.evidence.last_event_at;
    row.at = ev && !IsZero(*ev) ? *ev : s.started_at;
    r.seen_at = mirelWhen(row.at);
  }
  // Must follow the tier, waits and unread assignments, which both text functions read. The words
  // go in after r.tie was copied, or the copy would wipe them.
  r.line = mirelLine(row);
  r.tie.words = mirelTieWords(row);
  return row;
}

// Gives no value when no row is live or waiting, which tells callers to look at older runs.
std::optional<wire::WorkspaceMirel> mirelLiveFold(const std::vector<const wire::MirelSession*>& rows) {
  int n = 0, waiting = 0;
  const wire::MirelSession* only = nullptr;
  Time latest{};
  for (const wire::MirelSession* r : rows) {
    if (!mirelLiveTier(r->tier)) continue;
    ++n;
    // Read only when the count ends at one, so overwriting it on each live row does no harm.
    only = r;
    if (r->tier == "waits") ++waiting;
    if (r->started_at && *r->started_at > latest) latest = *r->started_at;
  }
  if (n == 0) return std::nullopt;
  wire::WorkspaceMirel out;
  out.at = mirelWhen(latest);
  if (n == 1) {
    out.tier = only->tier;
    out.line = only->line;
    return out;
  }
  out.tier = waiting > 0 ? "waits" : "live";
  // The first number includes the waiting rows. Three rows with one waiting read "mirel · 3
  // sessions working now · 1 waits on you".
  out.line = "mirel · " + std::to_string(n) + " sessions working now";
  if (waiting > 0) out.line += " · " + std::to_string(waiting) + " waits on you";
  return out;
}

bool sameMirelDay(Time t, Time now, const TimeZone& loc) {
  const Civil c = loc.CivilAt(now);
  const Time from = loc.Midnight(c.year, c.month, c.day);
  const Time to = loc.Midnight(c.year, c.month, c.day + 1);
  // The end is exclusive, so the next midnight already belongs to the following day.
  return from <= t && t < to;
}

Time mirelNextDay(Time now, const TimeZone& loc) {
  const Civil c = loc.CivilAt(now);
  return loc.Midnight(c.year, c.month, c.day + 1);
}

// Tries live rows, then a newer plan act, then today's latest row, then an older row. next is
// written only for today's row and otherwise left as the caller had it.
wire::MirelFold mirelFoldOf(std::string_view repository, const std::vector<const mirelRow*>& rows,
                            const std::vector<const mirelAct*>& acts, bool plansRead, Time now,
                            const TimeZone& loc, Time& next) {
  wire::MirelFold f;
  f.repository = std::string(repository);
  std::vector<const wire::MirelSession*> pubs;
  pubs.reserve(rows.size());
  for (const mirelRow* r : rows) pubs.push_back(&r->pub);
  if (std::optional<wire::WorkspaceMirel> lf = mirelLiveFold(pubs)) {
    f.tier = std::move(lf->tier);
    f.line = std::move(lf->line);
    f.at = lf->at;
    return f;
  }
  const mirelRow* row = nullptr;
  for (const mirelRow* r : rows) {
    if (row == nullptr || r->at > row->at) row = r;
  }
  const mirelAct* act = nullptr;
  for (const mirelAct* a : acts) {
    // At equal times the greater wording wins, so the choice does not depend on the order of the
    // plans.
    if (act == nullptr || a->at > act->at || (a->at == act->at && a->words > act->words)) act = a;
  }
  // The act must be strictly later than the row; at the same time the session row speaks.
  if (act != nullptr && (row == nullptr || act->at > row->at)) {
    f.tier = "idle";
    f.line = "mirel last ran · " + act->words;
    f.at = mirelWhen(act->at);
    return f;
  }
  // With neither row nor act, the fold carries the repository alone.
  if (row == nullptr) return f;
  if (sameMirelDay(row->at, now, loc)) {
    f.tier = row->pub.tier;
    f.line = row->pub.line;
    f.at = mirelWhen(row->at);
    // This line holds only until the day ends, so the caller learns when the fold has to be worked
    // out again.
    next = mirelNextDay(now, loc);
    return f;
  }
  f.tier = "idle";
  f.line = "mirel last ran";
  // mirelDid says "nothing filed" when there is no tie, which would be unfounded if the plans were
  // not read.
  if (plansRead) f.line += " · " + mirelDid(row->tie);
  f.at = mirelWhen(row->at);
  return f;
}

mirelBuild mirelOf(const mirelInputs& in) {
  static const std::vector<work::PlanView> kNoViews;
  // Missing views, registry and time zone fall back to no plans, an empty registry and UTC.
  const std::vector<work::PlanView>& views = in.views != nullptr ? *in.views : kNoViews;
  const registry::State& reg = in.reg != nullptr ? *in.reg : mirelEmptyRegistry();
  const TimeZone utc = TimeZone::UTC();
  const TimeZone& loc = in.loc != nullptr ? *in.loc : utc;
  const mirelTies ties = mirelTiesOf(views);

  // Which sessions get a row.
  std::set<std::string, std::less<>> ours, others;
  std::vector<mirelRow> rows;
  if (in.sessions != nullptr) {
    mirelTie none;
    none.pub.verb = "none";
    std::string id;  // kept across the rows: no heap block per row
    for (const wire::Session& s : *in.sessions) {
      if (s.visibility.hidden_because == registry::kHiddenOurs) continue;
      const std::string_view agent = s.agent ? s.agent->view() : std::string_view();
      // Three outcomes: a session bound to the built-in is ours, one with any other agent is
      // skipped and remembered in others, and one without an agent gets a row only if it wrote a
      // plan.
      if (registry::BoundToBuiltIn(reg, agent, kMirelName)) {
        ours.insert(s.id.str());
      } else if (!agent.empty()) {
        others.insert(s.id.str());
        continue;
      } else if (!ties.writers.contains(s.id)) {
        continue;
      }
      auto t = ties.bySession.find(s.id);
      std::string gate;
      if (auto a = ties.asks.bySession.find(s.id.Into(id)); a != ties.asks.bySession.end()) {
        for (const gateAsk& ask : a->second) {
          // Takes the first ask that has words; it is shown only if the session waits without a
          // question of its own.
          if (!ask.words.empty()) {
            gate = ask.words;
            break;
          }
        }
      }
      rows.push_back(
          mirelRowOf(s, t != ties.bySession.end() ? t->second : none, gate, in.live, in.plansRead, in.grade));
    }
  }

  // One row per repository: every live or waiting row, else its best one.
  std::set<std::string> liveKeys;
  for (const mirelRow& r : rows) {
    // Keys come from RepositoryKey, so different spellings that give the same key meet in one
    // entry.
    if (mirelLiveTier(r.pub.tier) && !r.pub.repository.empty()) liveKeys.insert(work::RepositoryKey(r.pub.repository));
  }
  std::map<std::string, const mirelRow*> best;
  for (const mirelRow& r : rows) {
    if (mirelLiveTier(r.pub.tier) || r.pub.repository.empty()) continue;
    const std::string key = work::RepositoryKey(r.pub.repository);
    // A repository with a live or waiting row shows none of its ended ones.
    if (liveKeys.contains(key)) continue;
    const mirelRow*& b = best[key];
    // The latest time wins, and at equal times the greater session id, so the result does not
    // depend on input order.
    if (b == nullptr || r.at > b->at || (r.at == b->at && r.pub.session > b->pub.session)) b = &r;
  }
  std::vector<const mirelRow*> kept;
  for (const mirelRow& r : rows) {
    if (mirelLiveTier(r.pub.tier)) {
      // A live or waiting row stays even without a repository, while an ended one without a
      // repository is dropped.
      kept.push_back(&r);
    } else if (!r.pub.repository.empty()) {
      // best points into rows, so comparing addresses picks out the very row that won. The vector
      // must not change from here on.
      auto b = best.find(work::RepositoryKey(r.pub.repository));
      if (b != best.end() && b->second == &r) kept.push_back(&r);
    }
  }
  std::stable_sort(kept.begin(), kept.end(), mirelRowBefore);

  mirelBuild out;
  const gateAsks counted = countedGateAsks(views);
  for (const mirelRow* r : kept) {
    wire::MirelSession s = r->pub;
    const bool waits = s.tier == "waits";
    const bool covered = waits && counted.accounts(s.session, r->blockedWords);
    // A waiting row is counted only if its question is not already accounted for by the gate asks
    // and its session is not in the asked set.
    s.counted = waits && !covered && !(in.asked != nullptr && in.asked->contains(s.session));
    const bool amending = r->tie.pub.verb == "amending" && r->tie.inMotion;
    // Shown as working on a plan only while the session is at work and its tie is an amendment to
    // a plan in motion.
    if (r->working && amending) {
      wire::PlanWorking w;
      w.agent = "mirel";
      w.session = s.session;
      w.part = "amending";
      w.since = s.started_at;
      out.working[r->tie.pub.plan].push_back(std::move(w));
    }
    // A plan that is already done gets no waiting mark, nor does one whose wait the gate asks
    // account for.
    if (waits && !covered && amending && !r->tie.done) out.waits.insert(r->tie.pub.plan);
    out.topic.sessions.push_back(std::move(s));
  }

  // Folds: the displayed id is the first seen, rows before acts.
  std::map<std::string, std::string> shown;
  std::map<std::string, std::vector<const mirelRow*>> rowsOf;
  std::map<std::string, std::vector<const mirelAct*>> actsOf;
  for (const mirelRow* r : kept) {
    if (r->pub.repository.empty()) continue;
    const std::string key = work::RepositoryKey(r->pub.repository);
    if (key.empty()) continue;
    // The first spelling seen is the one displayed; later ones with the same key do not replace
    // it.
    shown.try_emplace(key, r->pub.repository);
    rowsOf[key].push_back(r);
  }
  for (const mirelAct& a : ties.acts) {
    // A writer that does not appear among the sessions still counts, as long as it is not known to
    // run another agent. A session that only asked counts solely when it is bound to the built-in.
    const bool counts = ours.contains(a.session) || (ties.writers.contains(a.session) && !others.contains(a.session));
    if (!counts || IsZero(a.at)) continue;
    const std::string key = work::RepositoryKey(a.repository);
    if (key.empty()) continue;
    shown.try_emplace(key, a.repository);
    actsOf[key].push_back(&a);
  }
  for (const auto& [key, repository] : shown) {
    wire::MirelFold f =
        mirelFoldOf(repository, rowsOf[key], actsOf[key], in.plansRead, in.now, loc, out.next);
    if (in.marks != nullptr) {
      auto m = in.marks->ByRepository.find(work::RepositoryKey(repository));
      // A repository without its own mark gets the fallback.
      const mirelMark& mark = m != in.marks->ByRepository.end() ? m->second : in.marks->Fallback;
      f.mark = mark.D;
      f.mark_viewbox = mark.ViewBox;
      f.mark_source = mark.Source;
    }
    out.topic.folds.push_back(std::move(f));
  }
  return out;
}

std::optional<wire::WorkspaceMirel> mirelWorkspaceLine(const wire::Mirel* topic,
                                                       const std::vector<std::string>& members) {
  // A missing topic gives no value, unlike a topic without a matching fold, which yields the
  // "never" line.
  if (topic == nullptr) return std::nullopt;
  auto member = [&](const std::string& repository) {
    // An empty repository is kept from matching any member.
    if (repository.empty()) return false;
    return std::any_of(members.begin(), members.end(),
                       [&](const std::string& m) { return work::SameRepository(repository, m); });
  };
  std::vector<const wire::MirelSession*> rows;
  for (const wire::MirelSession& s : topic->sessions) {
    if (member(s.repository)) rows.push_back(&s);
  }
  if (std::optional<wire::WorkspaceMirel> lf = mirelLiveFold(rows)) return lf;
  const wire::MirelFold* kept = nullptr;
  for (const wire::MirelFold& f : topic->folds) {
    if (!member(f.repository)) continue;
    // A fold with a time beats one without, then the latest wins; at equal times the first stays.
    if (kept == nullptr || (f.at && (!kept->at || *f.at > *kept->at))) kept = &f;
  }
  wire::WorkspaceMirel out;
  if (kept == nullptr) {
    out.tier = "never";
    out.line = "Mirel has not run here yet.";
    return out;
  }
  out.tier = kept->tier;
  out.line = kept->line;
  out.at = kept->at;
  return out;
}

}  // namespace kesh::planview
