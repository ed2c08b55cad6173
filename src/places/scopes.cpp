/*
 * Lists the scopes that work can be looked at through, lands rows in them by repository, and turns
 * the finished counts into the wire topic. ScopeDefinitions gives the starting list; a
 * ScopeBuilder indexes it by repository key and appends a scope when a row names a repository that
 * has none. A position means the same scope in defs, counts and in, so these grow together and
 * sorting is left to Topic. Land reuses one hit list, so its result must be used up before the
 * next landing.
 */
#include "places/scopes.h"

#include <algorithm>

#include "engine/rules/rules_bridge.h"
#include "places/helpers.h"
#include "work/core/repository.h"

namespace kesh::places {

const std::vector<int> ScopeBuilder::kNone;

std::vector<ScopeDef> ScopeDefinitions(const AttentionInputs& in) {
  std::vector<ScopeDef> out;
  out.push_back({.key = "machine", .kind = "machine"});
  for (const WorkspaceDef& w : in.Workspaces) {
    out.push_back({.key = w.Key, .kind = "workspace", .name = w.Name, .repositories = w.Repositories});
  }
  if (in.Rows) {
    std::vector<std::pair<std::string, std::string>> rail;  // key, id
    rail.reserve(in.Rows->rail.size());
    for (const std::string& id : in.Rows->rail) rail.emplace_back(work::RepositoryKey(id), id);
    // Sorting by key keeps the order independent of spelling, while the scope's own key stays the
    // id as the rail spells it.
    std::stable_sort(rail.begin(), rail.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, id] : rail) {
      out.push_back({.key = id, .kind = "repository", .name = Name(in.Rows.get(), id),
                     .repositories = {id}, .kept = true});
    }
  }
  out.push_back({.key = "loose", .kind = "loose", .name = "Loose work"});
  return out;
}

ScopeBuilder::ScopeBuilder(std::vector<ScopeDef> definitions, RowRepositories* names_)
    : defs(std::move(definitions)), names(names_), savedNames_(names_) {
  counts.resize(defs.size());
  in.assign(defs.size(), false);
  for (size_t i = 0; i < defs.size(); ++i) {
    const ScopeDef& d = defs[i];
    if (d.kind == "machine") machine.push_back(int(i));
    if (d.kind == "loose") loose.push_back(int(i));
    for (const std::string& id : d.repositories) {
      // Read in place: an id can be a million bytes long.
      const work::KeyView key(id);
      if (key.empty()) continue;
      auto b = byKey.find(key.view());
      if (b == byKey.end()) b = byKey.emplace(std::string(key.view()), std::vector<int>{}).first;
      b->second.push_back(int(i));
    }
  }
}

// The buckets pointer leads into byKey, whose elements stay in place when others are inserted.
// Erasing from byKey would leave it dangling.
ScopeBuilder::Seen& ScopeBuilder::seen(std::string_view id) {
  auto it = seen_.find(id);
  if (it == seen_.end()) {
    Seen s;
    const work::KeyView key(id);
    s.emptyKey = key.empty();
    s.scratch = ScratchRepository(id, {});
    if (auto b = byKey.find(key.view()); b != byKey.end()) s.buckets = &b->second;
    it = seen_.emplace(std::string(id), s).first;
  }
  return it->second;
}

const std::vector<int>& ScopeBuilder::BucketsFor(std::string_view id) {
  Seen& s = seen(id);
  if (s.emptyKey) return kNone;
  if (s.buckets) return *s.buckets;
  if (!names) return kNone;
  // Taken before the push, so it is the new scope's position; defs, counts and in must each grow
  // by one here.
  const int pos = int(defs.size());
  defs.push_back({.key = std::string(id), .kind = "repository", .name = Name(names, id),
                  .repositories = {std::string(id)}, .kept = false});
  counts.emplace_back();
  in.push_back(false);
  auto [b, added] = byKey.try_emplace(work::RepositoryKey(id));
  b->second = {pos};
  s.buckets = &b->second;
  // Other spellings of the key looked up before it had a scope see it now.
  for (auto& [spelling, other] : seen_) {
    // A spelling lacks buckets only if it was looked up while names was null, since otherwise the
    // lookup itself makes the scope.
    if (!other.buckets && !other.emptyKey && work::RepositoryKey(spelling) == b->first) {
      other.buckets = &b->second;
    }
  }
  return b->second;
}

void ScopeBuilder::hitAll(const std::vector<int>& positions) {
  for (int i : positions) {
    // A row with two repositories of one workspace reaches it twice but must count there once.
    if (in[i]) continue;
    in[i] = true;
    hit.push_back(i);
  }
}

const std::vector<int>& ScopeBuilder::Land(const std::vector<wire::RowRepository>& repos) {
  hit.clear();
  hitAll(machine);
  if (repos.empty()) hitAll(loose);
  // A row is stray when it has repositories, none of them scratch or without a key, and lands in
  // no workspace. Landing in a rail repository's scope does not change that.
  rowStray = !repos.empty();
  for (const wire::RowRepository& r : repos) {
    const Seen& s = seen(r.id);
    if (s.emptyKey || s.scratch) rowStray = false;
    hitAll(BucketsFor(r.id));
  }
  // Clears only the marks this row set, which leaves in all false for the next landing without a
  // pass over every scope.
  for (int i : hit) {
    in[i] = false;
    if (defs[i].kind == "workspace") rowStray = false;
  }
  return hit;
}

// An empty id, or names being null, makes One return an empty list, and the item then lands in
// loose work.
const std::vector<int>& ScopeBuilder::LandPlan(std::string_view id) {
  return Land(One(names, id, "produced_for", Time{}));
}

// The result holds this builder's address and the earlier names, so the builder must outlive it,
// and nested calls must be undone in reverse order.
std::function<void()> ScopeBuilder::MintingOff() {
  RowRepositories* was = names;
  names = nullptr;
  return [this, was] { names = was; };
}

std::optional<std::map<std::string, wire::ScopeFlow>> ScopeBuilder::Flows(
    const wire::WorkFlow* flow) {
  if (!flow) return std::nullopt;
  std::function<void()> restore = MintingOff();
  // Sized once, which holds because no scope can be added while names is null. A tally for a
  // repository without a scope counts only for the machine.
  std::vector<wire::ScopeFlow> totals(defs.size());
  for (const wire::WorkFlowTally& t : flow->repositories) {
    // Uses savedNames_ because names is null here: One would return nothing and every tally would
    // land in loose work.
    for (int i : Land(One(savedNames_, t.repository, "produced_for", Time{}))) {
      totals[i].created += t.created;
      totals[i].addenda += t.addenda;
      totals[i].finished += t.finished;
      totals[i].folded += t.folded;
    }
  }
  std::map<std::string, wire::ScopeFlow> out;
  for (size_t i = 0; i < defs.size(); ++i) {
    totals[i].window = "7d";
    out.emplace(defs[i].key, totals[i]);
  }
  restore();
  return out;
}

namespace {

int kindRank(const ScopeDef& d) {
  if (d.kind == "machine") return 0;
  if (d.kind == "loose") return 3;
  if (d.kind == "repository" && !d.kept) return 2;
  return 1;
}

}  // namespace

wire::Scopes AttentionCounts::Topic(std::optional<wire::ScopeRules> rules) const {
  std::vector<const PlaceAttention*> order;
  order.reserve(places.size());
  for (const PlaceAttention& p : places) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), [](const PlaceAttention* a, const PlaceAttention* b) {
    const int ra = kindRank(a->def), rb = kindRank(b->def);
    if (ra != rb) return ra < rb;
    // Only repository scopes made while counting are sorted, by name and then key, since they
    // arise in the order rows happened to arrive. The other ranks keep builder order.
    if (ra != 2) return false;
    if (a->def.name != b->def.name) return a->def.name < b->def.name;
    return work::RepositoryKey(a->def.key) < work::RepositoryKey(b->def.key);
  });
  wire::Scopes out;
  out.scopes.reserve(order.size());
  for (const PlaceAttention* p : order) {
    wire::Scope s;
    s.key = p->def.key;
    s.kind = p->def.kind;
    s.name = p->def.name;
    s.repositories = p->def.repositories;
    if (s.kind == "repository") s.kept = p->def.kept;
    s.lead = p->lead;
    s.counts = p->counts;
    s.rail = p->rail;
    if (s.kind == "machine") s.rules = rules;
    if (flows) {
      if (auto f = flows->find(s.key); f != flows->end()) s.flow = f->second;
    }
    out.scopes.push_back(std::move(s));
  }
  out.UnplacedWaiting = unplacedWaiting;
  return out;
}

std::optional<wire::ScopeRules> ScopeRulesOf(const engine::RulesView* view, RowRepositories* rows) {
  static const std::vector<std::string> kNoneKnown;
  return engine::wireScopeRules(
      view, [rows](std::string_view key) { return Name(rows, key); }, rows ? rows->known : kNoneKnown);
}

std::optional<wire::Scopes> BuildScopes(const ScopeSources& sources, const AttentionInputs& in) {
  if (!sources.attention) return std::nullopt;
  AttentionCounts counts = sources.attention(in);
  std::optional<wire::ScopeRules> rules;
  if (sources.rules) rules = sources.rules(in.Rules.get(), in.Rows.get());
  return counts.Topic(std::move(rules));
}

}  // namespace kesh::places
