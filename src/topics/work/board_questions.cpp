// Durable and live questions on the work board, their ages, the tasks a
// live question holds up and the pull-request states questions link to.
#include "topics/work/board_questions.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "claudetx/owner.h"
#include "engine/engine.h"
#include "engine/family_needs.h"
#include "forge/pr_records.h"
#include "outputs/state/shelves.h"
#include "registry/model.h"
#include "registry/state_memo.h"
#include "registry/store.h"
#include "topics/work/lease_runs.h"
#include "txread/safefile.h"

namespace kesh::topics::work {
namespace {

// Limits the tasks listed for a live question, not the count given beside them.
constexpr size_t kLiveUnblocksShown = 20;

struct liveAgentOf {
  std::string id;
  std::string name;
};

// The row's agent id and name: an agent id as itself, a name through the
// only registry agent that has it.
liveAgentOf liveAgentFor(const wire::Session& row, const registry::State& reg,
                         std::optional<std::multimap<std::string, const registry::Agent*>>& by_name) {
  if (!row.agent || row.agent->empty()) return {};
  const std::string s = row.agent->str();
  // An id match wins before any name is tried, so the name map is not needed for rows that carry
  // ids.
  if (auto it = reg.Agents.find(s); it != reg.Agents.end() && it->second) return {s, it->second->Name};
  // Built by the first row that needs it and then shared by the later ones. It holds plain
  // pointers into the registry state, which must outlive it.
  if (!by_name) {
    by_name.emplace();
    for (const auto& [id, a] : reg.Agents) {
      if (a) by_name->emplace(a->Name, a.get());
    }
  }
  // A name held by two agents is ambiguous and gives an empty result, as an unknown name does.
  if (by_name->count(s) != 1) return {};
  const registry::Agent* a = by_name->find(s)->second;
  return {a->ID, a->Name};
}

// The session's open prompt: its own thread's AskUserQuestion call that
// started first.
const registry::ToolCall* liveOpenPrompt(const registry::Session& s) {
  const registry::ToolCall* best = nullptr;
  for (const auto& [key, call] : s.InFlight) {
    if (!registry::IsOwnAsk(&call)) continue;
    // On equal start times the first one met stays. The result points into the session's record
    // and is null when no call qualifies.
    if (best == nullptr || call.StartedAt < best->StartedAt) best = &call;
  }
  return best;
}

std::vector<hooks::AskOption> liveOptionsOf(const std::vector<claudetx::AskOption>& in) {
  std::vector<hooks::AskOption> out;
  out.reserve(in.size());
  for (const claudetx::AskOption& o : in) out.push_back({o.Label, o.Description});
  return out;
}

}  // namespace

// Whole seconds, rounded down: 90.9 seconds give 90. An unset time or one after now gives 0, so no
// age is negative.
int64_t ageS(Time t, Time now) {
  if (IsZero(t) || t > now) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - t).count();
}

// Turns a stored question into its wire form. The "q-" id and the "task" durability set it apart
// from a live question, whose id comes from the tool call and whose durability is "session".
wire::Question durableQuestion(std::string_view agent, Time now, const ::kesh::outputs::State* forge,
                               const kesh::work::OpenQuestion& q) {
  wire::Question out;
  out.id = fmt::format("q-{}", q.ID);
  out.task = q.Task;
  out.question = q.Question;
  out.asked_at = q.AskedAt;
  out.session = q.Session;
  out.agent = std::string(agent);
  out.asked_by = q.AskedBy;
  out.addressee = q.Addressee;
  out.kind = q.Kind.empty() ? "words" : q.Kind;
  out.durability = "task";
  for (const kesh::work::QuestionOption& o : q.Options)
    out.options.push_back({.id = o.ID, .label = o.Label, .consequence = o.Consequence, .ref = o.Ref});
  out.recommended = q.Recommended;
  out.age_s = ageS(q.AskedAt, now);
  // An unanswered question leaves the answer unset, and the same holds inside it for the event and
  // the rule, so a reader can tell absent from empty.
  if (q.Answer) {
    const kesh::work::QuestionAnswer& a = *q.Answer;
    wire::QuestionAnswer w{.by = a.By,
                           .at = a.At,
                           .via = a.Via,
                           .relayed_by = a.RelayedBy,
                           .options = a.Options,
                           .words = a.Words,
                           .agent_has_taken_a_turn_since = a.AgentTurnSince};
    if (a.Event) w.event = wire::AnswerEvent{a.Event->URL, a.Event->State, a.Event->At, a.Event->SHA};
    if (a.Rule) w.rule = wire::AnswerRule{a.Rule->ID, a.Rule->Label};
    out.answer = std::move(w);
  }
  // The stored links are only candidates: those the forge state has no answer for are dropped, and
  // with no forge state the list is empty.
  out.prs = wireQuestionPRs(q.PRs, forge);
  if (q.Unblocks) {
    wire::QuestionUnblocks u;
    for (const kesh::work::QuestionTaskRef& t : q.Unblocks->Tasks) u.tasks.push_back({t.ID, t.Title, t.State});
    // Carried over as stored, not recounted from the listed tasks.
    u.count = q.Unblocks->Count;
    if (q.Unblocks->Resumes)
      u.resumes = wire::QuestionResumes{.agent = q.Unblocks->Resumes->Agent, .task = q.Unblocks->Resumes->Task};
    out.unblocks = std::move(u);
  }
  if (q.Prepared)
    out.prepared = wire::QuestionPrepared{q.Prepared->Decision, q.Prepared->Context, q.Prepared->Reason,
                                          q.Prepared->Suggested};
  out.prepared_line = q.PreparedLine;
  out.rule_key = q.RuleKey;
  return out;
}

// Turns the zero time into no value, so an unknown change is not sent as a date.
std::optional<Time> changedAt(const ::kesh::outputs::PRState& answer) {
  if (IsZero(answer.ChangedAt)) return std::nullopt;
  return answer.ChangedAt;
}

// Keeps the candidates the forge state has an answer for, in their order, with the state taken
// from that answer and not from the candidate.
std::vector<kesh::work::QuestionPR> knownQuestionPRs(const std::vector<kesh::work::QuestionPR>& candidates,
                                               const ::kesh::outputs::State* forge) {
  std::vector<kesh::work::QuestionPR> out;
  if (forge == nullptr) return out;
  for (const kesh::work::QuestionPR& c : candidates) {
    ::kesh::outputs::Ref<::kesh::outputs::PRState> a = ::kesh::outputs::ForgeAnswer(forge, c.URL);
    if (!a) continue;
    kesh::work::QuestionPR k{.URL = c.URL, .Number = c.Number, .State = a->State, .StateAt = changedAt(*a),
                       .Declared = c.Declared};
    // Each extra fact goes with one state: the merge commit only with a merged request, the
    // mergeable value only with an open one. A closed one carries neither.
    if (a->State == "merged") k.SHA = a->MergeCommit;
    if (a->State == "open") k.PRMergeable = a->Mergeable;
    out.push_back(std::move(k));
  }
  return out;
}

std::vector<wire::QuestionPR> wireQuestionPRs(const std::vector<kesh::work::QuestionPR>& candidates,
                                              const ::kesh::outputs::State* forge) {
  std::vector<wire::QuestionPR> out;
  // The loop owns the returned vector, so its strings can be moved out without touching the
  // candidates. The mergeable value is not passed on to the wire.
  for (kesh::work::QuestionPR& k : knownQuestionPRs(candidates, forge)) {
    out.push_back(wire::QuestionPR{.url = std::move(k.URL),
                                   .number = k.Number,
                                   .state = std::move(k.State),
                                   .state_at = k.StateAt,
                                   .sha = std::move(k.SHA),
                                   .declared = k.Declared});
  }
  return out;
}

// Rewrites the detail in place, in two ways: the latest question loses the requests the forge does
// not know, while artifacts all stay and only their request fields change.
void attachDetailForge(kesh::work::Detail* d, const ::kesh::outputs::State* forge) {
  if (d == nullptr) return;
  if (d->LatestQuestion) d->LatestQuestion->PRs = knownQuestionPRs(d->LatestQuestion->PRs, forge);
  auto attach = [forge](std::optional<std::vector<kesh::work::DetailArtifact>>& items) {
    if (!items) return;
    for (kesh::work::DetailArtifact& a : *items) {
      // Cleared before any test, so an artifact that is no request, or has no answer now, does not
      // keep a state from earlier.
      a.PRState.clear();
      a.PRStateAt.reset();
      a.PRMergeable.clear();
      if (a.Kind != "pr" || a.URL.empty()) continue;
      ::kesh::outputs::Ref<::kesh::outputs::PRState> ans = ::kesh::outputs::ForgeAnswer(forge, a.URL);
      if (!ans) continue;
      a.PRState = ans->State;
      a.PRStateAt = changedAt(*ans);
      if (ans->State == "open") a.PRMergeable = ans->Mergeable;
    }
  };
  attach(d->Artifacts.Items);
  if (d->LatestCompletion) attach(d->LatestCompletion->Outputs.Items);
}

// Builds one live question. Index 0 of the call "t1" gets the id "t1#0", and its options are
// numbered o1, o2 and so on.
wire::Question liveQuestion(const wire::Session& row, std::string_view agent, std::string_view tool_use_id,
                            int64_t index, std::string_view text, bool multiple,
                            const std::vector<hooks::AskOption>& options, Time asked, bool lost, Time now) {
  wire::Question q;
  q.id = fmt::format("{}#{}", tool_use_id, index);
  q.question = std::string(text);
  q.asked_at = asked;
  q.session = row.id;
  q.agent = std::string(agent);
  // Without options the kind is "words" even when several choices are allowed, as there is nothing
  // to choose from.
  q.kind = options.empty() ? "words" : (multiple ? "any_of" : "one_of");
  q.durability = "session";
  q.options.reserve(options.size());
  for (size_t i = 0; i < options.size(); ++i) {
    q.options.push_back(
        {.id = fmt::format("o{}", i + 1), .label = options[i].label, .consequence = options[i].description});
  }
  q.age_s = ageS(asked, now);
  q.lost = lost;
  return q;
}

OpenPrompts openPromptsOf(const registry::State* reg) {
  OpenPrompts open;
  if (reg == nullptr) return open;
  for (const auto& [id, rec] : reg->Sessions)
    if (rec && liveOpenPrompt(*rec) != nullptr) open.insert(open.end(), id);
  return open;
}

std::vector<wire::Question> liveQuestionsOf(const wire::Sessions& ses, const registry::State& reg,
                                            const RootsFor& roots, Time now) {
  return liveQuestionsOf(ses, reg, openPromptsOf(&reg), roots, now);
}

// The set of open prompts is only a first filter, and the record is checked again below. It must
// come from the same registry state: a session missing from it is skipped even if its record has a
// prompt.
std::vector<wire::Question> liveQuestionsOf(const wire::Sessions& ses, const registry::State& reg,
                                            const OpenPrompts& open, const RootsFor& roots, Time now) {
  std::vector<wire::Question> out;
  // Only a session with an open prompt of its own gives questions, and most
  // have none: one walk over the records spares a look-up per row.
  if (open.empty()) return out;
  std::optional<std::multimap<std::string, const registry::Agent*>> by_name;
  for (const wire::Session& row : ses.sessions) {
    if (!open.contains(row.id)) continue;
    auto rit = reg.Sessions.find(row.id);
    if (rit == reg.Sessions.end() || !rit->second) continue;
    const registry::Session& rs = *rit->second;
    const registry::ToolCall* call = liveOpenPrompt(rs);
    if (call == nullptr) continue;
    const liveAgentOf agent = liveAgentFor(row, reg, by_name);
    // The call is still in flight in the record although the session has ended, so the question is
    // reported as lost and not dropped.
    const bool lost = !IsZero(row.ended_at);
    // Marks where this row's questions begin, so the closing loop sets the agent, repositories and
    // place on these alone.
    const size_t first = out.size();
    // The transcript first, then the hook's record, then the bare call: an
    // unreadable transcript never drops the prompt.
    Result<std::vector<claudetx::Ask>> asks =
        rs.TranscriptPath.empty() ? Result<std::vector<claudetx::Ask>>(std::vector<claudetx::Ask>{})
                                  : claudetx::LiveQuestions(roots(), rs.TranscriptPath, call->ID);
    // A failed read and an empty list both fall through to the hook's record.
    if (asks && !asks->empty()) {
      for (const claudetx::Ask& a : *asks) {
        out.push_back(liveQuestion(row, agent.name, a.ToolUseID, a.Index,
                                   a.Question.empty() ? call->Question : a.Question, a.MultiSelect,
                                   liveOptionsOf(a.Options), call->StartedAt, lost, now));
      }
    } else if (!call->Questions.empty()) {
      for (size_t i = 0; i < call->Questions.size(); ++i) {
        const hooks::AskQuestion& h = call->Questions[i];
        out.push_back(liveQuestion(row, agent.name, call->ID, static_cast<int64_t>(i),
                                   h.question.empty() ? call->Question : h.question, h.multi_select, h.options,
                                   call->StartedAt, lost, now));
      }
    } else {
      // With neither source there is still one question, from the call's own text. It has no
      // options, so its kind is "words".
      out.push_back(liveQuestion(row, agent.name, call->ID, 0, call->Question, false, {}, call->StartedAt,
                                 lost, now));
    }
    // The session row carries its repositories from the build's index and
    // their place.
    for (size_t i = first; i < out.size(); ++i) {
      out[i].agent_id = agent.id;
      out[i].repositories = row.repositories;
      out[i].where = row.where.optional();
    }
  }
  // Oldest first. The questions of one call share its start time, so the id decides between them
  // and keeps the order the same from build to build.
  std::stable_sort(out.begin(), out.end(), [](const wire::Question& a, const wire::Question& b) {
    if (a.asked_at != b.asked_at) return a.asked_at < b.asked_at;
    return a.id < b.id;
  });
  return out;
}

namespace {
// The open prompts of the registry state read last; under the engine's
// main lock.
struct openPromptsMemo : registry::StateMemo<OpenPrompts> {};
}  // namespace

std::vector<wire::Question> liveQuestionsLocked(engine::Engine& e, const wire::Sessions* ses, Time now) {
  if (ses == nullptr) return {};
  registry::Registry* r = e.Reg();
  if (r == nullptr) return {};
  // Held for the whole call, because the name map and the chosen calls are plain pointers into
  // this state.
  std::shared_ptr<const registry::State> reg = r->Model().Snapshot();
  if (!reg) return {};
  std::optional<txread::Roots> made;
  const std::string root = e.ConfigLocked().ClaudeProjects;
  // Built at the first transcript read and reused after it, so a build that reads none makes no
  // roots. It refers to locals of this call and must not be kept beyond it.
  const RootsFor roots = [&made, &root]() -> const txread::Roots& {
    if (!made) made.emplace(root.empty() ? std::vector<std::string>{} : std::vector<std::string>{root});
    return *made;
  };
  // Aged from the instant the registry is read, not the pass's start: a
  // pass begun before a prompt arrived would show it younger for good,
  // since a question that only grows older is never published again.
  const OpenPrompts& open = e.Needs().StateOf<openPromptsMemo>().Of(reg, openPromptsOf);
  // The later of the two times is used, so a clock behind the given instant cannot make a question
  // look younger.
  return liveQuestionsOf(*ses, *reg, open, roots, std::max(now, e.clock().Now()));
}

// Gathers two maps keyed by session: how many open questions each one has, and which active tasks
// it holds. The lease of a task serves as the session key, which is how deriveQuestionFacts finds
// the tasks behind a question.
boardIndex indexBoard(const wire::Work* w) {
  boardIndex idx;
  if (w == nullptr) return idx;
  for (const wire::WorkAgent& a : w->agents) {
    for (const wire::Question& q : a.questions) {
      // A question that is answered, lost or without a session does not count as one being waited
      // on.
      if (q.session.empty() || q.answer || q.lost) continue;
      ++idx.asks[q.session];
    }
    for (const wire::WorkTask& t : a.tasks) {
      if (t.state != "active" || t.lease.empty()) continue;
      idx.holds[t.lease].push_back({t.id, t.title, t.state});
    }
  }
  for (auto& [session, tasks] : idx.holds) {
    // Sorted here because liveUnblocks lists only the front of each list, so this order decides
    // which tasks are shown.
    std::stable_sort(tasks.begin(), tasks.end(), [](const wire::QuestionTaskRef& a, const wire::QuestionTaskRef& b) {
      return compareTaskIDs(a.id, b.id) < 0;
    });
  }
  return idx;
}

// Says what an answer would set free. With 25 held tasks the count is 25 and 20 are listed. No
// value comes back when the question is closed, or when neither an agent nor a held task is known.
std::optional<wire::QuestionUnblocks> liveUnblocks(const wire::Question& q,
                                                   const std::vector<wire::QuestionTaskRef>& held) {
  if (q.answer || q.lost || q.session.empty() || (q.agent.empty() && held.empty())) return std::nullopt;
  wire::QuestionUnblocks u;
  u.count = static_cast<int64_t>(held.size());
  u.tasks.assign(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(std::min(held.size(), kLiveUnblocksShown)));
  // The task is named only when exactly one is held, since with more it is unclear which one
  // resumes. A session without a known agent still gets an entry for its single task, but none
  // when it holds two.
  if (!q.agent.empty() || held.size() == 1) {
    u.resumes = wire::QuestionResumes{.agent = q.agent,
                                      .agent_id = q.agent_id,
                                      .task = held.size() == 1 ? held.front().id : std::string()};
  }
  return u;
}

void deriveQuestionFacts(wire::Work& w, const boardIndex& idx) { deriveQuestionFacts(w.live_questions, idx); }

// Overwrites unblocks on every question, including with no value, so running it again with a new
// index leaves nothing old behind.
void deriveQuestionFacts(std::vector<wire::Question>& live, const boardIndex& idx) {
  // A lasting empty list, so a session that holds nothing can be passed by reference like any
  // other.
  static const std::vector<wire::QuestionTaskRef> kNoneHeld;
  for (wire::Question& q : live) {
    auto it = idx.holds.find(q.session);
    q.unblocks = liveUnblocks(q, it == idx.holds.end() ? kNoneHeld : it->second);
  }
}

}  // namespace kesh::topics::work
