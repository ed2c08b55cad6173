/*
 * Builds one small valid answer together with the facts and relations it was read from, then
 * breaks or varies one part of it per case and compares the exact sentence that comes back. Most
 * tests go through Fixture::alone(), which runs the single-answer checks; the later ones compare
 * the shapes of two readings. Cases use a fresh Fixture, so a change cannot leak into the next
 * one. Where a case holds two faults, the expected sentence fixes which check runs first, so
 * reordering the checks breaks it. Entries are counted from 1 in the messages but from 0 in the
 * code: agents[3] is "agent 4".
 */
#include "agentmap/abstract_validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kesh::agentmap {
namespace abstract_validate_test {
namespace {

using V = std::vector<std::string>;
using wire::RepositoryMapRelation;

constexpr const char* kRepo = "repo";
// The owner as an endpoint of relations: "owner:" followed by the repository id. It is not on the
// roster, yet r4 runs to it and r6 runs from it, and a flow may start there.
constexpr const char* kOwner = "owner:repo";

// The kind is the second argument here, while the struct takes it after both endpoints; the named
// initialisers keep the four strings from being swapped.
RepositoryMapRelation Rel(std::string id, std::string kind, std::string from, std::string to,
                          std::vector<wire::RepositoryMapSource> sources = {}) {
  return RepositoryMapRelation{.id = std::move(id),
                               .from = std::move(from),
                               .to = std::move(to),
                               .kind = std::move(kind),
                               .label = "",
                               .sources = std::move(sources)};
}

// Keeps the path exactly as given, so cases can cite "./x.md" and see both how it resolves and how
// a refusal quotes it.
AbstractSource Src(std::string path, int64_t line) { return {std::move(path), line}; }

// Four agents; relations of three kinds; one fact line also seen elsewhere,
// an opening block and a relation citing a range.
struct Fixture {
  Facts facts;
  Map flat;
  Abstract a;

  // Sets up an answer that accounts for each of the six relations exactly once: r1 and r2 in a's
  // flow, r3 in b's flow, r4 in b's gate, r5 in c's note and r6 in d's gate. Adding a relation
  // here without a "covers" entry for it makes the accepted cases fail.
  Fixture() {
    facts.repository_id = kRepo;
    for (const char* id : {"a", "b", "c", "d"})
      facts.roster.push_back(FactAgent{.id = id, .name = id});
    facts.lines = {
        FactLine{.path = "x.md", .line = 1, .also_at = {FactWhere{"y.md", 5}}},
        FactLine{.path = "x.md", .line = 2},
        FactLine{.path = "x.md", .line = 3},
    };
    facts.headers = {FactHeader{.agent = "a", .path = "a.md", .start_line = 1, .end_line = 4}};
    flat.repository_id = kRepo;
    // The approvals run in both directions, r4 from b to the owner and r6 from the owner to d. In
    // both cases the gate belongs to the agent at the other end from the owner. The range on r1 is
    // what lets a's flow cite z.md:11.
    flat.relations = {
        Rel("r1", "handoff", "a", "b", {{"z.md", 10, 12, ""}}),
        Rel("r2", "handoff", "a", "c"),
        Rel("r3", "handoff", "b", "c"),
        Rel("r4", "approval", "b", kOwner),
        Rel("r5", "prohibited", "c", "d"),
        Rel("r6", "approval", kOwner, "d"),
    };

    // The first citation is written "./x.md" on purpose, to show that a leading "./" still
    // resolves to x.md.
    a.roles = {
        AbstractRole{"plan", "Planning", "Decides what to build.", {Src("./x.md", 1)}},
        AbstractRole{"work", "Building", "Builds it.", {Src("a.md", 3)}},
    };
    // The sentence of b ends in an ellipsis followed by a parenthesis, which must not count as cut
    // off. Agent d is "unclassified", a value that needs no declared role.
    a.agents = {
        AbstractAgent{.id = "a", .role = "plan", .sentence = "Plans the work."},
        AbstractAgent{.id = "b",
                      .role = "work",
                      .sentence = "Builds (see notes\u2026)",
                      .gates = {AbstractGate{
                          "owner signs off", "The owner approves.", {"r4"}, {Src("x.md", 3)}}}},
        AbstractAgent{.id = "c",
                      .role = "work",
                      .sentence = "Tests it.",
                      .notes = {AbstractNote{"Never hands to d.", {"r5"}, {Src("x.md", 3)}}}},
        AbstractAgent{
            .id = "d",
            .role = "unclassified",
            .sentence = "Ships it.",
            .gates = {AbstractGate{"release", "The owner releases.", {"r6"}, {Src("y.md", 5)}}}},
    };
    // Holds role ids, not agent ids. The unclassified agent d has no place in it.
    a.spine.order = {"plan", "work"};
    // The order matters to the cases below: "flow 1" is b's single-target flow and "flow 2" is a's
    // fan to b and c. With two targets, the fan needs one routing rule for each; b's flow needs
    // none.
    a.flows = {
        AbstractFlow{.from = "b",
                     .to = {"c"},
                     .tier = "secondary",
                     .label = "builds go to test",
                     .covers = {"r3"},
                     .sources = {Src("x.md", 2)}},
        AbstractFlow{.from = "a",
                     .to = {"b", "c"},
                     .tier = "primary",
                     .label = "plans",
                     .routing = {{"b", "to build"}, {"c", "to test"}},
                     .covers = {"r1", "r2"},
                     .sources = {Src("z.md", 11)}},
    };
  }

  Status alone() const { return validateAbstractAlone(facts, flat, a); }
};

// Gives an accepted status a text of its own, so that an unexpected refusal shows its sentence in
// the failed comparison instead of a bare false.
std::string Text(const Status& s) { return s ? std::string("accepted") : s.error().text(); }

TEST(AbstractValidate, TheFixturePasses) {
  Fixture f;
  EXPECT_EQ(Text(f.alone()), "accepted");
}

TEST(AbstractValidate, RefusalsInTheOrderOfTheChecks) {
  // One fault, or two where the order of checks is at stake, applied to a fresh valid fixture,
  // with the whole sentence expected back.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    std::string want;
  };
  // One byte over the limit of 480, the smallest text that is refused.
  const std::string big(481, 'x');
  const std::vector<Case> cases = {
      {"no roster", [](Fixture& f) { f.facts.roster.clear(); },
       "these facts declare no agents, so there is nothing to abstract"},
      {"sizes before anything else",
       [&](Fixture& f) {
         // Two faults at once: a text that is too long and a roster agent "e" with no entry. The
         // size is reported, so the limits are checked before the agents are matched with the
         // roster.
         f.a.primary_reason = big;
         f.facts.roster.push_back(FactAgent{.id = "e"});
       },
       "\"primary_reason\" is 481 bytes; at most 480 fit — say it shorter, do not cut it off"},
      {"too many aliases", [](Fixture& f) { f.a.agents[0].aliases = V(9, "x"); },
       "agent 1's \"aliases\" has 9 entries; at most 8 may"},
      {"an alias of spaces",
       [](Fixture& f) {
         // An alias made of spaces counts as empty. The message points at alias 2 because the
         // first one is good.
         f.a.agents[1].aliases = {"Builder", "  "};
       },
       "agent 2's alias 2 is empty; leave the list out instead"},
      {"an alias repeated once normalised",
       [](Fixture& f) {
         // Both spellings normalise to "the builder": case, doubled spaces and outer spaces do not
         // make an alias different.
         f.a.agents[1].aliases = {"The  Builder", " the builder "};
       },
       "agent 2's alias 2 repeats a spelling already in the same list"},
      {"a gate's short too long before a flow label",
       [&](Fixture& f) {
         // Both texts are too long, and the gate is the one named, so sizes inside the agents are
         // read before those of the flows.
         f.a.agents[3].gates[0].short_ = big;
         f.a.flows[0].label = big;
       },
       "agent 4's \"gates\" entry 1's \"short\" is 481 bytes; at most 480 fit — say it shorter, "
       "do not cut it off"},
      {"routing rule too long", [&](Fixture& f) { f.a.flows[1].routing[1].when = big; },
       "flow 2's routing rule 2 is 481 bytes; at most 480 fit — say it shorter, do not cut it "
       "off"},
      {"too many unresolved", [](Fixture& f) { f.a.unresolved.resize(65); },
       "\"unresolved\" has 65 entries; at most 64 may"},
      {"role without id", [](Fixture& f) { f.a.roles[1].id = " "; },
       "role 2 has no id; every role needs a short id of your own"},
      {"role called unclassified", [](Fixture& f) { f.a.roles[1].id = "unclassified"; },
       "role \"unclassified\" uses the reserved value \"unclassified\"; that is what an agent you "
       "cannot place is given, not a role you declare"},
      {"two roles one id", [](Fixture& f) { f.a.roles[1].id = " plan"; },
       "two roles share the id \"plan\"; each role needs its own"},
      {"role without name", [](Fixture& f) { f.a.roles[0].name = " "; },
       "role \"plan\" has no name; name it in this repository's own words"},
      {"role without description", [](Fixture& f) { f.a.roles[0].description = ""; },
       "role \"plan\" has no description; give it one sentence"},
      {"role without citation", [](Fixture& f) { f.a.roles[0].sources.clear(); },
       "role \"plan\" has no citation; cite the line that says it"},
      {"role with nine citations",
       [](Fixture& f) { f.a.roles[0].sources = std::vector<AbstractSource>(9, Src("x.md", 1)); },
       "role \"plan\" lists 9 citations; the limit is 8"},
      {"role citing a line not shown",
       [](Fixture& f) { f.a.roles[0].sources.push_back(Src("./x.md", 9)); },
       "role \"plan\" cites ./x.md:9, which is not one of the lines you were shown"},
      {"an agent off the roster before one missing",
       [](Fixture& f) {
         // Here "zed" is not on the roster and d has lost its entry. The unknown id is reported
         // first, quoted with its leading space as the model wrote it.
         f.a.agents[0].id = " zed";
         f.a.agents.pop_back();
       },
       "agent 1 is \" zed\", which this repository does not declare; use only the agent ids you "
       "were given"},
      {"an agent placed twice", [](Fixture& f) { f.a.agents[1].id = " a "; },
       "the abstraction places \"a\" twice; every agent gets exactly one entry"},
      {"an empty role", [](Fixture& f) { f.a.agents[0].role = ""; },
       "\"a\" has the role \"\", which is not one of the roles you declared; use a declared role "
       "id or \"unclassified\""},
      {"no sentence", [](Fixture& f) { f.a.agents[2].sentence = "  "; },
       "\"c\" has no sentence; write one full sentence about what it does"},
      {"a sentence ending in three full stops",
       [](Fixture& f) { f.a.agents[2].sentence = "Tests it and..."; },
       "\"c\"'s sentence ends as though it were cut short; write the whole sentence out, with no "
       "ellipsis"},
      {"a sentence ending in an em dash",
       [](Fixture& f) { f.a.agents[2].sentence = "Tests it \u2014 "; },
       "\"c\"'s sentence ends as though it were cut short; write the whole sentence out, with no "
       "ellipsis"},
      {"a roster agent missing", [](Fixture& f) { f.a.agents.pop_back(); },
       "the abstraction says nothing about \"d\"; every agent gets an entry, with a role or "
       "\"unclassified\""},
      {"a role without members",
       [](Fixture& f) {
         // The new role is complete and its citation resolves, so the lack of members is the one
         // thing left to refuse.
         f.a.roles.push_back({"spare", "Spare", "Nothing.", {Src("x.md", 1)}});
       },
       "the role \"spare\" has no agents in it; a role with no members is not a role"},
      {"spine with both", [](Fixture& f) { f.a.spine.absent = "none"; },
       "the spine has both an order and an absence; give exactly one of them"},
      {"spine with neither",
       [](Fixture& f) {
         // A blank "absent" counts as not given; with the order cleared as well, the spine has
         // neither of the two.
         f.a.spine.order.clear();
         f.a.spine.absent = " ";
       },
       "the spine is empty; give either an order of role ids or one sentence in \"absent\" saying "
       "why this repository has none"},
      {"spine entry with spaces", [](Fixture& f) { f.a.spine.order[0] = " plan "; },
       "the spine names \" plan \", which is not one of the roles you declared"},
      {"spine entry twice", [](Fixture& f) { f.a.spine.order.push_back("plan"); },
       "the spine names \"plan\" twice; each role appears at most once"},
      {"flow from nobody", [](Fixture& f) { f.a.flows[0].from = "zed "; },
       "flow 1 starts at \"zed \", which is not one of the ids you were given"},
      {"two flows from one agent", [](Fixture& f) { f.a.flows[1].from = " b"; },
       "flow 2 and flow 1 both start at \"b\"; everything one agent passes on goes in ONE flow, "
       "with every agent it reaches listed in that flow's \"to\""},
      {"flow without target", [](Fixture& f) { f.a.flows[0].to.clear(); }, "flow 1 has no target"},
      {"flow to nobody", [](Fixture& f) { f.a.flows[0].to = {"zed"}; },
       "flow 1 ends at \"zed\", which is not one of the ids you were given"},
      {"flow to itself", [](Fixture& f) { f.a.flows[0].to = {"b "}; },
       "flow 1 starts and ends at \"b\"; a flow goes from one node to others"},
      {"flow target twice",
       [](Fixture& f) {
         // Targets are compared trimmed, so "c" and " c" are the same agent. The repeat is
         // reported before the lack of routing rules that two targets would call for.
         f.a.flows[0].to = {"c", " c"};
       },
       "flow 1 names \"c\" twice among its targets"},
      {"flow tier unknown", [](Fixture& f) { f.a.flows[0].tier = "Primary"; },
       "flow 1 has tier \"Primary\"; the tiers are primary, secondary and detail"},
      {"flow without label", [](Fixture& f) { f.a.flows[0].label = ""; },
       "flow 1 has no label; say in your own words what moves"},
      {"fan routing to a non-target", [](Fixture& f) { f.a.flows[1].routing[0].to = "d"; },
       "flow 2's routing names \"d\", which is not one of its targets"},
      {"fan routing twice", [](Fixture& f) { f.a.flows[1].routing[1].to = " b"; },
       "flow 2's routing names \"b\" twice"},
      {"fan routing without when", [](Fixture& f) { f.a.flows[1].routing[1].when = " "; },
       "flow 2's routing for \"c\" does not say when work goes there"},
      {"fan target without routing", [](Fixture& f) { f.a.flows[1].routing.pop_back(); },
       "flow 2 has 2 targets and no routing rule for \"c\"; a flow with several targets needs one "
       "rule per target"},
      {"flow without citation", [](Fixture& f) { f.a.flows[0].sources.clear(); },
       "flow 1 has no citation; cite the line that says it"},
      {"flow covering nothing", [](Fixture& f) { f.a.flows[0].covers.clear(); },
       "flow 1 covers no relation; every flow, every \"gates\" entry and every \"notes\" entry "
       "accounts for at least one of the relations you were given"},
      {"flow covering an unknown id", [](Fixture& f) { f.a.flows[0].covers = {"r3 "}; },
       "flow 1 covers \"r3 \", which is not one of the relation ids you were given"},
      {"a relation covered by a flow then a note",
       [](Fixture& f) {
         // A note may not cover a hand-off either, but the double cover is what gets reported. The
         // sentence names both places, the flow first.
         f.a.agents[1].notes = {AbstractNote{"No.", {"r3"}, {Src("x.md", 2)}}};
       },
       "relation r3 is covered twice — by flow 1 and by \"b\"'s \"notes\" entry 1; every relation "
       "is accounted for exactly once"},
      {"flow covering another kind", [](Fixture& f) { f.a.flows[0].covers = {"r4"}; },
       "flow 1 covers relation r4, which is of kind \"approval\" and belongs somewhere else"},
      {"flow covering another route",
       [](Fixture& f) {
         // Relation r3 runs b to c and fits the flow; r1 runs a to b and does not start at the
         // flow's "from". The kind is right for both, so the route alone decides.
         f.a.flows[0].covers = {"r3", "r1"};
       },
       "flow 1 covers relation r1, which runs \"a\" -> \"b\"; a flow may only cover relations "
       "that run from its own \"from\" to one of its targets"},
      {"gate without label", [](Fixture& f) { f.a.agents[1].gates[0].label = " "; },
       "\"b\"'s \"gates\" entry 1 has no label"},
      {"gate without short", [](Fixture& f) { f.a.agents[1].gates[0].short_ = ""; },
       "\"b\"'s \"gates\" entry 1 has no \"short\"; the card needs a form a reader takes in at a "
       "glance, of at most 3 words"},
      {"gate short of four words",
       [](Fixture& f) {
         // Relation r4 belongs to b and is already covered by b's gate, yet the refusal is about
         // the four words: the form of a gate is checked before what it covers.
         f.a.agents[0].gates = {AbstractGate{"one two three four", "L.", {"r4"}, {Src("x.md", 3)}}};
       },
       "\"a\"'s \"gates\" entry 1's \"short\" is 4 words; at most 3 fit on a card"},
      {"gate short of three words in 49 bytes",
       [](Fixture& f) {
         // 20 + 1 + 20 + 1 + 7 = 49 bytes in three words, so the word limit is met and the byte
         // limit of 48 is passed by one.
         f.a.agents[1].gates[0].short_ =
             std::string(20, 'a') + " " + std::string(20, 'b') + " ccccccc";
       },
       "\"b\"'s \"gates\" entry 1's \"short\" is 49 bytes; the limit is 48"},
      {"gate without citation", [](Fixture& f) { f.a.agents[1].gates[0].sources.clear(); },
       "\"b\"'s \"gates\" entry 1 has no citation; cite the line that says it"},
      {"gate covering another agent's approval",
       [](Fixture& f) { f.a.agents[1].gates[0].covers = {"r6"}; },
       "\"b\"'s \"gates\" entry 1 covers relation r6, which belongs to \"d\" and not to \"b\""},
      {"note without text", [](Fixture& f) { f.a.agents[2].notes[0].text = ""; },
       "\"c\"'s \"notes\" entry 1 has no text"},
      {"note covering an approval", [](Fixture& f) { f.a.agents[2].notes[0].covers = {"r6"}; },
       "\"c\"'s \"notes\" entry 1 covers relation r6, which is of kind \"approval\" and belongs "
       "somewhere else"},
      {"two relations uncovered",
       [](Fixture& f) {
         // Leaves r4 and r6 uncovered, one running to the owner and one from it. The hint has to
         // name the agent's end each time: b for r4 and d for r6.
         f.a.agents[1].gates.clear();
         f.a.agents[3].gates.clear();
       },
       "2 of the 6 relations you were given are accounted for nowhere. Add a \"covers\" entry for "
       "each of these, and change nothing else: r4 (approval, \"b\" -> \"owner:repo\") belongs "
       "in the \"gates\" list of \"b\"; r6 (approval, \"owner:repo\" -> \"d\") belongs in the "
       "\"gates\" list of \"d\""},
      {"an uncovered hand-off and prohibition",
       [](Fixture& f) {
         // Dropping b's flow frees r3 and clearing c's notes frees r5. The hint depends on the
         // kind: a hand-off goes to the flow that starts at its "from", a prohibition to the notes
         // of its "from".
         f.a.flows.erase(f.a.flows.begin());
         f.a.agents[2].notes.clear();
       },
       "2 of the 6 relations you were given are accounted for nowhere. Add a \"covers\" entry for "
       "each of these, and change nothing else: r3 (handoff, \"b\" -> \"c\") belongs in the one "
       "flow whose \"from\" is \"b\"; r5 (prohibited, \"c\" -> \"d\") belongs in the \"notes\" "
       "list of \"c\""},
      {"unresolved without text",
       [](Fixture& f) {
         // The citation is good, so the blank text is the fault that shows.
         f.a.unresolved = {AbstractUnresolved{" ", {Src("x.md", 1)}}};
       },
       "unresolved 1 has no text"},
      {"unresolved without citation",
       [](Fixture& f) {
         // The reverse of the case above: a text, but nothing cited for it.
         f.a.unresolved = {AbstractUnresolved{"Bob", {}}};
       },
       "unresolved 1 has no citation; cite the line that says it"},
      {"contradiction without message",
       [](Fixture& f) {
         // An empty message is refused although its citation resolves.
         f.a.contradictions = {AbstractContradiction{"", {Src("x.md", 1)}}};
       },
       "contradiction 1 has no message"},
      {"contradiction citing a line not shown",
       [](Fixture& f) {
         // No fact line, opening block or relation mentions q.md, so the citation cannot resolve.
         f.a.contradictions = {AbstractContradiction{"Both.", {Src("q.md", 1)}}};
       },
       "contradiction 1 cites q.md:1, which is not one of the lines you were shown"},
  };
  // The trace names the failing case. An answer that is wrongly accepted ends the test at the
  // ASSERT, which also keeps error() from being asked of a successful status.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.change(f);
    Status got = f.alone();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// The near misses of the refusals: inputs that look like a fault, or sit exactly on a limit, and
// must still pass.
TEST(AbstractValidate, AcceptedVariants) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
  };
  const std::vector<Case> cases = {
      {"a role id with spaces declares the trimmed id",
       [](Fixture& f) { f.a.roles[0].id = " plan "; }},
      {"a sentence ending in an ellipsis and a parenthesis", [](Fixture&) {}},
      {"a flow from the owner",
       [](Fixture& f) {
         // The new relation r7 is needed because the flow must cover something and r1 to r6 are
         // taken. The routing rule names "zed" and gives no "when", yet passes: with a single
         // target the rules are not checked.
         f.flat.relations.push_back(Rel("r7", "handoff", kOwner, "a"));
         f.a.flows.push_back(AbstractFlow{.from = kOwner,
                                          .to = {"a"},
                                          .tier = "detail",
                                          .label = "asks",
                                          .routing = {{"zed", ""}},
                                          .covers = {"r7"},
                                          .sources = {Src("x.md", 1)}});
       }},
      {"a short of three words in 48 bytes",
       [](Fixture& f) {
         // 20 + 1 + 20 + 1 + 6 = 48 bytes, exactly the limit, and three words, exactly the other
         // limit.
         f.a.agents[1].gates[0].short_ =
             std::string(20, 'a') + " " + std::string(20, 'b') + " cccccc";
       }},
      {"the facts' repository id when the map has none",
       [](Fixture& f) { f.flat.repository_id = ""; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.change(f);
    EXPECT_EQ(Text(f.alone()), "accepted");
  }
}

// A roster of ten in a chain, one primary flow per link.
Fixture Chain(size_t primaries) {
  // Starts from the fixture to keep its fact lines, which the citations of x.md:1 and x.md:2 below
  // rely on; the roster, the relations and the answer are replaced.
  Fixture f;
  f.facts.roster.clear();
  f.flat.relations.clear();
  f.a = Abstract{};
  // One role holds all ten agents, so there is no order of roles to give and the spine states its
  // absence instead.
  f.a.roles = {AbstractRole{"all", "All", "Everyone.", {Src("x.md", 1)}}};
  f.a.spine.absent = "One role.";
  for (size_t i = 0; i < 10; ++i) {
    const std::string id = "n" + std::to_string(i);
    f.facts.roster.push_back(FactAgent{.id = id});
    f.a.agents.push_back(AbstractAgent{.id = id, .role = "all", .sentence = "Works."});
  }
  // Ten agents make nine links, n0 to n1 up to n8 to n9, covered one to one by r0 to r8. Each flow
  // has its own start, as one agent may start only one flow. The first `primaries` links are
  // primary and the rest secondary.
  for (size_t i = 0; i < 9; ++i) {
    const std::string from = "n" + std::to_string(i), to = "n" + std::to_string(i + 1);
    const std::string id = "r" + std::to_string(i);
    f.flat.relations.push_back(Rel(id, "handoff", from, to));
    f.a.flows.push_back(AbstractFlow{.from = from,
                                     .to = {to},
                                     .tier = i < primaries ? "primary" : "secondary",
                                     .label = "passes",
                                     .covers = {id},
                                     .sources = {Src("x.md", 2)}});
  }
  return f;
}

TEST(AbstractValidate, MoreThanEightPrimaryFlowsNeedAReason) {
  // With 8, the link from n8 is secondary and the count sits on the limit; with 9, all links are
  // primary and one sentence of reason is required.
  EXPECT_EQ(Text(Chain(8).alone()), "accepted");
  Fixture nine = Chain(9);
  EXPECT_EQ(Text(nine.alone()),
            "9 flows are primary and at most 8 may be; lower some of them or write a "
            "\"primary_reason\" of one sentence saying why this repository needs more");
  nine.a.primary_reason = "It is a long pipeline.";
  EXPECT_EQ(Text(nine.alone()), "accepted");
}

TEST(AbstractValidate, CitationsResolve) {
  Fixture f;
  const citations c = citable(f.facts, f.flat);
  struct Case {
    AbstractSource s;
    bool want;
  };
  const std::vector<Case> cases = {
      {Src("x.md", 2), true},  {Src("./x.md", 2), true}, {Src(" ./x.md ", 2), true},
      {Src("x.md", 4), false}, {Src("y.md", 5), true},   {Src("y.md", 4), false},
      {Src("a.md", 3), true},  {Src("a.md", 5), false},  {Src("z.md", 10), true},
      {Src("z.md", 12), true}, {Src("z.md", 13), false}, {Src(".//x.md", 2), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.s.path + ":" + std::to_string(k.s.line));
    EXPECT_EQ(c.resolves(k.s), k.want);
  }
  // An empty list passes when no citation is required; the refusals for a missing one come from
  // callers that pass true.
  EXPECT_TRUE(c.check({}, "x", false));
}

TEST(AbstractValidate, Truncated) {
  struct Case {
    const char* text;
    bool want;
  };
  // Trailing spaces are ignored, and two full stops are enough. A plain hyphen does not count as a
  // dash, a closing parenthesis after the ellipsis hides it, and an empty text is not truncated.
  const std::vector<Case> cases = {
      {"Done.", false},       {"Done..", true},      {"Done...  ", true}, {"Done\u2026", true},
      {"Done\u2026)", false}, {"Done \u2014", true}, {"Done - ", false},  {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(truncated(c.text), c.want);
  }
}

TEST(AbstractValidate, NormaliseAndSetDiff) {
  EXPECT_EQ(normalise("  The\tCode  REVIEWER\n"), "the code reviewer");
  EXPECT_EQ(normalise(" \t "), "");
  // Repeats count: b occurs twice in the first list and once in the second, so one b is removed; c
  // occurs once and then twice, so one c is added.
  auto [added, removed] = setDiff({"a", "b", "b", "c"}, {"b", "c", "c", "d"});
  EXPECT_EQ(added, (V{"c", "d"}));
  EXPECT_EQ(removed, (V{"a", "b"}));
}

TEST(AbstractValidate, StructureOfTheFixture) {
  Fixture f;
  // Roles are identified by their members, so "plan" and "work" do not appear: they become "a" and
  // "b+c", and the unclassified d stands as "d". The flow from a comes first although the fixture
  // lists it second.
  AbstractStructure s = Structure(f.a);
  EXPECT_EQ(s.Roles, (V{"a", "b+c", "d"}));
  EXPECT_EQ(s.AgentRole.at("c"), "b+c");
  EXPECT_EQ(s.Spine, (V{"a", "b+c"}));
  EXPECT_EQ(s.Flows, (V{"a -> b,c (primary)", "b -> c (secondary)"}));
  EXPECT_EQ(s.Gates.at("b"), 1);
  EXPECT_EQ(s.Notes.at("c"), 1);
  EXPECT_EQ(spineOf(s), "{a} → {b, c}");
  // The shape is taken without validation, so a spine entry that matches no role must still show
  // up; it is written with a question mark.
  f.a.spine.order = {"work", "ghost"};
  EXPECT_EQ(spineOf(Structure(f.a)), "{b, c} → {?ghost}");
}

TEST(AbstractValidate, AgainstThePreviousReading) {
  // The previous reading in all cases below; const, so no case can alter what the others are
  // compared with.
  const Fixture before;
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    std::string first;  // the first difference; empty for none
  };
  const std::vector<Case> cases = {
      {"the spine given up",
       [](Fixture& f) {
         // Both halves change, because a spine with neither an order nor an absence would be
         // refused before any comparison.
         f.a.spine.order.clear();
         f.a.spine.absent = "No order.";
       },
       "the spine is {a} → {b, c} in the first reading and absent in the second"},
      {"renamed roles and reworded sentences",
       [](Fixture& f) {
         // The new id must be written in the role, in its agent and in the spine, or the answer
         // would fail on its own. The member sets stay {a} and {b, c}, so neither ids, names nor
         // wording count as a change of shape.
         f.a.roles[0].id = "planning";
         f.a.roles[0].name = "Deciding";
         f.a.agents[0].role = "planning";
         f.a.spine.order[0] = "planning";
         f.a.agents[1].sentence = "Writes code.";
         f.a.flows[0].label = "code moves";
         f.a.agents[1].gates[0].label = "The owner says yes.";
       },
       ""},
      {"one agent moved", [](Fixture& f) { f.a.agents[2].role = "plan"; },
       "a role only in the first reading, holding {a}"},
      {"a gate added",
       [](Fixture& f) {
         // A second gate needs a relation of its own, since r4 is already covered; r7 gives b a
         // second approval to cover.
         f.flat.relations.push_back(Rel("r7", "approval", "b", kOwner));
         f.a.agents[1].gates.push_back(
             AbstractGate{"owner again", "Again.", {"r7"}, {Src("x.md", 3)}});
       },
       "b carries 1 \"gates\" entries in the first reading and 2 in the second"},
      {"a flow's tier changed", [](Fixture& f) { f.a.flows[0].tier = "detail"; },
       "a flow only in the first reading: b -> c (secondary)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.change(f);
    // Makes sure the changed answer is valid by itself, so that a refusal further down can come
    // only from the comparison.
    ASSERT_EQ(Text(f.alone()), "accepted");
    std::vector<std::string> diffs = CompareStructure(before.a, f.a);
    Status got = ValidateAbstractAgainst(f.facts, f.flat, f.a, &before.a);
    if (c.first.empty()) {
      EXPECT_TRUE(diffs.empty());
      EXPECT_EQ(Text(got), "accepted");
      continue;
    }
    ASSERT_FALSE(diffs.empty());
    EXPECT_EQ(diffs.front(), c.first);
    // The refusal quotes the first difference alone, which is why the order of CompareStructure
    // matters to the model.
    EXPECT_EQ(Text(got), "this reading departs from the previous one — " + c.first +
                             " — and says nothing about why; either give the previous grouping "
                             "back, or write a top-level \"changed_because\" naming what in the "
                             "lines contradicts it");
    // A reason makes the same change acceptable. The last check passes no previous reading: a
    // "changed_because" with nothing to compare against is no fault.
    f.a.changed_because = "Line 3 now says so.";
    EXPECT_EQ(Text(ValidateAbstractAgainst(f.facts, f.flat, f.a, &before.a)), "accepted");
    EXPECT_EQ(Text(ValidateAbstractAgainst(f.facts, f.flat, f.a, nullptr)), "accepted");
  }
}

TEST(AbstractValidate, EveryKindOfDifferenceInOrder) {
  Fixture f;
  // Both start as copies of one answer, so the differences found are those made below. They go
  // straight to CompareStructure, which sees no facts, so "e" need not be on the roster.
  Abstract x = f.a, y = f.a;
  y.agents[2].role = "plan";  // c joins a
  y.agents.push_back(AbstractAgent{.id = "e", .role = "plan"});
  y.agents[2].notes.push_back({});
  y.spine.order = {"work", "plan"};
  // A flow's tier is part of its identity, so changing it gives two differences: the secondary
  // flow is gone and a primary one is new.
  y.flows[0].tier = "primary";
  // Fixes the order: role sets, then agents, spine, flows and notes, with the first reading's
  // losses before the second's additions. Moving c alters the sets of a and b too, so they are
  // listed as well; d keeps its set and is not mentioned.
  EXPECT_EQ(CompareStructure(x, y),
            (V{"a role only in the first reading, holding {a}",
               "a role only in the first reading, holding {b, c}",
               "a role only in the second reading, holding {a, c, e}",
               "a role only in the second reading, holding {b}",
               "a is grouped with {a} in the first reading and with {a, c, e} in the second",
               "b is grouped with {b, c} in the first reading and with {b} in the second",
               "c is grouped with {b, c} in the first reading and with {a, c, e} in the second",
               "e is placed only in the second reading",
               "the spine is {a} → {b, c} in the first reading and {b} → {a, c, e} in the second",
               "a flow only in the first reading: b -> c (secondary)",
               "a flow only in the second reading: b -> c (primary)",
               "c carries 1 notes in the first reading and 2 in the second"}));
}

TEST(AbstractValidate, ChecksAnswerAloneFirst) {
  Fixture f;
  Fixture prev;
  // The two readings have the same shape, as sentences are not part of it, so this refusal can
  // come only from the checks of the single answer.
  f.a.agents[0].sentence = "";
  EXPECT_EQ(Text(ValidateAbstractAgainst(f.facts, f.flat, f.a, &prev.a)),
            "\"a\" has no sentence; write one full sentence about what it does");
}

}  // namespace
}  // namespace abstract_validate_test
}  // namespace kesh::agentmap
