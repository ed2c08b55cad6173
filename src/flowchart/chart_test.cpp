/*
 * Pins down chart validation, the format rule, the JSON form and the small text helpers. Most
 * cases start from a fresh copy of one valid three-node chart, change a field or two and compare
 * the outcome exactly. The expected messages fix the order in which faults are found as well as
 * their wording. The JSON tests go both ways: exact output for known charts, then parsing of that
 * output and of cut-off or mistyped input.
 */
#include "flowchart/chart.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kesh::flowchart {
namespace {

// The cases below edit this chart by index: 0 is the start "a", 1 the step "b", 2 the end "c",
// joined a→b→c. Changing that order changes what the cases test.
Chart Good() {
  Chart c;
  c.Agent = "reviewer";
  c.Title = "reviewer — reads diffs";
  c.Nodes = {Node{"a", "start", "L"}, Node{"b", "step", "L"}, Node{"c", "end", "L"}};
  c.Edges = {{"a", "b", "", ""}, {"b", "c", "", ""}};
  return c;
}

TEST(ChartValidate, GoodChartsPass) {
  EXPECT_TRUE(Validate(Good()).has_value());
  Chart two_starts = Good();
  two_starts.Nodes.push_back(Node{"z", "start", "L"});
  EXPECT_TRUE(Validate(two_starts).has_value());
  Chart later_anchor = Good();
  later_anchor.Nodes.insert(later_anchor.Nodes.begin() + 1, Node{"n", "note", "L"});
  // After the insertion index 1 is the note and "c" sits at index 3, so an anchor has to be looked
  // up among all ids, not only those already passed.
  later_anchor.Nodes[1].Anchor = "c";  // listed after the note
  // An empty verdict level counts as not stated, not as an unknown level.
  later_anchor.Nodes[0].VerdictLevel = "";
  EXPECT_TRUE(Validate(later_anchor).has_value());
}

// Only the first fault is reported, so a case with two faults shows which check runs earlier.
// Messages are compared whole, including the quotes and dashes.
TEST(ChartValidate, FirstFaultIsReportedExactly) {
  struct Case {
    const char* name;
    std::function<void(Chart&)> edit;
    const char* want;
  };
  const Case cases[] = {
      {"blank agent", [](Chart& c) { c.Agent = " \t"; }, "the chart names no agent"},
      {"blank title", [](Chart& c) { c.Title = ""; }, "the chart has no title"},
      {"no nodes", [](Chart& c) { c.Nodes.clear(); c.Edges.clear(); }, "the chart has no nodes"},
      {"id of spaces", [](Chart& c) { c.Nodes[1].ID = "   "; }, "a node has no id"},
      {"repeated id", [](Chart& c) { c.Nodes[2].ID = "b"; }, "node \"b\" appears twice"},
      {"ids differing by a leading space are distinct, so the fault is elsewhere",
       [](Chart& c) {
         // If ids were trimmed before comparison, " b" would be reported as a repeat of "b". The
         // blank label supplies a later fault, whose message quotes the id with its space kept.
         c.Nodes[2].ID = " b";
         c.Nodes[2].Label = "";
       },
       "node \" b\" has no label"},
      {"unknown kind", [](Chart& c) { c.Nodes[1].Kind = "Step"; },
       "node \"b\" has kind \"Step\" — the known kinds are start, end, step, gate, outcome, note"},
      {"blank label", [](Chart& c) { c.Nodes[1].Label = " "; }, "node \"b\" has no label"},
      {"blank stage on a note",
       [](Chart& c) {
         // A stage of spaces on a note breaks two rules; the blank-stage message has to come
         // before the one that forbids a stage on notes.
         c.Nodes[1].Kind = "note";
         c.Nodes[1].Stage = "  ";
       },
       "node \"b\" has a blank stage — name it, or leave it out"},
      {"stage on a note",
       [](Chart& c) {
         c.Nodes[1].Kind = "note";
         c.Nodes[1].Stage = "review";
       },
       "note \"b\" names a stage — a note takes its anchor's stage"},
      {"verdict level in other letter case", [](Chart& c) { c.Nodes[2].VerdictLevel = "Good"; },
       "node \"c\" has verdict_level \"Good\" — the known levels are good, warn, unknown"},
      {"anchor on a step names no node", [](Chart& c) { c.Nodes[1].Anchor = "x"; },
       "note \"b\" anchors to \"x\", which is not a node"},
      {"anchor checked after every node's own faults",
       [](Chart& c) {
         // The bad anchor is on the first node and the bad kind on the last, yet the kind is
         // reported: anchors wait until each node has passed its own checks.
         c.Nodes[0].Anchor = "x";
         c.Nodes[2].Kind = "bogus";
       },
       "node \"c\" has kind \"bogus\" — the known kinds are start, end, step, gate, outcome, note"},
      {"no start node",
       [](Chart& c) {
         // Each known kind except start is present, so none of them can stand in for it.
         c.Nodes = {Node{"e", "end", "L"}, Node{"s", "step", "L"}, Node{"g", "gate", "L"}, Node{"o", "outcome", "L"},
                    Node{"n", "note", "L"}};
         // The old edges name "a", "b" and "c", which are gone; clearing them leaves the missing
         // start as the sole fault.
         c.Edges.clear();
       },
       "the chart has no start node — a flow that begins nowhere reads as a fragment"},
      {"edge with both ends unknown", [](Chart& c) { c.Edges.push_back({"x", "y", "", ""}); },
       "edge x→y: \"x\" is not a node"},
      {"edge to an unknown node", [](Chart& c) { c.Edges.push_back({"a", "y", "yes", "mode"}); },
       "edge a→y: \"y\" is not a node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chart chart = Good();
    c.edit(chart);
    Status st = Validate(chart);
    // A fatal assertion, because the lines below read the error, which exists only on failure.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().code(), Code::kInvalidArgument);
    EXPECT_EQ(st.error().text(), c.want);
  }
}

// A format of 0 means none was stated, and the answer then depends on the nodes: 2 once one
// carries a non-blank more or stage, otherwise 1. A stated format wins, even a 1 on a chart whose
// nodes carry both.
TEST(ChartFormat, EffectiveFormat) {
  struct Case {
    const char* name;
    int64_t format;
    std::string more, stage;
    int64_t want;
  };
  const Case cases[] = {
      {"nothing stated, nothing new", 0, "", "", 1},
      {"more of spaces", 0, "   ", "", 1},
      {"one-word stage", 0, "", "review", 2},
      {"a more", 0, "the whole text", "", 2},
      {"stated 1 wins over what nodes carry", 1, "x", "review", 1},
      {"stated 2", 2, "", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chart chart = Good();
    chart.Format = c.format;
    // The last node is the one changed, so a scan that stopped early would miss it.
    chart.Nodes[2].More = c.more;
    chart.Nodes[2].Stage = c.stage;
    EXPECT_EQ(EffectiveFormat(chart), c.want);
  }
}

TEST(ChartFormat, MarshalIndentIsCanonical) {
  Chart c;
  c.Agent = "a<b";
  c.Title = "T";
  EXPECT_EQ(*MarshalIndent(c),
            "{\n"
            "  \"agent\": \"a\\u003cb\",\n"
            "  \"title\": \"T\",\n"
            "  \"nodes\": null,\n"
            "  \"edges\": null\n"
            "}\n");

  c.GeneratedBy = "kesh extractor, from x/SKILL.md";
  c.GeneratedAt = "2026-01-02T03:04:05Z";
  c.Format = 2;
  // The first source has no version and the second has one, which shows that the key is dropped
  // when empty.
  c.Sources = {{"a.md", "ab", ""}, {"kesh-protocol:b.md", "cd", "1.2"}};
  c.Profile = "profile.md";
  Node n{"s1", "gate", "G1"};
  n.LabelSuffix = "conditionally";
  n.Detail = "d";
  n.More = "m";
  n.Stage = "st";
  c.Nodes = {n};
  c.Edges = {{"s1", "s1", "", ""}};
  c.Agent = "reviewer";
  EXPECT_EQ(*MarshalIndent(c),
            R"({
  "agent": "reviewer",
  "title": "T",
  "generated_by": "kesh extractor, from x/SKILL.md",
  "generated_at": "2026-01-02T03:04:05Z",
  "format": 2,
  "sources": [
    {
      "path": "a.md",
      "sha256": "ab"
    },
    {
      "path": "kesh-protocol:b.md",
      "sha256": "cd",
      "version": "1.2"
    }
  ],
  "profile": "profile.md",
  "nodes": [
    {
      "id": "s1",
      "kind": "gate",
      "label": "G1",
      "label_suffix": "conditionally",
      "detail": "d",
      "more": "m",
      "stage": "st"
    }
  ],
  "edges": [
    {
      "from": "s1",
      "to": "s1"
    }
  ]
}
)");
}

TEST(ChartFormat, ParseIgnoresUnknownKeysAndRoundTrips) {
  Result<Chart> c = Parse(R"({"agent":"a","title":"t","format":1,"colour":"red",
      "nodes":[{"id":"x","kind":"start","label":"X","width":3}],"edges":null})");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->Format, 1);
  ASSERT_EQ(c->Nodes.size(), 1u);
  EXPECT_EQ(c->Nodes[0].Label, "X");
  Result<Chart> again = Parse(*MarshalIndent(*c));
  ASSERT_TRUE(again.has_value());
  // Charts are compared through their written form, so a field lost in either direction shows up
  // as a text difference.
  EXPECT_EQ(*MarshalIndent(*again), *MarshalIndent(*c));

  Result<Chart> bad = Parse(R"({"agent":"a","format":"two"})");
  ASSERT_FALSE(bad.has_value());
  // The message must name the offending key, so that a reader can find the wrongly typed value.
  EXPECT_NE(bad.error().text().find("format"), std::string::npos);
}

TEST(ChartFormat, TruncatedFilesFailToParse) {
  Chart c = Good();
  c.Sources = {{"a.md", "ab", "1"}};
  const std::string file = *MarshalIndent(c);
  // Tries each prefix from length 0 up to size - 2, the last of which lacks just the closing brace
  // and the newline. At size - 1 only the newline is gone, and that text must parse.
  for (size_t n = 0; n + 1 < file.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(Parse(file.substr(0, n)).has_value());
  }
  EXPECT_TRUE(Parse(file.substr(0, file.size() - 1)).has_value());
}

// The name is matched in any letter case and removed only with a separator after it or when it is
// the whole text. "Reviewers read diffs" stays intact because a letter follows the name.
TEST(ChartText, StripAgentPrefix) {
  struct Case {
    std::string agent, purpose, want;
  };
  const Case cases[] = {
      {"reviewer", "REVIEWER — reads every diff", "reads every diff"},
      {"reviewer", "  Reviewer – reads", "reads"},
      {"reviewer", "reviewer - reads", "reads"},
      {"reviewer", "reviewer: reads", "reads"},
      {"reviewer", "reviewer · reads", "reads"},
      {"reviewer", "Reviewer", ""},
      {"reviewer", "Reviewers read diffs", "Reviewers read diffs"},
      {"reviewer", "rev", "rev"},
      {"reviewer", "a reviewer — x", "a reviewer — x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.purpose);
    EXPECT_EQ(StripAgentPrefix(c.agent, c.purpose), c.want);
  }
}

TEST(ChartText, GatesAndSteps) {
  Chart c = Good();
  c.Nodes.push_back(Node{"g1", "gate", "L"});
  c.Nodes.push_back(Node{"g2", "gate", "L"});
  c.Nodes.push_back(Node{"s2", "Step", "L"});
  EXPECT_EQ(Gates(c), 2);
  // Only "b" counts: kinds are compared with letter case, so "Step" at index 5 is not a step.
  EXPECT_EQ(Steps(c), 1);
  EXPECT_TRUE(IsGate(c.Nodes[3]));
  EXPECT_FALSE(IsStep(c.Nodes[5]));
}

}  // namespace
}  // namespace kesh::flowchart
