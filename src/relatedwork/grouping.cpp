/*
 * Turns judged pairs of tasks into suggested groups, first folds and then looser related groups.
 * Links are sorted strongest first and fed to a union-find, which refuses a join that would make a
 * group too large or bring together two tasks that must stay apart. Because joining is greedy,
 * that order decides which links win. The fold groups are built first, since a related link inside
 * one of them is skipped. Refused fold links are marked on the caller's pairs.
 */
#include <algorithm>
#include <set>

#include "base/strings.h"
#include "relatedwork/sweep.h"
#include "work/core/ids.h"

namespace kesh::relatedwork {
namespace {

bool isFoldLabel(const std::string& l) { return l == "same_fix" || l == "part_of"; }

bool touches(const SweepPair& p, const std::string& id) { return p.A == id || p.B == id; }

const std::string& otherOf(const SweepPair& p, const std::string& id) { return p.A == id ? p.B : p.A; }

// A task missing from the map gets a record with only its ID, so callers see an empty assignment
// and creation time instead of failing.
work::SweepTask factsOf(const std::string& id, const std::map<std::string, work::SweepTask>& tasks) {
  auto it = tasks.find(id);
  if (it != tasks.end()) return it->second;
  work::SweepTask t;
  t.ID = id;
  return t;
}

// The result points into pairs, so the vector must not grow or be reordered while the links are in
// use. Pairs not yet judged are left out whatever their label.
Links linksLabelled(std::vector<SweepPair>& pairs, bool fold) {
  Links out;
  for (SweepPair& p : pairs) {
    if (!p.Judged) continue;
    if (fold ? isFoldLabel(p.Label) : p.Label == "related") out.push_back(&p);
  }
  byStrength(out);
  return out;
}

}  // namespace

// Zero means no rank in that direction, so it must not win the minimum: 0 and 3 give 3, 2 and 3
// give 2, and two zeros give 0.
int SweepPair::BestRank() const {
  if (RankAB == 0) return RankBA;
  if (RankBA == 0) return RankAB;
  return std::min(RankAB, RankBA);
}

// Where IDLess ranks neither id first, plain text order decides, so different ids never tie and
// sorted output is repeatable.
bool idLess(std::string_view a, std::string_view b) {
  if (work::IDLess(a, b)) return true;
  if (work::IDLess(b, a)) return false;
  return a < b;
}

bool pairLess(const SweepPair& x, const SweepPair& y) {
  if (idLess(x.A, y.A)) return true;
  if (idLess(y.A, x.A)) return false;
  return idLess(x.B, y.B);
}

// Adds an unknown id as a group of one. While climbing, it points each visited node at its
// grandparent, which shortens later lookups: with d under c under b under a, finding d moves d to
// b and then reaches a.
std::string unionFind::find(const std::string& id) {
  if (!parent_.contains(id)) {
    parent_[id] = id;
    members_[id] = {id};
    return id;
  }
  std::string at = id;
  while (parent_[at] != at) {
    std::string grand = parent_[parent_[at]];
    parent_[at] = grand;
    at = grand;
  }
  return at;
}

// Returns an empty string when the two are joined or already share a group, otherwise the reason
// for refusing, with both groups left unchanged.
std::string unionFind::join(const std::string& x, const std::string& y, const Apart& apart) {
  std::string rx = find(x), ry = find(y);
  if (rx == ry) return "";
  // find has already made entries for both roots, so these lookups insert nothing and both
  // references stay valid until the erase.
  std::vector<std::string>& mx = members_[rx];
  std::vector<std::string>& my = members_[ry];
  if (mx.size() + my.size() > kGroupLimit)
    return "its group would pass " + std::to_string(kGroupLimit) +
           " tasks, and this was among the weakest links";
  // Each cross pair is tested, not just x and y, because joining is transitive: with a and b
  // grouped, linking b to c also puts a with c.
  if (apart) {
    for (const std::string& a : mx)
      for (const std::string& b : my)
        if (apart(a, b))
          return "joining would put " + a + " and " + b + " together, which must stay apart";
  }
  parent_[ry] = rx;
  mx.insert(mx.end(), my.begin(), my.end());
  members_.erase(ry);
  return "";
}

std::vector<std::vector<std::string>> unionFind::groups() const {
  std::vector<std::vector<std::string>> out;
  for (const auto& [root, ids] : members_) {
    // Ids whose joins were all refused remain as groups of one and are not reported.
    if (ids.size() < 2) continue;
    std::vector<std::string> g = ids;
    std::sort(g.begin(), g.end(), [](const std::string& a, const std::string& b) { return idLess(a, b); });
    out.push_back(std::move(g));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return idLess(a[0], b[0]); });
  return out;
}

// Highest score first, with ties settled by the pair's ids, so the greedy joins do not depend on
// the input order.
void byStrength(Links& links) {
  std::stable_sort(links.begin(), links.end(), [](const SweepPair* x, const SweepPair* y) {
    if (x->Score != y->Score) return x->Score > y->Score;
    return pairLess(*x, *y);
  });
}

// Creation times are compared as text, and only when both are present and differ; otherwise the id
// order decides.
bool older(const work::SweepTask& a, const work::SweepTask& b) {
  if (!a.CreatedAt.empty() && !b.CreatedAt.empty() && a.CreatedAt != b.CreatedAt)
    return a.CreatedAt < b.CreatedAt;
  return idLess(a.ID, b.ID);
}

// Assignments are compared without regard to case. An empty one counts as a value, so an assigned
// and an unassigned task together give true.
bool acrossAgents(const std::vector<std::string>& group,
                  const std::map<std::string, work::SweepTask>& tasks) {
  std::set<std::string> seen;
  for (const std::string& id : group) seen.insert(ToLower(factsOf(id, tasks).Assignment));
  return seen.size() > 1;
}

// Describes a task by its strongest link to preferred, or failing that its strongest link to any
// task. Taking the first match works only because links arrive sorted by strength. With no link at
// all, just the task and its assignment are filled in.
work::SuggestionMember member(const std::string& task, const std::string& preferred, const Links& links,
                              const std::map<std::string, work::SweepTask>& tasks) {
  work::SuggestionMember m;
  m.Task = task;
  m.Assignment = factsOf(task, tasks).Assignment;
  const SweepPair* chosen = nullptr;
  if (!preferred.empty()) {
    for (const SweepPair* l : links)
      if (touches(*l, task) && touches(*l, preferred)) {
        chosen = l;
        break;
      }
  }
  if (chosen == nullptr) {
    for (const SweepPair* l : links)
      if (touches(*l, task)) {
        chosen = l;
        break;
      }
  }
  if (chosen == nullptr) return m;
  m.Label = chosen->Label;
  m.Broader = chosen->Broader;
  m.Sentence = chosen->Sentence;
  m.Score = chosen->Score;
  m.With = otherOf(*chosen, task);
  return m;
}

work::Suggestion foldSuggestion(const std::vector<std::string>& group, const Links& foldLinks,
                                const std::map<std::string, work::SweepTask>& tasks) {
  std::set<std::string> in(group.begin(), group.end());
  Links inside;
  for (SweepPair* l : foldLinks)
    if (!l->Cut && in.contains(l->A) && in.contains(l->B)) inside.push_back(l);
  // A link that names a broader task makes its other end narrower, and a narrower task should not
  // be the survivor.
  std::set<std::string> narrower;
  for (const SweepPair* l : inside)
    if (!l->Broader.empty()) narrower.insert(otherOf(*l, l->Broader));
  std::vector<std::string> candidates;
  for (const std::string& id : group)
    if (!narrower.contains(id)) candidates.push_back(id);
  // Links can form a circle: if a is broader than b, b than c and c than a, no candidate is left,
  // so the whole group competes on age.
  if (candidates.empty()) candidates = group;
  std::string survivor = candidates[0];
  for (size_t i = 1; i < candidates.size(); ++i)
    if (older(factsOf(candidates[i], tasks), factsOf(survivor, tasks))) survivor = candidates[i];

  work::Suggestion s;
  s.Kind = "fold";
  s.Survivor = survivor;
  s.AcrossAgents = acrossAgents(group, tasks);
  for (const std::string& id : group)
    if (id != survivor) s.Members.push_back(member(id, survivor, inside, tasks));
  return s;
}

work::Suggestion relatedSuggestion(const std::vector<std::string>& group, const Links& used,
                                   const std::map<std::string, work::SweepTask>& tasks) {
  work::Suggestion s;
  s.Kind = "related";
  s.AcrossAgents = acrossAgents(group, tasks);
  for (const std::string& id : group) s.Members.push_back(member(id, "", used, tasks));
  return s;
}

Grouped group(std::vector<SweepPair>& pairs, const std::map<std::string, work::SweepTask>& tasks,
              const work::SweepExclusions& ex) {
  Grouped out;
  Links folds = linksLabelled(pairs, true);
  Apart foldApart = [&ex](const std::string& a, const std::string& b) {
    work::Pair k = work::PairOf(a, b);
    return ex.Separate.contains(k) || ex.Dismissed.contains(k);
  };
  unionFind uf;
  for (SweepPair* l : folds) {
    std::string why = uf.join(l->A, l->B, foldApart);
    if (!why.empty()) {
      l->Cut = true;
      l->CutWhy = why;
    }
  }
  // Maps each task to its fold's position counted from 1; the numbers are only compared with each
  // other.
  std::map<std::string, size_t> foldOf;
  for (const std::vector<std::string>& g : uf.groups()) {
    out.Folds.push_back(foldSuggestion(g, folds, tasks));
    for (const std::string& id : out.Folds.back().Tasks()) foldOf[id] = out.Folds.size();
  }

  Links related = linksLabelled(pairs, false);
  Apart relatedApart = [&ex](const std::string& a, const std::string& b) {
    return ex.DismissedRelated.contains(work::PairOf(a, b));
  };
  // A fresh union-find keeps the fold joins, and their exclusions, from shaping the related
  // groups.
  unionFind second;
  Links used;
  for (SweepPair* l : related) {
    auto fa = foldOf.find(l->A), fb = foldOf.find(l->B);
    if (fa != foldOf.end() && fb != foldOf.end() && fa->second == fb->second) continue;
    if (relatedApart(l->A, l->B)) continue;
    // A link whose ends are already grouped also returns empty and is kept, so member can choose
    // it. A refused one is dropped here without being marked as cut.
    if (second.join(l->A, l->B, relatedApart).empty()) used.push_back(l);
  }
  for (const std::vector<std::string>& g : second.groups())
    out.Related.push_back(relatedSuggestion(g, used, tasks));
  return out;
}

}  // namespace kesh::relatedwork
