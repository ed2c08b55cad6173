/*
 * Drives the map step end to end with made-up answers: validation, citation hashing, ranking,
 * summary clipping, quoting, the prompt, and the authoring loop around a scripted runner. Most
 * validation tests build an answer as JSON text, pass it through the fixture's check, which
 * decodes and validates it against one small roster and closure, and then compare the resulting
 * map or the refusal. Refusals, diagnostics and hashes are compared exactly, so a change of
 * wording or of order in the map step shows up here. Expected hashes are computed from the cited
 * text rather than written out.
 */
#include "agentmap/testdata/scripted_runner.h"
#include "agentmap/author.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hash.h"
#include "base/json_record.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "testing/fake_clock.h"

namespace kesh::agentmap::mapstep {
namespace {

using V = std::vector<std::string>;

// The owner's id is "owner:" followed by the repository id, so these two must change together.
constexpr std::string_view kRepo = "remote:github.com/acme/app";
constexpr std::string_view kOwner = "owner:remote:github.com/acme/app";

RosterEntry Entry(std::string id, std::string name, std::string summary = "", V aliases = {}) {
  RosterEntry e;
  e.ID = std::move(id);
  e.Name = std::move(name);
  e.Summary = std::move(summary);
  e.Aliases = std::move(aliases);
  return e;
}

// The hash is taken before the text is moved into the file; in the other order it would be
// computed from a moved-from string.
File FileOf(std::string path, std::string text) {
  File f;
  f.Path = std::move(path);
  f.SHA = "sha256:" + Sha256Hex(text);
  f.Text = std::move(text);
  return f;
}

// agents/a.md has eleven lines and a final newline: twelve pieces.
std::string ALines() {
  std::string s;
  for (int i = 1; i <= 11; ++i) s += "a line " + std::to_string(i) + "\n";
  return s;
}

std::string Hash(std::string_view lines) { return "sha256:" + Sha256Hex(lines); }

// Four agents: "a" (no opening block), "reviewer" (named "Reviewer", alias
// "rev", with an opening block), "architect" (a declared summary) and
// "rev-bot", whose name "rev" is also the reviewer's alias.
struct Fixture {
  // The order matters: the tests reach into the roster and the map's agents by index, for example
  // 2 for "architect" and 3 for "rev-bot".
  std::vector<RosterEntry> roster = {
      Entry("a", "a"),
      Entry("reviewer", "Reviewer", "", {"rev"}),
      Entry("architect", "architect", "Designs the system."),
      Entry("rev-bot", "rev"),
  };
  Closure closure;
  Facts facts;

  Fixture() {
    // The two files here can be cited. The set-aside template cannot, and a citation of it is
    // refused as a file that was not shown, yet the expected source count of 3 equals all three
    // together.
    closure.Files = {FileOf("agents/a.md", ALines()),
                     FileOf("agents/reviewer.md", "# Reviewer\nReviews code.\nHands to architect.")};
    closure.SetAside = {FileOf("templates/t.md", "x")};
    // The opening block covers the first two of the file's three lines. Its text must equal those
    // lines joined without a final line feed, since the hash expected for the reviewer is made
    // from the same string.
    FactHeader h;
    h.agent = "reviewer";
    h.path = "agents/reviewer.md";
    h.start_line = 1;
    h.end_line = 2;
    h.text = "# Reviewer\nReviews code.";
    facts.headers = {h};
  }

  // An answer that does not decode fails with kInternal, while the refusals under test carry
  // kInvalidArgument, so a typing error in a test's JSON is not mistaken for a refusal.
  Result<Map> Check(std::string_view answer) const {
    Result<Authored> a = json::Decode<Authored>(answer);
    if (!a) return Fail(Code::kInternal, "fixture answer: " + a.error().text());
    return Validate(kRepo, roster, closure, facts, *a);
  }
};

std::string Rel(std::string from, std::string to, std::string extra = "",
                std::string sources = R"([{"path": "agents/a.md", "start_line": 1}])") {
  return R"({"from": ")" + from + R"(", "to": ")" + to + R"(", "kind": "handoff", "sources": )" +
         sources + extra + "}";
}

// Relations are joined as given, so one element may itself hold many relations separated by
// commas. Further top-level fields go in after the closing bracket and must bring their own
// leading comma.
std::string Answer(std::vector<std::string> relations, std::string more = "") {
  std::string out = R"({"relations": [)";
  for (size_t i = 0; i < relations.size(); ++i) out += (i ? ", " : "") + relations[i];
  return out + "]" + more + "}";
}

// Each case breaks one rule and expects the full refusal text. Relations are counted from 1 in
// these messages, and a limit is mostly tested just past its edge: 9 citations against 8, a label
// of 257 bytes against 256, 513 relations against 512.
TEST(MapValidate, Refusals) {
  // Serves both the agent's summary and the owner node's, which share the limit of 480 bytes but
  // are refused in different words.
  const std::string sixHundred(600, 'x');
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += std::string(i ? ", " : "") + R"({"path": "agents/a.md", "start_line": 1})";
  // All 513 relations are the same one, so the refusal shows that rows are counted as they stand
  // in the answer and not after removing repeats.
  std::string many;
  for (int i = 0; i < 513; ++i) many += std::string(i ? ", " : "") + Rel("a", "architect");
  struct Case {
    std::string name, answer, refusal;
  } cases[] = {
      {"kind with a capital", R"({"relations": [{"from": "a", "to": "architect", "kind": "Handoff",
         "sources": [{"path": "agents/a.md", "start_line": 1}]}]})",
       "relation 1 has kind \"Handoff\"; the kinds are handoff, approval and prohibited"},
      {"blank-label prohibition", R"({"relations": [{"from": "a", "to": "architect",
         "kind": "prohibited", "label": "   ", "sources": [{"path": "agents/a.md", "start_line": 1}]}]})",
       "relation 1 is prohibited and has no label; a prohibition nobody can read is worse than no "
       "edge"},
      {"lines 5-3", Answer({Rel("a", "architect", "", R"([{"path": "agents/a.md", "start_line": 5, "end_line": 3}])")}),
       "relation 1's citation cites lines 5\u20133 of agents/a.md, which has 12 lines"},
      {"line 0", Answer({Rel("a", "architect", "", R"([{"path": "agents/a.md", "start_line": 0}])")}),
       "relation 1's citation cites lines 0\u20130 of agents/a.md, which has 12 lines"},
      {"past the end", Answer({Rel("a", "architect", "", R"([{"path": "agents/a.md", "start_line": 12, "end_line": 13}])")}),
       "relation 1's citation cites lines 12\u201313 of agents/a.md, which has 12 lines"},
      {"wrong hash", Answer({Rel("a", "architect", "", R"([{"path": "agents/a.md", "start_line": 1, "content_sha256": "sha256:00"}])")}),
       "relation 1's citation gives a content_sha256 for agents/a.md that does not match those "
       "lines"},
      {"file not shown", Answer({Rel("a", "architect", "", R"([{"path": "templates/t.md", "start_line": 1}])")}),
       "relation 1's citation points at \"templates/t.md\", which is not one of the files you were "
       "shown"},
      {"no citation", Answer({Rel("a", "architect", "", "[]")}),
       "relation 1 has no citation; every relation must quote the lines that declare it"},
      {"nine citations", Answer({Rel("a", "architect", "", "[" + nine + "]")}),
       "relation 1's citation lists 9 sources; the limit is 8"},
      {"long label", Answer({Rel("a", "architect", R"(, "label": ")" + std::string(257, 'l') + "\"")}),
       "relation 1's label is longer than 256 bytes"},
      {"model summary of 600 bytes", R"({"agents": [{"id": "a", "summary": ")" + sixHundred + R"("}]})",
       "the summary for \"a\" is 600 bytes; the limit is 480 \u2014 condense it"},
      {"agent not declared", R"({"agents": [{"id": "nobody"}]})",
       "the map names \"nobody\", which this repository does not declare; use only the agent ids "
       "you were given"},
      {"the owner as an agent", R"({"agents": [{"id": ")" + std::string(kOwner) + R"("}]})",
       "the map names \"owner:remote:github.com/acme/app\", which this repository does not "
       "declare; use only the agent ids you were given"},
      {"agent twice", R"({"agents": [{"id": "a"}, {"id": "a"}]})", "the map names \"a\" twice"},
      {"an agent citation that does not resolve",
       R"({"agents": [{"id": "a", "sources": [{"path": "nope.md", "start_line": 1}]}]})",
       "the citation for \"a\" points at \"nope.md\", which is not one of the files you were "
       "shown"},
      {"513 relations", Answer({many}), "the map has 513 relations, more than the 512 a map can hold"},
      {"long owner summary",
       Answer({Rel("a", std::string(kOwner))}, R"(, "owner_node": {"summary": ")" + sixHundred + "\"}"),
       "the owner node's summary is longer than 480 bytes"},
  };
  // One fixture serves all the cases, which works because the check is const and leaves nothing
  // behind for the next case.
  const Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Map> m = f.Check(c.answer);
    // This has to stop the test, not just record a failure, because the lines after it read the
    // error, which a successful result does not have.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code(), Code::kInvalidArgument);
    EXPECT_EQ(m.error().text(), c.refusal);
  }
}

TEST(MapValidate, RosterOfMoreThan128IsRefused) {
  Fixture f;
  f.roster.clear();
  // The ids run from x0 to x128, which makes 129 entries, one over the limit. They all share the
  // name "x".
  for (int i = 0; i < 129; ++i) f.roster.push_back(Entry("x" + std::to_string(i), "x"));
  Result<Map> m = f.Check("{}");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "this repository declares 129 agents, more than the 128 a map can hold");
  // With 128 entries the same call succeeds, which fixes the limit as inclusive. It also shows
  // that shared names alone are no refusal and that an answer of "{}" is valid.
  f.roster.pop_back();
  EXPECT_TRUE(f.Check("{}"));
}

// An endpoint that names no single agent, or a relation from an agent to itself, costs only that
// relation and leaves a diagnostic; the rest of the map stands. "rev" is dropped because it is one
// agent's name and another's alias. Dropping comes before the other checks: the relation of kind
// "Weird" has no citation either, and both would be refused in a relation that was kept.
TEST(MapValidate, RelationsResolveOrAreDropped) {
  struct Case {
    std::string name, answer;
    // Ids come from the position in the answer, not from the count of kept rows: when relations 1
    // and 3 of three are dropped, the one left is "r2". A citation without an end line comes back
    // with its end equal to its start, and "./agents/a.md" comes back as "agents/a.md".
    std::vector<wire::RepositoryMapRelation> kept;
    V dropped;
  } cases[] = {
      {"a name in another case stands for its id", Answer({Rel("Reviewer", " ARCHITECT ")}),
       {{"r1", "reviewer", "architect", "handoff", "", {{"agents/a.md", 1, 1, Hash("a line 1")}}}},
       {}},
      {"a spelling two agents claim",
       Answer({Rel("a", "architect"), Rel("rev", "architect")}),
       {{"r1", "a", "architect", "handoff", "", {{"agents/a.md", 1, 1, Hash("a line 1")}}}},
       {"relation 2 joins \"rev\" to \"architect\", and one of those is not an agent this "
        "repository declares, so it is not drawn."}},
      {"self and undeclared are dropped, their numbers skipped",
       Answer({Rel("a", "a"), Rel("a", "architect", "", R"([{"path": "./agents/a.md", "start_line": 2, "end_line": 3}])"),
               Rel("ghost", "a")}),
       {{"r2", "a", "architect", "handoff", "", {{"agents/a.md", 2, 3, Hash("a line 2\na line 3")}}}},
       {"relation 1 joins \"a\" to itself, so it is not drawn.",
        "relation 3 joins \"ghost\" to \"a\", and one of those is not an agent this repository "
        "declares, so it is not drawn."}},
      {"a dropped relation's bad kind is no refusal",
       R"({"relations": [{"from": "a", "to": "a", "kind": "Weird"}]})", {},
       {"relation 1 joins \"a\" to itself, so it is not drawn."}},
      {"the empty line after a final newline, a matching hash, a trimmed label",
       R"({"relations": [{"from": "a", "to": "architect", "kind": "prohibited",
          "label": "  never directly ", "sources": [{"path": "agents/a.md", "start_line": 12,
          "content_sha256": " )" + Hash("") + R"( "}]}]})",
       {{"r1", "a", "architect", "prohibited", "never directly", {{"agents/a.md", 12, 12, Hash("")}}}},
       {}},
  };
  const Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Map> m = f.Check(c.answer);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->relations, c.kept);
    // Collects every diagnostic of the map, so an unexpected extra one fails the case just as a
    // missing or misplaced one does.
    V got;
    for (const auto& d : m->diagnostics) {
      EXPECT_EQ(d.code, "dropped_relation");
      got.push_back(d.message);
    }
    EXPECT_EQ(got, c.dropped);
  }
}

// The map has one row for each roster entry in roster order, whatever the answer mentions. The
// answer only fills in what the repository does not declare itself.
TEST(MapValidate, AgentRowsFollowTheRoster) {
  Fixture f;
  // The only sentence end within 480 bytes is the full stop after the 470 letters, so the clipped
  // summary has 471 bytes. A declared summary that is too long is clipped, whereas one of 600
  // bytes from the model is refused.
  const std::string declared =
      std::string(470, 's') + ". And then a long tail that goes on well past the limit " +
      std::string(100, 't');
  f.roster[2].Summary = "  " + declared;
  // Borrows the name of a real built-in agent, so this needs the built-in list to have at least
  // one entry. The map is then expected to repeat that name in the row's built_in field.
  RosterEntry builtIn = Entry("kesh-scout", std::string(builtins::Agents()[0].Name));
  builtIn.BuiltIn = true;
  f.roster.push_back(builtIn);
  Result<Map> m = f.Check(R"({
    "AGENTS": [{"id": "a", "Summary": " does a things ", "sources": [{"path": "agents/a.md", "start_line": 4}]},
               {"id": "reviewer", "summary": "checks code", "sources": [{"path": "agents/a.md", "start_line": 9}]}],
    "unknown": 1})");
  ASSERT_TRUE(m) << m.error().text();
  // Four entries of the fixture and the built-in one make five rows, though the answer describes
  // only two agents.
  ASSERT_EQ(m->agents.size(), 5u);
  EXPECT_EQ(m->schema, 2);
  EXPECT_EQ(m->repository_id, kRepo);
  EXPECT_EQ(m->source_count, 3);
  EXPECT_FALSE(m->owner_node);

  EXPECT_EQ(m->agents[0].id, "a");
  EXPECT_EQ(m->agents[0].summary, "does a things");
  EXPECT_EQ(m->agents[0].sources,
            (std::vector<wire::RepositoryMapSource>{{"agents/a.md", 4, 4, Hash("a line 4")}}));
  // The opening block stands in for the answer's citation.
  EXPECT_EQ(m->agents[1].name, "Reviewer");
  EXPECT_EQ(m->agents[1].sources,
            (std::vector<wire::RepositoryMapSource>{
                {"agents/reviewer.md", 1, 2, Hash("# Reviewer\nReviews code.")}}));
  EXPECT_EQ(m->agents[2].summary, std::string(470, 's') + ".");
  // "rev-bot" has no declared summary and is not in the answer, so its row stays in the map with
  // these fields empty.
  EXPECT_TRUE(m->agents[3].summary.empty());
  EXPECT_TRUE(m->agents[3].sources.empty());
  EXPECT_TRUE(m->agents[1].built_in.empty());
  EXPECT_EQ(m->agents[4].built_in, std::string(builtins::Agents()[0].Name));
}

// The owner node appears when a relation that survives validation starts or ends at the owner.
// Describing it in the answer is not enough.
TEST(MapValidate, OwnerNodeOnlyWithAKeptRelation) {
  const Fixture f;
  const std::string owner(kOwner);
  const std::string ownerNode =
      R"(, "owner_node": {"summary": " Signs off releases. ", "sources": [{"path": "agents/a.md", "start_line": 7}]})";

  Result<Map> none = f.Check(Answer({Rel("a", "architect"), Rel("a", "a")}, ownerNode));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->owner_node);

  // The only relation joins the owner to itself and is dropped, so no kept relation touches the
  // owner and the description goes unused.
  Result<Map> dropped = f.Check(Answer({Rel(owner, owner)}, ownerNode));
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->owner_node);

  Result<Map> m = f.Check(Answer({Rel("a", "architect"), Rel("architect", owner)}, ownerNode));
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_TRUE(m->owner_node);
  EXPECT_EQ(m->owner_node->id, kOwner);
  EXPECT_EQ(m->owner_node->label, "You");
  EXPECT_EQ(m->owner_node->summary, "Signs off releases.");
  EXPECT_EQ(m->owner_node->sources,
            (std::vector<wire::RepositoryMapSource>{{"agents/a.md", 7, 7, Hash("a line 7")}}));
  // The path is "a" at rank 0, "architect" at 1 and the owner at 2, so the owner is ranked along
  // with the agents.
  EXPECT_EQ(m->owner_node->rank, 2);
  EXPECT_EQ(m->relations[1].to, kOwner);

  // Citations of the owner node that do not resolve are left out.
  Result<Map> loose = f.Check(Answer(
      {Rel(owner, "a")}, R"(, "owner_node": {"sources": [{"path": "nope.md", "start_line": 1}]})"));
  ASSERT_TRUE(loose) << loose.error().text();
  ASSERT_TRUE(loose->owner_node);
  EXPECT_TRUE(loose->owner_node->sources.empty());
  // Here the owner starts the only relation and nothing leads to it, so it stands at the top.
  EXPECT_EQ(loose->owner_node->rank, 0);
}

// The order is dropped relations, the answer's own diagnostics, the bounds of the closure and then
// of the facts, and last the missing inputs. The entry with a blank message disappears. The one
// with a citation that does not resolve keeps its message and loses only the citation, where an
// agent's citation of that kind would refuse the whole map.
TEST(MapValidate, DiagnosticsComeInTheirOrder) {
  Fixture f;
  f.closure.Bounded = "the closure stopped at 128 files";
  f.facts.bounded = "the facts stopped at 256 KiB";
  f.closure.Missing = {"docs/gone.md", "docs/lost.md"};
  Result<Map> m = f.Check(Answer({Rel("a", "a")}, R"(, "diagnostics": [
      {"code": " unresolved_reference ", "message": " who is ops? ",
       "sources": [{"path": "agents/a.md", "start_line": 3}]},
      {"code": "blank", "message": "  "},
      {"code": "x", "message": "loose citation", "sources": [{"path": "nope.md", "start_line": 1}]}])"));
  ASSERT_TRUE(m) << m.error().text();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& d : m->diagnostics) got.emplace_back(d.code, d.message);
  const std::string below = " \u2014 the map may be missing relations declared below that point.";
  const std::string gone = " is referenced by this repository's instructions and is not there.";
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"dropped_relation", "relation 1 joins \"a\" to itself, so it is not drawn."},
                     {"unresolved_reference", "who is ops?"},
                     {"x", "loose citation"},
                     {"closure_bounded", "the closure stopped at 128 files" + below},
                     {"closure_bounded", "the facts stopped at 256 KiB" + below},
                     {"missing_input", "docs/gone.md" + gone},
                     {"missing_input", "docs/lost.md" + gone},
                 }));
  EXPECT_EQ(m->diagnostics[0].sources.size(), 1u);
  EXPECT_EQ(m->diagnostics[1].sources,
            (std::vector<wire::RepositoryMapSource>{{"agents/a.md", 3, 3, Hash("a line 3")}}));
  EXPECT_TRUE(m->diagnostics[2].sources.empty());
  // From index 3 on the diagnostics come from the closure and the facts, not from the answer, and
  // cite nothing.
  for (size_t i = 3; i < got.size(); ++i) EXPECT_TRUE(m->diagnostics[i].sources.empty());
}

// Tries every valid range of each text instead of a few samples: the 12 pieces of the first text
// alone give 78 ranges. The other texts cover a missing final line feed, blank lines at both ends
// and an empty file.
TEST(MapSources, HashTheCitedLinesJoinedByLineFeeds) {
  const std::string texts[] = {ALines(), "one\ntwo", "\n\nthree\n\n", ""};
  for (const std::string& text : texts) {
    const std::vector<std::string> pieces = Split(text, "\n");
    // The map holds a pointer to the text, not a copy, so the text must outlive it.
    filesByPath files{{"f.md", &text}};
    for (int64_t start = 1; start <= int64_t(pieces.size()); ++start) {
      for (int64_t end = start; end <= int64_t(pieces.size()); ++end) {
        SCOPED_TRACE(Quote(text) + " " + std::to_string(start) + "-" + std::to_string(end));
        std::vector<std::string> cited(pieces.begin() + (start - 1), pieces.begin() + end);
        Result<std::vector<wire::RepositoryMapSource>> got =
            resolveSources(files, {{"f.md", start, start == end ? 0 : end, ""}}, "x");
        // Single lines were passed with an end of 0, the value for an absent end, so the check of
        // end_line below also proves that it is filled in from the start.
        ASSERT_TRUE(got) << got.error().text();
        ASSERT_EQ(got->size(), 1u);
        EXPECT_EQ((*got)[0].content_sha256, Hash(Join(cited, "\n")));
        EXPECT_EQ((*got)[0].end_line, end);
      }
    }
    // The first line past the end must be refused, even though its end is left out.
    EXPECT_FALSE(resolveSources(files, {{"f.md", int64_t(pieces.size()) + 1, 0, ""}}, "x"));
  }
  EXPECT_TRUE(resolveSources({}, {}, "x")->empty());
}

// A rank is the length of the longest chain of relations leading to an agent, with the members of
// a cycle counted as one step. Handoffs and approvals both count. If the prohibited b to c
// counted, c would join the cycle of a and b, and all three would have rank 0 instead of 1, 1, 0.
TEST(MapRank, CyclesShareARankAndProhibitionsCountForNothing) {
  auto mapOf = [](V agents, std::vector<std::array<std::string, 3>> edges) {
    Map m;
    // The rank starts at 99, a value none of the cases expects, so an agent that ranking fails to
    // reach is noticed.
    for (const std::string& a : agents) m.agents.push_back({a, a, "", 99, "", {}});
    for (const auto& e : edges) m.relations.push_back({"r", e[0], e[1], e[2], "", {}});
    return m;
  };
  // Lists the agents in map order and the owner last, whatever its rank is.
  auto ranks = [](const Map& m) {
    std::vector<int64_t> out;
    for (const auto& a : m.agents) out.push_back(a.rank);
    if (m.owner_node) out.push_back(m.owner_node->rank);
    return out;
  };
  struct Case {
    std::string name;
    Map map;
    std::vector<int64_t> want;
  } cases[] = {
      {"a pair and one handing to it",
       mapOf({"a", "b", "c"}, {{"a", "b", "handoff"}, {"b", "a", "approval"}, {"c", "a", "handoff"}}),
       {1, 1, 0}},
      {"a prohibited relation changes nothing",
       mapOf({"a", "b", "c"}, {{"a", "b", "handoff"}, {"b", "a", "handoff"}, {"c", "a", "handoff"},
                               {"b", "c", "prohibited"}, {"a", "c", "prohibited"}}),
       {1, 1, 0}},
      {"the longest path wins",
       mapOf({"d", "c", "b", "a"}, {{"a", "b", "handoff"}, {"b", "c", "handoff"}, {"a", "c", "handoff"},
                                    {"c", "d", "handoff"}, {"a", "d", "handoff"}}),
       {3, 2, 1, 0}},
      {"no relations", mapOf({"a", "b"}, {}), {0, 0}},
  };
  // The cases are not const because ranking writes its results into the map it is given.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    rank(c.map);
    EXPECT_EQ(ranks(c.map), c.want);
  }
  // The chain runs from a through the owner to b, which gives 0, 1 and 2. The expected list reads
  // 0, 2, 1 because the owner's rank is appended after the agents'.
  Map withOwner = mapOf({"a", "b"}, {{"a", "owner:x", "approval"}, {"owner:x", "b", "handoff"}});
  withOwner.owner_node = wire::RepositoryMapOwnerNode{"owner:x", "You", 0, "", {}};
  rank(withOwner);
  EXPECT_EQ(ranks(withOwner), (std::vector<int64_t>{0, 2, 1}));
}

TEST(MapSummary, ClipsAfterTheLastSentenceWithin480Bytes) {
  const std::string s470(470, 's');
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"short kept whole", "Short. Kept.", "Short. Kept."},
      {"exactly 480", std::string(480, 'x'), std::string(480, 'x')},
      {"after the last sentence end", "One. " + s470 + "! then " + std::string(200, 'x'),
       "One. " + s470 + "!"},
      {"a newline is a cut", std::string(300, 'x') + "\n" + std::string(300, 'y'), std::string(300, 'x')},
      {"a full stop at 479 is no sentence end", std::string(479, 'x') + ". tail" + std::string(200, 'y'),
       std::string(479, 'x') + "."},
      {"before the last blank", std::string(400, 'x') + " " + std::string(200, 'y'), std::string(400, 'x')},
      {"a dot without a blank after it is not an end",
       std::string(100, 'x') + ".y " + std::string(500, 'z'), std::string(100, 'x') + ".y"},
      {"cut at 480 without splitting a character", std::string(479, 'x') + "\u00e9" + std::string(50, 'y'),
       std::string(479, 'x')},
      {"600 bytes, sentence at 300",
       std::string(299, 'a') + ". " + std::string(299, 'b'), std::string(299, 'a') + "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = clipSummary(c.text);
    EXPECT_EQ(got, c.want);
    // Checks the limit apart from the expected texts, so a wrong expectation that is too long
    // cannot pass unnoticed.
    EXPECT_LE(got.size(), kMaxSummaryBytes);
  }
}

// Printable characters outside ASCII stay as they are; line feeds, quotes and backslashes get
// short escapes. A control byte and a byte that is not valid UTF-8 are written in hexadecimal.
TEST(MapQuote, GoStyle) {
  EXPECT_EQ(quote("a"), "\"a\"");
  EXPECT_EQ(quote("r\u00e9v\n\"x\"\\"), "\"r\u00e9v\\n\\\"x\\\"\\\\\"");
  EXPECT_EQ(quote("\x01\xff"), "\"\\x01\\xff\"");
}

// One plain agent and one built-in agent, the latter with a summary full of runs of blanks, a line
// feed and 300 letters, so that the tidying and the cut of the purpose are both visible in the
// prompt.
Facts PromptFacts() {
  Facts f;
  f.roster = {{"reviewer", "Reviewer", "", "", false},
              {"scout", "kesh-scout", "  Looks   around\n" + std::string(300, 'w'), "", true}};
  FactHeader h;
  h.agent = "reviewer";
  h.path = "agents/reviewer.md";
  h.start_line = 1;
  h.end_line = 1;
  h.text = "# Reviewer";
  f.headers = {h};
  f.lines = {{"docs/flow.md", 4, "Reviewer hands to scout.", {"reviewer", "scout"}, {}, {}}};
  return f;
}

TEST(MapPrompt, RosterOwnerRulesAndExcerpts) {
  const Facts f = PromptFacts();
  const std::string p = Prompt(kRepo, f);
  EXPECT_NE(p.find("THE ROSTER IS FIXED."), std::string::npos);
  EXPECT_NE(p.find("  - id: reviewer   name: Reviewer\n"), std::string::npos);
  // Blanks are collapsed, then the purpose is cut at 200 characters and an ellipsis added: "Looks
  // around " takes 13 of them, which leaves room for 187 letters.
  const std::string purpose = "  - id: scout   name: kesh-scout (built into Kesh)   declared purpose: Looks around " +
                              std::string(200 - 13, 'w') + "\u2026\n";
  EXPECT_NE(p.find(purpose), std::string::npos) << p;
  EXPECT_NE(p.find("with the id owner:remote:github.com/acme/app"), std::string::npos);
  for (std::string_view heading : {"OUTPUT SHAPE", "THE RULES", "handoff|approval|prohibited",
                                   "unresolved_reference"}) {
    EXPECT_NE(p.find(heading), std::string::npos) << heading;
  }
  // The rules are numbered from 1 to 8 at the start of a line, so adding a rule to the prompt
  // means changing this loop and the check for "9." below it.
  for (int i = 1; i <= 8; ++i) EXPECT_NE(p.find("\n" + std::to_string(i) + ". "), std::string::npos) << i;
  EXPECT_EQ(p.find("\n9. "), std::string::npos);
  std::string excerpts;
  f.renderExcerpts(excerpts);
  EXPECT_NE(p.find(excerpts), std::string::npos);
  // The excerpts must be the last thing before the closing instruction; finding them somewhere in
  // the prompt would not be enough.
  EXPECT_TRUE(p.ends_with(excerpts + "\nOutput ONLY the JSON object.\n"));
}

using testdata::Scripted;

TEST(MapAuthor, EmptyRosterAsksNothing) {
  const Fixture f;
  Scripted s;
  Result<Map> m = Author(Context::Background(), s.runner(), runtimes::Choice{}, kRepo, {},
                         f.closure, f.facts);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "this repository declares no agents \u2014 nothing to author");
  // The runner recorded no prompt, so the empty roster is refused before the model is asked.
  EXPECT_TRUE(s.prompts.empty());
}

TEST(MapAuthor, AcceptsTheFencedAnswerAndRefusesTwiceAtMost) {
  const Fixture f;
  testing::FakeClock clock;
  {
    Scripted s;
    // The answer has chatter before a fenced block; the JSON must be found inside it and accepted
    // at the first attempt, with the plain prompt as the only one sent.
    s.answers = {"Sure!\n```json\n" + Answer({Rel("a", "architect")}) + "\n```\n"};
    Result<Map> m = Author(Context::Background(), s.runner(), runtimes::Choice{}, kRepo, f.roster,
                           f.closure, f.facts, clock);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->relations.size(), 1u);
    EXPECT_EQ(s.prompts, V{Prompt(kRepo, f.facts)});
  }
  {
    Scripted s;
    // The first answer fails while decoding and the second in validation, so both kinds of refusal
    // use up an attempt. The final error gives the second reason, and the second prompt gives the
    // first.
    s.answers = {R"({"relations": 5})", Answer({Rel("a", "architect", "", "[]")})};
    Result<Map> m = Author(Context::Background(), s.runner(), runtimes::Choice{}, kRepo, f.roster,
                           f.closure, f.facts, clock);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(),
              "the runtime's map was refused twice: relation 1 has no citation; every relation "
              "must quote the lines that declare it");
    ASSERT_EQ(s.prompts.size(), 2u);
    // The second prompt repeats the first in full before the reason. Only its beginning is
    // compared, up to the point where the decoder's message would name a field.
    EXPECT_TRUE(s.prompts[1].starts_with(
        Prompt(kRepo, f.facts) + "\n\nYour previous answer was refused: the JSON object could not "
                                 "be read: json: cannot unmarshal number into Go struct field"))
        << s.prompts[1].substr(s.prompts[1].size() - 300);
  }
}

}  // namespace
}  // namespace kesh::agentmap::mapstep
