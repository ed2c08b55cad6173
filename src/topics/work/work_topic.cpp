// The work topic from the store's raw board read.
#include "topics/work/work_topic.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "engine/agent_ids.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "outputs/store.h"
#include "engine/family_needs.h"
#include "places/rows.h"
#include "places/state.h"
#include "places/workspaces_topic.h"
#include "registry/model.h"
#include "registry/store.h"
#include "topics/work/lease_runs.h"
#include "work/core/detail.h"
#include "work/core/repository.h"
#include "work/core/standing.h"
#include "workbridge/repository_index.h"

namespace kesh::topics::work {

namespace {

// The build's memos, guarded by the engine's main mutex.
struct WorkMemos {
  // Facts by task id for taskFacts(). Replaced only once a read has succeeded, so after a failed
  // read it still holds those of the last good board.
  std::map<std::string, taskAbout> about;
  // Capacity by session for sessionCapacities(). Cleared at the start of every build, so unlike
  // about it is empty after a failed read.
  std::map<std::string, std::string> session_capacity;
};

// The reference points into state shared through the engine, so the caller must hold the main
// mutex for as long as it uses it.
WorkMemos& workMemosOf(engine::Engine& e) { return e.Needs().StateOf<WorkMemos>(); }

wire::WorkAttempt workAttemptOf(const kesh::work::Attempt& a) {
  return wire::WorkAttempt{.n = a.N,
                           .session = a.Session,
                           .opened = a.StartedAt,
                           .closed = a.EndedAt,
                           .closing = a.Outcome,
                           .checkpoint = a.CheckpointPath,
                           .ended_by = a.EndedBy};
}

// Fills t from the row, every member: t is a fresh task or one of a dead
// board's, whose strings keep their buffers, so a member left unwritten
// would show the dead board's value. A member added to WorkTask is written
// here too.
void fillWorkTask(wire::WorkTask& t, const kesh::work::TaskRow& r, Time now) {
  t.id = r.ID;
  t.title = r.Title;
  t.summary = r.Summary;
  t.summary_tier = r.SummaryTier;
  t.repository = r.Repository;
  t.state = r.State;
  t.attempt = r.Attempt;
  t.has_checkpoint = r.HasCheckpoint;
  t.is_continuation = r.IsContinuation;
  t.lease = r.LeasedTo;
  t.reserved_for = r.ReservedFor;
  t.folded_into = r.FoldedInto;
  t.addenda_count = r.AddendaCount;
  t.created_by = r.CreatedBy;
  // Done and total are set or reset as a pair, so a reader never sees one without the other.
  if (r.Findings) {
    t.findings_done = r.Findings->Done;
    t.findings_total = r.Findings->Total;
  } else {
    t.findings_done.reset();
    t.findings_total.reset();
  }
  // clear() keeps the vector's storage, so a reused task usually needs no new allocation here.
  t.attempts.clear();
  t.attempts.reserve(r.Attempts.size());
  for (const kesh::work::Attempt& a : r.Attempts) t.attempts.push_back(workAttemptOf(a));
  t.age_s = ageS(r.CreatedAt, now);
  // A zero time goes out as no value. ageWorkAt() relies on that, since it renews the age only of
  // tasks that have created_at.
  if (!IsZero(r.CreatedAt)) {
    t.created_at = r.CreatedAt;
  } else {
    t.created_at.reset();
  }
  t.issue = workIssue(r.Issue);
  t.taken_by = r.Taken;
  t.filed_by = r.FiledBy;
  // Later steps fill these two, and only for tasks that have something to show: workTopicWith()
  // the standing, workLockedWith() the plan step. Without the reset a reused task would keep the
  // old ones.
  t.plan_step.reset();
  t.standing.reset();
}

// The tasks of a dead board, handed out one at a time to be written over.
class spareTasks {
 public:
  // lists may be null, in which case each list handed out is new. It is borrowed and must outlive
  // this object.
  explicit spareTasks(std::vector<std::vector<wire::WorkTask>>* lists) : lists_(lists) {}

  // The next queue's list to build into, holding n tasks (fresh or spare).
  std::vector<wire::WorkTask> list(size_t n) {
    std::vector<wire::WorkTask> out;
    // Each kept list is handed out once, in order. When they run out, out stays empty and resize()
    // creates all the tasks.
    if (lists_ != nullptr && next_ < lists_->size()) out = std::move((*lists_)[next_++]);
    // Reused entries still hold their old values. With 5 kept tasks and n = 3, two are destroyed;
    // with 3 kept and n = 5, three old ones are followed by two new ones. The caller has to
    // overwrite each of them.
    out.resize(n);
    return out;
  }

 private:
  std::vector<std::vector<wire::WorkTask>>* lists_;
  size_t next_ = 0;
};

// The board a build hands out is kept when its last holder lets it go, one
// at a time: the next build writes its tasks over the kept tasks' strings,
// which keep their buffers, instead of allocating them anew, and the kept
// board is not freed string by string. Any thread may let a board go.
struct spareBoard {
  std::mutex mu;
  // Null while nothing is kept, which is also the state right after a build has taken the board.
  std::unique_ptr<wire::Work> board;
};

spareBoard& theSpareBoard() {
  static spareBoard* s = new spareBoard();  // never destroyed: boards may be let go at exit
  return *s;
}

struct keepSpareBoard {
  void operator()(wire::Work* w) const {
    // Taking ownership first means the board is freed if it is not kept. dead is declared before
    // the lock and so destroyed after it, which puts the slow freeing of a second board outside
    // the mutex.
    std::unique_ptr<wire::Work> dead(w);
    spareBoard& s = theSpareBoard();
    std::lock_guard lock(s.mu);
    if (!s.board) s.board = std::move(dead);
  }
};

// A board to build into: the kept one, its task lists taken out into lists,
// or a new one.
std::unique_ptr<wire::Work> takeSpareBoard(std::vector<std::vector<wire::WorkTask>>& lists) {
  std::unique_ptr<wire::Work> w;
  {
    spareBoard& s = theSpareBoard();
    std::lock_guard lock(s.mu);
    // Moving the pointer out empties the slot, so of two builds at once only one gets the kept
    // board and the other makes its own. The lock covers nothing but this move.
    w = std::move(s.board);
  }
  if (!w) return std::make_unique<wire::Work>();
  lists.reserve(w->agents.size());
  // Must come before the board is reset below, which would destroy the tasks along with everything
  // else. The lists keep the order of the agents.
  for (wire::WorkAgent& a : w->agents) lists.push_back(std::move(a.tasks));
  *w = wire::Work{};
  return w;
}

void logWorkLine(const std::string& line) { kesh::Log(line); }

}  // namespace

std::string workUnavailableNote(const Error& kept) {
  return "the work service is unavailable: " + kept.text() + " — no work is being offered.";
}

std::string workNote(const Error& err) {
  // Only this error tells the reader that no work is offered; other read failures say that the
  // view may be stale.
  if (Is(err, kesh::work::kErrUnreachable))
    return "the work service is unreachable — work is not being offered. (" + err.text() + ")";
  return "the work service could not be read: " + err.text() + " — what is shown may be stale.";
}

std::optional<wire::WorkIssue> workIssue(const std::optional<wire::WorkIssue>& issue) {
  if (!issue) return std::nullopt;
  wire::WorkIssue out = *issue;
  // An issue that was never read has no reading that could have gone stale, so the flag is
  // dropped.
  if (!out.read_at) out.stale = false;
  return out;
}

std::vector<wire::FoldSuggestion> foldSuggestionsWire(const std::vector<kesh::work::FoldCard>& cards) {
  std::vector<wire::FoldSuggestion> out;
  out.reserve(cards.size());
  for (const kesh::work::FoldCard& c : cards) {
    wire::FoldSuggestion f{.id = c.ID, .repository = c.Repository, .survivor = c.Survivor,
                           .across_agents = c.AcrossAgents};
    // The braces fill the wire structs by position. Reordering their string members would compile
    // and silently swap the texts.
    for (const kesh::work::FoldCardMember& m : c.Members) f.members.push_back({m.Task, m.Label, m.Sentence});
    for (const kesh::work::FoldWait& wt : c.WaitsOn) f.waits_on.push_back({wt.Task, wt.Reason, wt.Sentence});
    out.push_back(std::move(f));
  }
  return out;
}

// Returns the reason and the repository waited for, both empty when there is nothing to explain. A
// resolved agent id or a sighting settles the matter first; known counts only when the queue names
// no repository.
std::pair<std::string, std::string> waitingReason(std::string_view agent, std::string_view repository,
                                                  std::string_view agent_id, bool known,
                                                  const SeenSet& seen,
                                                  const std::vector<std::string>& known_repos) {
  const std::string name = ToLower(TrimSpace(agent));
  if (name.empty()) return {};
  // The key must be built just as workLockedWith() builds it when it inserts: the trimmed,
  // lower-case name with RepositoryKey(). A difference on either side would make agents that are
  // present look unseen.
  if (!agent_id.empty() || seen.contains({name, kesh::work::RepositoryKey(repository)})) return {};
  if (!TrimSpace(repository).empty()) {
    // The second value falls back to the repository as given when no origin can be derived from
    // it.
    std::string origin = kesh::work::RepositoryOrigin(repository);
    return {fmt::format("waiting — no agent named {} has been seen in {}", Quote(name),
                        kesh::work::ShortRepositoryName(repository, known_repos)),
            origin.empty() ? std::string(repository) : origin};
  }
  // With no repository to look in, a name known to the registry is reason enough to say nothing.
  if (!known) return {fmt::format("waiting — no agent named {} has been seen", Quote(name)), ""};
  return {};
}

// Renews the ages on a finished board from the times stored in it, without another read of the
// store. Entries without a time keep the age they had.
void ageWorkAt(wire::Work& w, Time now) {
  for (wire::WorkAgent& a : w.agents) {
    if (a.oldest_ready_at) a.oldest_ready_s = ageS(*a.oldest_ready_at, now);
    for (wire::WorkTask& t : a.tasks)
      if (t.created_at) t.age_s = ageS(*t.created_at, now);
    for (wire::Question& q : a.questions)
      if (!IsZero(q.asked_at)) q.age_s = ageS(q.asked_at, now);
  }
  // The live questions are a list of their own beside those of the agents, so they need their own
  // pass.
  for (wire::Question& q : w.live_questions)
    if (!IsZero(q.asked_at)) q.age_s = ageS(q.asked_at, now);
}

// Turns the raw read into the wire board. Each null pointer leaves something out: without folds no
// capacity is set, without lr no standing, and without spare all tasks are new. Agent ids, waiting
// reasons, plan steps and live questions are left to workLockedWith().
wire::Work workTopicWith(const kesh::work::WorkTopic& t, Time now, const engine::CapacityFolds* folds,
                         const leaseRuns* lr, const ::kesh::outputs::State* forge,
                         std::vector<std::vector<wire::WorkTask>>* spare) {
  spareTasks lists(spare);
  // Filled on first use only, so a caller can pass the same lr to several builds. It has to happen
  // before the loop, where rowStanding() receives lr.
  if (lr && lr->claims && !lr->claims->bySession) {
    lr->claims->fill(taskRowsOf(t), t.SessionClaims, t.SessionClaimsUnread);
    lr->claims->fillHelpers(t);
  }
  wire::Work w;
  w.agents.reserve(t.Agents.size());
  for (const kesh::work::AgentWork& a : t.Agents) {
    wire::WorkAgent q;
    q.agent = a.Agent;
    q.repository = a.Repository;
    q.active = a.Active;
    q.ready = a.Ready;
    q.taken = a.Taken;
    q.blocked = a.Blocked;
    q.waiting_for_human = a.WaitingForHuman;
    q.oldest_ready_at = a.OldestReadyAt;
    if (a.OldestReadyAt) q.oldest_ready_s = ageS(*a.OldestReadyAt, now);
    q.piling_up = a.PilingUp;
    q.piling_because = a.PilingBecause;
    q.queue_trend = a.QueueTrend;
    q.queue_summary = a.QueueSummary;
    if (folds) {
      auto it = folds->rooms.find({a.Agent, kesh::work::RepositoryKey(a.Repository)});
      // No entry for this agent and repository means offline. When folds itself is null the
      // capacity stays unset, so not knowing is kept apart from offline.
      if (it == folds->rooms.end()) {
        q.capacity = "offline";
      } else {
        q.capacity = it->second.State;
        q.capacity_conflict = it->second.Conflict;
      }
    }
    q.questions.reserve(a.Questions.size());
    for (const kesh::work::OpenQuestion& oq : a.Questions) q.questions.push_back(durableQuestion(a.Agent, now, forge, oq));
    // Grouped once per agent so that each row needs only a lookup. The map has to live through the
    // loop below, which passes pointers to its entries.
    const std::map<std::string, taskQuestions> by_task = openQuestionsByTask(a.Questions);
    // The list already has its final size but may hold old tasks, so fillWorkTask() must run on
    // each one before anything else touches it.
    q.tasks = lists.list(a.Tasks.size());
    for (size_t i = 0; i < a.Tasks.size(); ++i) {
      const kesh::work::TaskRow& r = a.Tasks[i];
      wire::WorkTask& task = q.tasks[i];
      fillWorkTask(task, r, now);
      if (lr) {
        auto it = by_task.find(r.ID);
        // Has to follow fillWorkTask(), which resets the standing. A task with no open question
        // passes null.
        task.standing = rowStanding(r, a.Agent, it == by_task.end() ? nullptr : &it->second, forge, *lr);
      }
    }
    for (const kesh::work::DraftRow& d : a.Drafts) {
      q.drafts.push_back(wire::WorkDraft{.id = d.ID,
                                         .title = d.Title,
                                         .filed_by = {.agent = d.ByAgent, .session = d.BySession},
                                         .discovered_from = d.DiscoveredFrom});
    }
    w.agents.push_back(std::move(q));
  }
  for (const kesh::work::MirelItem& m : t.ForMirel) {
    w.for_mirel.push_back(wire::MirelItem{.assignment = m.Assignment,
                                          .repository = m.Repository,
                                          .id = m.ID,
                                          .plan_repository = m.PlanRepository,
                                          .kind = m.Kind,
                                          .title = m.Title,
                                          .filed_by_agent = m.FiledByAgent,
                                          .from = m.From,
                                          .key = m.Key,
                                          .created_at = m.CreatedAt,
                                          .folded_into = m.FoldedInto});
  }
  // Lets the reader tell a list that is truly empty from one that could not be read.
  w.for_mirel_unread = t.ForMirelErr.has_value();
  if (t.Flow) {
    for (const kesh::work::FlowTally& f : t.Flow->Repositories)
      w.flow.repositories.push_back({f.Repository, f.Created, f.Addenda, f.Finished, f.Folded});
  }
  w.fold_suggestions = foldSuggestionsWire(t.FoldCards);
  for (const kesh::work::RelatedGroup& g : t.RelatedGroups)
    w.related_groups.push_back(wire::RelatedGroup{g.ID, g.Repository, g.Tasks, g.Why});
  w.mirroring = t.Mirroring;
  return w;
}

// Builds the whole board with the engine's main mutex held by the caller. Failures return early
// with a board that carries only a note. Otherwise the memos are replaced, workTopicWith() makes
// the board, and the loops after it add what needs the registry, the sessions and the places. All
// writes to the board end before it is returned as const.
std::shared_ptr<const wire::Work> workLockedWith(
    engine::Engine& e, Time now, const wire::Sessions* ses, const engine::RepositoryDirs* dirs,
    const std::map<std::string, engine::Declaration>* declared, const engine::WorkRead* read,
    const leaseRuns* lr) {
  WorkMemos& memos = workMemosOf(e);
  memos.session_capacity.clear();
  engine::FamilyNeeds needs = e.Needs();
  // These boards come from make_shared and not with keepSpareBoard, so an empty one never takes
  // the slot meant for a board full of reusable tasks.
  auto note_only = [](std::string note) {
    auto w = std::make_shared<wire::Work>();
    w->note = std::move(note);
    return std::shared_ptr<const wire::Work>(std::move(w));
  };
  if (!needs.HasWorkLocked() || !read) {
    const std::optional<Error>& kept = needs.WorkErrLocked();
    return note_only(kept ? workUnavailableNote(*kept) : std::string(kWorkUnavailableNote));
  }
  // Checked before the store pointer, so that a failed read gives its own error and not the
  // general note.
  if (read->err) return note_only(workNote(*read->err));
  if (!read->topic.store) return note_only(std::string(kWorkUnavailableNote));
  const kesh::work::WorkTopic& t = *read->topic.store;

  // Held until the function returns, so all lookups see one state of the registry even if it
  // changes meanwhile.
  std::shared_ptr<const registry::State> reg;
  if (registry::Registry* r = e.Reg()) reg = r->Model().Snapshot();
  // Placed after the early returns, so only a read that succeeded gets here.
  needs.ClearUnreachableLocked(read->err_gen);
  needs.RememberCapped(ses);

  // Only looks up folders that were resolved beforehand, so it does no file access under the
  // mutex. An unknown folder, or no table at all, gives an empty string.
  const workbridge::FolderResolver resolve = [dirs](const std::string& folder) {
    if (!dirs) return std::string();
    auto it = dirs->find(folder);
    return it == dirs->end() ? std::string() : it->second;
  };
  // Step 6: the declared home of every declared agent.
  std::map<std::string, std::string> homes;
  if (reg) {
    for (const auto& [id, a] : reg->Agents) {
      // Stored under the map's key but looked up further down by the agent's ID, so the two must
      // be the same.
      if (a && !a->DeclaredIn.empty()) homes[id] = needs.HomeOf(a->ID, a->DeclaredIn, resolve);
    }
  }
  auto nameOf = [&reg](const std::string& id) {
    if (reg) {
      auto it = reg->Agents.find(id);
      if (it != reg->Agents.end() && it->second && !it->second->Name.empty()) return it->second->Name;
    }
    // An agent that is unknown or has no name is called by its id.
    return id;
  };
  // The flag says whether the session may be used as a sighting; the loop that fills seen skips
  // the session when it is false.
  auto reposOf = [&](const wire::Session& s) -> std::pair<std::vector<std::string>, bool> {
    if (!s.agent || s.agent->empty()) return {{}, true};
    std::vector<std::string> agent_homes = needs.AgentHomesOf(reg.get(), s.agent->str(), resolve);
    return places::SessionRowRepositories(resolve(s.cwd), {}, agent_homes);
  };

  std::optional<engine::CapacityFolds> folds;
  if (ses) {
    std::map<std::string, engine::Declaration> own;
    // Computed here only if the caller did not supply it. own is declared outside this branch
    // because the lookups read through the pointer until foldCapacities() is done.
    if (!declared) {
      own = e.Inputs().DeclaredLocked(ses);
      declared = &own;
    }
    engine::CapacityLookups look;
    look.NameOf = nameOf;
    look.ReposOf = reposOf;
    look.DeclaredFor = [declared](const std::string& id) {
      auto it = declared->find(id);
      if (it == declared->end()) return engine::DeclaredCapacity{};
      return engine::DeclaredCapacity{it->second.Capacity, it->second.At};
    };
    folds = engine::foldCapacities(ses->sessions, look);
    // Copied, not moved, because folds is still passed on to workTopicWith().
    memos.session_capacity = folds->bySession;
  }

  if (!t.FactErrors.empty()) {
    // One line with the count and the first error, so a store with many unreadable facts does not
    // flood the log.
    logWorkLine(fmt::format("kesh: {} question fact(s) could not be read and are left out; first: {}\n",
                            t.FactErrors.size(), t.FactErrors.front()));
  }
  memos.about.clear();
  for (const kesh::work::AgentWork& a : t.Agents) {
    for (const kesh::work::TaskRow& r : a.Tasks) {
      // Such rows get no entry, so readers of taskFacts() must expect ids that are missing.
      if (r.Refs.empty() && r.Touched.empty() && r.PathsMore <= 0) continue;
      memos.about[r.ID] = taskAbout{r.Refs, r.Touched, r.Paths, r.PathsMore};
    }
  }
  // GitHub's answers as the outputs store last published them; nothing
  // polls pull requests in this program yet, so they are seldom there.
  std::shared_ptr<const ::kesh::outputs::State> forge;
  if (auto* o = engine::OutputsDb(e.Outputs())) forge = o->Snapshot();
  std::vector<std::vector<wire::WorkTask>> spare;
  // The old task lists leave through spare and come back through workTopicWith(), while the board
  // object itself is overwritten by the assignment below.
  std::unique_ptr<wire::Work> built = takeSpareBoard(spare);
  *built = workTopicWith(t, now, folds ? &*folds : nullptr, lr, forge.get(), &spare);
  // Frees lists that found no use: with five kept and three agents now, two are left over.
  spare.clear();
  // From here the shared pointer owns the board, and its deleter offers the board for reuse. The
  // loops below still write to it, which is fine until it is handed out.
  std::shared_ptr<wire::Work> w(built.release(), keepSpareBoard{});

  if (read->plan_steps_err) {
    logWorkLine(fmt::format("kesh: the plan steps of the open tasks could not be read and are left out: {}\n",
                            read->plan_steps_err->text()));
  }
  for (auto& q : w->agents) {
    for (auto& task : q.tasks) {
      auto it = read->plan_steps.find(task.id);
      // Tasks without a step keep the empty value set by fillWorkTask().
      if (it == read->plan_steps.end()) continue;
      task.plan_step = wire::DetailPlanStep{
          .plan = it->second.Plan, .key = it->second.Key, .title = it->second.Title, .plan_title = it->second.PlanTitle};
    }
  }

  // Step 11: the agent ids and who was seen where.
  const engine::agentIDs ids = engine::newAgentIDs(reg.get());
  const engine::agentIDs::RepoOf homeOfAgent = [&homes](const registry::Agent& a) {
    auto it = homes.find(a.ID);
    return it == homes.end() ? std::string() : it->second;
  };
  SeenSet seen;
  if (ses) {
    for (const wire::Session& s : ses->sessions) {
      if (!s.agent || s.agent->empty()) continue;
      std::string name = s.agent->str();
      if (reg) {
        auto it = reg->Agents.find(s.agent->str());
        if (it != reg->Agents.end() && it->second && !it->second->Name.empty()) name = it->second->Name;
      }
      // A session's agent may be known only by its id, which then stands in for the name. It is
      // normalised the same way as in waitingReason().
      name = ToLower(TrimSpace(name));
      if (name.empty()) continue;
      auto [repos, usable] = reposOf(s);
      // Such a session counts for nothing, not even for the entry without a repository below.
      if (!usable) continue;
      for (const std::string& r : repos) seen.insert({name, kesh::work::RepositoryKey(r)});
      // Records that the name was seen at all, even when the session has no repository.
      seen.insert({name, ""});
    }
  }
  const places::RowsPtr rows = places::RowRepositoriesLocked(e);
  // A reference into rows, which must therefore stay alive to the end of the loop.
  const std::vector<std::string>& known_repos = rows->known;
  const std::shared_ptr<const places::WhereIndex> where = places::WhereIndexLocked(e);
  for (wire::WorkAgent& q : w->agents) {
    // Without a repository the name alone has to identify the agent; otherwise the name is matched
    // together with the declared homes gathered above.
    q.agent_id = TrimSpace(q.repository).empty() ? ids.agentIDForName(q.agent)
                                                 : ids.agentIDForPair(q.agent, q.repository, homeOfAgent);
    // Needs the agent_id set just before, since a resolved id means that nothing is waited for.
    std::tie(q.waiting_reason, q.waiting_repository) =
        waitingReason(q.agent, q.repository, q.agent_id, ids.knows(q.agent), seen, known_repos);
    // Looked up once per queue, because all its questions share the queue's repository.
    const std::vector<wire::RowRepository> produced_for =
        places::One(rows.get(), q.repository, "produced_for", Time{});
    for (wire::Question& question : q.questions) {
      question.agent_id = q.agent_id;
      // The agent to resume is the queue's own, so it gets the same id. Both levels are optional
      // and checked in turn.
      if (question.unblocks && question.unblocks->resumes) question.unblocks->resumes->agent_id = q.agent_id;
      question.repositories = produced_for;
      if (where) question.where = where->Of(question.repositories);
    }
  }
  w->live_questions = liveQuestionsLocked(e, ses, now);
  return w;
}

// Returns a copy made under the lock, so the caller can read it while the next build replaces the
// memo.
std::map<std::string, std::string> sessionCapacities(engine::Engine& e) {
  return e.WithLock([&e] { return workMemosOf(e).session_capacity; });
}

// Copied under the lock as well. The facts are those of the last board that could be built in
// full, which may be older than a current unavailable note.
std::map<std::string, taskAbout> taskFacts(engine::Engine& e) {
  return e.WithLock([&e] { return workMemosOf(e).about; });
}

}  // namespace kesh::topics::work
