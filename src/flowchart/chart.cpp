/*
 * Checks a flow chart's structure, converts it to and from JSON, and answers small questions about
 * its nodes and format. Validate stops at the first fault and goes through the nodes before the
 * edges, because anchors and edges can be checked only once the ids are gathered. Parse and
 * MarshalIndent do not call Validate, so a caller that needs a sound chart must run it separately.
 */
#include "flowchart/chart.h"

#include <array>
#include <set>

#include <fmt/format.h>

#include "base/strconv.h"
#include "base/strings.h"

namespace kesh::flowchart {
namespace {

// Matched exactly, case included. Validate's messages spell out both this list and the verdict
// levels by hand, so a new entry must be added there too.
constexpr std::array<std::string_view, 6> kKnownKinds = {"start", "end",     "step",
                                                          "gate",  "outcome", "note"};
constexpr std::array<std::string_view, 3> kVerdictLevels = {"good", "warn", "unknown"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  for (std::string_view v : set) {
    if (v == s) return true;
  }
  return false;
}

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

std::unexpected<Error> Fault(std::string text) {
  return Fail(Code::kInvalidArgument, std::move(text));
}

}  // namespace

Status Validate(const Chart& chart) {
  if (Blank(chart.Agent)) return Fault("the chart names no agent");
  if (Blank(chart.Title)) return Fault("the chart has no title");
  if (chart.Nodes.empty()) return Fault("the chart has no nodes");
  // Holds views into the chart's own strings, which stay valid because the chart is not changed
  // during the call. Ids are compared untrimmed, so "a" and "a " count as two nodes.
  std::set<std::string_view> ids;
  int starts = 0;
  for (const Node& n : chart.Nodes) {
    if (Blank(n.ID)) return Fault("a node has no id");
    if (!ids.insert(n.ID).second) return Fault(fmt::format("node {} appears twice", Quote(n.ID)));
    if (!OneOf(kKnownKinds, n.Kind)) {
      return Fault(fmt::format(
          "node {} has kind {} — the known kinds are start, end, step, gate, outcome, note",
          Quote(n.ID), Quote(n.Kind)));
    }
    if (Blank(n.Label)) return Fault(fmt::format("node {} has no label", Quote(n.ID)));
    if (n.Kind == "start") ++starts;
    // An empty stage means none was given; one made only of whitespace is refused.
    if (!n.Stage.empty() && Blank(n.Stage)) {
      return Fault(
          fmt::format("node {} has a blank stage — name it, or leave it out", Quote(n.ID)));
    }
    if (!n.Stage.empty() && n.Kind == "note") {
      return Fault(fmt::format("note {} names a stage — a note takes its anchor's stage",
                               Quote(n.ID)));
    }
    if (!n.VerdictLevel.empty() && !OneOf(kVerdictLevels, n.VerdictLevel)) {
      return Fault(fmt::format(
          "node {} has verdict_level {} — the known levels are good, warn, unknown", Quote(n.ID),
          Quote(n.VerdictLevel)));
    }
  }
  // Needs a loop of its own, since a note may anchor to a node listed after it.
  for (const Node& n : chart.Nodes) {
    if (!n.Anchor.empty() && !ids.contains(n.Anchor)) {
      return Fault(fmt::format("note {} anchors to {}, which is not a node", Quote(n.ID),
                               Quote(n.Anchor)));
    }
  }
  // Several start nodes pass; only their absence is a fault.
  if (starts == 0) {
    return Fault("the chart has no start node — a flow that begins nowhere reads as a fragment");
  }
  for (const Edge& e : chart.Edges) {
    // From is tested first, so when both ends are unknown the message names From. Null means both
    // ends exist.
    const std::string* unknown = !ids.contains(e.From) ? &e.From
                                 : !ids.contains(e.To) ? &e.To
                                                       : nullptr;
    if (unknown != nullptr) {
      return Fault(fmt::format("edge {}→{}: {} is not a node", e.From, e.To, Quote(*unknown)));
    }
  }
  return Ok();
}

int64_t EffectiveFormat(const Chart& chart) {
  // Zero and negative values both count as not stated. A chart without a format whose only extra
  // is a node with stage "build" yields 2; a whitespace-only stage leaves it at 1.
  if (chart.Format > 0) return chart.Format;
  for (const Node& n : chart.Nodes) {
    if (!Blank(n.More) || !Blank(n.Stage)) return CurrentFormat;
  }
  return 1;
}

Result<std::string> MarshalIndent(const Chart& chart) {
  Result<std::string> out = json::Encode(chart, json::Options::Indented("", "  "));
  if (out) out->push_back('\n');
  return out;
}

Result<Chart> Parse(std::string_view bytes) { return json::Decode<Chart>(bytes); }

std::string StripAgentPrefix(std::string_view agent, std::string_view purpose) {
  std::string_view p = TrimSpace(purpose);
  // The name matches regardless of case. With agent "Reviewer", "reviewer: reads diffs" leaves ":
  // reads diffs" and returns "reads diffs", while "Reviewers read" leaves "s read", finds no
  // separator and comes back whole.
  if (p.size() < agent.size() || !EqualFold(p.substr(0, agent.size()), agent)) {
    return std::string(p);
  }
  std::string_view rest = TrimSpace(p.substr(agent.size()));
  // The separators differ in byte length in UTF-8, so the cut uses each one's own size. Only one
  // is removed: "Reviewer -- x" gives "- x".
  for (std::string_view sep : {"—", "–", "-", ":", "·"}) {
    if (HasPrefix(rest, sep)) return std::string(TrimSpace(rest.substr(sep.size())));
  }
  if (rest.empty()) return {};
  return std::string(p);
}

bool IsGate(const Node& node) { return node.Kind == "gate"; }
bool IsStep(const Node& node) { return node.Kind == "step"; }

int Gates(const Chart& chart) {
  int n = 0;
  for (const Node& node : chart.Nodes) n += IsGate(node) ? 1 : 0;
  return n;
}

int Steps(const Chart& chart) {
  int n = 0;
  for (const Node& node : chart.Nodes) n += IsStep(node) ? 1 : 0;
  return n;
}

}  // namespace kesh::flowchart
