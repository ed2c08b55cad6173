/*
 * Decides whether an abstract written by a model may be accepted, and words each refusal so that
 * the model can correct its answer. validateAbstractAlone checks one answer against the facts and
 * the flat map, using citations to test the cited lines and RelationCoverage to see that each
 * relation is claimed once. Structure reduces an answer to its groupings, and CompareStructure
 * lists in sentences how two answers differ. ValidateAbstractAgainst joins the two halves: the
 * answer must stand alone first, and then it must either match the previous structure or say why
 * it changed.
 */
#include "agentmap/abstract_validate.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "agentmap/abstract_record.h"
#include "agentmap/author.h"
#include "agentmap/runner.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace kesh::agentmap {
namespace {

using MapRelation = wire::RepositoryMapRelation;

std::string Decimal(size_t n) { return Itoa(int64_t(n)); }
std::string TrimmedCopy(std::string_view s) { return std::string(TrimSpace(s)); }
bool BlankText(std::string_view s) { return TrimSpace(s).empty(); }

// The sentence goes back to the model as its instruction, so it should name the place and what to
// do about it.
Status RefuseWith(std::string sentence) { return Fail(refused(std::move(sentence))); }

// The limit counts bytes, not characters, so accented or non-Latin text reaches it sooner. A text
// of exactly the limit passes.
Status TextTooLong(const std::string& where, std::string_view text) {
  if (text.size() <= kMaxAbstractTextBytes) return Ok();
  return RefuseWith(where + " is " + Decimal(text.size()) + " bytes; at most " +
                    Decimal(kMaxAbstractTextBytes) + " fit — say it shorter, do not cut it off");
}

Status ListTooLong(const std::string& where, size_t n, size_t limit) {
  if (n <= limit) return Ok();
  return RefuseWith(where + " has " + Decimal(n) + " entries; at most " + Decimal(limit) + " may");
}

// Which relation ids the answer has accounted for, and by which item; one
// table for every flow, gate and note.
class RelationCoverage {
 public:
  // The table keeps pointers into flat.relations, so the map must outlive this object and its
  // relation list must not change meanwhile. If two relations share an id, emplace keeps the
  // first.
  explicit RelationCoverage(const Map& flat) {
    for (const MapRelation& r : flat.relations) byId_.emplace(r.id, &r);
  }

  // Claims a list of relation ids for one item, named by where. An id must exist, be unclaimed,
  // have the given kind and pass the caller's test, in that order. The first failure ends the
  // call.
  template <class Test>
  Status cover(const std::vector<std::string>& covers, const std::string& where,
               std::string_view kind, Test test) {
    if (covers.empty())
      return RefuseWith(
          where + " covers no relation; every flow, every \"gates\" " +
          "entry and every \"notes\" entry accounts for at least one of the relations "
          "you were given");
    for (const std::string& id : covers) {
      auto it = byId_.find(id);
      if (it == byId_.end())
        return RefuseWith(where + " covers " + quote(id) +
                          ", which is not one of the relation ids you were given");
      // A repeat inside one list is caught here too: with r1 listed twice in flow 1, the second r1
      // finds the claim that the first one just left.
      if (auto by = coveredBy_.find(id); by != coveredBy_.end())
        return RefuseWith("relation " + id + " is covered twice — by " + by->second + " and by " +
                          where + "; every relation is accounted for exactly once");
      const MapRelation& r = *it->second;
      if (r.kind != kind)
        return RefuseWith(where + " covers relation " + id + ", which is of kind " + quote(r.kind) +
                          " and belongs somewhere else");
      // The claim is written only after the test passes, so coveredBy_ never holds a relation
      // under an item that had no right to it.
      KESH_TRY(test(r));
      coveredBy_.emplace(id, where);
    }
    return Ok();
  }

  bool covered(const std::string& id) const { return coveredBy_.contains(id); }

 private:
  std::unordered_map<std::string, const MapRelation*> byId_;
  std::unordered_map<std::string, std::string> coveredBy_;
};

// Member sets are kept joined with "+"; sentences show them in braces.
std::string BracedSet(std::string_view set) {
  if (set == "absent") return std::string(set);
  // "a+b" is shown as "{a, b}".
  return "{" + ReplaceAll(set, "+", ", ") + "}";
}

}  // namespace

// A citation counts if it hits a single shown line or falls inside a shown range. The path is
// cleaned first, so "./docs/a.md" finds the entry for "docs/a.md". Both ends of a range are
// included: a range of 10 to 14 accepts 10 and 14 but not 15.
bool citations::resolves(const AbstractSource& s) const {
  const std::string p = citedPath(s.path);
  if (auto it = lines.find(p); it != lines.end() && it->second.contains(s.line)) return true;
  if (auto it = headers.find(p); it != headers.end())
    for (const auto& [first, last] : it->second)
      if (first <= s.line && s.line <= last) return true;
  return false;
}

// An empty list passes only where a citation is optional; validateAbstractAlone passes true
// throughout. The length is checked before any citation is looked up, and the first one that does
// not resolve is the one reported.
Status citations::check(const std::vector<AbstractSource>& list, std::string_view where,
                        bool required) const {
  const std::string w(where);
  if (list.empty()) {
    if (!required) return Ok();
    return RefuseWith(w + " has no citation; cite the line that says it");
  }
  if (list.size() > kMaxAbstractCitations)
    return RefuseWith(w + " lists " + Decimal(list.size()) + " citations; the limit is " +
                      Decimal(kMaxAbstractCitations));
  for (const AbstractSource& s : list)
    if (!resolves(s))
      return RefuseWith(w + " cites " + s.path + ":" + Itoa(s.line) +
                        ", which is not one of the lines you were shown");
  return Ok();
}

// Collects what the model was shown. Single lines go into lines, while headers and relation
// sources go into headers because they have a start and an end.
citations citable(const Facts& facts, const Map& flat) {
  citations c;
  for (const FactLine& l : facts.lines) {
    c.lines[l.path].insert(l.line);
    // The same line may stand in several places, and citing any of those places is as good as
    // citing the first.
    for (const FactWhere& at : l.also_at) c.lines[at.path].insert(at.line);
  }
  for (const FactHeader& h : facts.headers)
    c.headers[h.path].emplace_back(h.start_line, h.end_line);
  for (const MapRelation& r : flat.relations)
    for (const wire::RepositoryMapSource& s : r.sources)
      c.headers[s.path].emplace_back(s.start_line, s.end_line);
  return c;
}

// Used to compare spellings: " Code   Reviewer " becomes "code reviewer".
std::string normalise(std::string_view text) {
  std::vector<std::string> words = Fields(text);
  return ToLower(Join(words, " "));
}

// Two closing dots are enough, which covers "..." as well, while a single full stop passes. The
// text is trimmed first so that a trailing space cannot hide the ending.
bool truncated(std::string_view text) {
  std::string_view t = TrimSpace(text);
  return HasSuffix(t, "..") || HasSuffix(t, "\u2026") || HasSuffix(t, "\u2014");
}

// Looks at the answer alone, without facts or map. Places are counted from 1 in the sentences, so
// roles[0] is "role 1". Texts are measured as written, before any trimming.
Status checkAbstractSizes(const Abstract& a) {
  KESH_TRY(TextTooLong("\"primary_reason\"", a.primary_reason));
  KESH_TRY(TextTooLong("\"changed_because\"", a.changed_because));
  KESH_TRY(TextTooLong("the spine's \"absent\"", a.spine.absent));
  for (size_t i = 0; i < a.roles.size(); ++i) {
    const std::string where = "role " + Decimal(i + 1);
    KESH_TRY(TextTooLong(where + "'s name", a.roles[i].name));
    KESH_TRY(TextTooLong(where + "'s description", a.roles[i].description));
  }
  for (size_t i = 0; i < a.agents.size(); ++i) {
    const AbstractAgent& g = a.agents[i];
    const std::string agent = "agent " + Decimal(i + 1);
    KESH_TRY(TextTooLong(agent + "'s sentence", g.sentence));
    KESH_TRY(ListTooLong(agent + "'s \"aliases\"", g.aliases.size(), kMaxAbstractAliases));
    // The set is made anew for each agent, so two agents may share an alias but one agent may not
    // list it twice.
    std::unordered_set<std::string> seen;
    for (size_t j = 0; j < g.aliases.size(); ++j) {
      const std::string where = agent + "'s alias " + Decimal(j + 1);
      KESH_TRY(TextTooLong(where, g.aliases[j]));
      // Comparing normalised forms makes "Code Reviewer" and "code  reviewer" a repeat. An alias
      // of nothing but spaces becomes empty and is refused before it enters the set.
      std::string norm = normalise(g.aliases[j]);
      if (norm.empty()) return RefuseWith(where + " is empty; leave the list out instead");
      if (!seen.insert(std::move(norm)).second)
        return RefuseWith(where + " repeats a spelling already in the same list");
    }
    for (size_t j = 0; j < g.gates.size(); ++j) {
      const std::string where = agent + "'s \"gates\" entry " + Decimal(j + 1);
      KESH_TRY(TextTooLong(where + "'s label", g.gates[j].label));
      KESH_TRY(TextTooLong(where + "'s \"short\"", g.gates[j].short_));
    }
    for (size_t j = 0; j < g.notes.size(); ++j)
      KESH_TRY(TextTooLong(agent + "'s \"notes\" entry " + Decimal(j + 1), g.notes[j].text));
  }
  for (size_t i = 0; i < a.flows.size(); ++i) {
    const std::string where = "flow " + Decimal(i + 1);
    KESH_TRY(TextTooLong(where + "'s label", a.flows[i].label));
    for (size_t j = 0; j < a.flows[i].routing.size(); ++j)
      KESH_TRY(
          TextTooLong(where + "'s routing rule " + Decimal(j + 1), a.flows[i].routing[j].when));
  }
  // The count is checked before the texts, so an overlong list is refused as a list and not for
  // one of its entries.
  KESH_TRY(ListTooLong("\"unresolved\"", a.unresolved.size(), kMaxAbstractListEntries));
  for (size_t i = 0; i < a.unresolved.size(); ++i)
    KESH_TRY(TextTooLong("unresolved " + Decimal(i + 1), a.unresolved[i].text));
  KESH_TRY(ListTooLong("\"contradictions\"", a.contradictions.size(), kMaxAbstractListEntries));
  for (size_t i = 0; i < a.contradictions.size(); ++i)
    KESH_TRY(TextTooLong("contradiction " + Decimal(i + 1), a.contradictions[i].message));
  return Ok();
}

// The steps run in the order the model is told about its faults; the first
// refusal is the one it sees, so keep them in this order.
Status validateAbstractAlone(const Facts& facts, const Map& flat, const Abstract& a) {
  // 1. Nothing to abstract.
  if (facts.roster.empty())
    return RefuseWith("these facts declare no agents, so there is nothing to abstract");

  // 2. Sizes.
  KESH_TRY(checkAbstractSizes(a));

  // 3. The ids an end may have, and the lines that may be cited.
  const std::string owner =
      OwnerID(flat.repository_id.empty() ? facts.repository_id : flat.repository_id);
  // Agent ids from the facts. The owner id is kept apart from them: it may be the end of a flow,
  // which isEnd allows, but step 5 looks in the roster alone when it places agents.
  std::unordered_set<std::string> roster;
  for (const FactAgent& r : facts.roster) roster.insert(r.id);
  auto isEnd = [&](const std::string& id) { return id == owner || roster.contains(id); };
  const citations cite = citable(facts, flat);

  // 4. Roles.
  std::vector<std::string> declared;  // in role order
  // Counts the agents per declared role: set to 0 here, raised in step 5 and read in step 7. Its
  // keys also serve as the list of valid role ids in steps 5 and 8.
  std::unordered_map<std::string, int64_t> members;
  for (size_t i = 0; i < a.roles.size(); ++i) {
    const AbstractRole& role = a.roles[i];
    // The trimmed id is the one that counts from here on, so "plan" and " plan " are two roles
    // with the same id.
    const std::string id = TrimmedCopy(role.id);
    if (id.empty())
      return RefuseWith("role " + Decimal(i + 1) +
                        " has no id; every role needs a short id of your own");
    if (id == kUnclassified)
      return RefuseWith(
          "role " + quote(id) + " uses the reserved value " + quote(kUnclassified) +
          "; that is what an agent you cannot place is given, not a role you declare");
    if (members.contains(id))
      return RefuseWith("two roles share the id " + quote(id) + "; each role needs its own");
    if (BlankText(role.name))
      return RefuseWith("role " + quote(id) +
                        " has no name; name it in this repository's own words");
    if (BlankText(role.description))
      return RefuseWith("role " + quote(id) + " has no description; give it one sentence");
    KESH_TRY(cite.check(role.sources, "role " + quote(id), true));
    // Kept beside the unordered map so that step 7 reports the first empty role in the order the
    // model wrote them.
    declared.push_back(id);
    members.emplace(id, 0);
  }

  // 5. Agents.
  std::map<std::string, const AbstractAgent*> placed;  // byte order, for step 11
  for (size_t k = 0; k < a.agents.size(); ++k) {
    const AbstractAgent& g = a.agents[k];
    const std::string id = TrimmedCopy(g.id);
    // The lookup uses the trimmed id, while the sentence quotes the id as written so that the
    // model recognises it.
    if (!roster.contains(id))
      return RefuseWith("agent " + Decimal(k + 1) + " is " + quote(g.id) +
                        ", which this repository does not declare; use only the agent ids you were "
                        "given");
    if (placed.contains(id))
      return RefuseWith("the abstraction places " + quote(id) +
                        " twice; every agent gets exactly one entry");
    const std::string role = TrimmedCopy(g.role);
    if (role != kUnclassified && !members.contains(role))
      return RefuseWith(quote(id) + " has the role " + quote(g.role) +
                        ", which is not one of the roles you declared; use a declared role id or " +
                        quote(kUnclassified));
    if (BlankText(g.sentence))
      return RefuseWith(quote(id) + " has no sentence; write one full sentence about what it does");
    if (truncated(g.sentence))
      return RefuseWith(quote(id) + "'s sentence ends as though it were cut short; " +
                        "write the whole sentence out, with no ellipsis");
    // Points into a.agents, which stays unchanged for the whole call. The key is the trimmed id,
    // and step 11 compares it with the ends of relations.
    placed.emplace(id, &g);
    // An unclassified agent must not be counted, because members[role] would create that key and
    // step 8 would then let the spine name it.
    if (role != kUnclassified) ++members[role];
  }

  // 6. Every roster agent placed.
  for (const FactAgent& r : facts.roster)
    if (!placed.contains(r.id))
      return RefuseWith("the abstraction says nothing about " + quote(r.id) +
                        "; every agent gets an entry, with a role or " + quote(kUnclassified));

  // 7. Every role has a member.
  for (const std::string& id : declared)
    if (members[id] == 0)
      return RefuseWith("the role " + quote(id) + " has no agents in it; " +
                        "a role with no members is not a role");

  // 8. The spine.
  const bool hasOrder = !a.spine.order.empty();
  // An "absent" of nothing but spaces counts as not given, so it neither clashes with an order nor
  // stands in for one.
  const bool hasAbsent = !BlankText(a.spine.absent);
  if (hasOrder && hasAbsent)
    return RefuseWith("the spine has both an order and an absence; give exactly one of them");
  if (!hasOrder && !hasAbsent)
    return RefuseWith(
        "the spine is empty; give either an order of role ids or one sentence in \"absent\" "
        "saying why this repository has none");
  std::unordered_set<std::string> inSpine;
  for (const std::string& entry : a.spine.order) {
    // Entries are looked up as written while role ids were trimmed, so " plan " is refused here.
    // Structure looks them up the same way, and step 7 has shown that each role has a member, so
    // an accepted entry finds its group there.
    if (!members.contains(entry))
      return RefuseWith("the spine names " + quote(entry) +
                        ", which is not one of the roles you "
                        "declared");
    if (!inSpine.insert(entry).second)
      return RefuseWith("the spine names " + quote(entry) +
                        " twice; each role appears at most once");
  }

  // 9. Flows.
  RelationCoverage covers(flat);
  // Lets a second flow from the same start name the earlier one. If flows 1 and 4 both start at a,
  // flow 4 is refused and the sentence points to flow 1.
  std::unordered_map<std::string, size_t> flowFrom;  // trimmed from → flow number
  size_t primary = 0;
  for (size_t j = 0; j < a.flows.size(); ++j) {
    const AbstractFlow& f = a.flows[j];
    const std::string where = "flow " + Decimal(j + 1);
    const std::string from = TrimmedCopy(f.from);
    if (!isEnd(from))
      return RefuseWith(where + " starts at " + quote(f.from) +
                        ", which is not one of the ids you were given");
    if (auto it = flowFrom.find(from); it != flowFrom.end())
      return RefuseWith(where + " and flow " + Decimal(it->second) + " both start at " +
                        quote(from) + "; everything one agent passes on goes in ONE flow, with " +
                        "every agent it reaches listed in that flow's \"to\"");
    flowFrom.emplace(from, j + 1);
    if (f.to.empty()) return RefuseWith(where + " has no target");
    // Trimmed targets in the order of f.to. A vector and not a set, because the routing check
    // below depends on the matching positions.
    std::vector<std::string> targets;
    for (const std::string& raw : f.to) {
      const std::string t = TrimmedCopy(raw);
      if (!isEnd(t))
        return RefuseWith(where + " ends at " + quote(t) +
                          ", which is not one of the ids you were given");
      // Both sides are trimmed, so a loop is found even when one end carries spaces.
      if (t == from)
        return RefuseWith(where + " starts and ends at " + quote(from) +
                          "; a flow goes from one node to others");
      if (std::find(targets.begin(), targets.end(), t) != targets.end())
        return RefuseWith(where + " names " + quote(t) + " twice among its targets");
      targets.push_back(t);
    }
    if (f.tier != "primary" && f.tier != "secondary" && f.tier != "detail")
      return RefuseWith(where + " has tier " + quote(f.tier) + "; the tiers are " + "primary" +
                        ", " + "secondary" + " and " + "detail");
    if (BlankText(f.label))
      return RefuseWith(where + " has no label; say in your own words what moves");
    // One target leaves nothing to choose, so routing matters only from two up. There each target
    // needs exactly one rule, and a rule may not name anything else.
    if (targets.size() > 1) {
      std::unordered_set<std::string> routed;
      for (const AbstractRoute& r : f.routing) {
        const std::string to = TrimmedCopy(r.to);
        if (std::find(targets.begin(), targets.end(), to) == targets.end())
          return RefuseWith(where + "'s routing names " + quote(r.to) +
                            ", which is not one of its targets");
        if (!routed.insert(to).second)
          return RefuseWith(where + "'s routing names " + quote(to) + " twice");
        if (BlankText(r.when))
          return RefuseWith(where + "'s routing for " + quote(to) +
                            " does not say when work goes there");
      }
      // targets[t] is the trimmed form of f.to[t], since the loop above pushed one entry per
      // target or refused. That lets the sentence quote the spelling as written.
      for (size_t t = 0; t < targets.size(); ++t)
        if (!routed.contains(targets[t]))
          return RefuseWith(where + " has " + Decimal(targets.size()) +
                            " targets and no routing rule for " + quote(f.to[t]) +
                            "; a flow with several targets needs one rule per target");
    }
    KESH_TRY(cite.check(f.sources, where, true));
    // Both ends must fit, and in the right direction. A flow from a to b and c may cover a
    // relation from a to c, but not one from c to a.
    KESH_TRY(covers.cover(f.covers, where, "handoff", [&](const MapRelation& r) -> Status {
      if (r.from == from && std::find(targets.begin(), targets.end(), r.to) != targets.end())
        return Ok();
      return RefuseWith(
          where + " covers relation " + r.id + ", which runs " + quote(r.from) + " -> " +
          quote(r.to) +
          "; a flow may only cover relations that run from its own \"from\" to one of "
          "its targets");
    }));
    // Counted last, so the limit in step 10 sees flows that have passed the other checks.
    if (f.tier == "primary") ++primary;
  }

  // 10. Few primary flows, or a reason.
  if (primary > kMaxPrimaryFlows && BlankText(a.primary_reason))
    return RefuseWith(Decimal(primary) + " flows are " + "primary" + " and at most " +
                      Decimal(kMaxPrimaryFlows) + " may be; lower some of them or write a " +
                      "\"primary_reason\" of one sentence saying why this repository needs more");

  // 11. Gates, then notes, agent by agent in byte order.
  auto ownerOf = [&](const MapRelation& r) { return roster.contains(r.from) ? r.from : r.to; };
  // ownerOf gives a relation to its "from" end if that is a roster agent, and otherwise to its
  // "to" end. A relation from the repository owner to agent a therefore belongs to a, and a must
  // account for it.
  for (const auto& [id, g] : placed) {
    // Builds the test that cover runs on each relation: it passes only if the relation belongs to
    // this agent. The inner lambda copies where, since the parameter is gone once owns has
    // returned, and refers to id, which lives as long as this loop step.
    auto owns = [&, &id = id](const std::string& where) {
      return [&, where](const MapRelation& r) -> Status {
        const std::string o = ownerOf(r);
        if (o == id) return Ok();
        return RefuseWith(where + " covers relation " + r.id + ", which belongs to " + quote(o) +
                          " and not to " + quote(id));
      };
    };
    for (size_t i = 0; i < g->gates.size(); ++i) {
      const AbstractGate& gate = g->gates[i];
      const std::string where = quote(id) + "'s \"gates\" entry " + Decimal(i + 1);
      if (BlankText(gate.label)) return RefuseWith(where + " has no label");
      const std::string_view s = TrimSpace(gate.short_);
      if (s.empty())
        return RefuseWith(where + " has no \"short\"; the card needs a form a " +
                          "reader takes in at a glance, of at most " + Decimal(kMaxShortWords) +
                          " words");
      // Words and bytes are limited separately, because a few very long words can pass the first
      // limit and still be too big.
      if (size_t words = Fields(s).size(); words > kMaxShortWords)
        return RefuseWith(where + "'s \"short\" is " + Decimal(words) + " words; at most " +
                          Decimal(kMaxShortWords) + " fit on a card");
      if (s.size() > kMaxShortBytes)
        return RefuseWith(where + "'s \"short\" is " + Decimal(s.size()) + " bytes; the limit is " +
                          Decimal(kMaxShortBytes));
      KESH_TRY(cite.check(gate.sources, where, true));
      // Gates may cover "approval" relations and notes below "prohibited" ones. They share one
      // table with the flows, so a relation claimed in step 9 cannot be claimed again here.
      KESH_TRY(covers.cover(gate.covers, where, "approval", owns(where)));
    }
    for (size_t m = 0; m < g->notes.size(); ++m) {
      const AbstractNote& note = g->notes[m];
      const std::string where = quote(id) + "'s \"notes\" entry " + Decimal(m + 1);
      if (BlankText(note.text)) return RefuseWith(where + " has no text");
      KESH_TRY(cite.check(note.sources, where, true));
      KESH_TRY(covers.cover(note.covers, where, "prohibited", owns(where)));
    }
  }

  // 12. Every relation accounted for.
  std::vector<std::string> missing;
  // Unlike the earlier steps, this one gathers all its faults before refusing, so the model can
  // repair them in a single round. They are listed in the order of the map.
  for (const MapRelation& r : flat.relations) {
    if (covers.covered(r.id)) continue;
    std::string d = r.id + " (" + r.kind + ", " + quote(r.from) + " -> " + quote(r.to) + ")";
    // The advice follows the rules of steps 9 and 11: a handoff goes to the flow that starts at
    // its "from", and other kinds go to the agent ownerOf picks.
    if (r.kind == "handoff")
      d += " belongs in the one flow whose \"from\" is " + quote(r.from);
    else if (r.kind == "approval")
      d += " belongs in the \"gates\" list of " + quote(ownerOf(r));
    else
      d += " belongs in the \"notes\" list of " + quote(ownerOf(r));
    missing.push_back(std::move(d));
  }
  if (!missing.empty())
    return RefuseWith(Decimal(missing.size()) + " of the " + Decimal(flat.relations.size()) +
                      " relations you were given are accounted for nowhere. Add a \"covers\" entry "
                      "for " +
                      "each of these, and change nothing else: " + Join(missing, "; "));

  // 13. Unresolved names.
  for (size_t m = 0; m < a.unresolved.size(); ++m) {
    // Unresolved names and contradictions claim no relations, so a text and valid citations are
    // enough.
    const std::string where = "unresolved " + Decimal(m + 1);
    if (BlankText(a.unresolved[m].text)) return RefuseWith(where + " has no text");
    KESH_TRY(cite.check(a.unresolved[m].sources, where, true));
  }

  // 14. Contradictions.
  for (size_t n = 0; n < a.contradictions.size(); ++n) {
    const std::string where = "contradiction " + Decimal(n + 1);
    if (BlankText(a.contradictions[n].message)) return RefuseWith(where + " has no message");
    KESH_TRY(cite.check(a.contradictions[n].sources, where, true));
  }
  return Ok();
}

// Describes a role by the agents in it and leaves out its id, name and description, so renaming a
// role without moving anyone gives the same structure. Labels, sentences and citations are left
// out as well.
AbstractStructure Structure(const Abstract& a) {
  AbstractStructure s;
  std::map<std::string, std::vector<std::string>> groups;  // role key → ids as written
  for (const AbstractAgent& g : a.agents) {
    std::string key = TrimmedCopy(g.role);
    // A blank role falls into the unclassified group, so the two ways of writing it compare as
    // equal.
    if (key.empty()) key = kUnclassified;
    groups[key].push_back(g.id);
  }
  std::map<std::string, std::string> setOf;
  for (auto& [key, ids] : groups) {
    // Sorting makes the set independent of the order of the agents: b and a in one role give
    // "a+b".
    std::sort(ids.begin(), ids.end());
    setOf[key] = Join(ids, "+");
    s.Roles.push_back(setOf[key]);
  }
  std::sort(s.Roles.begin(), s.Roles.end());
  // A second pass is needed because a group's joined name is known only once all agents have been
  // sorted into groups.
  for (const AbstractAgent& g : a.agents) {
    std::string key = TrimmedCopy(g.role);
    if (key.empty()) key = kUnclassified;
    s.AgentRole[g.id] = setOf[key];
    s.Gates[g.id] = int64_t(g.gates.size());
    s.Notes[g.id] = int64_t(g.notes.size());
  }
  if (a.spine.order.empty()) {
    s.Spine.push_back("absent");
  } else {
    for (const std::string& entry : a.spine.order) {
      auto it = setOf.find(entry);
      // The question mark marks an entry that matches no agent's role. Such an abstract may still
      // be compared, since nothing here requires it to have been validated.
      s.Spine.push_back(it == setOf.end() ? "?" + entry : it->second);
    }
  }
  for (const AbstractFlow& f : a.flows) {
    std::vector<std::string> to;
    for (const std::string& t : f.to) to.push_back(TrimmedCopy(t));
    std::sort(to.begin(), to.end());
    // A flow from a to c and b reads "a -> b,c (primary)". The tier is part of the text, so
    // changing it later shows as one flow gone and one new.
    s.Flows.push_back(TrimmedCopy(f.from) + " -> " + Join(to, ",") + " (" + f.tier + ")");
  }
  std::sort(s.Flows.begin(), s.Flows.end());
  return s;
}

// Turns the spine into readable text: "a+b" followed by "c" becomes "{a, b} → {c}".
std::string spineOf(const AbstractStructure& s) {
  if (s.Spine.empty() || s.Spine == std::vector<std::string>{"absent"}) return "absent";
  std::vector<std::string> shown;
  for (const std::string& e : s.Spine) shown.push_back(BracedSet(e));
  return Join(shown, " → ");
}

// Compares two lists as bags, so repeats count and order does not. The first result holds what
// only b has, the second what only a has, both in byte order.
std::pair<std::vector<std::string>, std::vector<std::string>> setDiff(
    const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // With a = x, x, y and b = x, z the counts are x 1, y 1 and z -1, so z was added and x and y
  // were removed.
  std::map<std::string, int64_t> count;
  for (const std::string& s : a) ++count[s];
  for (const std::string& s : b) --count[s];
  std::vector<std::string> added, removed;
  for (const auto& [s, n] : count) {
    for (int64_t i = 0; i < -n; ++i) added.push_back(s);
    for (int64_t i = 0; i < n; ++i) removed.push_back(s);
  }
  return {added, removed};
}

// The order of the sentences matters, because ValidateAbstractAgainst quotes just the first:
// roles, then agents, spine, flows, gates and notes. An empty result means that the two structures
// agree.
std::vector<std::string> CompareStructure(const Abstract& first, const Abstract& second) {
  const AbstractStructure x = Structure(first);
  const AbstractStructure y = Structure(second);
  std::vector<std::string> out;

  auto [rolesAdded, rolesRemoved] = setDiff(x.Roles, y.Roles);
  for (const std::string& r : rolesRemoved)
    out.push_back("a role only in the first reading, holding " + BracedSet(r));
  for (const std::string& r : rolesAdded)
    out.push_back("a role only in the second reading, holding " + BracedSet(r));

  // One move shows up for everybody it touches. If b leaves a to join c, then a, b and c each get
  // a sentence, as the set around each of them has changed.
  for (const auto& [id, set] : x.AgentRole) {
    auto it = y.AgentRole.find(id);
    if (it == y.AgentRole.end())
      out.push_back(id + " is placed only in the first reading");
    else if (it->second != set)
      out.push_back(id + " is grouped with " + BracedSet(set) + " in the first reading and with " +
                    BracedSet(it->second) + " in the second");
  }
  for (const auto& [id, set] : y.AgentRole)
    if (!x.AgentRole.contains(id)) out.push_back(id + " is placed only in the second reading");

  // Spines hold member sets and not role ids, so moving an agent into or out of a role on the
  // spine is reported here as well.
  if (Join(x.Spine, " | ") != Join(y.Spine, " | "))
    out.push_back("the spine is " + spineOf(x) + " in the first reading and " + spineOf(y) +
                  " in the second");

  auto [flowsAdded, flowsRemoved] = setDiff(x.Flows, y.Flows);
  for (const std::string& f : flowsRemoved) out.push_back("a flow only in the first reading: " + f);
  for (const std::string& f : flowsAdded) out.push_back("a flow only in the second reading: " + f);

  // Agents found in one reading only are skipped, having been reported above. Only the number of
  // entries is compared, so a reworded gate is no difference.
  for (const auto& [id, n] : x.Gates)
    if (auto it = y.Gates.find(id); it != y.Gates.end() && it->second != n)
      out.push_back(id + " carries " + Itoa(n) + " \"gates\" entries in the first reading and " +
                    Itoa(it->second) + " in the second");
  for (const auto& [id, n] : x.Notes)
    if (auto it = y.Notes.find(id); it != y.Notes.end() && it->second != n)
      out.push_back(id + " carries " + Itoa(n) + " notes in the first reading and " +
                    Itoa(it->second) + " in the second");
  return out;
}

// previous may be null, which means there is nothing to compare with. It is not validated here;
// only the new answer is.
Status ValidateAbstractAgainst(const Facts& facts, const Map& flat, const Abstract& a,
                               const Abstract* previous) {
  KESH_TRY(validateAbstractAlone(facts, flat, a));
  // Any text in changed_because that is not blank settles the matter, and the structures are then
  // not compared at all.
  if (previous == nullptr || !BlankText(a.changed_because)) return Ok();
  const std::vector<std::string> diffs = CompareStructure(*previous, a);
  if (diffs.empty()) return Ok();
  // Only the first difference is quoted, and the model may answer it in two ways: restore the old
  // grouping or give a reason.
  return RefuseWith("this reading departs from the previous one — " + diffs.front() +
                    " — and says nothing about why; either give the previous grouping back, " +
                    "or write a top-level \"changed_because\" naming what in the lines contradicts "
                    "it");
}

}  // namespace kesh::agentmap
