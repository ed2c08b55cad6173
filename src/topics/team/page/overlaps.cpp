/*
 * Finds where one person's work meets a teammate's and words it for the team page. Overlaps hands
 * each teammate's decoded summary to overlapWith, which runs the tries of rules() in their fixed
 * order. A try returns its first match as a hit; the first hit becomes the Overlap, and the kinds
 * of the later ones go into its also list. A try may name its own strength, which HoldToCeiling
 * limits to what the work register allows for that kind. The results are then sorted by strength.
 */
#include "topics/team/page/overlaps.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <utility>

#include "base/strings.h"
#include "team/mo.h"
#include "team/pulled/order.h"
#include "team/words.h"
#include "work/core/strength.h"
#include "work/tasks/related.h"

namespace kesh::team {
namespace {

// What one try found.
struct hit {
  // Left empty by the tries; overlapWith fills it from the rule that ran.
  std::string kind;
  std::string strength;  // empty: the ceiling
  std::string source;
  std::string sentence;
  std::string evidence;
  std::string theirs_state;
  std::string yours_state;
  OverlapSide yours;
  OverlapSide theirs;
  // Set by sharedRef alone, as is url; the other tries leave both empty.
  std::optional<Ref> ref;
  std::string url;
  std::string what;
};

using tryFn = std::function<std::optional<hit>(const OverlapInputs&, const Summary&, const BoardPerson&,
                                               const std::string&)>;

struct kindRule {
  std::string_view kind;
  std::string_view ceiling;
  tryFn try_;
};

// The work register's row of a kind scoped for the team; empty when none.
constexpr std::string_view teamCeiling(std::string_view kind) {
  for (const work::KindRow& row : work::Kinds) {
    if (row.Kind == kind && (row.Scope == "team" || row.Scope == "both")) return row.Ceiling;
  }
  return {};
}
// A kind without a row would get an empty ceiling, and a try that leaves its strength to the
// ceiling would then yield an overlap with no strength.
static_assert(!teamCeiling("same_pr").empty() && !teamCeiling("same_issue").empty() &&
                  !teamCeiling("same_files").empty() && !teamCeiling("same_agent").empty() &&
                  !teamCeiling("same_topic").empty() && !teamCeiling("same_repo").empty(),
              "every overlap kind needs a team row in work::Kinds");

bool sameFold(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

// machines runs parallel to a list of agents; an index past its end reads as an unknown machine.
// The static string gives that case something lasting to refer to.
const std::string& at(const std::vector<std::string>& machines, size_t i) {
  static const std::string kNone;
  return i < machines.size() ? machines[i] : kNone;
}

// Picks the task that speaks for an agent in a repository: the first active one, else the first in
// any state. With a ready T-1 listed before an active T-2 it gives T-2. An empty machine matches
// any, an empty agent none.
std::optional<SummaryTask> taskOf(const Summary& s, std::string_view agent, std::string_view repo,
                                  std::string_view machine) {
  if (agent.empty()) return std::nullopt;
  const SummaryTask* first = nullptr;
  for (const SummaryTask& t : s.root_tasks) {
    if (!sameFold(t.agent, agent) || !sameFold(t.repo, repo)) continue;
    if (!machine.empty() && t.machine != machine) continue;
    if (t.state == "active") return t;
    if (first == nullptr) first = &t;
  }
  if (first != nullptr) return *first;
  return std::nullopt;
}

// Name and machine are taken at the same index, so machines must be in the order of s.agents.
std::optional<std::pair<std::string, std::string>> firstAgentIn(const Summary& s,
                                                                const std::vector<std::string>& machines,
                                                                std::string_view repo) {
  for (size_t i = 0; i < s.agents.size(); ++i) {
    if (sameFold(s.agents[i].repo, repo)) return std::make_pair(s.agents[i].name, at(machines, i));
  }
  return std::nullopt;
}

std::string sideState(const SummaryTask& t, Time now, bool with_id) {
  std::string out = t.state == "ready" ? std::string("ready and unclaimed") : t.state + " " + Age(now - t.since);
  if (with_id && !t.id.empty()) out = t.id + " " + out;
  return out;
}

std::string sideStateOf(const std::optional<SummaryTask>& t, Time now, bool with_id) {
  return t ? sideState(*t, now, with_id) : "";
}

std::string firstPath(const std::vector<std::string>& paths) { return paths.empty() ? "" : paths.front(); }
std::string taskPath(const std::optional<SummaryTask>& t) { return t ? firstPath(t->paths) : ""; }

OverlapSide taskSide(std::string_view agent, const std::optional<SummaryTask>& t, std::string_view path) {
  OverlapSide s;
  s.agent = agent;
  if (t) {
    s.task = t->id;
    s.path = path;
    s.machine = t->machine;
  }
  return s;
}

// Keeps the task's own machine when it has one; a side without a task still says where its agent
// runs.
OverlapSide onMac(OverlapSide s, std::string_view machine) {
  if (s.machine.empty()) s.machine = machine;
  return s;
}

struct pathEntry {
  std::string source;
  Time seen_at;
};

// emplace keeps the first entry for a path, so the touched records go in before the plain paths;
// the other way round, a path in both would lose its source and time. Each of t.paths ends up as a
// key, which sharedFiles relies on.
std::map<std::string, pathEntry> provenance(const SummaryTask& t) {
  std::map<std::string, pathEntry> out;
  for (const SummaryPath& p : t.touched) out.emplace(p.path, pathEntry{.source = p.source, .seen_at = p.seen_at});
  for (const std::string& p : t.paths) out.emplace(p, pathEntry{});
  return out;
}

// Folds one shared path into a side's record, counting only what a session saw. The latest
// sighting wins: ages of 10 min and then 3 min leave 3 min. One without a time counts as seen but
// undated.
void note(watched& w, const pathEntry& e, Time now) {
  if (e.source != "session") return;
  w.seen = true;
  if (IsZero(e.seen_at)) return;
  const Duration age = now - e.seen_at;
  // Until dated is set, w.age is no real age and must not take part in the comparison.
  if (!w.dated || age < w.age) w.age = age;
  w.dated = true;
}

std::optional<hit> sharedRef(std::string_view kind, const OverlapInputs& in, const Summary& theirs,
                             const std::string& name) {
  const std::string_view want = kind == kSamePR ? "pull_request" : "issue";
  for (const SummaryTask& mt : in.mine.root_tasks) {
    for (const Ref& mr : mt.refs) {
      // Two refs with empty ids would compare equal, so such refs are dropped before the inner
      // loops.
      if (mr.kind != want || mr.id.empty()) continue;
      for (const SummaryTask& tt : theirs.root_tasks) {
        for (const Ref& tr : tt.refs) {
          if (tr.kind != want || tr.id != mr.id || !sameFold(tr.repo, mr.repo)) continue;
          hit h;
          // A session sighting on either side is enough for the source. Strength stays empty here,
          // so overlapWith gives the pair the kind's ceiling.
          h.source = (mr.source == "session" || tr.source == "session") ? "session" : "text";
          h.sentence = kind == kSamePR ? OverlapSamePR(name, tt.agent, mt.agent, mt.id, mr.repo, mr.id)
                                       : OverlapSameIssue(name, tt.agent, mt.agent, mt.id, mr.repo, mr.id);
          h.evidence = RefEvidence(kind, mr.id, tr.source == "session", mr.source == "session");
          h.theirs_state = sideState(tt, in.now, false);
          h.yours_state = sideState(mt, in.now, false);
          h.yours = OverlapSide{.agent = mt.agent, .task = mt.id, .path = "", .phrase = "", .machine = mt.machine};
          h.theirs = OverlapSide{.agent = tt.agent, .task = tt.id, .path = "", .phrase = "", .machine = tt.machine};
          h.ref = Ref{.kind = mr.kind, .repo = mr.repo, .id = mr.id, .source = ""};
          h.url = refURL(*h.ref);
          h.what = PhraseWhat(kind, {}, mr.id, "");
          return h;
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<hit> samePR(const OverlapInputs& in, const Summary& theirs, const BoardPerson&, const std::string& name) {
  return sharedRef(kSamePR, in, theirs, name);
}

std::optional<hit> sameIssue(const OverlapInputs& in, const Summary& theirs, const BoardPerson&,
                             const std::string& name) {
  return sharedRef(kSameIssue, in, theirs, name);
}

Watching watching(const watched& w) { return Watching{.observed = w.seen, .dated = w.dated, .age = w.age}; }

std::optional<hit> sameFiles(const OverlapInputs& in, const Summary& theirs, const BoardPerson&,
                             const std::string& name) {
  for (const SummaryTask& mt : in.mine.root_tasks) {
    if (mt.paths.empty()) continue;
    for (const SummaryTask& tt : theirs.root_tasks) {
      // The same path in two repositories, such as README.md, is no overlap, so paths are compared
      // only within one.
      if (!sameFold(tt.repo, mt.repo)) continue;
      const sharedPaths sp = sharedFiles(mt, tt, in.now);
      if (sp.paths.empty()) continue;
      hit h;
      // seen covers a side's shared paths together: if a.cpp and b.cpp are both shared, and a
      // session saw one side in a.cpp and the other in b.cpp, the pair is strong though neither
      // file was seen on both sides. The ceiling may still lower it.
      if (sp.yours.seen && sp.theirs.seen) {
        h.strength = "strong";
        h.source = "session";
      } else if (sp.yours.seen || sp.theirs.seen) {
        h.strength = "likely";
        h.source = "session";
      } else {
        h.strength = "likely";
        h.source = "text";
      }
      h.sentence = OverlapSameFiles(name, tt.agent, mt.agent, mt.id);
      h.evidence = FilesEvidence(sp.paths, watching(sp.theirs), watching(sp.yours));
      h.yours = OverlapSide{.agent = mt.agent, .task = mt.id, .path = sp.paths[0], .phrase = "", .machine = mt.machine};
      h.theirs = OverlapSide{.agent = tt.agent, .task = tt.id, .path = sp.paths[0], .phrase = "", .machine = tt.machine};
      h.what = PhraseWhat(kSameFiles, sp.paths, "", "");
      return h;
    }
  }
  return std::nullopt;
}

// same_agent and same_repo: the first pair of agents in one repository,
// by name too when asked.
std::optional<hit> agentPair(const OverlapInputs& in, const Summary& theirs, const BoardPerson& p,
                             const std::string& name, bool by_name) {
  for (const SummaryAgent& ma : in.mine.agents) {
    for (size_t i = 0; i < theirs.agents.size(); ++i) {
      const SummaryAgent& ta = theirs.agents[i];
      if (!sameFold(ta.repo, ma.repo) || (by_name && !sameFold(ta.name, ma.name))) continue;
      const std::string& on = at(p.on.agents, i);
      // My own task may be on any machine. Theirs must be on the machine of this very entry, when
      // known, so that an agent of the same name elsewhere does not lend its task.
      const std::optional<SummaryTask> yt = taskOf(in.mine, ma.name, ma.repo, "");
      const std::optional<SummaryTask> tt = taskOf(theirs, ta.name, ta.repo, on);
      hit h;
      h.source = "identity";
      if (by_name) {
        h.sentence = OverlapSameAgent(name, ta.name, ta.repo);
        h.evidence = AgentEvidence(ta.name);
        h.theirs_state = sideStateOf(tt, in.now, true);
        h.yours_state = sideStateOf(yt, in.now, true);
        h.what = PhraseWhat(kSameAgent, {}, "", ta.name);
      } else {
        h.sentence = OverlapSameRepo(name, ta.name, ta.repo);
        h.evidence = "same repository";
        h.theirs_state = sideStateOf(tt, in.now, false);
        h.yours_state = sideStateOf(yt, in.now, false);
      }
      h.yours = taskSide(ma.name, yt, taskPath(yt));
      h.theirs = onMac(taskSide(ta.name, tt, taskPath(tt)), on);
      return h;
    }
  }
  return std::nullopt;
}

std::optional<hit> sameAgent(const OverlapInputs& in, const Summary& theirs, const BoardPerson& p,
                             const std::string& name) {
  return agentPair(in, theirs, p, name, true);
}

std::optional<hit> sameRepo(const OverlapInputs& in, const Summary& theirs, const BoardPerson& p,
                            const std::string& name) {
  return agentPair(in, theirs, p, name, false);
}

// Rests on the answers kept under my task ids. A collision must name this person and list an
// artifact; their side is then their first agent in my task's repository, and without one the
// collision is passed over.
std::optional<hit> sameTopic(const OverlapInputs& in, const Summary& theirs, const BoardPerson& p,
                             const std::string& name) {
  for (const SummaryTask& mt : in.mine.root_tasks) {
    auto it = in.mo.tasks.find(mt.id);
    if (it == in.mo.tasks.end()) continue;
    for (const MoCollision& c : it->second.collisions) {
      if (!Names(c, p) || c.artifacts.empty()) continue;
      std::vector<std::string> phrases;
      for (const MoArtifactRef& a : c.artifacts) {
        // The last argument says whether the artifact is dated; the age worked out from a zero
        // time means nothing.
        phrases.push_back(MoArtifact(a.kind, a.ref, in.now - a.at, !IsZero(a.at)));
      }
      const auto agent = firstAgentIn(theirs, p.on.agents, mt.repo);
      if (!agent) continue;
      const auto& [their_agent, on] = *agent;
      const std::optional<SummaryTask> tt = taskOf(theirs, their_agent, mt.repo, on);
      hit h;
      h.source = "mo";
      h.sentence = OverlapSameTopic(name, their_agent, mt.agent, mt.id);
      h.evidence = MoEvidence(name, phrases);
      h.theirs_state = sideStateOf(tt, in.now, true);
      h.yours_state = sideState(mt, in.now, false);
      h.yours = taskSide(mt.agent, mt, firstPath(mt.paths));
      h.theirs = onMac(taskSide(their_agent, tt, ""), on);
      h.what = MoArtifact(c.artifacts[0].kind, c.artifacts[0].ref, Duration::zero(), false);
      return h;
    }
  }
  return std::nullopt;
}

// The order is precedence: the first kind that hits gives the sentence, whatever the strengths. A
// pair that shares an issue and a repository, and nothing else, is reported as same_issue with
// same_repo in also. A new kind belongs ahead of those it should outrank.
const std::array<kindRule, 6>& rules() {
  static const std::array<kindRule, 6> kRules = {{
      {kSamePR, teamCeiling(kSamePR), samePR},
      {kSameIssue, teamCeiling(kSameIssue), sameIssue},
      {kSameFiles, teamCeiling(kSameFiles), sameFiles},
      {kSameAgent, teamCeiling(kSameAgent), sameAgent},
      {kSameTopic, teamCeiling(kSameTopic), sameTopic},
      {kSameRepo, teamCeiling(kSameRepo), sameRepo},
  }};
  return kRules;
}

}  // namespace

// Any word but weak counts, an empty one included.
bool StrengthCounted(std::string_view strength) { return strength != "weak"; }

bool byStrength(const Overlap& a, const Overlap& b) {
  return work::StrengthRank(a.strength) < work::StrengthRank(b.strength);
}

// A lower rank is the stronger one. With strong ranked ahead of likely, and likely ahead of weak,
// a ceiling of likely turns strong into likely and leaves weak alone.
std::string HoldToCeiling(std::string_view strength, std::string_view ceiling) {
  if (strength.empty() || work::StrengthRank(strength) < work::StrengthRank(ceiling)) return std::string(ceiling);
  return std::string(strength);
}

// Looks up each of my listed paths among theirs, listed or touched. The result keeps my order, and
// sameFiles shows its first path for both sides.
sharedPaths sharedFiles(const SummaryTask& mine, const SummaryTask& theirs, Time now) {
  sharedPaths out;
  const std::map<std::string, pathEntry> yours = provenance(mine);
  const std::map<std::string, pathEntry> their = provenance(theirs);
  for (const std::string& p : mine.paths) {
    auto t = their.find(p);
    if (t == their.end()) continue;
    out.paths.push_back(p);
    note(out.yours, yours.at(p), now);
    note(out.theirs, t->second, now);
  }
  return out;
}

std::optional<Overlap> overlapWith(const OverlapInputs& in, const Summary& theirs, const BoardPerson& p) {
  std::string name = FirstName(p.name);
  if (name.empty()) name = p.login;
  std::vector<hit> hits;
  for (const kindRule& r : rules()) {
    std::optional<hit> h = r.try_(in, theirs, p, name);
    if (!h) continue;
    h->kind = r.kind;
    h->strength = HoldToCeiling(h->strength, r.ceiling);
    hits.push_back(std::move(*h));
  }
  if (hits.empty()) return std::nullopt;
  hit& best = hits.front();
  Overlap o;
  for (size_t i = 1; i < hits.size(); ++i) o.also.push_back(hits[i].kind);
  // The phrase must be set before best.yours is copied into o below, or it would be lost; also
  // must be full before OverlapDetail reads it.
  best.yours.phrase = OverlapPhrase(in.lead, best.kind, name, best.theirs.task, best.what);
  o.detail = OverlapDetail(best.evidence, best.theirs_state, best.yours_state, o.also);
  o.with = p.login;
  o.kind = best.kind;
  o.strength = best.strength;
  o.source = best.source;
  o.sentence = best.sentence;
  o.evidence = best.evidence;
  o.yours = best.yours;
  o.theirs = best.theirs;
  o.ref = best.ref;
  o.url = best.url;
  return o;
}

std::vector<Overlap> Overlaps(const OverlapInputs& in) {
  std::vector<Overlap> out;
  for (const BoardPerson& p : in.people) {
    if (p.login == in.me || !p.summary.decoded) continue;
    const Summary theirs = *p.summary.decoded;
    if (std::optional<Overlap> o = overlapWith(in, theirs, p)) out.push_back(std::move(*o));
  }
  // Stable, so teammates of equal strength keep the order of in.people.
  std::stable_sort(out.begin(), out.end(), byStrength);
  return out;
}

// Empty text means there is no link to give: the repository is not on GitHub, or the ref is of
// another kind. Issue 7 ends in /issues/7 and pull request 3 in /pull/3; the repository keeps its
// own letter case.
std::string refURL(const Ref& ref) {
  static constexpr std::string_view kHost = "github.com/";
  if (!ToLower(ref.repo).starts_with(kHost)) return "";
  std::string_view word;
  if (ref.kind == "issue") {
    word = "issues";
  } else if (ref.kind == "pull_request") {
    word = "pull";
  } else {
    return "";
  }
  return "https://" + ref.repo + "/" + std::string(word) + "/" + ref.id;
}

}  // namespace kesh::team
