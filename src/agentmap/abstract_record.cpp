/*
 * Turns an accepted answer into data that can be stored and compared later, with no model
 * involved. stamp overwrites the fields the program knows and calls RoleFlows, which finds the
 * roles of agents through roleOfEndpoint and folds the primary flows into flows between roles.
 * hashesFor works apart from that and ties the answer's citations to the text of the closure.
 * LoadAbstract reads a stored record back.
 */
#include "agentmap/abstract_record.h"

#include <algorithm>
#include <unordered_map>

#include "agentmap/folder.h"
#include "base/hash.h"
#include "base/strings.h"

namespace kesh::agentmap {

// A blank state folder is answered before a path is built from it. Corruption passes through with
// its own text and code, which lets a caller tell it apart; other failures get the file name put
// in front.
Result<std::optional<StoredAbstract>> LoadAbstract(std::string_view state_dir,
                                                   std::string_view id) {
  if (TrimSpace(state_dir).empty()) return std::optional<StoredAbstract>();
  const std::string p = path::Join(DirFor(state_dir, id), kAbstractFile);
  Result<std::optional<StoredAbstract>> got = readJSON<StoredAbstract>(fs::Real(), p);
  if (got || got.error().code() == Code::kCorruption) return got;
  return Fail(Wrap(std::move(got).error(), std::string(kAbstractFile) + " could not be read"));
}

std::pair<std::string, std::string> runnerModels(std::string_view model) {
  return {std::string(model), ""};
}

Abstract stamp(Abstract answer, std::string_view repository_id, const runtimes::Choice& choice,
               std::string_view model, const Facts& facts, const Map& flat, Time now) {
  auto [claude, codex] = runnerModels(model);
  answer.schema = kAbstractSchema;
  answer.repository_id = std::string(repository_id);
  answer.tier = "derived";
  // Choices other than claude take the second model of the pair, so an override is not recorded
  // for a runtime that did not get it.
  answer.derived_by = AbstractDerivedBy{choice.Name, choice.Name == "claude" ? claude : codex};
  answer.facts_revision = facts.input_revision;
  answer.authored_at = now;
  auto [flows, within] = RoleFlows(answer, flat);
  answer.role_flows = std::move(flows);
  answer.within_role_relations = within;
  return answer;
}

std::function<std::string(std::string_view)> roleOfEndpoint(const Abstract& a) {
  std::unordered_map<std::string, std::string> roles;
  for (const AbstractAgent& g : a.agents) {
    std::string role(TrimSpace(g.role));
    if (role.empty()) role = kUnclassified;
    // emplace keeps the first entry, so an agent listed twice has the role of its first mention.
    roles.emplace(g.id, std::move(role));
  }
  return [roles = std::move(roles)](std::string_view endpoint) -> std::string {
    auto it = roles.find(std::string(TrimSpace(endpoint)));
    return it == roles.end() ? std::string(kUnclassified) : it->second;
  };
}

std::pair<std::vector<AbstractRoleFlow>, int64_t> RoleFlows(const Abstract& a, const Map& flat) {
  const auto roleOf = roleOfEndpoint(a);
  std::unordered_map<std::string, const wire::RepositoryMapRelation*> relations;
  for (const wire::RepositoryMapRelation& r : flat.relations) relations.emplace(r.id, &r);

  std::unordered_map<std::string, size_t> rank;
  // emplace ignores a role already present, so a repeated name leaves no gap: the order plan,
  // build, plan gives ranks 0 and 1.
  auto addRank = [&](const std::string& role) { rank.emplace(role, rank.size()); };
  for (const std::string& role : a.spine.order) addRank(role);
  // Taken before further roles are added: ranks below this number belong to the spine, and
  // direction depends on that.
  const size_t spineRanks = rank.size();
  for (const AbstractRole& role : a.roles) addRank(role.id);
  addRank(std::string(kUnclassified));
  // A role named only by an agent ranks after every known one, in the order
  // it is met, so the sort stays total.
  auto rankOf = [&](const std::string& role) {
    addRank(role);
    return rank.at(role);
  };

  std::vector<AbstractRoleFlow> out;
  int64_t within = 0;
  for (size_t i = 0; i < a.flows.size(); ++i) {
    const AbstractFlow& f = a.flows[i];
    if (f.tier != "primary") continue;
    const std::string r1 = roleOf(f.from);
    for (const std::string& t : f.to) {
      const std::string_view target = TrimSpace(t);
      const std::string r2 = roleOf(t);
      int64_t n = 0;
      // A relation counts for the target it ends at, so a flow to b and c that covers one relation
      // to each adds 1 for either. Ids absent from the map add nothing.
      for (const std::string& id : f.covers) {
        auto it = relations.find(id);
        if (it != relations.end() && TrimSpace(it->second->to) == target) ++n;
      }
      if (r1 == r2) {
        within += n;
        continue;
      }
      auto rf = std::find_if(out.begin(), out.end(), [&](const AbstractRoleFlow& x) {
        return x.from_role == r1 && x.to_role == r2;
      });
      if (rf == out.end()) {
        out.push_back(AbstractRoleFlow{r1, r2, {}, 0, "none"});
        rf = out.end() - 1;
      }
      rf->relations += n;
      // i only grows, so a repeat can only be the last entry; it occurs when two targets of one
      // flow share a role.
      if (rf->flows.empty() || rf->flows.back() != int64_t(i)) rf->flows.push_back(int64_t(i));
    }
  }
  // Must run before the sort: it ranks roles named by agents alone, so the comparison adds nothing
  // to rank. With plan 0 and build 1 on the spine, plan to build is forward and the reverse is
  // back; a role off the spine leaves none.
  for (AbstractRoleFlow& rf : out) {
    const size_t from = rankOf(rf.from_role), to = rankOf(rf.to_role);
    if (from < spineRanks && to < spineRanks) rf.direction = from < to ? "forward" : "back";
  }
  std::stable_sort(out.begin(), out.end(), [&](const AbstractRoleFlow& x, const AbstractRoleFlow& y) {
    const size_t xf = rankOf(x.from_role), yf = rankOf(y.from_role);
    if (xf != yf) return xf < yf;
    return rankOf(x.to_role) < rankOf(y.to_role);
  });
  return {std::move(out), within};
}

std::string citedPath(std::string_view p) {
  std::string_view t = TrimSpace(p);
  if (HasPrefix(t, "./")) t.remove_prefix(2);
  return std::string(t);
}

std::string sourceKey(std::string_view path, int64_t line) {
  return citedPath(path) + ":" + std::to_string(line);
}

std::optional<std::map<std::string, std::string>> hashesFor(const Abstract& a,
                                                            const Closure& closure) {
  std::unordered_map<std::string, std::vector<std::string_view>> lines;
  for (const File& f : closure.Files) {
    std::vector<std::string_view>& ls = lines[f.Path];
    std::string_view text = f.Text;
    // The pieces are views into the closure's text. A final newline yields one more, empty, line.
    for (;;) {
      const size_t nl = text.find('\n');
      ls.push_back(text.substr(0, nl));
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
  }
  std::map<std::string, std::string> out;
  auto visit = [&](const std::vector<AbstractSource>& sources) {
    for (const AbstractSource& s : sources) {
      std::string key = sourceKey(s.path, s.line);
      if (out.contains(key)) continue;
      auto it = lines.find(citedPath(s.path));
      // Lines count from 1. A citation that does not resolve is skipped without failing the
      // others, and the range check precedes the cast to an unsigned index.
      if (it == lines.end() || s.line < 1 || s.line > int64_t(it->second.size())) continue;
      out.emplace(std::move(key), "sha256:" + Sha256Hex(it->second[size_t(s.line - 1)]));
    }
  };
  for (const AbstractRole& r : a.roles) visit(r.sources);
  for (const AbstractAgent& g : a.agents) {
    for (const AbstractGate& gate : g.gates) visit(gate.sources);
    for (const AbstractNote& note : g.notes) visit(note.sources);
  }
  for (const AbstractFlow& f : a.flows) visit(f.sources);
  for (const AbstractUnresolved& u : a.unresolved) visit(u.sources);
  for (const AbstractContradiction& c : a.contradictions) visit(c.sources);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace kesh::agentmap
