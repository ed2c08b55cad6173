/*
 * Turns a stored reading and the map it was made from into the form sent to clients.
 * AbstractionFor is the entry: it gives nothing unless both exist and carry the same revision,
 * then has the roles laid out as regions, the flows and open points converted, and the legend
 * counted from the result. The regions follow an order worked out beforehand by regionOrder, and
 * agents inside them follow the map's ranks. The line hashes stored with the reading are passed
 * down to each conversion, so that a citation can carry the hash of its line.
 */
#include "agentmap/abstract_view.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "agentmap/abstract_record.h"
#include "base/strings.h"
#include "base/time.h"

namespace kesh::agentmap {
namespace {

// A blank role counts as unclassified. regionOrder and regionsOf both go through this key, so an
// agent that causes the unclassified region to exist is also the one placed in it.
std::string RegionKeyOf(std::string_view role) {
  std::string key(TrimSpace(role));
  return key.empty() ? std::string(kUnclassified) : key;
}

}  // namespace

// Each cited line becomes a range of one line, so x.md:3 starts and ends at 3. Order and repeats
// are kept; legendOf removes repeats when it counts.
std::vector<wire::RepositoryMapSource> sourcesOf(const std::vector<AbstractSource>& list,
                                                 const citedHashes& hashes) {
  std::vector<wire::RepositoryMapSource> out;
  for (const AbstractSource& s : list) {
    wire::RepositoryMapSource w;
    w.path = citedPath(s.path);
    w.start_line = s.line;
    w.end_line = s.line;
    // A line without a stored hash is still sent, with content_sha256 left at its default.
    if (auto it = hashes.find(sourceKey(s.path, s.line)); it != hashes.end())
      w.content_sha256 = it->second;
    out.push_back(std::move(w));
  }
  return out;
}

// Role ids are compared trimmed, as validation declared them, so a role
// written with spaces still holds its members.
std::vector<std::string> regionOrder(const Abstract& a) {
  std::vector<std::string> out;
  std::unordered_set<std::string> declared, taken;
  for (const AbstractRole& r : a.roles) declared.insert(std::string(TrimSpace(r.id)));
  // Admits an id once, and only if a role declares it; the unclassified region is held back for
  // the end. With roles plan, work, check and the spine work, plan, the order is work, plan,
  // check.
  auto take = [&](const std::string& id) {
    if (id.empty() || id == kUnclassified || !declared.contains(id)) return;
    if (taken.insert(id).second) out.push_back(id);
  };
  // The spine goes first so that its order wins; the roles it leaves out follow in the order they
  // were declared.
  for (const std::string& e : a.spine.order) take(e);
  for (const AbstractRole& r : a.roles) take(std::string(TrimSpace(r.id)));
  // The unclassified region is added last, and only when an agent or an end of a role flow needs
  // it, so a fully placed reading has no empty region.
  bool unplaced = false;
  for (const AbstractAgent& g : a.agents)
    unplaced = unplaced || RegionKeyOf(g.role) == kUnclassified;
  for (const AbstractRoleFlow& f : a.role_flows)
    unplaced = unplaced || f.from_role == kUnclassified || f.to_role == kUnclassified;
  if (unplaced) out.emplace_back(kUnclassified);
  return out;
}

std::vector<wire::RepositoryMapRegion> regionsOf(const Abstract& a, const Map& map,
                                                 const std::vector<std::string>& order,
                                                 const citedHashes& hashes) {
  // Where an agent stands in the map: by rank first, then by its position in the map's list, which
  // settles equal ranks.
  struct Place {
    int64_t rank = 0;
    int64_t position = 0;
  };
  std::unordered_map<std::string, Place> placeOf;
  for (size_t i = 0; i < map.agents.size(); ++i)
    placeOf.emplace(map.agents[i].id, Place{map.agents[i].rank, int64_t(i)});
  std::unordered_map<std::string, const wire::RepositoryMapRelation*> relations;
  // Holds pointers into map.relations, valid because the map is not changed during this call. The
  // first relation with a given id wins.
  for (const wire::RepositoryMapRelation& r : map.relations) relations.emplace(r.id, &r);

  // Finds the agent a note is about. The "from" ends of all covered relations are tried before any
  // "to" end, and ends that are not agents of the map are passed over. A note covering c -> d is
  // about c; one covering a relation from a non-agent to d is about d; one with no match is about
  // the agent that carries it.
  auto subjectOf = [&](const AbstractNote& n, const std::string& own) {
    for (const std::string& id : n.covers)
      if (auto it = relations.find(id); it != relations.end() && placeOf.contains(it->second->from))
        return it->second->from;
    for (const std::string& id : n.covers)
      if (auto it = relations.find(id); it != relations.end() && placeOf.contains(it->second->to))
        return it->second->to;
    return own;
  };

  std::vector<wire::RepositoryMapRegion> out;
  for (const std::string& id : order) {
    wire::RepositoryMapRegion region;
    region.id = id;
    region.unplaced = id == kUnclassified;
    // The unclassified region has no declared role behind it, so it takes no description or
    // sources, and its name falls back to the id below.
    if (!region.unplaced) {
      for (const AbstractRole& r : a.roles) {
        if (TrimSpace(r.id) != id) continue;
        region.name = r.name;
        region.description = r.description;
        region.sources = sourcesOf(r.sources, hashes);
        break;
      }
    }
    if (region.name.empty()) region.name = id;

    std::vector<const AbstractAgent*> agents;
    for (const AbstractAgent& g : a.agents)
      if (RegionKeyOf(g.role) == id) agents.push_back(&g);
    // An agent the map does not know gets rank 0 and position 0, so it sorts towards the front
    // instead of being dropped.
    auto place = [&](const AbstractAgent* g) {
      auto it = placeOf.find(std::string(TrimSpace(g->id)));
      return it == placeOf.end() ? Place{} : it->second;
    };
    // Stable, because agents unknown to the map all share one place; they keep the order of the
    // reading.
    std::stable_sort(agents.begin(), agents.end(),
                     [&](const AbstractAgent* x, const AbstractAgent* y) {
                       const Place px = place(x), py = place(y);
                       return px.rank != py.rank ? px.rank < py.rank : px.position < py.position;
                     });
    for (const AbstractAgent* g : agents) {
      wire::RepositoryMapMember m;
      m.id = g->id;
      m.sentence = g->sentence;
      m.aliases = g->aliases;
      for (const AbstractGate& gate : g->gates)
        m.gates.push_back({gate.short_, gate.label, gate.covers, sourcesOf(gate.sources, hashes)});
      for (const AbstractNote& n : g->notes)
        m.notes.push_back({subjectOf(n, g->id), n.text, n.covers, sourcesOf(n.sources, hashes)});
      region.members.push_back(std::move(m));
    }
    out.push_back(std::move(region));
  }
  return out;
}

// Keeps the order of the reading. The resting mark is set after all flows are converted, and
// touches primary flows only, since it depends on the reading as a whole and not on one flow.
std::vector<wire::RepositoryMapFlow> flowsOf(const Abstract& a, const citedHashes& hashes) {
  std::vector<wire::RepositoryMapFlow> out;
  for (const AbstractFlow& f : a.flows) {
    wire::RepositoryMapFlow w;
    w.from = f.from;
    w.to = f.to;
    // A flow without a tier is shown as the least prominent one rather than sent blank.
    w.tier = f.tier.empty() ? "detail" : f.tier;
    w.label = f.label;
    for (const AbstractRoute& r : f.routing) w.routing.push_back({r.to, r.when});
    w.covers = f.covers;
    w.sources = sourcesOf(f.sources, hashes);
    out.push_back(std::move(w));
  }
  // All the movement that matters happens inside roles: shown at rest.
  if (a.role_flows.empty() && a.within_role_relations > 0)
    for (wire::RepositoryMapFlow& w : out)
      if (w.tier == "primary") w.at_rest = true;
  return out;
}

std::vector<wire::RepositoryMapUnresolved> unresolvedOf(const Abstract& a,
                                                        const citedHashes& hashes) {
  std::vector<wire::RepositoryMapUnresolved> out;
  for (const AbstractUnresolved& u : a.unresolved)
    out.push_back({u.text, sourcesOf(u.sources, hashes)});
  return out;
}

std::vector<wire::RepositoryMapContradiction> contradictionsOf(const Abstract& a,
                                                               const citedHashes& hashes) {
  std::vector<wire::RepositoryMapContradiction> out;
  for (const AbstractContradiction& c : a.contradictions)
    out.push_back({c.message, sourcesOf(c.sources, hashes)});
  return out;
}

wire::RepositoryMapLegend legendOf(const Abstract& a, const Map& map,
                                   const wire::RepositoryMapReading& reading,
                                   const std::function<std::string(std::string_view)>& roleOf) {
  wire::RepositoryMapLegend l;
  l.role_flows = int64_t(reading.role_flows.size());
  l.within_role_relations = a.within_role_relations;
  l.relations_total = int64_t(map.relations.size());
  // Keyed by path and line, so a line cited by a role and again by a flow counts once. The start
  // line is enough, as sourcesOf makes ranges of a single line.
  std::set<std::string> cited;
  auto cite = [&](const std::vector<wire::RepositoryMapSource>& list) {
    for (const wire::RepositoryMapSource& s : list) cited.insert(sourceKey(s.path, s.start_line));
  };
  for (const wire::RepositoryMapRegion& r : reading.regions) {
    cite(r.sources);
    for (const wire::RepositoryMapMember& m : r.members) {
      for (const wire::RepositoryMapAgentGate& g : m.gates) cite(g.sources);
      for (const wire::RepositoryMapAgentNote& n : m.notes) cite(n.sources);
    }
  }
  std::unordered_set<std::string> restingRoles;
  for (const wire::RepositoryMapFlow& f : reading.flows) {
    cite(f.sources);
    if (f.tier == "primary") {
      ++l.primary_flows;
      // Only primary flows add to the relations shown. If one primary flow covers r1 and r2 and a
      // secondary one covers r3, the count is 2.
      l.relations_shown += int64_t(f.covers.size());
    }
    if (f.at_rest) {
      ++l.at_rest_flows;
      restingRoles.insert(roleOf(f.from));
    }
  }
  for (const wire::RepositoryMapUnresolved& u : reading.unresolved) cite(u.sources);
  for (const wire::RepositoryMapContradiction& c : reading.contradictions) cite(c.sources);
  l.cited_facts = int64_t(cited.size());
  // Going through the regions again, rather than the set, lists the names in display order and
  // gives a region with several resting flows one mention per region. The keys from roleOf must
  // equal region ids to match.
  for (const wire::RepositoryMapRegion& r : reading.regions)
    if (restingRoles.contains(r.id)) l.at_rest_roles.push_back(r.name);
  return l;
}

std::optional<wire::RepositoryMapAbstraction> AbstractionFor(
    const std::optional<StoredAbstract>& stored, const std::optional<Map>& map) {
  if (!stored || !stored->abstract || !map) return std::nullopt;
  const Abstract& a = *stored->abstract;
  // Two empty revisions are equal but prove nothing, so they are turned away before the
  // comparison. A reading of an older map is withheld in the same way, since its ids and lines may
  // no longer fit.
  if (a.facts_revision.empty() || map->map_revision.empty() ||
      a.facts_revision != map->map_revision)
    return std::nullopt;

  wire::RepositoryMapReading r;
  r.tier = a.tier.empty() ? "derived" : a.tier;
  r.derived_by = {a.derived_by.runtime, a.derived_by.model};
  // A zero time means none was recorded; derived_at is then left unset instead of showing a false
  // date.
  if (!IsZero(a.authored_at)) r.derived_at = a.authored_at;
  r.facts_revision = a.facts_revision;
  r.changed_because = a.changed_because;
  r.primary_reason = a.primary_reason;
  r.regions = regionsOf(a, *map, regionOrder(a), stored->hashes);
  r.spine = {a.spine.order, a.spine.absent};
  r.flows = flowsOf(a, stored->hashes);
  for (const AbstractRoleFlow& f : a.role_flows)
    r.role_flows.push_back(
        {f.from_role, f.to_role, f.flows, f.relations, f.direction.empty() ? "none" : f.direction});
  r.unresolved = unresolvedOf(a, stored->hashes);
  r.contradictions = contradictionsOf(a, stored->hashes);
  // Has to come after the parts above: it counts regions, flows, role flows, unresolved points and
  // contradictions from r itself, and anything filled in later would be missing from the totals.
  r.legend = legendOf(a, *map, r, roleOfEndpoint(a));

  wire::RepositoryMapAbstraction out;
  out.status = "ready";
  out.reading = std::move(r);
  return out;
}

}  // namespace kesh::agentmap
