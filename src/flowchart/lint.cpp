/*
 * Walks a chart and collects a message for each text that still holds template filler or breaks a
 * size budget, leaving the chart unchanged. Lint reports filler first, then goes through the
 * nodes, the chart-wide counts and the edges, so the findings follow chart order within each
 * group. The node pass also gathers the gate ids that the edge pass needs, which is why the edges
 * come last. The two kinds of check are independent, so a long piece of filler can be reported
 * twice.
 */
#include "flowchart/lint.h"

#include <array>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "flowchart/internal/common.h"

namespace kesh::flowchart {
namespace {

// Matches filler behind a short lead-in, as in "G1 — <who approves>": at most 40 characters free
// of angle brackets, a long dash or middle dot, optional space, then "<". A plain hyphen does not
// count as the separator.
const re2::RE2& AfterPrefixRe() {
  static const re2::RE2 re(R"(^[^<>]{0,40}?[—·]\s*<)");
  return re;
}

// A break needs whitespace after the end mark and then a capital, a quote, a backtick or an
// opening parenthesis. "v1.2 is" and "done. then" therefore hold none. The \x60 is the backtick,
// decoded by the pattern engine because the literal is raw.
const re2::RE2& SentenceBreakRe() {
  static const re2::RE2 re(R"([.!?]["')\]]?\s+[\p{Lu}"'\x60(])");
  return re;
}

constexpr std::array<std::string_view, 6> kNotSentenceEnd = {"e.g.", "i.e.", "etc.",
                                                             "vs.",  "No.",  "cf."};

int Chars(std::string_view s) { return static_cast<int>(RuneCount(TrimSpace(s))); }

// Just the first character after trimming decides, so empty text is no placeholder and neither is
// "run <id>".
bool IsPlaceholder(std::string_view s) {
  std::string_view t = TrimSpace(s);
  return HasPrefix(t, "<") || HasPrefix(t, ">");
}

// Meant for titles and node labels, where a name or number may precede the filler; the other
// fields use the plain check.
bool IsPrefixedPlaceholder(std::string_view s) {
  return IsPlaceholder(s) || re2::RE2::PartialMatch(TrimSpace(s), AfterPrefixRe());
}

// Each result completes a message reading "the limit is …", so it must stay a phrase without a
// closing period. An unknown kind gets the general wording at the end.
std::string LabelWants(std::string_view kind) {
  if (kind == "start") return "the event that begins a run";
  if (kind == "end") return "how a run ends";
  if (kind == "step") return "the step's name, numbered \"1 · Name\"";
  if (kind == "gate") return "who approves what, as \"G1 — …\"";
  if (kind == "outcome") return "the disposition's name";
  if (kind == "note") {
    return fmt::format("one standing rule that applies across steps, at most {} characters",
                       BudgetNote);
  }
  return "the name the card shows";
}

// Whether some sentence break in text is real: the word before it is not
// an abbreviation such as "e.g.".
bool MultiSentence(std::string_view text) {
  for (const internal::Hit& h : internal::AllHits(SentenceBreakRe(), text)) {
    // The prefix runs through the end mark itself, so its last word is the one to judge. In "Run
    // checks (e.g. Unit ones)" that word is "(e.g.", which loses its parenthesis, equals a listed
    // abbreviation and is skipped. The comparison is case-sensitive, and one real break is enough
    // to return true.
    std::vector<std::string> words = Fields(text.substr(0, h.start + 1));
    if (words.empty()) return true;
    std::string_view word = TrimLeft(words.back(), "(\"'`[");
    bool abbreviation = false;
    for (std::string_view w : kNotSentenceEnd) abbreviation = abbreviation || word == w;
    if (!abbreviation) return true;
  }
  return false;
}

std::string TooLong(std::string_view thing, std::string_view id, std::string_view field, int count,
                    int limit, std::string_view reason) {
  return fmt::format("{} {} {} is {} characters — the limit is {} ({}); rewrite it in {} or fewer",
                     thing, Quote(id), field, count, limit, reason, limit);
}

// Edges carry no id of their own here, so this name fills the place in a finding where a node's id
// would go.
std::string EdgeName(const Edge& e) { return e.From + "→" + e.To; }

void LintPlaceholders(const Chart& c, std::vector<Finding>& out) {
  auto add = [&](std::string node, std::string message) {
    out.push_back({std::move(node), "placeholder", std::move(message)});
  };
  if (IsPrefixedPlaceholder(c.Title)) {
    add("", fmt::format("the chart title is a placeholder — the limit is the agent's name and "
                        "what it is, in a few words (\"{} — …\"); write that",
                        c.Agent));
  }
  for (const Node& n : c.Nodes) {
    if (IsPrefixedPlaceholder(n.Label)) {
      add(n.ID, fmt::format("node {} label is a placeholder — the limit is {}; write it from the "
                            "sources",
                            Quote(n.ID), LabelWants(n.Kind)));
    }
    const std::string detail_wants =
        n.Kind == "gate"
            ? fmt::format("the source's own approval sentence, at most {} characters; write it",
                          BudgetGateDetail)
            : fmt::format("ONE sentence of at most {} characters saying what the step produces or "
                          "the rule it applies; write it, or leave detail out",
                          BudgetDetail);
    // Entries point at the node's own strings, so they are valid just while the node is. The order
    // must match keys below: the loop takes its bound from this array and indexes both, so an
    // entry added here needs its key there.
    const std::pair<const std::string*, std::string> fields[] = {
        {&n.LabelSuffix, R"(one qualifier such as "conditionally", when a gate only sometimes )"
                         R"(applies; write it, or leave label_suffix out)"},
        {&n.Sub, fmt::format("machine facts only — runtime, model, command, file — in at most {} "
                             "characters; write them, or leave sub out",
                             BudgetSub)},
        {&n.Detail, detail_wants},
        {&n.Verdict,
         fmt::format("the resulting action in at most {} words; write it", BudgetVerdictWord)},
        {&n.More, "the full text the short fields leave out, in the source's own words; write it, "
                  "or leave more out"},
        {&n.Stage, "a few lowercase words naming a part of the run; name it from the source's "
                   "headings, or leave stage out"},
    };
    const std::string_view keys[] = {"label_suffix", "sub", "detail", "verdict", "more", "stage"};
    for (size_t i = 0; i < std::size(fields); ++i) {
      if (!IsPlaceholder(*fields[i].first)) continue;
      add(n.ID, fmt::format("node {} {} is a placeholder — the limit is {}", Quote(n.ID), keys[i],
                            fields[i].second));
    }
  }
  for (const Edge& e : c.Edges) {
    if (!IsPlaceholder(e.Label)) continue;
    add(EdgeName(e),
        fmt::format("edge {} label is a placeholder — the limit is the condition in at most {} "
                    "characters (\"yes\", \"changes\"); write it, or leave label out on an edge "
                    "that does not leave a gate",
                    EdgeName(e), BudgetEdgeLabel));
  }
}

}  // namespace

std::vector<Finding> Lint(const Chart* chart) {
  std::vector<Finding> out;
  if (chart == nullptr) return out;
  const Chart& c = *chart;
  LintPlaceholders(c, out);
  // Filled during the node loop and complete before the edges are checked.
  std::set<std::string> gates;
  int notes = 0;
  int flow = 0;
  for (const Node& n : c.Nodes) {
    if (n.Kind == "note") {
      ++notes;
      if (int len = Chars(n.Label); len > BudgetNote) {
        out.push_back({n.ID, "note-text",
                       TooLong("note", n.ID, "text", len, BudgetNote,
                               "a note is one standing rule, drawn in a 4-line panel")});
      }
      if (TrimSpace(n.Anchor).empty()) {
        out.push_back({n.ID, "note-anchor",
                       fmt::format("note {} has no anchor — the limit is exactly one per note; "
                                   "add \"anchor\": \"<the id of the node it belongs to>\"",
                                   Quote(n.ID))});
      }
      // Notes stop here: they do not count as flow nodes, and their sub, detail and verdict are
      // not measured.
      continue;
    }
    ++flow;
    if (n.Kind == "gate") gates.insert(n.ID);
    if (int len = Chars(n.Label); len > BudgetLabel) {
      out.push_back({n.ID, "label",
                     TooLong("node", n.ID, "label", len, BudgetLabel, "two lines on a 320 pt card")});
    }
    // An outcome's verdict is drawn with the 9-character prefix "verdict: ", which leaves 30 of
    // the 39 characters: a verdict of 30 passes and one of 31 is reported. The sub of such an
    // outcome is not measured; an outcome without a verdict falls through to the sub check.
    if (n.Kind == "outcome" && !n.Verdict.empty()) {
      std::string verdict(TrimSpace(n.Verdict));
      if (int len = Chars("verdict: " + verdict); len > BudgetSub) {
        out.push_back(
            {n.ID, "verdict",
             fmt::format("node {} verdict is drawn as \"verdict: {}\", {} characters — the limit "
                         "is {} (one mono line on a 320 pt card, \"verdict: \" included); shorten "
                         "the verdict and move the rest to detail",
                         Quote(n.ID), verdict, len, BudgetSub)});
      }
    } else if (int len = Chars(n.Sub); len > BudgetSub) {
      // The tighter limit for cards sharing a row is quoted in the message but not enforced: a sub
      // of 30 characters passes.
      out.push_back(
          {n.ID, "sub",
           TooLong("node", n.ID, "sub", len, BudgetSub,
                   fmt::format("one mono line on a 320 pt card; a card sharing a row holds {} — "
                               "omit rather than pad",
                               BudgetSubFan))});
    }
    // Gates have their own detail budget and are exempt from the one-sentence check that other
    // flow nodes get.
    if (n.Kind == "gate") {
      if (int len = Chars(n.Detail); len > BudgetGateDetail) {
        out.push_back({n.ID, "detail",
                       TooLong("node", n.ID, "detail", len, BudgetGateDetail,
                               "the source's own approval sentence, four lines beside the diamond")});
      }
    } else if (!n.Detail.empty()) {
      if (int len = Chars(n.Detail); len > BudgetDetail) {
        out.push_back({n.ID, "detail",
                       TooLong("node", n.ID, "detail", len, BudgetDetail,
                               "ONE sentence that summarizes")});
      }
      // Independent of the length check, so a long detail with two sentences gives two findings.
      if (MultiSentence(n.Detail)) {
        out.push_back({n.ID, "detail-sentences",
                       fmt::format("node {} detail is more than one sentence — the limit is ONE "
                                   "sentence of at most {} characters; keep the one that says "
                                   "what the step produces",
                                   Quote(n.ID), BudgetDetail)});
      }
    }
    // Applies to every flow node, whatever its kind, so an outcome can get two verdict findings,
    // one for width and one for words.
    if (int words = static_cast<int>(Fields(n.Verdict).size()); words > BudgetVerdictWord) {
      out.push_back({n.ID, "verdict",
                     fmt::format("node {} verdict is {} words — the limit is {} words (the "
                                 "resulting action); move the rest to detail",
                                 Quote(n.ID), words, BudgetVerdictWord)});
    }
  }
  if (notes > BudgetNotes) {
    out.push_back({"", "notes",
                   fmt::format("the chart has {} notes — the limit is {}; keep the ones a reader "
                               "needs beside a step and fold the rest into their steps' detail",
                               notes, BudgetNotes)});
  }
  // Both bounds are allowed values: 8 and 20 pass, 7 and 21 are reported. A chart without nodes is
  // reported too, with a count of 0.
  if (flow < MinFlowNodes || flow > MaxFlowNodes) {
    out.push_back({"", "flow-nodes",
                   fmt::format("the chart has {} flow nodes (every kind but note) — the limit is "
                               "{} to {}; {}",
                               flow, MinFlowNodes, MaxFlowNodes,
                               flow < MinFlowNodes ? "chart the steps the sources declare"
                                                   : "merge steps that always run together")});
  }
  for (const Edge& e : c.Edges) {
    if (int len = Chars(e.Label); len > BudgetEdgeLabel) {
      out.push_back({EdgeName(e), "edge-label",
                     fmt::format("edge {} label is {} characters — the limit is {}; name the "
                                 "condition, not the consequence",
                                 EdgeName(e), len, BudgetEdgeLabel)});
    }
    // A label of just spaces counts as missing. This cannot coincide with the length finding
    // above, which needs more than 24 characters.
    if (gates.contains(e.From) && TrimSpace(e.Label).empty()) {
      out.push_back({EdgeName(e), "gate-edge-label",
                     fmt::format("edge {} leaves a gate with no label — every edge leaving a gate "
                                 "is labelled; the limit is {} characters, naming the answer "
                                 "(\"yes\", \"changes\")",
                                 EdgeName(e), BudgetEdgeLabel)});
    }
  }
  return out;
}

// The node id and rule name are left out, since the messages name their subject themselves. No
// findings give an empty string, and the last line has no line feed after it.
std::string FormatFindings(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings) {
    out += "\n  - ";
    out += f.Message;
  }
  return out;
}

}  // namespace kesh::flowchart
