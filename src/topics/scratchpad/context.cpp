/*
 * Gathers what surrounds one scratchpad entry into a candidate for relatedwork: the task it was
 * said on, other tasks it names, and what its conversation did and said afterwards. candidate()
 * draws the parts together, and expects the entry's saidOn and saidOnTask to be filled already,
 * since namedFor and nextFor read them. The conversation is known by its native session id; pull
 * requests and attempts are matched through the sessions that id maps to, answers and statements
 * by the id itself. laterFor keeps sorted lists in the build without a lock, so one build must not
 * make candidates on several threads.
 */
#include "topics/scratchpad/context.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/strings.h"
#include "engine/constants.h"
#include "topics/scratchpad/answers.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/wording.h"
#include "topics/scratchpad/words.h"

namespace kesh::topics::scratchpad {
namespace {

// What a conversation goes on to do counts within a day of the words; what
// the owner types counts within an hour.
constexpr Duration kScratchNextWithin = 24 * kHour;
constexpr Duration kScratchTypedWithin = kHour;
// Caps for one candidate. The lists are filled in order, so what comes first is kept and the rest
// is left out.
constexpr size_t kScratchNamedMax = 4;
constexpr size_t kScratchLaterAnswers = 5;
constexpr size_t kScratchLaterTyped = 3;

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

bool among(const std::vector<std::string_view>& sessions, std::string_view s) {
  return std::find(sessions.begin(), sessions.end(), s) != sessions.end();
}

// The start is excluded and the limit included: an answer at the entry's own instant, such as the
// entry's own row, does not count as later, while one exactly at the limit does.
bool within(Time at, Time then, Duration limit) { return then > at && then - at <= limit; }

}  // namespace

// A null task gives an empty record, so callers need not check first.
relatedwork::ScratchpadSaidOn saidOnTask(const kesh::work::ScratchpadTask* task, bool last) {
  if (!task) return {};
  return {.Ref = task->ID,
          .Title = task->Title,
          .ListedUnder = {},
          .State = readableState(task->State),
          .Summary = task->Summary,
          .For = task->Assignment,
          .LastClaim = last,
          .Siblings = {}};
}

// Kinds not listed here count as answers.
std::string scratchFrom(std::string_view source_kind) {
  if (source_kind == "statement") return "typed";
  if (source_kind == "pr_section") return "pr_item";
  return "answer";
}

std::string scratchPRState(std::string_view state) {
  if (state == "open" || state == "closed" || state == "merged") return std::string(state);
  return "unknown";
}

std::vector<std::string> scratchTaskIDsIn(std::string_view text) {
  std::vector<std::string> ids;
  // Every task id holds "T-": most texts are settled without the pattern.
  if (text.find("T-") == std::string_view::npos) return ids;
  re2::StringPiece found;
  // found points into text, so its offset gives the end of the match, where the next search
  // starts. The step is at least one, so that even an empty match could not hold the loop in
  // place.
  for (size_t at = 0; at <= text.size() &&
                      engine::TaskIDPattern().Match(text, at, text.size(), RE2::UNANCHORED, &found, 1);
       at = static_cast<size_t>(found.data() - text.data()) + std::max<size_t>(found.size(), 1)) {
    ids.emplace_back(found.data(), found.size());
  }
  return ids;
}

// An id is listed once, at its first mention, with the question read before the typed words, the
// entry's words and the picks. namedFor stops at a cap, so this order decides which tasks are
// kept.
std::vector<std::string> scratchRefsOf(const scratchpadEntry& e) {
  std::vector<std::string> refs;
  std::set<std::string> seen;
  const auto scan = [&](std::string_view text) {
    for (std::string& id : scratchTaskIDsIn(text)) {
      if (seen.insert(id).second) refs.push_back(std::move(id));
    }
  };
  scan(e.question);
  scan(e.typed);
  scan(e.Words);
  for (const relatedwork::ScratchpadPick& p : e.picks) {
    scan(p.Label);
    scan(p.Text);
  }
  return refs;
}

// Without a header, the question's first sentence stands in, cut at 120.
std::string scratchLaterHeader(const registry::OwnerAnswerRow& a) {
  if (std::string h = trimmed(a.Header); !h.empty()) return h;
  return scratchCutWords(scratchFirstSentence(a.Question), 120);
}

std::vector<std::string> scratchLaterPicks(const registry::OwnerAnswerRow& a) {
  std::vector<std::string> picks;
  for (const std::string& label : a.Labels) {
    if (std::string l = trimmed(scratchLabelTrim(label)); !l.empty()) picks.push_back(std::move(l));
  }
  return picks;
}

std::map<std::string, std::string> scratchAgentPurposes(
    const registry::AgentTable& agents) {
  std::map<std::string, std::string> out;
  // Names found with two purposes are remembered as well as erased. Otherwise, for agents of one
  // name with purposes X, Y, X, the third would put X back.
  std::set<std::string> ambiguous;
  for (const auto& [id, a] : agents) {
    if (!a) continue;
    // candidate() looks names up in this same trimmed, lower-cased form; the two have to change
    // together.
    std::string key = ToLower(TrimSpace(a->Name));
    std::string purpose = trimmed(scratchFirstSentence(a->Purpose));
    if (key.empty() || purpose.empty() || ambiguous.contains(key)) continue;
    auto [it, added] = out.emplace(key, purpose);
    if (added || it->second == purpose) continue;
    // One name, two purposes: which one a line meant cannot be told.
    out.erase(it);
    ambiguous.insert(std::move(key));
  }
  return out;
}

// Options whose label trims to nothing are kept here, unlike in scratchLaterPicks.
std::vector<relatedwork::ScratchpadOffered> scratchOffered(const registry::OwnerAnswerRow& a) {
  std::vector<relatedwork::ScratchpadOffered> out;
  out.reserve(a.Offered.size());
  for (const registry::OfferedOption& o : a.Offered) {
    out.push_back({.Label = scratchLabelTrim(o.Label), .Text = o.Text, .Picked = o.Picked});
  }
  return out;
}

// ---- The builder's parts ----

scratchSaidOnFound scratchBuild::saidOnFor(std::string_view native, Time at) const {
  // A task tied to the answer itself wins. The session's claim at that time is the fallback, and
  // last marks it as such.
  if (const kesh::work::ScratchpadTask* t = taskOfAnswer(native, at)) return {.task = t, .last = false};
  if (const kesh::work::ScratchpadTask* t = sessionClaimAt(native, at)) return {.task = t, .last = true};
  return {};
}

std::vector<relatedwork::ScratchpadNear> scratchBuild::namedFor(const scratchpadEntry& e) const {
  std::vector<relatedwork::ScratchpadNear> named;
  for (const std::string& id : scratchRefsOf(e)) {
    // The cap counts tasks added, so the entry's own task and ids that match no known task use up
    // none of the four places.
    if (named.size() >= kScratchNamedMax) break;
    if (id == e.saidOn.Ref || (e.saidOnTask && id == e.saidOnTask->ID)) continue;
    const kesh::work::ScratchpadTask* t = taskOf(id);
    if (!t) continue;
    relatedwork::ScratchpadNear n;
    n.Ref = t->ID;
    n.Title = t->Title;
    n.State = readableState(t->State);
    named.push_back(std::move(n));
  }
  return named;
}

// Null covers an entry without a session, an unknown session and an empty list alike, so callers
// have one thing to test. The pointer leads into sesOfNative and holds while that entry stays
// unchanged.
const std::vector<std::string_view>* scratchBuild::conversationSessions(const scratchpadEntry& e) const {
  if (e.Source.Session.empty()) return nullptr;
  auto it = sesOfNative.find(e.Source.Session);
  if (it == sesOfNative.end() || it->second.empty()) return nullptr;
  return &it->second;
}

std::optional<Duration> scratchBuild::openedNext(const scratchpadEntry& e, const scratchPR& pr) const {
  const std::vector<std::string_view>* sessions = conversationSessions(e);
  if (!sessions || IsZero(pr.OpenedAt) || !within(e.at, pr.OpenedAt, kScratchNextWithin)) return std::nullopt;
  // One opener from the conversation is enough, even when others also opened the pull request.
  for (const std::string& by : pr.OpenedBy) {
    if (among(*sessions, by)) return pr.OpenedAt - e.at;
  }
  return std::nullopt;
}

relatedwork::ScratchpadNext scratchBuild::nextFor(const scratchpadEntry& e) const {
  relatedwork::ScratchpadNext next;
  for (const scratchPR& pr : in.PRs) {
    if (std::optional<Duration> after = openedNext(e, pr)) {
      next.PRs.push_back({.Ref = "#" + pr.Number, .State = scratchPRState(pr.State), .After = *after});
    }
  }
  // Soonest first; pull requests opened equally long after the words keep their input order.
  std::stable_sort(next.PRs.begin(), next.PRs.end(),
                   [](const relatedwork::ScratchpadOpened& x, const relatedwork::ScratchpadOpened& y) {
                     return x.After < y.After;
                   });
  const std::vector<std::string_view>* sessions = conversationSessions(e);
  if (!e.saidOnTask || !sessions) return next;
  // The earliest end counts, not the last outcome: an attempt that failed after two hours is
  // reported even if another completed after five. On equal times the one listed first stays.
  const kesh::work::Attempt* first = nullptr;
  for (const kesh::work::Attempt& a : e.saidOnTask->Attempts) {
    if (!a.EndedAt || !among(*sessions, a.Session) || !within(e.at, *a.EndedAt, kScratchNextWithin)) continue;
    if (a.Outcome != "failed" && a.Outcome != "completed" && a.Outcome != "handed_off") continue;
    if (!first || *a.EndedAt < *first->EndedAt) first = &a;
  }
  if (first) {
    next.TaskEnd = readableState(first->Outcome);
    next.TaskEndAfter = *first->EndedAt - e.at;
  }
  return next;
}

std::vector<relatedwork::ScratchpadSaid> scratchBuild::laterFor(const scratchpadEntry& e) {
  // The lists hold pointers into in.Answers and in.Statements, so neither may change once the
  // first line has asked.
  if (!byAtSorted) {
    // Once per build: every line of it reads the same two orders.
    answersByAt.clear();
    for (const registry::OwnerAnswerRow& a : in.Answers) answersByAt.push_back(&a);
    std::stable_sort(answersByAt.begin(), answersByAt.end(),
                     [](const auto* x, const auto* y) { return x->AnsweredAt < y->AnsweredAt; });
    statementsByAt.clear();
    for (const registry::OwnerStatementRow& s : in.Statements) statementsByAt.push_back(&s);
    std::stable_sort(statementsByAt.begin(), statementsByAt.end(),
                     [](const auto* x, const auto* y) { return x->At < y->At; });
    byAtSorted = true;
  }
  std::vector<relatedwork::ScratchpadSaid> later;
  const std::string& session = e.Source.Session;
  size_t nAnswers = 0;
  for (const registry::OwnerAnswerRow* a : answersByAt) {
    // Rows are in time order, so the first one past the limit ends the search. Rows before the
    // entry give a negative difference, pass this test and are skipped by the next.
    if (nAnswers >= kScratchLaterAnswers || a->AnsweredAt - e.at > kScratchNextWithin) break;
    if (a->SessionID != session || !within(e.at, a->AnsweredAt, kScratchNextWithin)) continue;
    later.push_back({.Header = scratchLaterHeader(*a), .Picked = scratchLaterPicks(*a), .Typed = {},
                     .After = a->AnsweredAt - e.at});
    nAnswers++;
  }
  size_t nTyped = 0;
  // Statements follow all the answers instead of being merged with them by time; After tells the
  // reader when each was said.
  for (const registry::OwnerStatementRow* s : statementsByAt) {
    if (nTyped >= kScratchLaterTyped || s->At - e.at > kScratchTypedWithin) break;
    if (s->SessionID != session || !within(e.at, s->At, kScratchTypedWithin)) continue;
    later.push_back({.Header = {}, .Picked = {}, .Typed = s->Words, .After = s->At - e.at});
    nTyped++;
  }
  return later;
}

relatedwork::ScratchpadCandidate scratchBuild::candidate(const scratchpadEntry& e) {
  relatedwork::ScratchpadCandidate c;
  c.From = scratchFrom(e.Source.Kind);
  c.Words = e.Words;
  c.Question = e.question;
  c.Typed = e.typed;
  c.Picks = e.picks;
  c.Offered = e.offered;
  c.SaidOn = e.saidOn;
  c.Agent = trimmed(e.agent);
  if (!c.Agent.empty()) {
    if (auto it = in.AgentPurposes.find(ToLower(c.Agent)); it != in.AgentPurposes.end()) c.AgentPurpose = it->second;
  }
  if (e.Repeats) c.Repeats = e.Repeats->Line;
  c.Named = namedFor(e);
  // Pull request items stop here, before the parts that follow a conversation.
  if (c.From == "pr_item") return c;
  if (!e.Source.Session.empty()) {
    // Set whenever the session is known, so empty Next and Later then mean that nothing was found,
    // not that there was nowhere to look.
    c.HasConversation = true;
    c.Next = nextFor(e);
    c.Later = laterFor(e);
  }
  return c;
}

}  // namespace kesh::topics::scratchpad
