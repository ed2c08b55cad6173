/*
 * Places agents, tasks, questions, completed work and deliverables in repositories and fills the
 * inputs of a team summary with them. teamInputsAt first turns registry declarations and session
 * folders into remotes, then indexes the live sessions and merges the agent rows against that
 * index, one entry per name and repository. Work rows are placed by their own repository or,
 * lacking one, by what the agent's name declares. Folder lookups share one dirRemotes memo, so a
 * folder met in several steps is resolved once. The two store reads run under a time bound and
 * come out empty on failure.
 */
#include "topics/team/inputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/context.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "outputs/state/shelves.h"
#include "outputs/state/state_ops.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "wire/topics_flowcharts.h"
#include "wire/topics_sessions.h"
#include "wire/topics_work.h"
#include "work/board/recent.h"
#include "work/core/refs.h"
#include "work/core/repository.h"
#include "work/mirror/issue_facts.h"

namespace kesh::topics::team {
namespace {

// The agent name as every team row keys it: no "agt_", trimmed, lower-cased.
std::string keyName(std::string_view name) { return ToLower(registry::AgentName(name)); }

// The contract's capacity rank, any other word 0.
int capacityRank(std::string_view word) { return std::max(0, wire::CapacityRank(word)); }

// Decides whether a summary may be passed on. Callers put an empty string in place of a summary of
// another tier, such as "derived", and still keep the row.
bool tierShown(std::string_view tier) { return tier.empty() || tier == "declared"; }

// A session that has not ended, names an agent and runs in a checkout with a remote. The agent
// stays in its id form, "agt_" included, because it is compared with the id of an agent row and
// not with its name.
struct liveAgentSession {
  std::string id;
  std::string agent;  // lower-cased
  std::string repo;
  std::string goal;
  Time started_at;
  Time goal_at;
  // A goal without a time of its own counts from the session's start, so goals with and without a
  // time can be compared.
  Time dated() const { return IsZero(goal_at) ? started_at : goal_at; }
};

// Both maps point into the vector given to indexLive. That vector must outlive the index and must
// not grow or move while the index is in use.
struct liveSessions {
  std::map<std::string, const liveAgentSession*> bySession;
  std::map<std::string, std::vector<const liveAgentSession*>> byAgent;
};

liveSessions indexLive(const std::vector<liveAgentSession>& live) {
  liveSessions ix;
  for (const liveAgentSession& s : live) {
    // emplace keeps the first session when two ids differ only in case.
    ix.bySession.emplace(ToLower(s.id), &s);
    // The order of the snapshot is kept within an agent, and claimedSession relies on it when it
    // falls back to the first one.
    ix.byAgent[s.agent].push_back(&s);
  }
  return ix;
}

const std::vector<const liveAgentSession*>& liveOf(const liveSessions& ix, const std::string& agent_id) {
  // The empty list is static so that a reference can be returned for an agent without live
  // sessions too.
  static const std::vector<const liveAgentSession*> none;
  auto it = ix.byAgent.find(ToLower(agent_id));
  return it == ix.byAgent.end() ? none : it->second;
}

// An empty id counts as no current session, the same as an absent one.
bool hasCurrent(const wire::Agent& a) { return a.current_session && !a.current_session->empty(); }

// Picks the session that stands for a row: its current session when that one is live, otherwise
// the agent's first live session. Null means the agent has no live session in a checkout with a
// remote, and teamInputsAt then drops the row.
const liveAgentSession* claimedSession(const wire::Agent& row, const liveSessions& ix) {
  if (hasCurrent(row)) {
    auto it = ix.bySession.find(ToLower(*row.current_session));
    if (it != ix.bySession.end()) return it->second;
  }
  const auto& of = liveOf(ix, row.id);
  return of.empty() ? nullptr : of.front();
}

// Picks the newest goal among the agent's live sessions in the given repository. Goals written in
// another repository are passed over even when newer, so that text from one repository does not
// reach the team of another.
std::string claimedGoal(const wire::Agent& row, const std::string& repository, const liveAgentSession* claimed,
                        const liveSessions& ix) {
  const liveAgentSession* cand = nullptr;
  if (claimed != nullptr && !claimed->goal.empty() && claimed->repo == repository) cand = claimed;
  for (const liveAgentSession* s : liveOf(ix, row.id)) {
    if (s->goal.empty() || s->repo != repository) continue;
    // Strictly newer, so on equal times the claimed session's goal stays.
    if (cand == nullptr || s->dated() > cand->dated()) cand = s;
  }
  return cand ? cand->goal : "";
}

// Picks the most constrained capacity word over the claimed session and the agent's other live
// sessions. Unlike the goal, it is not limited to one repository. The result is empty when no
// session has a word.
std::string claimedRoom(const wire::Agent& row, const liveAgentSession* claimed, const liveSessions& ix,
                        const std::map<std::string, std::string>& caps) {
  const auto word = [&](const std::string& id) {
    auto it = caps.find(id);
    return it == caps.end() ? std::string() : it->second;
  };
  std::string cand = claimed ? word(claimed->id) : "";
  for (const liveAgentSession* s : liveOf(ix, row.id)) {
    const std::string w = word(s->id);
    if (w.empty()) continue;
    // The first non-empty word is taken whatever its rank, since an unknown word ranks 0 and would
    // never beat an empty one by rank alone.
    if (cand.empty() || capacityRank(w) > capacityRank(cand)) cand = w;
  }
  return cand;
}

using declaring = std::map<std::string, std::vector<std::string>>;

// Maps an agent name to the distinct remotes its declarations place it in. Ids that fold to one
// name share an entry: "agt_two" declared in one repository and "agt_Two" in another give "two"
// two remotes, which callers treat as ambiguous. A name without a remote has no entry.
declaring declaringRepos(const teamSources& src, dirRemotes& memo) {
  declaring out;
  if (!src.reg) return out;
  // Sets first, so that two declarations in one repository count as one remote and the name stays
  // unambiguous.
  std::map<std::string, std::set<std::string>> sets;
  for (const auto& [id, a] : src.reg->Agents) {
    if (!a || TrimSpace(a->DeclaredIn).empty()) continue;
    const std::string name = keyName(a->Name);
    if (name.empty()) continue;
    const std::string remote = teamRemoteOf(a->ID, a->DeclaredIn, memo, src.built_in_home);
    if (remote.empty()) continue;
    sets[name].insert(remote);
  }
  for (auto& [name, s] : sets) out[name] = std::vector<std::string>(s.begin(), s.end());
  return out;
}

// Maps a remote to the top folder of a checkout of it on this machine. With two checkouts of one
// remote, emplace keeps the one whose folder comes first. The keys are lower-cased, as repoAt
// makes them.
std::map<std::string, std::string> repoDirs(const std::shared_ptr<const registry::State>& reg, dirRemotes& memo) {
  std::map<std::string, std::string> out;
  for (const std::string& cwd : memo.cwdsOf(reg)) {
    const checkoutAt& c = memo.at(cwd);
    if (!c.remote.empty()) out.emplace(c.remote, c.top);
  }
  return out;
}

// Keeps only issue and pull request references and completes their repository from the task's own:
// "acme/app" in a task of github.com/acme/app becomes "github.com/acme/app". Other kinds, such as
// commits, are dropped.
std::vector<kt::Ref> taskRefs(const std::string& repository, const std::vector<kesh::work::Ref>& refs) {
  std::vector<kt::Ref> out;
  for (const kesh::work::Ref& r : refs) {
    if (r.Kind != "issue" && r.Kind != "pull_request") continue;
    out.push_back(kt::Ref{.kind = r.Kind, .repo = onThisForge(repository, r.Repo), .id = r.ID, .source = r.Source});
  }
  return out;
}

std::map<std::string, kesh::work::EndedTask> lastEndedByAgent(const teamSources& src) {
  std::map<std::string, kesh::work::EndedTask> out;
  if (src.recent == nullptr) return out;
  lastEndedMemo* memo = src.last_ended;
  // A negative mark never matches, so an unknown store state always leads to a read.
  if (memo != nullptr && src.store_mark >= 0 && memo->mark == src.store_mark) return memo->ended;
  auto [ctx, cancel] = WithTimeout(Context(), src.store_bound);
  Result<std::map<std::string, kesh::work::EndedTask>> got = src.recent->LastEnded(ctx);
  cancel();
  if (memo != nullptr) ++memo->reads;
  // A failed read returns before the memo is touched, so the next pass at the same mark asks again
  // and does not take the failure for an empty answer.
  if (!got) return out;
  for (auto& [agent, t] : *got) {
    const std::string k = keyName(agent);
    // The memo and the lookups use the folded name. When two stored names fold to one key, the
    // first in map order stays.
    if (!k.empty()) out.emplace(k, std::move(t));
  }
  // The mark was read before the query: a write between the two leaves a
  // newer mark, which reads again.
  if (memo != nullptr) {
    // An unknown mark of -1 is stored as well. It replaces what was kept, and the check above then
    // refuses to reuse it.
    memo->mark = src.store_mark;
    memo->ended = out;
  }
  return out;
}

// no_remote counts the tasks of a repository without a remote: no team
// holds them, and the summary says so rather than naming another reason.
std::vector<kt::SummaryCompleted> completedFor(const teamSources& src, const declaring& decl, Time now,
                                               int64_t& no_remote) {
  std::vector<kt::SummaryCompleted> out;
  if (src.recent == nullptr) return out;
  auto [ctx, cancel] = WithTimeout(Context(), src.store_bound);
  // The window is the 24 hours before now, the same span announcedFor uses.
  Result<std::vector<kesh::work::CompletedTask>> got = src.recent->Completed(ctx, now - 24 * kHour, 20);
  cancel();
  if (!got) return out;
  for (const kesh::work::CompletedTask& c : *got) {
    std::string repo;
    // A task's own repository decides when it is given. The agent's declarations are consulted
    // only for a blank one.
    if (!TrimSpace(c.Repository).empty()) {
      repo = kesh::work::RepositoryOrigin(c.Repository);
      if (repo.empty()) {
        ++no_remote;
        continue;
      }
    } else {
      auto it = decl.find(keyName(c.Agent));
      // A task without a repository, by an agent that declares none, is skipped and not counted in
      // no_remote.
      if (it == decl.end() || it->second.empty()) continue;
      // With several declared remotes repo stays empty, and the row is still added, so the reader
      // of the inputs can see that its place is undecided.
      if (it->second.size() == 1) repo = it->second.front();
    }
    out.push_back(kt::SummaryCompleted{.id = c.ID,
                                       .title = c.Title,
                                       .summary = tierShown(c.SummaryTier) ? c.Summary : "",
                                       .agent = c.Agent,
                                       .completed_at = c.At,
                                       .urls = c.URLs,
                                       .repo = repo});
  }
  return out;
}

// Collects the announcements of the last day that are addressed to someone other than the owner
// and were made in a checkout with a remote. One made exactly 24 hours ago is still in.
std::vector<kt::SummaryDeliverable> announcedFor(const teamSources& src, dirRemotes& memo, Time now) {
  std::vector<kt::SummaryDeliverable> out;
  if (!src.outputs) return out;
  const Time cutoff = now - 24 * kHour;
  for (const auto& a : kesh::outputs::AnnouncedSorted(*src.outputs)) {
    if (!a) continue;
    if (a->At < cutoff) break;  // newest first
    // No audience counts as addressed to the owner alone. The comparison ignores case, so "Owner"
    // is left out too.
    if (TrimSpace(a->Audience).empty() || EqualFold(TrimSpace(a->Audience), "owner")) continue;
    if (a->Cwd.empty()) continue;
    const std::string remote = memo.of(a->Cwd);
    if (remote.empty()) continue;
    out.push_back(kt::SummaryDeliverable{.kind = a->Kind,
                                         .title = a->Title,
                                         .ref = a->Ref,
                                         .agent = a->Agent,
                                         .at = a->At,
                                         .addressee = a->Audience,
                                         .repo = remote});
  }
  return out;
}

// One agent in one repository, merged from the agent rows that share the name. The speaker points
// into the snapshot and gives the state and the times, while goal and capacity may come from
// another row.
struct agentEntry {
  std::string name;
  std::string repo;
  const wire::Agent* speaker = nullptr;
  std::string goal;
  std::string capacity;
};

}  // namespace

// Accepts only ids starting with "remote:" after trimming, then cuts that prefix of 7 characters:
// " remote:GitHub.com/A/B " gives "github.com/a/b". The path is kept as it is, since file names
// may depend on case.
checkoutAt repoAt(const std::optional<wire::RepositoryRef>& ref) {
  if (!ref) return {};
  std::string_view id = TrimSpace(ref->id);
  if (!id.starts_with("remote:")) return {};
  return {ToLower(id.substr(7)), ref->path};
}

// The reference stays valid while further folders are added, because a std::map does not move its
// elements. Without a resolver, folders come out as outside a checkout.
const checkoutAt& dirRemotes::at(const std::string& folder) {
  auto it = memo_.find(folder);
  if (it != memo_.end()) return it->second;
  ++asked_;
  return memo_.emplace(folder, resolve_ ? repoAt(resolve_(folder)) : checkoutAt{}).first->second;
}

const std::vector<std::string>& dirRemotes::cwdsOf(const std::shared_ptr<const registry::State>& reg) {
  if (kept_ != nullptr) {
    return kept_->Of(reg, [this](const registry::State* st) {
      // Counted inside the callback, so folders served from the kept memo do not count as a walk.
      if (st != nullptr) ++walks_;
      return cwdsHere(st);
    });
  }
  // Compared by pointer, so a changed registry is noticed only when it arrives as a new state
  // object. The returned reference shows other folders once a different state is asked for.
  if (reg == walked_) return cwds_;  // also none at the start: no folders
  walked_ = reg;
  cwds_ = cwdsHere(reg.get());
  if (reg != nullptr) ++walks_;
  return cwds_;
}

std::vector<std::string> cwdsHere(const registry::State* reg) {
  std::vector<std::string> out;
  if (reg == nullptr) return out;
  // The views point into the sessions' own strings, which the state keeps alive during the loop.
  std::set<std::string_view> seen;
  for (const auto& [id, s] : reg->Sessions) {
    if (!s || s->Cwd.empty() || !seen.insert(s->Cwd).second) continue;
    out.push_back(s->Cwd);
  }
  return out;
}

// Remotes come in the order they are first met. Two folders of one checkout, such as its top and a
// subfolder, give its remote once.
std::vector<std::string> remotesHere(const std::shared_ptr<const registry::State>& reg, dirRemotes& memo) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& cwd : memo.cwdsOf(reg)) {
    std::string r = memo.of(cwd);
    if (!r.empty() && seen.insert(r).second) out.push_back(std::move(r));
  }
  return out;
}

// A built-in agent belongs to its home, asked by agent id, and not to the folder its declaration
// lies in. Any other agent belongs to the checkout around its declaring folder. An empty result
// means no remote could be found.
std::string teamRemoteOf(const std::string& agent_id, std::string_view declared_in, dirRemotes& memo,
                         const std::function<std::string(const std::string&)>& built_in_home) {
  auto [folder, built_in] = builtins::DeclaringDir(declared_in);
  if (built_in) {
    if (!built_in_home) return "";
    const std::string home = built_in_home(agent_id);
    std::string_view h = TrimSpace(home);
    // A home that is not a remote, such as "git:/x", places the agent nowhere.
    return h.starts_with("remote:") ? ToLower(h.substr(7)) : "";
  }
  if (TrimSpace(declared_in).empty() || folder.empty()) return "";
  return memo.of(folder);
}

// An empty name means the own repository. A name with exactly one slash is owner and repository,
// and takes the host of own: "Acme/Lib" seen from "github.com/acme/app" gives
// "github.com/acme/lib". A name with more slashes already carries its host and is returned
// unchanged.
std::string onThisForge(std::string_view own, std::string_view named) {
  if (named.empty()) return std::string(own);
  if (std::count(named.begin(), named.end(), '/') == 1 && !own.empty()) {
    const size_t slash = own.find('/');
    const std::string_view host = own.substr(0, slash);
    // Without a host in own, as in "/app", the name is returned as given and keeps its capitals.
    if (slash != std::string_view::npos && !host.empty()) {
      return ToLower(std::string(host) + "/" + std::string(named));
    }
  }
  return std::string(named);
}

std::vector<kt::SummaryPath> reallyThere(const std::string& top, const std::vector<kt::SummaryPath>& paths) {
  // Without a top folder there is nothing to check against, so the paths are returned unchecked.
  if (top.empty() || paths.empty()) return paths;
  std::vector<kt::SummaryPath> out;
  out.reserve(paths.size());
  for (const kt::SummaryPath& p : paths) {
    // Only paths picked up from text need proof on disk. One from another source stays even when
    // its file is gone, since work may have deleted it.
    if (p.source == "text") {
      // Only looked at, never opened.
      struct stat st {};
      const std::string full = top + "/" + p.path;
      if (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    }
    out.push_back(p);
  }
  return out;
}

// Used to choose which of two agent rows speaks when both or neither have a current session. The
// higher number wins.
int teamStateRank(std::string_view state) {
  static const std::map<std::string_view, int> ranks = {{"waiting", 7}, {"capped", 6},       {"stalled", 5},
                                                        {"working", 4}, {"disconnected", 3}, {"idle", 2},
                                                        {"asleep", 1}};
  auto it = ranks.find(state);
  return it == ranks.end() ? 0 : it->second;
}

// The steps build on each other: the declarations place agents and work, the live sessions must be
// complete before they are indexed, and the overall capacity is taken from the finished agent
// rows.
kt::Inputs teamInputsAt(Time now, dirRemotes& memo, const wire::Snapshot& snap, const teamSources& src) {
  kt::Inputs in;
  // 1. Person.
  in.person = kt::SummaryPerson{
      .login = src.login, .name = src.display_name, .machine = src.machine_name, .build = src.build};
  // The starting value, replaced in the last step only by a word of strictly higher rank.
  in.capacity = "available";

  // 2. Declarations and checkouts.
  const declaring decl = declaringRepos(src, memo);
  const std::map<std::string, std::string> dirs = repoDirs(src.reg, memo);

  // 3. Live sessions in checkouts with a remote.
  std::vector<liveAgentSession> live;
  if (const wire::Sessions* ses = snap.Get<wire::Sessions>()) {
    live.reserve(ses->sessions.size());
    for (const wire::Session& s : ses->sessions) {
      // A session without an agent or a folder cannot be placed, and an ended one no longer speaks
      // for its agent.
      if (!s.agent || s.agent->empty() || !IsZero(s.ended_at) || s.cwd.empty()) continue;
      std::string remote = memo.of(s.cwd);
      if (remote.empty()) continue;
      live.push_back(liveAgentSession{.id = s.id.str(),
                                      .agent = ToLower(*s.agent),
                                      .repo = std::move(remote),
                                      .goal = s.rare->goal,
                                      .started_at = s.started_at,
                                      .goal_at = s.rare->goal_at});
    }
  }
  // From here on live must stay unchanged, because the index holds pointers into it.
  const liveSessions ix = indexLive(live);

  // 5. Agents: one entry per (name, repository).
  std::vector<agentEntry> entries;
  // Holds positions and not pointers, since entries may move its elements as it grows.
  std::map<std::pair<std::string, std::string>, size_t> entryAt;
  if (const wire::Agents* agents = snap.Get<wire::Agents>()) {
    for (const wire::Agent& row : agents->agents) {
      const std::string name = keyName(row.name);
      if (name.empty()) continue;
      const std::string remote = teamRemoteOf(row.id, row.declared_in, memo, src.built_in_home);
      const liveAgentSession* claimed = claimedSession(row, ix);
      // A declaration alone is not enough: without a live session the agent is not shown.
      if (claimed == nullptr) continue;
      // The declared repository wins over the one the session happens to run in. The session's is
      // used only when the declaration gives none.
      const std::string repo = remote.empty() ? claimed->repo : remote;
      const std::string goal = claimedGoal(row, repo, claimed, ix);
      const std::string room = claimedRoom(row, claimed, ix, src.capacities);
      // entries.size() is the slot the push below fills when the key is new. For a known key,
      // emplace leaves the stored position alone.
      auto [it, made] = entryAt.emplace(std::make_pair(name, repo), entries.size());
      if (made) {
        entries.push_back(agentEntry{.name = name, .repo = repo, .speaker = &row, .goal = goal, .capacity = room});
        continue;
      }
      agentEntry& e = entries[it->second];
      const bool mine = hasCurrent(row), theirs = hasCurrent(*e.speaker);
      // A row with a current session speaks before one without, whatever their states: "idle" with
      // one beats "waiting" without. When both or neither have one, the higher state rank decides,
      // and a tie keeps the earlier row.
      const bool speaks = mine != theirs ? mine : teamStateRank(row.status.state) > teamStateRank(e.speaker->status.state);
      if (speaks) {
        e.speaker = &row;
        // A new speaker without a goal does not erase the goal already found.
        if (!goal.empty()) e.goal = goal;
      } else if (e.goal.empty()) {
        e.goal = goal;
      }
      // Capacity ignores who speaks: the most constrained word over the merged rows stays.
      if (e.capacity.empty() || (!room.empty() && capacityRank(room) > capacityRank(e.capacity))) {
        if (!room.empty()) e.capacity = room;
      }
    }
  }

  const wire::Work* work = snap.Get<wire::Work>();
  // 6. Active tasks by (name, repository). The repository is matched
  // lower-cased: agent rows come lower-cased through the folder memo while
  // a store may keep capitals in its origins.
  std::map<std::pair<std::string, std::string>, std::string> active;
  if (work != nullptr) {
    for (const wire::WorkAgent& a : work->agents) {
      const std::string name = keyName(a.agent);
      if (name.empty()) continue;
      std::string repo;
      if (!TrimSpace(a.repository).empty()) {
        repo = kesh::work::RepositoryOrigin(a.repository);
        if (repo.empty()) continue;
      } else {
        auto it = decl.find(name);
        // Without a repository of its own, a work row is used only when the name declares exactly
        // one. Guessing between two could show a task under the wrong repository.
        if (it == decl.end() || it->second.size() != 1) continue;
        repo = it->second.front();
      }
      for (const wire::WorkTask& t : a.tasks) {
        // The first active task with a lease is taken, in the order of the topic, and the break
        // leaves later ones out.
        if (t.state == "active" && !t.lease.empty()) {
          active[{name, ToLower(TrimSpace(repo))}] = t.id;
          break;
        }
      }
    }
  }

  // 7. Last ended tasks.
  const std::map<std::string, kesh::work::EndedTask> last = lastEndedByAgent(src);

  // 8. The agent rows.
  in.agents.reserve(entries.size());
  for (const agentEntry& e : entries) {
    kt::SummaryAgent a;
    a.name = e.name;
    a.repo = e.repo;
    a.goal = e.goal;
    a.state = e.speaker->status.state;
    a.capacity = e.capacity.empty() ? "available" : e.capacity;
    a.last_active = e.speaker->last_seen_at;
    a.state_since = e.speaker->status.since;
    // The key is folded in the same way as when active was filled. Without that,
    // "github.com/Acme/App" from the store would miss "github.com/acme/app" from the folder memo.
    if (auto it = active.find({e.name, ToLower(TrimSpace(e.repo))}); it != active.end()) a.task = it->second;
    // Looked up by name alone, so an agent shown in two repositories carries the same last task in
    // both.
    if (auto it = last.find(e.name); it != last.end()) {
      a.last_task = kt::SummaryLastTask{.id = it->second.ID,
                                        .title = it->second.Title,
                                        .summary = tierShown(it->second.SummaryTier) ? it->second.Summary : "",
                                        .ended = it->second.Ended};
    }
    in.agents.push_back(std::move(a));
  }

  // 9. Work: questions, root tasks, untaken mirrored tasks, mirrored issues.
  if (work != nullptr) {
    const Time base = now;
    for (const wire::WorkAgent& a : work->agents) {
      const std::string name = ToLower(a.agent);
      std::string repo;
      if (!TrimSpace(a.repository).empty()) {
        repo = kesh::work::RepositoryOrigin(a.repository);
      } else if (auto it = decl.find(name); it != decl.end() && !it->second.empty()) {
        if (it->second.size() > 1) {
          // The tasks of an agent with several declared repositories are only counted, and its
          // questions are left out with them. Three such tasks raise withheld by 3.
          in.withheld += static_cast<int64_t>(a.tasks.size());
          continue;
        }
        repo = it->second.front();
      }
      // Reached with an empty repo when the stored repository has no remote or the name declares
      // none. Neither case is counted in withheld.
      if (repo.empty()) continue;
      std::set<std::string> asked;
      // Questions that name no task are counted here and handed out to root tasks further down,
      // while those that name one are matched by id.
      int64_t loose = 0;
      for (const wire::Question& q : a.questions) {
        if (q.answer || q.lost) continue;
        in.questions.push_back(kt::SummaryQuestion{.task = q.task,
                                                   .agent = a.agent,
                                                   .asked_at = q.asked_at,
                                                   .text = q.question,
                                                   .addressee = q.addressee,
                                                   .repo = repo});
        if (q.task.empty()) {
          ++loose;
        } else {
          asked.insert(q.task);
        }
      }
      auto top = dirs.find(ToLower(TrimSpace(repo)));
      // When this machine has no session folder in the repository top_dir is empty, and
      // reallyThere then keeps the touched paths unchecked.
      const std::string top_dir = top == dirs.end() ? "" : top->second;
      for (const wire::WorkTask& t : a.tasks) {
        // A lease or either of these two states marks the task as held here, which makes it a root
        // task even when it mirrors an issue.
        const bool held = !t.lease.empty() || t.state == "active" || t.state == "waiting_for_human";
        const kesh::work::TeamMirrorFact* fact = nullptr;
        if (src.mirror != nullptr) {
          if (auto it = src.mirror->find(t.id); it != src.mirror->end()) fact = &it->second;
        }
        const std::string summary = tierShown(t.summary_tier) ? t.summary : "";
        // The work topic's change key leaves its ages out, so a board that
        // stands still keeps the ages of its last build: counted from now
        // they would make every task younger on every pass, and the
        // summary built from them would never be the one built before.
        // The filing time, when the topic carries it, is what the age
        // counts from.
        const Time since =
            t.created_at && !IsZero(*t.created_at) && *t.created_at <= base ? *t.created_at : base - t.age_s * kSecond;
        // The issue is listed before the task is sorted below, so a task taken elsewhere, which
        // gets no row of its own, still has its issue shown.
        if (fact != nullptr && fact->Number > 0 && !fact->IssueRepo.empty()) {
          in.issues.push_back(kt::MirroredIssue{.repo = fact->IssueRepo,
                                                .number = fact->Number,
                                                .full_name = kesh::work::IssueFullName(fact->URL, fact->IssueRepo),
                                                .url = fact->URL,
                                                .author = fact->Author,
                                                .filer_agent = fact->FilerAgent,
                                                .filer_machine = fact->FilerMac,
                                                .summary = summary,
                                                .created_at = fact->CreatedAt});
        }
        // A root task is one without a mirror fact, one held here, or a mirrored one filed or
        // written here that nobody elsewhere has taken.
        const bool root = fact == nullptr || held ||
                          (fact->Mirrored && (fact->FiledHere || fact->WrittenHere) && !fact->TakenElsewhere);
        if (root) {
          kt::InputTask row;
          row.id = t.id;
          row.title = t.title;
          row.summary = summary;
          row.agent = a.agent;
          row.state = t.state;
          row.repo = repo;
          if (auto f = src.facts.find(t.id); f != src.facts.end()) {
            row.refs = taskRefs(repo, f->second.Refs);
            std::vector<kt::SummaryPath> touched;
            touched.reserve(f->second.Touched.size());
            for (const kesh::work::Path& p : f->second.Touched)
              touched.push_back(kt::SummaryPath{.path = p.Path, .source = p.Source, .seen_at = p.SeenAt});
            row.touched = reallyThere(top_dir, touched);
            // Taken from the filtered list, so paths and touched name the same files in the same
            // order.
            for (const kt::SummaryPath& p : row.touched) row.paths.push_back(p.path);
            row.paths_more = f->second.PathsMore;
          }
          row.since = since;
          // A task with a question of its own does not use up a loose one. Loose questions go to
          // the other root tasks in order: two of them and three tasks mark the first two as
          // waiting.
          if (asked.contains(t.id)) {
            row.waiting_on_owner = true;
          } else if (loose > 0) {
            row.waiting_on_owner = true;
            --loose;
          }
          if (fact != nullptr) {
            row.issue_repo = fact->IssueRepo;
            row.issue_number = fact->Number;
            row.claimed_at = fact->ClaimedHereAt;
          }
          row.held = held;
          in.tasks.push_back(std::move(row));
        } else if (fact->Mirrored && fact->Number > 0 && !fact->TakenElsewhere) {
          // fact is not null here, because a task without one is a root task. The row is for work
          // still open to anyone, so it carries the issue's author but no summary, references or
          // paths.
          kt::InputTask row;
          row.id = t.id;
          row.title = t.title;
          row.agent = a.agent;
          row.state = t.state;
          row.repo = repo;
          row.since = since;
          row.issue_repo = fact->IssueRepo;
          row.issue_number = fact->Number;
          row.author = fact->Author;
          in.untaken_mirrored.push_back(std::move(row));
        }
      }
    }
  }

  // 10-13.
  in.completed = completedFor(src, decl, now, in.completed_no_remote);
  in.deliverables = announcedFor(src, memo, now);
  in.dirs = dirs;
  in.plans = src.plans;

  // 14. The most constrained capacity, the earlier winning a tie.
  for (const kt::SummaryAgent& a : in.agents) {
    // Agent rows without a word were given "available" above, so they cannot raise the overall
    // capacity past where it starts.
    if (capacityRank(a.capacity) > capacityRank(in.capacity)) in.capacity = a.capacity;
  }
  return in;
}

}  // namespace kesh::topics::team
