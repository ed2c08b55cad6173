/*
 * Feeds the linter a table of charts and compares its findings, in order, with the expected node,
 * rule and complete message. Each case starts from a fresh valid chart and changes a few fields,
 * so a finding can come only from that change. Most budgets are tested in pairs, one value at the
 * limit that passes and one just past it that is reported. Because the message text is compared
 * whole, rewording a message or changing a limit in the linter means changing the expectations
 * here too. A second, smaller test covers the missing chart and the printed list of findings.
 */
#include "flowchart/lint.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/strings.h"

namespace kesh::flowchart {
namespace {

// Eight flow nodes in a line, within every budget.
Chart Clean() {
  Chart c;
  c.Agent = "rev";
  c.Title = "rev — reviews diffs";
  c.Nodes.push_back(Node{"start", "start", "A change is pushed"});
  // With start, the gate and the end these five steps make 8 flow nodes, the lowest number
  // allowed, so removing a single one already breaks the budget.
  for (int i = 1; i <= 5; ++i) {
    c.Nodes.push_back(Node{"s" + std::to_string(i), "step", std::to_string(i) + " · Step"});
  }
  c.Nodes.push_back(Node{"g", "gate", "G1 — owner approves"});
  c.Nodes.push_back(Node{"end", "end", "Merged"});
  // Edge i leaves node i: index 0 is start→s1, 2 is s2→s3 and 6 is g→end, and the cases below
  // address edges by these numbers. Only the gate's edge gets a label, because an edge leaving a
  // gate without one is itself a finding.
  for (size_t i = 0; i + 1 < c.Nodes.size(); ++i) {
    c.Edges.push_back({c.Nodes[i].ID, c.Nodes[i + 1].ID, c.Nodes[i].ID == "g" ? "yes" : "", ""});
  }
  return c;
}

// The reference points into the chart's node vector, so it must not be kept across a push_back or
// erase. An unknown id fails the test but still returns the first node, which lets the case run
// on; that needs a chart with at least one node.
Node& Find(Chart& c, const std::string& id) {
  for (Node& n : c.Nodes) {
    if (n.ID == id) return n;
  }
  ADD_FAILURE() << "no node " << id;
  return c.Nodes[0];
}

// Builds the expected text of a length finding from literal numbers, so the linter's own counting
// is what gets tested. For s1, label, 49 and 48 it gives: node "s1" label is 49 characters — the
// limit is 48 (why); rewrite it in 48 or fewer.
std::string Len(const std::string& thing, const std::string& id, const std::string& field, int n,
                int limit, const std::string& why) {
  return thing + " \"" + id + "\" " + field + " is " + std::to_string(n) +
         " characters — the limit is " + std::to_string(limit) + " (" + why + "); rewrite it in " +
         std::to_string(limit) + " or fewer";
}

TEST(Lint, EveryBudgetAtItsBoundary) {
  struct Case {
    const char* name;
    // Changes a fresh clean chart in place. It is a std::function rather than a plain function
    // pointer because two cases capture the shared text below.
    std::function<void(Chart&)> edit;
    std::vector<Finding> want;
  };
  // The length lies between the two detail limits, 110 for a step and 180 for a gate, so the same
  // text passes on the gate and yields both a length and a sentence finding on a step.
  const std::string two_sentences =  // 150 characters
      "Approves the plan once every finding has an answer and the tests are green. The owner "
      "signs off here and the run goes on to the final merge stage now.";
  // Guards the expectations that quote 150: an edit to the text stops here with a clear failure
  // instead of as a puzzling message mismatch further down.
  ASSERT_EQ(two_sentences.size(), 150u);
  const std::string sub_reason =
      "one mono line on a 320 pt card; a card sharing a row holds 27 — omit rather than pad";
  // Findings are expected in the order the linter reports them. The multi-byte labels show that
  // characters are counted, not bytes: 48 letters of two bytes each take 96 bytes and still pass.
  // The blanks around the 49 letters are not counted.
  const Case cases[] = {
      {"clean", [](Chart&) {}, {}},
      {"label of 48 multi-byte letters", [](Chart& c) { Find(c, "s1").Label = Repeat("é", 48); },
       {}},
      {"label of 49 multi-byte letters",
       [](Chart& c) { Find(c, "s1").Label = " " + Repeat("é", 49) + " "; },
       {{"s1", "label", Len("node", "s1", "label", 49, 48, "two lines on a 320 pt card")}}},
      {"verdict of 30 on an outcome; its sub is not measured",
       [](Chart& c) {
         // An outcome's verdict is measured as drawn, with "verdict: " in front: 9 + 30 = 39,
         // exactly the limit. The 60-character sub would be too long on a step, where 39 is the
         // most.
         Find(c, "end").Kind = "outcome";
         Find(c, "end").Verdict = std::string(30, 'v');
         Find(c, "end").Sub = std::string(60, 's');
       },
       {}},
      {"verdict of 31 on an outcome",
       [](Chart& c) {
         // One letter more than the case above: 9 + 31 = 40, which is over 39.
         Find(c, "end").Kind = "outcome";
         Find(c, "end").Verdict = std::string(31, 'v');
       },
       {{"end", "verdict",
         "node \"end\" verdict is drawn as \"verdict: " + std::string(31, 'v') +
             "\", 40 characters — the limit is 39 (one mono line on a 320 pt card, \"verdict: \" "
             "included); shorten the verdict and move the rest to detail"}}},
      {"four-word verdict on a step", [](Chart& c) { Find(c, "s2").Verdict = "ship it right now"; },
       {{"s2", "verdict",
         "node \"s2\" verdict is 4 words — the limit is 3 words (the resulting action); move the "
         "rest to detail"}}},
      {"two long words on an outcome give only the drawn line",
       [](Chart& c) {
         // Two words are within the three-word limit, so only the drawn width is reported: 9 + 38
         // = 47 characters.
         Find(c, "end").Kind = "outcome";
         Find(c, "end").Verdict = "mergeandclosethepullrequest everything";
       },
       {{"end", "verdict",
         "node \"end\" verdict is drawn as \"verdict: mergeandclosethepullrequest everything\", 47 "
         "characters — the limit is 39 (one mono line on a 320 pt card, \"verdict: \" included); "
         "shorten the verdict and move the rest to detail"}}},
      {"sub of 39 passes", [](Chart& c) { Find(c, "s1").Sub = std::string(39, 's'); }, {}},
      {"sub of 40", [](Chart& c) { Find(c, "s1").Sub = std::string(40, 's'); },
       {{"s1", "sub", Len("node", "s1", "sub", 40, 39, sub_reason)}}},
      {"an abbreviation before a capital is one sentence",
       [](Chart& c) { Find(c, "s1").Detail = "Runs the checks, e.g. Lint and tests, then waits."; },
       {}},
      {"a full stop before a capital makes two",
       [](Chart& c) { Find(c, "s1").Detail = "Runs the checks (see No. 4). Then it waits."; },
       {{"s1", "detail-sentences",
         "node \"s1\" detail is more than one sentence — the limit is ONE sentence of at most 110 "
         "characters; keep the one that says what the step produces"}}},
      {"a quoted break counts", [](Chart& c) { Find(c, "s1").Detail = "Says \"done.\" `Then` more"; },
       {{"s1", "detail-sentences",
         "node \"s1\" detail is more than one sentence — the limit is ONE sentence of at most 110 "
         "characters; keep the one that says what the step produces"}}},
      {"a gate detail of 150 in two sentences", [&](Chart& c) { Find(c, "g").Detail = two_sentences; },
       {}},
      {"the same on a step",
       [&](Chart& c) { Find(c, "s3").Detail = two_sentences; },
       {{"s3", "detail", Len("node", "s3", "detail", 150, 110, "ONE sentence that summarizes")},
        {"s3", "detail-sentences",
         "node \"s3\" detail is more than one sentence — the limit is ONE sentence of at most 110 "
         "characters; keep the one that says what the step produces"}}},
      {"a gate detail of 181",
       [](Chart& c) { Find(c, "g").Detail = std::string(181, 'd'); },
       {{"g", "detail",
         Len("node", "g", "detail", 181, 180,
             "the source's own approval sentence, four lines beside the diamond")}}},
      {"7 flow nodes and 4 notes",
       [](Chart& c) {
         // Takes out s1, leaving 7 flow nodes. The edges that name s1 stay behind, and the
         // expected list shows that they add no finding.
         c.Nodes.erase(c.Nodes.begin() + 1);
         for (int i = 0; i < 4; ++i) {
           Node n = Node{"n" + std::to_string(i), "note", "Always ask."};
           // The anchor keeps the note-anchor rule quiet, so the count of notes is the only thing
           // wrong with them. Notes are also left out of the flow-node count, which stays at 7
           // with four of them added.
           n.Anchor = "s2";
           c.Nodes.push_back(n);
         }
       },
       {{"", "notes",
         "the chart has 4 notes — the limit is 3; keep the ones a reader needs beside a step and "
         "fold the rest into their steps' detail"},
        {"", "flow-nodes",
         "the chart has 7 flow nodes (every kind but note) — the limit is 8 to 20; chart the steps "
         "the sources declare"}}},
      {"21 flow nodes",
       [](Chart& c) {
         // 8 + 13 = 21, one over the maximum. The new steps have no edges, and that brings no
         // finding of its own.
         for (int i = 0; i < 13; ++i) c.Nodes.push_back(Node{"x" + std::to_string(i), "step", "X"});
       },
       {{"", "flow-nodes",
         "the chart has 21 flow nodes (every kind but note) — the limit is 8 to 20; merge steps "
         "that always run together"}}},
      {"a note without an anchor and a long text",
       [](Chart& c) { c.Nodes.push_back(Node{"n", "note", std::string(161, 'n') + "   "}); },
       {{"n", "note-text",
         Len("note", "n", "text", 161, 160, "a note is one standing rule, drawn in a 4-line panel")},
        {"n", "note-anchor",
         "note \"n\" has no anchor — the limit is exactly one per note; add \"anchor\": \"<the id "
         "of the node it belongs to>\""}}},
      {"a prefixed placeholder in a label, the same in a detail",
       [](Chart& c) {
         // The number and dot in front do not hide a placeholder in a label. In the detail below,
         // a placeholder after ordinary words is accepted, so only s1 is reported.
         Find(c, "s1").Label = "1 · <name the step>";
         Find(c, "s2").Detail = "Writes — <what it writes>";
       },
       {{"s1", "placeholder",
         "node \"s1\" label is a placeholder — the limit is the step's name, numbered \"1 · "
         "Name\"; write it from the sources"}}},
      {"plain placeholders in every tested field, \">\" included",
       [](Chart& c) {
         // One node can collect several findings under the same rule, one for each field. They are
         // expected in a fixed order from label_suffix to stage, and s1 comes before the gate
         // because its node stands earlier in the chart, although it is edited last.
         Node& g = Find(c, "g");
         g.LabelSuffix = "<maybe>";
         g.Sub = " >runtime";
         g.Detail = "<approval>";
         g.Verdict = "<v>";
         g.More = "<more>";
         g.Stage = "<stage>";
         g.VerdictLevel = "<level>";  // not tested
         Find(c, "s1").Detail = "<detail>";
       },
       {{"s1", "placeholder",
         "node \"s1\" detail is a placeholder — the limit is ONE sentence of at most 110 "
         "characters saying what the step produces or the rule it applies; write it, or leave "
         "detail out"},
        {"g", "placeholder",
         "node \"g\" label_suffix is a placeholder — the limit is one qualifier such as "
         "\"conditionally\", when a gate only sometimes applies; write it, or leave label_suffix "
         "out"},
        {"g", "placeholder",
         "node \"g\" sub is a placeholder — the limit is machine facts only — runtime, model, "
         "command, file — in at most 39 characters; write them, or leave sub out"},
        {"g", "placeholder",
         "node \"g\" detail is a placeholder — the limit is the source's own approval sentence, "
         "at most 180 characters; write it"},
        {"g", "placeholder",
         "node \"g\" verdict is a placeholder — the limit is the resulting action in at most 3 "
         "words; write it"},
        {"g", "placeholder",
         "node \"g\" more is a placeholder — the limit is the full text the short fields leave "
         "out, in the source's own words; write it, or leave more out"},
        {"g", "placeholder",
         "node \"g\" stage is a placeholder — the limit is a few lowercase words naming a part of "
         "the run; name it from the source's headings, or leave stage out"}}},
      {"a placeholder title and a gate label",
       [](Chart& c) {
         // A finding about the chart as a whole carries an empty node id and is listed ahead of
         // those on nodes.
         c.Title = "rev · <what it is>";
         Find(c, "g").Label = "<gate>";
       },
       {{"", "placeholder",
         "the chart title is a placeholder — the limit is the agent's name and what it is, in a "
         "few words (\"rev — …\"); write that"},
        {"g", "placeholder",
         "node \"g\" label is a placeholder — the limit is who approves what, as \"G1 — …\"; write "
         "it from the sources"}}},
      {"a gate edge with a blank label; the same from a step gives nothing",
       [](Chart& c) {
         // A label of blanks counts as no label on the edge that leaves the gate. Edge 0 leaves
         // the start node, where an empty label is allowed.
         c.Edges[6].Label = "  ";
         c.Edges[0].Label = "";
       },
       {{"g→end", "gate-edge-label",
         "edge g→end leaves a gate with no label — every edge leaving a gate is labelled; the "
         "limit is 24 characters, naming the answer (\"yes\", \"changes\")"}}},
      {"edge labels of 24 and 25, and a placeholder one",
       [](Chart& c) {
         // Placeholder findings come before edge-label findings, so edge 2 is expected ahead of
         // edge 1 despite its later place in the chart. The 24 letters on edge 0 are exactly at
         // the limit.
         c.Edges[0].Label = std::string(24, 'e');
         c.Edges[1].Label = std::string(25, 'e');
         c.Edges[2].Label = "<condition>";
       },
       {{"s2→s3", "placeholder",
         "edge s2→s3 label is a placeholder — the limit is the condition in at most 24 characters "
         "(\"yes\", \"changes\"); write it, or leave label out on an edge that does not leave a "
         "gate"},
        {"s1→s2", "edge-label",
         "edge s1→s2 label is 25 characters — the limit is 24; name the condition, not the "
         "consequence"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since the edits change nodes and edges in place and would
    // otherwise pile up.
    Chart chart = Clean();
    c.edit(chart);
    std::vector<Finding> got = Lint(&chart);
    // Both lists are indexed together below, so a difference in length has to stop the test. Being
    // fatal, it also skips the cases that follow.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].Node, c.want[i].Node);
      EXPECT_EQ(got[i].Rule, c.want[i].Rule);
      EXPECT_EQ(got[i].Message, c.want[i].Message);
    }
  }
}

// A null chart is accepted and gives no findings. The formatted list starts each entry with a line
// break, so it can follow a heading directly, and it prints only the message, without node or
// rule.
TEST(Lint, NoChartAndFormatting) {
  EXPECT_TRUE(Lint(nullptr).empty());
  EXPECT_EQ(FormatFindings({}), "");
  EXPECT_EQ(FormatFindings({{"a", "label", "first."}, {"", "notes", "second."}}),
            "\n  - first.\n  - second.");
}

}  // namespace
}  // namespace kesh::flowchart
