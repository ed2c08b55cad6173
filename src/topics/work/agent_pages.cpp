// The agent pages of the flowcharts topic.
#include "topics/work/agent_pages.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "agenticon/glyph.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "identity/identity.h"
#include "registry/ids.h"
#include "topics/work/agent_items.h"
#include "wire/scalars.h"

namespace kesh::topics::work {

using namespace std::string_view_literals;

namespace {

// Cache reads and writes count in full beside input and output, so 10 in, 5 out, 100 read and 20
// written make 135.
int64_t sessionTokens(const wire::Tokens& t) { return t.input + t.output + t.cache_read + t.cache_write; }

// Turns the zero time, which stands for "not known", into an absent value, so a page does not show
// it as a real date.
std::optional<Time> nonZeroTime(Time t) {
  if (IsZero(t)) return std::nullopt;
  return t;
}

// The earlier of two optional starts, a zero one not counting.
void takeEarlier(std::optional<Time>& at, Time t) {
  if (IsZero(t)) return;
  if (!at || t < *at) at = t;
}

// A reported count of at least 1 is taken as it is, even when fewer threads are listed. At 0 the
// listed threads are counted instead, so a count of 0 with two threads marked running gives 2.
int64_t runningSubagents(const wire::Session& s) {
  if (s.rare->threads_running >= 1) return s.rare->threads_running;
  int64_t n = 0;
  for (const wire::Thread& t : s.rare->threads) {
    if (t.state == "running"sv) n++;
  }
  return n;
}

// Reads a count from a map that may be absent. The empty key gives 0 without a lookup, which
// matters because a row whose agent could not be settled has an empty agent id.
template <class M>
int64_t countOf(const M* m, std::string_view key) {
  if (m == nullptr || key.empty()) return 0;
  auto it = m->find(std::string(key));
  return it == m->end() ? 0 : it->second;
}

// The state word and its reason, the first rule of the table that applies.
struct stateOf {
  std::string word;
  std::string because;
  // Filled when a live session itself is waiting. A question found on the board gives the same
  // state word but leaves this empty.
  std::optional<wire::AgentWaiting> waiting;
};

// live and grades run in parallel: grades[i] belongs to live[i]. The order of the checks is the
// precedence: a waiting session beats a board question, that beats any work going on, and
// sub-agent runs beat idle sessions.
stateOf pageState(std::string_view name, const std::vector<const wire::Session*>& live,
                  const std::vector<engine::Owner>& grades, int64_t runs, int64_t board_asks,
                  int64_t needs_review) {
  const std::string n(name);
  // The first waiting session in the given order supplies the session, question and time, so the
  // caller's order decides which of several is shown.
  for (size_t i = 0; i < live.size(); i++) {
    if (grades[i] != engine::ownerNeedsYou) continue;
    const wire::Session& s = *live[i];
    return {"waiting_on_you", "a live session bound to " + n + " is waiting on you",
            wire::AgentWaiting{.session = s.id.str(), .question = s.status.evidence.rare->question,
                               .since = nonZeroTime(s.status.since)}};
  }
  if (board_asks > 0) return {"waiting_on_you", "a question " + n + " filed on the board is waiting on you", {}};
  const int64_t count = static_cast<int64_t>(live.size());
  const int64_t producing = std::count(grades.begin(), grades.end(), engine::ownerWorking);
  // Runs alone make the page "working", even when its live sessions are all at rest. The reason
  // then speaks of the sub-agents.
  if (runs > 0 && producing == 0) return {"working", subagentBecause(name, runs), {}};
  if (runs > 0) {
    // A run counts both as a live session and as producing. With one producing session and two
    // runs the text says 3 live sessions, 3 producing.
    return {"working", fmt::format("{} is in {} live sessions, {} producing", n, runs + count, runs + producing), {}};
  }
  if (count == 1 && producing == 1) return {"working", n + " is in a live session and it is producing", {}};
  if (count == 1) return {"idle", n + " is in a live session and it is not producing", {}};
  // With nothing live, pending reviews make the difference between "quiet" and "idle".
  if (count == 0 && needs_review == 0) return {"quiet", "no live session is bound to " + n + " on this machine", {}};
  if (count == 0) return {"idle", "no session is live and its outputs are waiting on your review", {}};
  if (producing == 0) return {"idle", fmt::format("{} is in {} live sessions and none is producing", n, count), {}};
  return {"working", fmt::format("{} is in {} live sessions, {} producing", n, count, producing), {}};
}

// The live sessions of a page with their grades, in the given order.
struct liveSessions {
  // Pointers into the vector given to liveOf, which must stay alive and unchanged while they are
  // in use.
  std::vector<const wire::Session*> sessions;
  std::vector<engine::Owner> grades;
};
liveSessions liveOf(const std::vector<wire::Session>& sessions, const engine::ownerClock& clock) {
  liveSessions out;
  for (const wire::Session& s : sessions) {
    // Two filters apply: a session with an end time is out, and so is one whose grade says it is
    // not counted. Both lists grow together, which keeps them parallel.
    if (!IsZero(s.ended_at)) continue;
    const engine::Owner g = engine::ownerState(&s, clock);
    if (g == engine::ownerNotCounted) continue;
    out.sessions.push_back(&s);
    out.grades.push_back(g);
  }
  return out;
}

// The state word of a page with no outputs: what a repository entry shows,
// decided as buildAgentPage decides it without making the instances.
std::string entryState(std::string_view name, const std::vector<wire::Session>& sessions, const InstanceInputs& in) {
  const engine::ownerClock clock{in.Now, in.OfflineAfter};
  const liveSessions live = liveOf(sessions, clock);
  // Just the board count is used from this result. A question counts here through a live session
  // in the list, so a board question of another entry's session does not change this entry.
  const int64_t asks = workFacts(live.sessions, in.Board, clock).boardAsks;
  // The runs are taken from in.subagents, so the caller must have put the entry's own runs there
  // first. With 0 reviews passed, an entry with nothing live reads "quiet" and not "idle".
  return pageState(name, live.sessions, live.grades, static_cast<int64_t>(in.subagents.size()), asks, 0).word;
}

}  // namespace

// Maps session ids to agent ids. An agent recorded on the session wins; otherwise the speaker is
// asked for, and just for sessions with unread answers. Sessions that yield neither are left out,
// so a failed lookup means "no agent".
boundSessions sessionAgentIDs(const wire::Sessions* ses, const InstanceInputs& in) {
  boundSessions out;
  if (ses == nullptr) return out;
  std::string id;
  for (const wire::Session& s : ses->sessions) {
    if (s.agent && !s.agent->empty()) {
      // The end hint makes this cheap when sessions arrive in id order; in another order it costs
      // more but gives the same map.
      out.emplace_hint(out.end(), s.id, *s.agent);
      continue;
    }
    // Into writes the id into the shared buffer, and the speaker lookup below reads it from there.
    // The test order therefore matters: the buffer is filled by the time that line is reached.
    if (!in.Unread || !in.Speaker || in.Unread(s.id.Into(id)) <= 0) continue;
    if (std::string speaker = in.Speaker(id); !speaker.empty()) out.emplace(id, std::move(speaker));
  }
  return out;
}

// Several records may share a name, so each name leads to a list of ids; agentIDForRow then picks
// one. Empty records and records without a name are skipped.
agentsByName agentRecordsByName(const registry::State* reg) {
  agentsByName out;
  if (reg == nullptr) return out;
  // The registry's map is by id, so each list comes out sorted.
  for (const auto& [id, a] : reg->Agents) {
    if (a && !a->Name.empty()) out[a->Name].push_back(id);
  }
  return out;
}

// The full definition ref is preferred over the bare repository. With neither, the scope is empty,
// which callers treat as unknown.
std::string rowScope(const wire::FlowchartRow& row) {
  if (row.definition_ref) return registry::AgentScope(&*row.definition_ref);
  if (row.definition_repository) return registry::AgentScopeOf(row.definition_repository->id, row.definition_repository->name, "");
  return "";
}

// Settles which record a row means. A single candidate is returned without comparing scopes; with
// several, the first whose scope equals the row's is taken. No match gives an empty id rather than
// a guess, and the page is then built without sessions or outputs.
std::string agentIDForRow(const std::vector<std::string>* ids, const wire::FlowchartRow& row) {
  if (ids == nullptr || ids->empty()) return "";
  if (ids->size() == 1) return ids->front();
  const std::string scope = rowScope(row);
  for (const std::string& id : *ids) {
    if (registry::SplitAgentID(id).second == scope) return id;
  }
  return "";
}

// Gathers what the board knows about the live sessions. buildAgentPage uses it for the sentence
// and the state, entryState for the state alone. Without a board the clock is still set, with no
// asks and no unfinished work.
sentenceExtras workFacts(const std::vector<const wire::Session*>& live, const boardIndex* board,
                         const engine::ownerClock& clock) {
  sentenceExtras out;
  out.clock = clock;
  if (board == nullptr) return out;
  for (const wire::Session* s : live) {
    if (auto it = board->asks.find(s->id); it != board->asks.end()) out.boardAsks += it->second;
    auto held = board->holds.find(s->id);
    if (held == board->holds.end() || held->second.empty()) continue;
    // Tasks held by a session that is still working or waiting are not reported as unfinished;
    // only a resting one adds its list.
    if (engine::ownerState(s, clock) != engine::ownerResting) continue;
    // One list for each session, added after the checks above so that an empty list does not get
    // in.
    std::vector<std::string>& ids = out.unfinished.emplace_back();
    ids.reserve(held->second.size());
    for (const wire::QuestionTaskRef& t : held->second) ids.push_back(t.id);
  }
  return out;
}

wire::AgentPage buildAgentPage(std::string_view name, const std::vector<wire::Session>& sessions,
                               const wire::AgentOutputCounts& outputs, std::vector<std::string> pending,
                               int64_t unread, const InstanceInputs& in) {
  wire::AgentPage page;
  page.outputs = outputs;
  page.pending_outputs = std::move(pending);
  page.unread = unread;
  const engine::ownerClock clock{in.Now, in.OfflineAfter};

  // The sessions that get an instance, in the given order; each instance's
  // place in page.instances is found by session id once they are sorted.
  std::vector<const wire::Session*> with_instance;
  // The live sessions are worked out from the same vector that the loop below walks, because that
  // loop compares addresses.
  const liveSessions live_of = liveOf(sessions, clock);
  const std::vector<const wire::Session*>& live = live_of.sessions;
  const std::vector<engine::Owner>& grades = live_of.grades;
  size_t next_live = 0;
  std::string id;
  for (const wire::Session& s : sessions) {
    // Spend counts all sessions of the page, ended ones included, while most of what follows looks
    // at live ones.
    page.spend.tokens += sessionTokens(s.tokens);
    // live is a subsequence of sessions in the same order, so one cursor is enough. With an ended
    // A followed by live B and C, the cursor waits at B while A takes the other branch.
    if (next_live < live.size() && live[next_live] == &s) {
      with_instance.push_back(&s);
      next_live++;
    } else if (!IsZero(s.ended_at) && unread > 0 && in.Unread && in.Unread(s.id.Into(id)) > 0) {
      // An ended session keeps an instance while it has unread answers and the page has some too.
      // It still does not count as running.
      with_instance.push_back(&s);
    }
  }
  const std::vector<wire::Run>& runs = in.subagents;

  std::optional<identity::Identity> human;
  // The identity is resolved just when a session needs it. Dereferencing it below is sound because
  // that loop has no turns when with_instance is empty.
  if (!with_instance.empty()) human = identity::Resolve();
  page.instances.reserve(with_instance.size() + runs.size());
  for (const wire::Session* s : with_instance) page.instances.push_back(instanceOf(*s, name, *human, in));
  for (const wire::Run& r : runs) {
    wire::AgentInstance& inst = page.instances.emplace_back(instanceOfRun(r, in.Now));
    nameWorker(inst, in.helperHolds.of(r.id), name);
  }

  // Stays unset when nothing is live and no run exists, so an ended session with unread answers
  // does not make the page look as if it were running.
  if (!live.empty() || !runs.empty()) {
    wire::AgentRunning& running = page.running.emplace();
    running.sessions.reserve(live.size() + runs.size());
    for (const wire::Session* s : live) {
      running.sessions.push_back(s->id.str());
      // Adds up the sub-agents that the sessions report. The runs below add their ids and start
      // times but not to this number.
      running.subagents += runningSubagents(*s);
      takeEarlier(running.started_at, s->started_at);
    }
    for (const wire::Run& r : runs) {
      running.sessions.push_back(r.id.str());
      takeEarlier(running.started_at, r.started_at);
    }
  }

  // Sorting has to come first: the unread answers are dealt out in this order, and the index below
  // holds pointers into the vector, which a later sort would leave pointing at other instances.
  sortInstances(page.instances);
  // The page's unread answers shared out in instance order.
  int64_t left = unread;
  // Each instance gets at most what is left, so the parts cannot exceed the page's total. With 5
  // unread and instances claiming 3, 4 and 1, they end with 3, 2 and 0.
  for (wire::AgentInstance& inst : page.instances) {
    inst.unread = std::max<int64_t>(0, std::min(inst.unread, left));
    left -= inst.unread;
  }
  // Keys and pointers both refer into page.instances, so nothing may be added, removed or moved
  // there until the last use below.
  std::unordered_map<std::string_view, const wire::AgentInstance*> by_session;
  by_session.reserve(page.instances.size());
  for (const wire::AgentInstance& inst : page.instances) by_session.emplace(inst.session, &inst);
  if (page.running) {
    // Live sessions first, then the runs, each a copy with the shared number.
    wire::AgentRunning& running = *page.running;
    // The copies are made after the unread answers were dealt out; made earlier, they would show
    // other numbers than page.instances.
    running.instances.reserve(running.sessions.size());
    for (const std::string& id : running.sessions) {
      if (auto it = by_session.find(id); it != by_session.end()) running.instances.push_back(*it->second);
    }
  }

  // The sentence gets ended sessions with unread answers too, each paired with its session record.
  // The runs have no such record and are left out here.
  std::vector<sentenceRow> rows;
  rows.reserve(with_instance.size());
  for (const wire::Session* s : with_instance) {
    if (auto it = by_session.find(s->id); it != by_session.end()) rows.push_back({it->second, s});
  }
  sentenceExtras extras = workFacts(live, in.Board, clock);
  for (const wire::AgentInstance& inst : page.instances) {
    if (inst.helper_of) extras.subParents.push_back(inst.helper_of->parent_agent);
  }
  // The spend lookup is optional, and without one the sentence gets a null pointer.
  const wire::AgentSpend* spend = in.Spend ? in.Spend(std::string(name)) : nullptr;
  page.state_sentence = stateSentence(name, rows, extras, spend);

  // The board count comes from the same extras as the sentence, so the state word and the sentence
  // rest on the same figures.
  stateOf st = pageState(name, live, grades, static_cast<int64_t>(runs.size()), extras.boardAsks,
                         page.outputs.needs_review);
  page.state = std::move(st.word);
  page.state_because = std::move(st.because);
  page.waiting = std::move(st.waiting);
  return page;
}

// Works on a copy of the rows and uses in as scratch space: in.subagents is replaced for each row
// and emptied after the last. The lookups by agent and by name are built once up front, so the
// loop does not walk all sessions and outputs again for each row.
std::vector<wire::FlowchartRow> agentPages(const std::vector<wire::FlowchartRow>& rows,
                                           const registry::State* reg, const wire::Sessions* ses,
                                           const wire::Outputs* outs,
                                           const std::map<std::string, int64_t>* unread, InstanceInputs& in) {
  if (rows.empty()) return rows;
  // 1. Each agent's sessions, in session id order.
  // The build's own map when it made one; the same map otherwise.
  const boundSessions made = in.bound.empty() ? sessionAgentIDs(ses, in) : boundSessions{};
  const boundSessions& bound = in.bound.empty() ? made : in.bound;
  std::map<std::string, std::vector<const wire::Session*>, std::less<>> by_agent;
  if (ses != nullptr) {
    std::string id;
    for (const wire::Session& s : ses->sessions) {
      // Just pointers are kept, into ses. A session that is bound to no agent shows on no page.
      if (auto it = bound.find(s.id.Into(id)); it != bound.end()) by_agent[it->second].push_back(&s);
    }
    for (auto& [agent, list] : by_agent) {
      // The id order fixed here carries through to the page, where it decides which of several
      // waiting sessions is named.
      std::sort(list.begin(), list.end(), [](const wire::Session* a, const wire::Session* b) { return a->id < b->id; });
    }
  }
  // 2. Output counts and pending reviews by agent id.
  struct outputsOf {
    wire::AgentOutputCounts counts;
    std::vector<std::string> pending;
  };
  std::map<std::string, outputsOf, std::less<>> by_output;
  if (outs != nullptr) {
    for (const wire::Output& o : outs->outputs) {
      std::string_view agent = o.agent ? std::string_view(*o.agent) : std::string_view();
      if (agent.empty()) {
        // An output without an agent is credited to the agent of its session. If that is unknown
        // as well, it is counted nowhere.
        if (auto it = bound.find(o.session); it != bound.end()) agent = it->second;
      }
      if (agent.empty()) continue;
      outputsOf& of = by_output[std::string(agent)];
      of.counts.total++;
      // Two conditions apply: a review that is no longer pending still adds to the total but not
      // to the number awaiting review.
      if (o.class_ == "review"sv && o.pending) {
        of.counts.needs_review++;
        of.pending.push_back(o.id);
      }
      if (o.class_ == "document"sv || o.class_ == "working"sv) of.counts.documents++;
    }
  }
  // 3. Rows per name, and the party unread those rows explain.
  std::map<std::string, int64_t, std::less<>> rows_named, explained;
  for (const wire::FlowchartRow& row : rows) {
    rows_named[row.agent]++;
    if (auto p = in.ThreadPartyUnread.find(row.agent); p != in.ThreadPartyUnread.end()) {
      // Adds up, for each name, the unread answers that are already tied to a particular row, so
      // they can be taken off the count kept under the name.
      if (auto c = p->second.find(row.id); c != p->second.end()) explained[row.agent] += c->second;
    }
  }
  const agentsByName names = agentRecordsByName(reg);

  std::vector<wire::FlowchartRow> out = rows;
  std::vector<wire::Session> mine;
  for (size_t i = 0; i < out.size(); i++) {
    wire::FlowchartRow& row = out[i];
    // 1. The agent id, 2. the unread answers.
    auto named = names.find(row.agent);
    const std::string agent_id = agentIDForRow(named == names.end() ? nullptr : &named->second, row);
    int64_t row_unread = 0;
    if (rows_named[row.agent] >= 2) {
      // Rows that share a name cannot be told apart by it, so each gets its own count plus what no
      // row explains. With 2 under the row id, 5 under the name and 3 explained, that is 2 + (5 -
      // 3) = 4. The floor at 0 stops an explained sum above 5 from eating into the row's own
      // count.
      row_unread = countOf(unread, row.id) + std::max<int64_t>(0, countOf(unread, row.agent) - explained[row.agent]);
    } else {
      // With a single row of that name, the id and the name mean the same agent. The larger count
      // is taken and not the sum, so 3 and 3 give 3.
      row_unread = std::max(countOf(unread, agent_id), countOf(unread, row.agent));
    }
    // 3. The live sub-agent runs of this row only.
    in.subagents.clear();
    if (in.runs) {
      auto [children, live] = childRunsOf(row, *in.runs, bound, in.Now);
      if (live > 0) {
        for (wire::Run& r : children) {
          if (r.live) in.subagents.push_back(std::move(r));
        }
      }
    }
    // 4. The built-in it descends from.
    if (const registry::Agent* a = reg != nullptr && !agent_id.empty() ? reg->FindAgent(agent_id) : nullptr) {
      const builtins::Agent* b = builtins::LineageOf(a->DeclaredIn, a->CharterRef);
      // A record without a built-in ancestor clears the field. A row without a record skips this
      // and keeps the value it came with.
      row.built_in = b != nullptr ? std::string(b->Name) : std::string();
    }
    // 5. The page.
    mine.clear();
    // The empty id is ruled out so that a row whose agent is unknown does not pick up sessions.
    if (auto it = by_agent.find(agent_id); !agent_id.empty() && it != by_agent.end()) {
      mine.reserve(it->second.size());
      for (const wire::Session* s : it->second) mine.push_back(*s);
    }
    static const outputsOf kNoOutputs;
    auto o = agent_id.empty() ? by_output.end() : by_output.find(agent_id);
    const outputsOf& of = o == by_output.end() ? kNoOutputs : o->second;
    // Built while in.subagents still holds all live runs of the row, since the next step narrows
    // that list to one entry at a time.
    row.page = buildAgentPage(row.agent, mine, of.counts, of.pending, row_unread, in);
    // 6. The repositories, each with the state of a page of its own sessions.
    std::vector<wire::Run> all_runs = in.subagents;
    // An entry takes only the state word of its page.
    places::AgentPageFn page_fn = [&in](const std::string& agent, const std::vector<wire::Session>& sessions,
                                        const places::InstanceInputs& scoped) {
      // entryState counts the runs it finds in the shared inputs, so the entry's own must be in
      // place before the call.
      in.subagents = scoped.SubagentRuns;
      wire::AgentPage p;
      p.state = entryState(agent, sessions, in);
      return p;
    };
    // This replaces the row's entries as a whole, so anything to be attached to an entry has to
    // come afterwards, as the review items do.
    row.repositories = places::AgentRepositories(row, mine, placesInputsOf(in, mine), page_fn);
    in.subagents = std::move(all_runs);
    // 7. The review items.
    std::vector<places::agentItem> placed = attributeAgentReviews(row, agent_id, in.AgentReviews);
    // The collector is optional: without one the items still sit on the entries and are just not
    // gathered elsewhere.
    if (in.CollectReviewItems && !placed.empty()) in.CollectReviewItems(placed);
    // 8. Its place and lineage.
    row.declaration_index = static_cast<int64_t>(i);
    row.lineage = lineageSentence(row.split_from, row.formerly, row.lineage_recorded);
    // 9. The mark of a single-path icon.
    if (!row.icon_svg.empty()) {
      // An icon that does not come down to one path leaves the mark fields untouched.
      if (agenticon::GlyphPath p = agenticon::Path(row.icon_svg); p.ok) {
        row.mark = std::move(p.d);
        row.mark_view_box = std::move(p.view_box);
        row.mark_source = "icon";
      }
    }
  }
  in.subagents.clear();
  return out;
}

// A live session in any entry or a live child run makes the agent live. The child runs must
// therefore be on the page before this is called. Both results come from the same inputs, so the
// second is the moment at which the first would change.
std::pair<std::optional<wire::AgentActivity>, Time> rowActivity(const wire::FlowchartRow& row,
                                                                const registry::Agent& agent, Time last_event,
                                                                Time now) {
  bool live = false;
  for (const wire::AgentRepository& r : row.repositories) live = live || !r.sessions.empty();
  if (row.page) {
    for (const wire::Run& r : row.page->child_runs) live = live || r.live;
  }
  return {wire::ActivityOf(agent.LastSeenAt, last_event, live, kActivityWindow, now),
          wire::ActivityNextFlip(agent.LastSeenAt, last_event, live, kActivityWindow, now)};
}

// Sets the activity on each row whose record can be settled and returns the soonest time at which
// one of them changes. The result is the zero time when no row has such a moment.
Time attachAgentActivity(std::vector<wire::FlowchartRow>& rows, const registry::State* reg,
                         const boundSessions& bound, Time now) {
  // Without rows there is nothing to attach to: every session is walked
  // only for a row's agent.
  if (reg == nullptr || rows.empty()) return Time{};
  // The keys are views of strings held by the registry or by bound, both of which outlast this
  // function.
  std::unordered_map<std::string_view, Time> latest;
  for (const auto& [id, s] : reg->Sessions) {
    if (!s) continue;
    std::string_view agent = s->AgentID;
    // The binding of this build overrides the agent on the registry's record, so a session found
    // through its speaker counts for that agent.
    if (auto b = bound.find(id); b != bound.end()) agent = b->second;
    if (agent.empty()) continue;
    // A session without events yet counts from its start.
    const Time at = IsZero(s->LastEventAt) ? s->StartedAt : s->LastEventAt;
    // A first lookup inserts the zero time, so the first real time replaces it and later ones just
    // when they are newer.
    Time& kept = latest[agent];
    if (at > kept) kept = at;
  }
  const agentsByName names = agentRecordsByName(reg);
  Time next{};
  for (wire::FlowchartRow& row : rows) {
    auto named = names.find(row.agent);
    const std::string id = agentIDForRow(named == names.end() ? nullptr : &named->second, row);
    const registry::Agent* a = id.empty() ? nullptr : reg->FindAgent(id);
    if (a == nullptr) continue;
    const std::string scope = rowScope(row);
    const std::string id_scope = registry::SplitAgentID(id).second;
    // agentIDForRow accepts a single candidate without comparing scopes, so it is done here. When
    // both scopes are known and differ, the record belongs to another agent of the same name, and
    // the row gets no activity from it. An unknown scope on either side lets it pass.
    if (!scope.empty() && !id_scope.empty() && scope != id_scope) continue;
    auto l = latest.find(id);
    auto [activity, flip] = rowActivity(row, *a, l == latest.end() ? Time{} : l->second, now);
    row.activity = std::move(activity);
    next = wire::Sooner(next, flip, now);
  }
  return next;
}

// Runs the whole build, and the order carries it: session bindings come first because all else
// looks agents up through them, then the rows with their entries and reviews, the child runs, the
// activity, the waiting items, and last the tiers. Each step reads what an earlier one left on the
// rows or in the inputs.
flowchartsBuilt completeFlowcharts(const flowchartsInputs& fi, InstanceInputs& in) {
  flowchartsBuilt out;
  if (fi.unread != nullptr) in.ThreadPartyUnread = fi.unread->by_party;
  in.bound = sessionAgentIDs(fi.sessions, in);
  static const std::vector<wire::Output> kNoOutputs;
  // An explicit review list wins, then the outputs in general, then an empty static list, so the
  // reference has something to bind to in each case.
  const std::vector<wire::Output>& review = fi.review != nullptr    ? *fi.review
                                            : fi.outputs != nullptr ? fi.outputs->outputs
                                                                    : kNoOutputs;
  const reviewItems reviews = reviewItemsByAgent(review, in.bound);
  // The inputs now point at locals of this function. That holds while the build runs and is undone
  // at the end.
  in.AgentReviews = &reviews;
  // The collector appends, as agentPages calls it once for each row that placed something.
  in.CollectReviewItems = [&out](const std::vector<places::agentItem>& placed) {
    out.items.AgentReviews.insert(out.items.AgentReviews.end(), placed.begin(), placed.end());
  };
  const boardIndex board = indexBoard(fi.work.get());
  in.Board = &board;
  static const std::vector<wire::FlowchartRow> kNoRows;
  out.rows = agentPages(fi.rows != nullptr ? *fi.rows : kNoRows, fi.reg, fi.sessions, fi.outputs,
                        fi.unread != nullptr ? &fi.unread->by_agent : nullptr, in);
  // This goes before the activity, which looks at the page's child runs to tell whether an agent
  // is live.
  if (in.runs) attachChildRuns(out.rows, *in.runs, in.bound, fi.now);
  out.activityNext = attachAgentActivity(out.rows, fi.reg, in.bound, fi.now);
  const std::optional<planview::gateAsks> asks = planview::planAskers(fi.plans, fi.explorations);
  // The waiting items need the finished entries, since a question finds its place through the
  // sessions an entry lists. The plan askers are passed so that a question already asked by a plan
  // gate is not listed a second time as a blocked session.
  out.items.AgentWaiting = attributeAgentWaitingAsked(out.rows, fi.work, fi.sessions, asks ? &*asks : nullptr);
  // Last, because a tier depends on the counts of both the reviews and the waiting items.
  attachAgentTiers(out.rows);
  // The inputs belong to the caller and live on, while the index, the board and the result the
  // collector writes to do not. Left in place, these three would dangle.
  in.AgentReviews = nullptr;
  in.CollectReviewItems = nullptr;
  in.Board = nullptr;
  return out;
}

}  // namespace kesh::topics::work
