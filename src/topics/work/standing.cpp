// A task's standing facts, its working run, what its session last said and
// its pull requests.
#include "topics/work/standing.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "forge/pr_records.h"
#include "outputs/state/shelves.h"
#include "platform/words.h"
#include "repos/git_queries.h"
#include "runplan/eta.h"
#include "topics/work/lease_runs.h"
#include "work/core/words.h"
#include "work/mirror/issue_claims.h"

namespace kesh::topics::work {
namespace {

constexpr std::string_view kStandingGitHubWeb = "https://github.com";

// These four states end a task. Any other string, an unknown one included, counts as still
// running, so a new final state has to be added here or rowStanding will go on gathering facts for
// it.
bool standingEnded(std::string_view s) {
  return s == "completed" || s == "failed" || s == "folded" || s == "declined";
}

// The result is a view into s and lives no longer than s. A different host stays in place, so
// "gitlab.com/acme/shop" keeps three parts and is later refused by standingOwnerName.
std::string_view standingHostless(std::string_view s) {
  static const std::string prefix = std::string(::kesh::outputs::GitHubHost) + "/";
  return TrimPrefix(s, prefix);
}

// The task's own owner/name (or whatever its id holds past the host).
std::string_view standingOwnSlug(std::string_view repository) {
  // The "remote:" mark has to go first, because the host is only recognised at the very start:
  // "remote:github.com/acme/shop" becomes "acme/shop", while a path such as "/home/ann/shop" comes
  // through unchanged.
  return standingHostless(TrimPrefix(repository, "remote:"));
}

// The emptiness check is needed because all_of is true for an empty range.
bool standingDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "owner/name" with both parts present and nothing more.
bool standingOwnerName(std::string_view slug) {
  // "acme/shop" passes; "/shop" has its slash at 0, "acme/" ends on it, and "gitlab.com/acme/shop"
  // has a second one.
  const size_t slash = slug.find('/');
  if (slash == std::string_view::npos || slug.find('/', slash + 1) != std::string_view::npos) return false;
  return slash > 0 && slash + 1 < slug.size();
}

}  // namespace

std::map<std::string, taskQuestions> openQuestionsByTask(const std::vector<kesh::work::OpenQuestion>& qs) {
  // Holds pointers into qs, which outlives this call, so only the winning question of a task has
  // its words copied.
  std::map<std::string, const kesh::work::OpenQuestion*> last;
  for (const kesh::work::OpenQuestion& q : qs) {
    auto [it, fresh] = last.try_emplace(q.Task, &q);
    if (!fresh && q.AskedAt > it->second->AskedAt) it->second = &q;
  }
  std::map<std::string, taskQuestions> out;
  for (const auto& [task, q] : last) {
    taskQuestions tq;
    tq.at = q->AskedAt;
    // Once the last question is answered, an older unanswered one of the same task is not brought
    // back: open stays absent.
    if (q->Answer) {
      tq.answer = q->Answer->Words;
    } else {
      tq.open = kesh::work::StandingQuestion{q->Question, q->AskedAt};
    }
    out.emplace(task, std::move(tq));
  }
  return out;
}

// The step record is kept per session, not per task, so the checks below decide by time whether
// the statement was made under this task's latest claim. Any failed check means nothing was said.
std::optional<wire::Said> leaseRuns::rowSaid(const std::vector<kesh::work::Attempt>& attempts) const {
  if (!steps) return std::nullopt;
  const kesh::work::Attempt* a = latestAttempt(attempts);
  if (a == nullptr || TrimSpace(a->Session).empty() || IsZero(a->StartedAt)) return std::nullopt;
  if (helperClaim(*a)) return std::nullopt;
  const outputs::StepRecord* rec = step(a->Session);
  if (rec == nullptr || TrimSpace(rec->Text).empty() || IsZero(rec->At)) return std::nullopt;
  // The statement is placed by when it began, if Since is set and not after At. With a claim from
  // minute 10, Since 5 and At 20 is refused below, while Since 25 and At 20 falls back to 20 and
  // passes.
  const Time first = !IsZero(rec->Since) && !(rec->Since > rec->At) ? rec->Since : rec->At;
  if (first < a->StartedAt) return std::nullopt;
  // The next claim's start is already outside: with the next claim at 40, a statement at 40
  // belongs to that one. A zero time sets no upper bound.
  if (const Time next = nextClaim(a->Session, a->StartedAt); !IsZero(next) && !(first < next))
    return std::nullopt;
  // Unlike the next claim's start, the attempt's own end is inclusive: a statement at 30 still
  // counts for a claim that ended at 30.
  if (a->EndedAt && !IsZero(*a->EndedAt) && first > *a->EndedAt) return std::nullopt;
  wire::Said s;
  s.line = std::string(TrimSpace(rec->Text));
  s.session = a->Session;
  // ClockWordsOn reads the machine's zone, which is the owner's until an
  // observer's zone reaches the engine.
  s.when = kesh::work::ClockWordsOn(rec->At, now);
  s.at = rec->At;
  // Both a missing line and the state "none" leave eta unset, so a reader can test for its
  // presence alone.
  if (std::optional<wire::RunETA> eta =
          runplan::ETALine(rec, runplan::ETAFor(rec, rec->Part), false, now, loc);
      eta && eta->state != "none") {
    s.eta = kesh::work::WorkingETA{.state = eta->state,
                             .at = eta->at,
                             .stated_at = eta->stated_at,
                             .first = eta->first,
                             .by = eta->by,
                             .for_ = eta->for_,
                             .line = eta->line,
                             .word = eta->word,
                             .first_word = eta->first_word};
  }
  return s;
}

// Kept progress is added for ready and waiting_for_human only; in other states the statement goes
// out as rowSaid made it.
std::optional<wire::Said> leaseRuns::said(std::string_view task, std::string_view state,
                                          const std::vector<kesh::work::Attempt>& attempts) const {
  std::optional<wire::Said> s = rowSaid(attempts);
  if (state != "ready" && state != "waiting_for_human") return s;
  std::optional<kesh::work::SaidProgress> p = keptProgress(task, attempts);
  if (!p) return s;
  // Progress needs a carrier even when nothing was said. The Said made here has a session but no
  // line, time or ETA, so a present Said does not prove that there are words to show.
  if (!s) {
    const kesh::work::Attempt* a = latestAttempt(attempts);
    s = wire::Said{};
    if (a != nullptr) s->session = a->Session;
  }
  s->progress = std::move(*p);
  return s;
}

wire::Standing rowStanding(const kesh::work::TaskRow& row, std::string_view agent, const taskQuestions* q,
                           const ::kesh::outputs::State* forge, const leaseRuns& lr) {
  kesh::work::StandingFacts facts;
  facts.State = row.State;
  // Returns before any run is looked up, so an ended task gets no entry in byTask or helperHeld.
  if (standingEnded(row.State)) return kesh::work::TaskStanding(std::nullopt, std::move(facts));
  facts.Attempts = row.Attempts;
  facts.OpenBlockers = row.OpenBlockers;
  if (q) {
    facts.Question = q->open;
    facts.Answer = q->answer;
  }
  facts.Agent = std::string(agent);
  if (std::string_view(row.State) == "ready") facts.OpenPRs = openPRNumbers(row.Refs, row.Repository, forge);
  // The owner's other machine is asked first; when it is set the logins are not read.
  if (row.Taken) {
    facts.TakenBy = row.Taken->own_other_mac ? "your other " + std::string(platform::kWords.machine)
                                            : kesh::work::joinAnd(row.Taken->logins);
    facts.TakenAt = row.Taken->claimed_at;
  }
  std::optional<kesh::work::WorkingRun> run = rowWorking(row.ID, row.State, row.LeasedTo, row.Attempts, lr);
  // lr is const, but byTask and helperHeld are reached through pointers, so these writes land in
  // the shared index. A run without an id is still recorded in byTask; helperHeld also needs an id
  // and a run whose parent is the leased session.
  if (run && lr.byTask) {
    (*lr.byTask)[row.ID] = *run;
    if (!run->ID.empty() && lr.helperHeld && !row.LeasedTo.empty()) {
      if (const wire::Run* r = lr.run(run->ID); r && r->lineage->parent == row.LeasedTo)
        (*lr.helperHeld)[row.ID] = run->ID;
    }
  }
  facts.Said = lr.said(row.ID, row.State, row.Attempts);
  return kesh::work::TaskStanding(run, std::move(facts));
}

void attachDetailStanding(kesh::work::Detail* d, const ::kesh::outputs::State* forge, const leaseRuns& lr) {
  if (d == nullptr) return;
  const std::string& state = d->Task.State;
  std::vector<kesh::work::StandingPR> open;
  if (state == "ready") open = openPRNumbers(d->StandingRefs, d->Task.Repository, forge);
  kesh::work::StandingFacts facts = kesh::work::DetailStandingFacts(open, *d);
  // The lease is worked out from the attempts: one with a session and no end, or a zero end, holds
  // it. If several are open the last in the list wins; if none is, the lease stays empty.
  std::string lease;
  for (const kesh::work::Attempt& a : facts.Attempts) {
    if ((!a.EndedAt || IsZero(*a.EndedAt)) && !a.Session.empty()) lease = a.Session;
  }
  std::optional<kesh::work::WorkingRun> run = rowWorking(d->Task.ID, state, lease, facts.Attempts, lr);
  facts.Said = lr.said(d->Task.ID, state, facts.Attempts);
  d->Standing = kesh::work::TaskStanding(run, std::move(facts));
  // Cleared first, so a block from an earlier call does not survive when the conditions below
  // fail.
  d->Working.reset();
  if (run && !run->ID.empty() && !standingEnded(state)) {
    kesh::work::DetailWorking w{.Run = run->ID,
                          .Agent = run->Agent,
                          .Line = run->Line,
                          .PartsDone = run->PartsDone,
                          .PartsTotal = run->PartsTotal,
                          .EndedAt = run->EndedAt};
    if (!run->EndedAt) w.ETA = run->ETA;
    d->Working = std::move(w);
  }
  // Filled in every state and with closed ones too, unlike the open list above, so an ended task
  // still shows its pull requests.
  d->PRs = taskPRs(d->StandingRefs, d->Task.Repository, forge);
}

std::vector<kesh::work::DetailPR> taskPRs(const std::vector<kesh::work::Ref>& refs, std::string_view repository,
                                    const ::kesh::outputs::State* forge) {
  std::vector<const kesh::work::Ref*> kept;
  for (const kesh::work::Ref& r : refs) {
    if (r.Kind == "pull_request" && !r.ID.empty() && r.Source != "text") kept.push_back(&r);
  }
  // Must come before the loop below, which keeps the first ref of each pull request: the newest
  // ref thus decides the spelling of the address. Refs seen at the same time keep their order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const kesh::work::Ref* a, const kesh::work::Ref* b) { return a->SeenAt > b->SeenAt; });
  std::vector<kesh::work::DetailPR> out;
  std::set<std::string, std::less<>> taken;
  for (const kesh::work::Ref* r : kept) {
    std::string url = pullRequestURL(*r, repository);
    // A ref without a usable address is dropped whole, even though prName could name it.
    if (url.empty() || !taken.insert(::kesh::outputs::PRComparisonKey(url)).second) continue;
    kesh::work::DetailPR p{.URL = url, .Name = prName(*r, repository)};
    if (forge != nullptr) {
      if (::kesh::outputs::Ref<::kesh::outputs::PRState> a = ::kesh::outputs::ForgeAnswer(forge, url)) {
        p.State = a->State;
        // Draft and checks are copied for open pull requests only; a merged one with passing
        // checks goes out with both blank.
        if (a->State == "open") {
          p.Draft = a->Draft.value_or(false);
          p.DraftKnown = a->Draft.has_value();
          // An answer of "none" and no answer both give empty text; ChecksKnown tells them apart,
          // being true for "none" and false for an empty value.
          p.Checks = a->Checks == "none" ? std::string() : a->Checks;
          p.ChecksKnown = !a->Checks.empty();
        }
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<kesh::work::StandingPR> openPRNumbers(const std::vector<kesh::work::Ref>& refs,
                                            std::string_view repository,
                                            const ::kesh::outputs::State* forge) {
  std::vector<kesh::work::StandingPR> out;
  // The loop keeps the temporary vector alive, so the strings can be moved out of its elements.
  for (kesh::work::DetailPR& p : taskPRs(refs, repository, forge)) {
    if (p.State != "open") continue;
    kesh::work::StandingPR s;
    s.name = std::move(p.Name);
    s.url = std::move(p.URL);
    s.draft = p.Draft;
    s.checks = std::move(p.Checks);
    s.draft_known = p.DraftKnown;
    s.checks_known = p.ChecksKnown;
    out.push_back(std::move(s));
  }
  return out;
}

std::string prName(const kesh::work::Ref& ref, std::string_view repository) {
  const std::string_view own = standingOwnSlug(repository);
  const std::string_view slug = standingHostless(ref.Repo);
  // Letter case is ignored, so "ACME/shop" is the task's own "acme/shop". The number is not
  // checked here, only in pullRequestURL.
  if (slug.empty() || EqualFold(slug, own)) return "PR #" + ref.ID;
  return std::string(slug) + "#" + ref.ID;
}

std::string pullRequestURL(const kesh::work::Ref& ref, std::string_view repository) {
  std::string_view slug = standingHostless(ref.Repo);
  if (slug.empty()) slug = standingOwnSlug(repository);
  // The number and the owner/name come from agents' words: an address is
  // only made from plain parts.
  if (!standingOwnerName(slug) || !standingDigits(ref.ID)) return "";
  return std::string(kStandingGitHubWeb) + "/" + std::string(slug) + "/pull/" + ref.ID;
}

}  // namespace kesh::topics::work
